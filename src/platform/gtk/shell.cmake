# The desktop shell: the farrowlune executable with GTK 3 windows, WebKitGTK
# web views and the front end compiled in.

pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
find_program(NPM_EXECUTABLE npm REQUIRED)
find_program(NPX_EXECUTABLE npx REQUIRED)

set(FARROWLUNE_GTK_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)

# The front end's packages, installed once per lock-file change.
add_custom_command(
  OUTPUT ${FRONTEND_DIR}/node_modules/.package-lock.json
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund
  WORKING_DIRECTORY ${FRONTEND_DIR}
  DEPENDS ${FRONTEND_DIR}/package-lock.json ${FRONTEND_DIR}/package.json
  COMMENT "Installing the front end's packages"
  VERBATIM)

file(GLOB_RECURSE FRONTEND_INPUTS CONFIGURE_DEPENDS
  ${FRONTEND_DIR}/src/* ${FRONTEND_DIR}/public/* ${FRONTEND_DIR}/build/* ${FRONTEND_DIR}/index.html)
add_custom_command(
  OUTPUT ${FRONTEND_DIST}/index.html
  COMMAND ${NPX_EXECUTABLE} vite build --logLevel warn --outDir ${FRONTEND_DIST} --emptyOutDir
  WORKING_DIRECTORY ${FRONTEND_DIR}
  DEPENDS ${FRONTEND_INPUTS} ${FRONTEND_DIR}/vite.config.ts ${FRONTEND_DIR}/node_modules/.package-lock.json
  COMMENT "Building the front end"
  VERBATIM)

add_executable(farrowlune-embed-assets ${FARROWLUNE_GTK_DIR}/tools/embed_assets.cpp)
target_link_libraries(farrowlune-embed-assets PRIVATE PkgConfig::BROTLIENC)

set(EMBEDDED_ASSETS_CPP ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cpp)
add_custom_command(
  OUTPUT ${EMBEDDED_ASSETS_CPP}
  COMMAND farrowlune-embed-assets ${FRONTEND_DIST} ${EMBEDDED_ASSETS_CPP}
  DEPENDS farrowlune-embed-assets ${FRONTEND_DIST}/index.html
  COMMENT "Embedding the front end"
  VERBATIM)

add_executable(farrowlune
  ${FARROWLUNE_GTK_DIR}/main.cpp
  ${FARROWLUNE_GTK_DIR}/shell.cpp
  ${FARROWLUNE_GTK_DIR}/geometry.cpp
  ${FARROWLUNE_GTK_DIR}/menu_gtk.cpp
  ${FARROWLUNE_GTK_DIR}/tray_gtk.cpp
  ${FARROWLUNE_GTK_DIR}/services_gtk.cpp
  ${EMBEDDED_ASSETS_CPP})
target_link_libraries(farrowlune PRIVATE farrowlune_core PkgConfig::WEBKIT PkgConfig::APPINDICATOR)
# Ayatana's header still names deprecated GTK calls.
target_compile_options(farrowlune PRIVATE -Wno-deprecated-declarations)

# The launcher entry that also registers the farrowlune:// link scheme.
set(FARROWLUNE_EXEC ${CMAKE_INSTALL_PREFIX}/bin/farrowlune)
configure_file(${FARROWLUNE_GTK_DIR}/farrowlune.desktop.in ${CMAKE_CURRENT_BINARY_DIR}/farrowlune.desktop @ONLY)
install(TARGETS farrowlune RUNTIME DESTINATION bin)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/farrowlune.desktop DESTINATION share/applications)

# End-to-end tests: the real executable under Xvfb, driven by WebKitWebDriver.
# Not in the sanitizer build: Mesa's driver-config parser deadlocks inside
# ASan's regexec interceptor when the window opens (seen here), so the
# window code is exercised there by its unit tests only.
if(FARROWLUNE_BUILD_TESTS AND NOT FARROWLUNE_SANITIZE)
  set(E2E_DIR ${PROJECT_SOURCE_DIR}/tests/platform/e2e)
  add_custom_command(
    OUTPUT ${E2E_DIR}/node_modules/.package-lock.json
    COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund
    WORKING_DIRECTORY ${E2E_DIR}
    DEPENDS ${E2E_DIR}/package-lock.json ${E2E_DIR}/package.json
    COMMENT "Installing the end-to-end test packages"
    VERBATIM)
  add_custom_target(farrowlune-e2e-deps ALL DEPENDS ${E2E_DIR}/node_modules/.package-lock.json)
  foreach(scenario window windows geometry second-start restart fatal tray menu recovery recovery-unavailable theme settings
                   logviewer feeds feeds-reading feeds-window feeds-removal library library-counts browser-links browser-window-links
                   keys navigation exit window-frame ai-queue bridge window-manager settings-frames)
    add_test(NAME e2e_${scenario} COMMAND ${E2E_DIR}/run.sh $<TARGET_FILE:farrowlune> ${scenario})
    # A real window each: run alone, so a loaded machine cannot starve them.
    set_tests_properties(e2e_${scenario} PROPERTIES TIMEOUT 180 LABELS e2e RUN_SERIAL TRUE)
  endforeach()
  # The renderer the application picks for itself on this machine (without a
  # GPU: shared memory), checked on screen.
  add_test(NAME e2e_window_app_renderer COMMAND ${E2E_DIR}/run.sh $<TARGET_FILE:farrowlune> window)
  set_tests_properties(e2e_window_app_renderer PROPERTIES TIMEOUT 180 LABELS e2e RUN_SERIAL TRUE
                       ENVIRONMENT E2E_APP_RENDERER=1)
  # Scenarios that write a library through the driver before the window opens.
  foreach(scenario library-clips library-undo reader-chat reader-chat-cut-off reader-perspectives reader-progress
                   reader-links statistics library-clusters library-cluster-icons open-failures popups)
    add_test(NAME e2e_${scenario} COMMAND ${E2E_DIR}/run.sh $<TARGET_FILE:farrowlune> ${scenario} $<TARGET_FILE:farrowlune-driver>)
    set_tests_properties(e2e_${scenario} PROPERTIES TIMEOUT 180 LABELS e2e RUN_SERIAL TRUE)
  endforeach()
  # The video player's oEmbed answer comes from the provider itself: on only
  # where the network is there.
  option(FARROWLUNE_E2E_NETWORK "Run the end-to-end scenarios that need the public network" OFF)
  if(FARROWLUNE_E2E_NETWORK)
    foreach(scenario reader-video)
      add_test(NAME e2e_${scenario} COMMAND ${E2E_DIR}/run.sh $<TARGET_FILE:farrowlune> ${scenario} $<TARGET_FILE:farrowlune-driver>)
      set_tests_properties(e2e_${scenario} PROPERTIES TIMEOUT 180 LABELS e2e RUN_SERIAL TRUE)
    endforeach()
  endif()
  # Without a session bus the single-instance socket takes over.
  add_test(NAME e2e_second-start_without_bus COMMAND ${E2E_DIR}/run.sh $<TARGET_FILE:farrowlune> second-start)
  set_tests_properties(e2e_second-start_without_bus PROPERTIES TIMEOUT 180 LABELS e2e RUN_SERIAL TRUE ENVIRONMENT E2E_NO_BUS=1)
endif()
