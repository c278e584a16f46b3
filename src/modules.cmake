# Libraries of individual modules, linked into the core.
# platform/assets: brotli decoding of the embedded front end.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
target_link_libraries(farrowlune_core PUBLIC PkgConfig::BROTLIDEC)
