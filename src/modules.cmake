# Libraries of individual modules, linked into the core.

# URL parser (IDNA) and feed parsing.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::ICU_UC PkgConfig::LIBXML2)
# Patterns over outside text (X web-client scripts): RE2, linear in the input.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::RE2)
# cpp-httplib (loopback servers): one set of flags for the core and the tests.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(farrowlune_core PUBLIC PkgConfig::HTTPLIB)

# Vault notes: YAML front matter.
pkg_check_modules(YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::YAML_CPP)

# Desktop services: keyring (libsecret) and notifications (GDBus).
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::LIBSECRET PkgConfig::GIO)

# The updater's manifest address and signing key are configuration values of
# the build; empty ones leave the updater answering that it is not configured.
set(FARROWLUNE_UPDATER_ENDPOINT "" CACHE STRING "HTTPS address of the update manifest (latest.json)")
set(FARROWLUNE_UPDATER_PUBKEY "" CACHE STRING "base64 of the raw Ed25519 key that signs updates")
target_compile_definitions(farrowlune_core PRIVATE
  FARROWLUNE_UPDATER_ENDPOINT="${FARROWLUNE_UPDATER_ENDPOINT}"
  FARROWLUNE_UPDATER_PUBKEY="${FARROWLUNE_UPDATER_PUBKEY}")

# platform/assets: brotli decoding of the embedded front end.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::BROTLIDEC)

include(${CMAKE_CURRENT_SOURCE_DIR}/embeddings/embeddings.cmake)
