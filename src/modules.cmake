# Libraries of individual modules, linked into the core.

# URL parser (IDNA) and feed parsing.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::ICU_UC PkgConfig::LIBXML2)
# cpp-httplib (loopback servers): one set of flags for the core and the tests.
if(NOT TARGET PkgConfig::HTTPLIB)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
endif()
target_link_libraries(farrowlune_core PUBLIC PkgConfig::HTTPLIB)
