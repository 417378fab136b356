# The Linux build's own tests: the embedded configuration option, the window, the installed launcher
# directory, and the end-to-end runs against a private nginx.

# A publisher's build embeds its own document through -DPATCHER_CONFIG.
add_executable(config_probe config/config_probe.cpp)
target_link_libraries(config_probe PRIVATE kestrum_config kestrum_warnings)
add_test(NAME config.embed_option
         COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DBINARY_DIR=${CMAKE_CURRENT_BINARY_DIR}/embed-option-build
                 -DCONFIG=${CMAKE_CURRENT_SOURCE_DIR}/config/fixtures/publisher-config.json
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/config/embed_option_test.cmake)
set_tests_properties(config.embed_option PROPERTIES LABELS build TIMEOUT 900)

# The windowed launcher end to end. A test publisher (a key made once per build tree) has its own
# configuration: the private nginx over HTTPS on a fixed loopback port, a short countdown. The
# launchers built from it are the release program with that configuration and the test authority
# linked in place of the embedded ones, exactly as patch-client-testca: one with the release shell,
# one WebKitWebDriver can drive, and a newer version to publish as a self-update.
# Below the range Linux hands out to outgoing connections (32768 and up), so that none holds it.
set(KESTRUM_E2E_TLS_PORT 28443 CACHE STRING "Loopback port of the HTTPS patch server in the windowed end-to-end tests")
set(E2E_LAUNCHER_DIR ${CMAKE_CURRENT_BINARY_DIR}/e2e-launcher)
set(E2E_AUTO_LAUNCH_SECONDS 6)
add_custom_command(
  OUTPUT ${E2E_LAUNCHER_DIR}/config-1.0.0.json ${E2E_LAUNCHER_DIR}/config-2.0.0.json
  COMMAND "${CMAKE_COMMAND}" -DPUBLISH=$<TARGET_FILE:patch-publish> -DDIR=${E2E_LAUNCHER_DIR}
          -DTEMPLATE=${CMAKE_CURRENT_SOURCE_DIR}/e2e/launcher-config.json.in -DPORT=${KESTRUM_E2E_TLS_PORT}
          -DSECONDS=${E2E_AUTO_LAUNCH_SECONDS} -DVERSIONS=1.0.0,2.0.0
          -P ${CMAKE_CURRENT_SOURCE_DIR}/e2e/make_launcher_config.cmake
  DEPENDS patch-publish ${CMAKE_CURRENT_SOURCE_DIR}/e2e/launcher-config.json.in
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/make_launcher_config.cmake
  COMMENT "Making the end-to-end test publisher's launcher configurations"
  VERBATIM)
kestrum_embed_file(e2e_config_v1 ${E2E_LAUNCHER_DIR}/config-1.0.0.json kestrum_patcher_config e2e_config_1.0.0)
kestrum_embed_file(e2e_config_v2 ${E2E_LAUNCHER_DIR}/config-2.0.0.json kestrum_patcher_config e2e_config_2.0.0)
foreach(variant IN ITEMS launcher-e2e launcher-e2e-automation launcher-e2e-newer)
  set(config ${e2e_config_v1})
  set(shell kestrum_shell_gtk)
  if(variant STREQUAL "launcher-e2e-newer")
    set(config ${e2e_config_v2})
  elseif(variant STREQUAL "launcher-e2e-automation")
    set(shell kestrum_shell_gtk_automation)
  endif()
  add_executable(${variant} ${PROJECT_SOURCE_DIR}/src/app/main.cpp ${config} ${embedded_test_ca})
  target_link_libraries(${variant} PRIVATE kestrum_lib kestrum_page ${shell} kestrum_warnings)
endforeach()
target_compile_definitions(launcher-e2e-automation PRIVATE KESTRUM_LAUNCHER_AUTOMATION=1)

# End to end against a private nginx: publish, serve, install, update, crash, self-update, and the
# same install over HTTPS with HTTP/2.
if(TARGET patch-publish)
  add_test(NAME e2e.publish_serve_patch
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e.sh $<TARGET_FILE:patch-client>
                   $<TARGET_FILE:patch-publish> $<TARGET_FILE:swapling> $<TARGET_FILE:test_stand_in>
                   $<TARGET_FILE:patch-client-testca> ${TEST_CA_DIR})
  set_tests_properties(e2e.publish_serve_patch PROPERTIES LABELS e2e TIMEOUT 900)
endif()

# The publisher's HTTPS road: an authority made at test time, nginx as deploy/nginx ships it, and
# patch-client built with that authority as its root set (a build of its own, kept between runs).
add_test(NAME e2e.private_ca
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/private_ca_e2e.sh ${PROJECT_SOURCE_DIR}
                 ${CMAKE_CURRENT_BINARY_DIR}/private-ca-build $<TARGET_FILE:patch-publish> $<TARGET_FILE:patch-client>)
set_tests_properties(e2e.private_ca PROPERTIES LABELS e2e TIMEOUT 900)

# The windowed launcher against the same nginx over HTTPS, on a virtual display.
add_test(NAME e2e.launcher_window
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/e2e/run_launcher_e2e.sh
                 --launcher $<TARGET_FILE:launcher-e2e> --automation $<TARGET_FILE:launcher-e2e-automation>
                 --newer $<TARGET_FILE:launcher-e2e-newer> --swapling $<TARGET_FILE:swapling>
                 --publish $<TARGET_FILE:patch-publish> --key ${E2E_LAUNCHER_DIR}/publisher.key
                 --ca-dir ${TEST_CA_DIR} --tls-port ${KESTRUM_E2E_TLS_PORT} --countdown ${E2E_AUTO_LAUNCH_SECONDS}
                 --artifacts ${CMAKE_CURRENT_BINARY_DIR}/launcher-e2e-artifacts)
set_tests_properties(e2e.launcher_window PROPERTIES LABELS e2e TIMEOUT 900 RUN_SERIAL TRUE)

# The real window on a virtual display: the release launcher driven by input events and window
# queries, and the test-only automation build through WebKitWebDriver.
add_test(NAME window.launcher
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window/run_window_tests.sh $<TARGET_FILE:launcher>
                 $<TARGET_FILE:launcher-automation> ${CMAKE_CURRENT_BINARY_DIR}/window-artifacts)
set_tests_properties(window.launcher PROPERTIES LABELS window TIMEOUT 300 RUN_SERIAL TRUE)
add_test(NAME launcher.without_display COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/window/no_display_test.sh $<TARGET_FILE:launcher>)
set_tests_properties(launcher.without_display PROPERTIES LABELS window)

# The launcher directory that `cmake --install` makes for a publisher.
add_test(NAME install.launcher_dir
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/launcher_dir_test.sh ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE_NAME:launcher> $<TARGET_FILE:patch-publish>)
set_tests_properties(install.launcher_dir PROPERTIES LABELS build TIMEOUT 300)
# A publisher's artwork folder replacing the page's images and the icons by name and kind.
add_test(NAME build.artwork COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install/artwork_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(build.artwork PROPERTIES LABELS build TIMEOUT 60)
# The desktop entry's id from appIdentifier, by the launcher's rule.
add_test(NAME build.desktop_id COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                                       -P ${CMAKE_CURRENT_SOURCE_DIR}/install/desktop_id_test.cmake)
set_tests_properties(build.desktop_id PROPERTIES LABELS build FAIL_REGULAR_EXPRESSION "CMake Error")
# The third-party notices from the link maps: what is in them, and what stops the build.
add_test(NAME build.third_party_notices COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/notices/notices_test.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(build.third_party_notices PROPERTIES LABELS build TIMEOUT 120)

# The bridge script with each shell's transport, under node.
find_program(KESTRUM_NODE_FOR_BRIDGE node)
if(KESTRUM_NODE_FOR_BRIDGE AND NOT KESTRUM_SANITIZE)
  add_test(NAME shell.bridge_script COMMAND ${KESTRUM_NODE_FOR_BRIDGE} --test ${CMAKE_CURRENT_SOURCE_DIR}/shell/bridge.test.mjs)
  set_tests_properties(shell.bridge_script PROPERTIES LABELS page TIMEOUT 60)
endif()
