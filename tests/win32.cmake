# The Windows build's own tests, under wine (scripts/test-windows keeps one wine server up):
# patch-publish.exe and patch-client.exe end to end against a private nginx over HTTPS.
set(KESTRUM_LINUX_PATCH_CLIENT "" CACHE FILEPATH
    "A Linux patch-client (build/tools/patch-client/patch-client) to compare the Windows program's events and log with")
add_test(NAME e2e.windows_patch_client
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/e2e_windows.sh $<TARGET_FILE:patch-client-testca>
                 $<TARGET_FILE:patch-publish> ${TEST_CA_DIR} ${KESTRUM_LINUX_PATCH_CLIENT})
set_tests_properties(e2e.windows_patch_client PROPERTIES LABELS e2e TIMEOUT 900 RUN_SERIAL TRUE)

# What a publisher ships: system DLLs only, swapling.exe without a console.
add_test(NAME windows.programs
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/programs_test.sh $<TARGET_FILE:swapling>
                 $<TARGET_FILE:patch-client> $<TARGET_FILE:patch-publish> $<TARGET_FILE:launcher>
                 $<TARGET_FILE:webview2_runtime> $<TARGET_FILE:webview2_setup>)
set_tests_properties(windows.programs PROPERTIES LABELS build)

# The launcher's window with the stand-in runtime, and what it says without a runtime or a loader.
# Alone: a registered runtime or a running launcher in the shared prefix changes what others see.
add_test(NAME launcher.windows_window
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/launcher_window_test.sh $<TARGET_FILE:launcher>
                 $<TARGET_FILE:webview2_runtime>)
set_tests_properties(launcher.windows_window PROPERTIES LABELS window TIMEOUT 300 RUN_SERIAL TRUE)

# The directory a publisher ships, its zip, and the launcher in it published as a self-update.
add_test(NAME install.windows_publisher_dir
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/publisher_dir_test.sh ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE_NAME:launcher> $<TARGET_FILE:patch-publish>)
set_tests_properties(install.windows_publisher_dir PROPERTIES LABELS build TIMEOUT 300)

# The publisher's signing script on the launcher directory, Windows' own answer for its programs,
# the signed launcher through its start-up, and patch-publish's warning for an unsigned launcher.
# Alone: it registers the stand-in runtime in the shared prefix and runs a launcher.
add_executable(trust_check win32/trust_check.cpp)
target_link_libraries(trust_check PRIVATE kestrum_warnings wintrust)
target_link_options(trust_check PRIVATE -municode)
# The Linux patch-publish beside the Linux patch-client, when the build names one: publishers
# check a Windows launcher's signature there too.
set(linux_patch_publish "")
if(KESTRUM_LINUX_PATCH_CLIENT)
  get_filename_component(linux_tools "${KESTRUM_LINUX_PATCH_CLIENT}" DIRECTORY)
  set(linux_patch_publish "${linux_tools}/../patch-publish/patch-publish")
endif()
add_test(NAME install.windows_signing
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/signing_test.sh ${PROJECT_SOURCE_DIR}/scripts/sign-windows
                 $<TARGET_FILE:trust_check> $<TARGET_FILE:launcher> $<TARGET_FILE:swapling> ${PATCHER_CONFIG}
                 $<TARGET_FILE:patch-publish> $<TARGET_FILE:webview2_runtime> $<TARGET_FILE:webview2_setup>
                 ${PROJECT_SOURCE_DIR}/page ${linux_patch_publish})
set_tests_properties(install.windows_signing PROPERTIES LABELS window TIMEOUT 300 RUN_SERIAL TRUE)

# What a publisher ships (scripts/release-windows): the signed directory as a zip and the signed
# installer, from this build.
add_test(NAME install.windows_release
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/release_test.sh ${PROJECT_SOURCE_DIR}/scripts/release-windows
                 ${CMAKE_BINARY_DIR})
set_tests_properties(install.windows_release PROPERTIES LABELS build TIMEOUT 300)

# The players' installer (scripts/make-installer): a silent install, the installed launcher started
# through the stand-in runtime, an upgrade in place, the WebView2 bootstrapper, the silent uninstall.
# Alone: it points the prefix's user folders at its own for the run, and registers the runtime.
add_test(NAME install.windows_installer
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/installer_test.sh ${CMAKE_BINARY_DIR} ${PATCHER_CONFIG}
                 $<TARGET_FILE:webview2_runtime> $<TARGET_FILE:webview2_setup>)
set_tests_properties(install.windows_installer PROPERTIES LABELS window TIMEOUT 300 RUN_SERIAL TRUE)

# The launcher that the page's end-to-end test runs: the release program with a test publisher's
# configuration (the private nginx over HTTPS on a fixed loopback port, a key made at build time,
# since patch-publish.exe runs under wine only, and a short countdown) and the test authority
# linked in, as patch-client-testca. A port of its own: the Linux build's windowed tests may use
# theirs meanwhile.
set(KESTRUM_E2E_TLS_PORT 28444 CACHE STRING "Loopback port of the HTTPS patch server in the Windows page's end-to-end test")
set(E2E_LAUNCHER_DIR ${CMAKE_CURRENT_BINARY_DIR}/e2e-launcher)
set(E2E_AUTO_LAUNCH_SECONDS 5)
add_custom_command(
  OUTPUT ${E2E_LAUNCHER_DIR}/config-1.0.0.json
  COMMAND "${CMAKE_COMMAND}" -DKEYGEN=${CMAKE_CURRENT_SOURCE_DIR}/e2e/make_test_key.sh -DDIR=${E2E_LAUNCHER_DIR}
          -DTEMPLATE=${CMAKE_CURRENT_SOURCE_DIR}/e2e/launcher-config.json.in -DPORT=${KESTRUM_E2E_TLS_PORT}
          -DSECONDS=${E2E_AUTO_LAUNCH_SECONDS} -DVERSIONS=1.0.0
          -P ${CMAKE_CURRENT_SOURCE_DIR}/e2e/make_launcher_config.cmake
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/e2e/make_test_key.sh ${CMAKE_CURRENT_SOURCE_DIR}/e2e/launcher-config.json.in
          ${CMAKE_CURRENT_SOURCE_DIR}/e2e/make_launcher_config.cmake
  COMMENT "Making the end-to-end test publisher's launcher configuration"
  VERBATIM)
kestrum_embed_file(e2e_config_v1 ${E2E_LAUNCHER_DIR}/config-1.0.0.json kestrum_patcher_config e2e_config_1.0.0)
add_executable(launcher-e2e ${PROJECT_SOURCE_DIR}/src/app/main.cpp ${e2e_config_v1} ${embedded_test_ca})
target_link_libraries(launcher-e2e PRIVATE kestrum_lib kestrum_page kestrum_shell_win32 kestrum_warnings)
set_target_properties(launcher-e2e PROPERTIES WIN32_EXECUTABLE TRUE OUTPUT_NAME Kestrum
                      RUNTIME_OUTPUT_DIRECTORY ${E2E_LAUNCHER_DIR})
kestrum_program_resources(launcher-e2e Kestrum.exe ICON "${KESTRUM_WINDOW_ICON}")
add_custom_command(TARGET launcher-e2e POST_BUILD
                   COMMAND ${CMAKE_COMMAND} -E copy_if_different "${KESTRUM_WEBVIEW2_LOADER}" "${E2E_LAUNCHER_DIR}")

# A WebView2 runtime of our own, since wine has none, and the runtime's installer as the tests stand
# it in (tests/win32/webview2). The runtime's record names every slot of the interfaces it serves,
# from the SDK's own header.
set(webview2_stand_in ${CMAKE_CURRENT_BINARY_DIR}/webview2)
# The SDK's header includes "EventToken.h"; mingw ships it as eventtoken.h. Written only when it
# changes: a new copy at each configure would rebuild the runtime.
file(CONFIGURE OUTPUT "${webview2_stand_in}/include/EventToken.h" CONTENT "#include <eventtoken.h>\n")
set(webview2_served ICoreWebView2Environment ICoreWebView2Controller4 ICoreWebView2 ICoreWebView2Settings6
    ICoreWebView2WebResourceRequestedEventArgs ICoreWebView2WebResourceRequest ICoreWebView2WebResourceResponse
    ICoreWebView2NavigationStartingEventArgs ICoreWebView2NavigationCompletedEventArgs
    ICoreWebView2NewWindowRequestedEventArgs ICoreWebView2PermissionRequestedEventArgs
    ICoreWebView2WebMessageReceivedEventArgs ICoreWebView2ProcessFailedEventArgs)
list(JOIN webview2_served " " webview2_served)
add_custom_command(
  OUTPUT ${webview2_stand_in}/include/webview2_names.inc
  COMMAND awk -v "want=${webview2_served}" -v out=${webview2_stand_in}/include/webview2_names.inc
          -f ${CMAKE_CURRENT_SOURCE_DIR}/win32/webview2/names.awk ${KESTRUM_WEBVIEW2_SDK}/build/native/include/WebView2.h
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win32/webview2/names.awk ${KESTRUM_WEBVIEW2_SDK}/build/native/include/WebView2.h
  COMMENT "Naming the WebView2 interfaces' slots" VERBATIM)
add_library(webview2_runtime SHARED win32/webview2/runtime.cpp ${webview2_stand_in}/include/webview2_names.inc)
target_include_directories(webview2_runtime SYSTEM PRIVATE ${webview2_stand_in}/include
                           ${KESTRUM_WEBVIEW2_SDK}/build/native/include)
target_link_libraries(webview2_runtime PRIVATE kestrum_warnings ole32 user32 gdi32 ws2_32)
set_target_properties(webview2_runtime PROPERTIES PREFIX "" OUTPUT_NAME EmbeddedBrowserWebView
                      RUNTIME_OUTPUT_DIRECTORY ${webview2_stand_in})
add_executable(webview2_setup win32/webview2/setup.cpp)
target_link_libraries(webview2_setup PRIVATE kestrum_warnings shell32 advapi32)
set_target_properties(webview2_setup PROPERTIES WIN32_EXECUTABLE TRUE OUTPUT_NAME MicrosoftEdgeWebview2Setup
                      RUNTIME_OUTPUT_DIRECTORY ${webview2_stand_in})

# The launcher's web view through the stand-in runtime, driven by a script that plays the browser
# and the page. Alone, as the window's test: it registers a runtime in the shared prefix.
add_test(NAME launcher.windows_webview
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/win32/webview2/webview_test.py $<TARGET_FILE:launcher>
                 $<TARGET_FILE:webview2_runtime> $<TARGET_FILE:webview2_setup> ${PROJECT_SOURCE_DIR}/page
                 ${PATCHER_CONFIG})
set_tests_properties(launcher.windows_webview PROPERTIES LABELS window TIMEOUT 300 RUN_SERIAL TRUE)

# The real page in Linux's headless chromium drives the test publisher's launcher through the
# stand-in runtime (tests/e2e/webview2_relay.mjs), against a private nginx over HTTPS. Alone: it
# registers the runtime in the shared prefix, and a launcher of its own holds the single-instance lock.
add_test(NAME e2e.windows_launcher_page
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/windows_page_e2e.sh $<TARGET_FILE:webview2_runtime>
                 ${CMAKE_CURRENT_BINARY_DIR}/windows-page-work
                 --launcher $<TARGET_FILE:launcher-e2e> --publish $<TARGET_FILE:patch-publish>
                 --game $<TARGET_FILE:test_recorder> --key ${E2E_LAUNCHER_DIR}/publisher.key --ca-dir ${TEST_CA_DIR}
                 --tls-port ${KESTRUM_E2E_TLS_PORT} --countdown ${E2E_AUTO_LAUNCH_SECONDS}
                 --artifacts ${CMAKE_CURRENT_BINARY_DIR}/windows-page-artifacts)
set_tests_properties(e2e.windows_launcher_page PROPERTIES LABELS e2e TIMEOUT 600 RUN_SERIAL TRUE)

# The version resource follows the publisher's configuration: the launcher with the embedded one,
# and a program made with another publisher's names (quotes, letters beyond ASCII, a pre-release).
add_executable(resource_probe win32/resource_probe.c)
set_target_properties(resource_probe PROPERTIES WIN32_EXECUTABLE TRUE)
kestrum_program_resources(resource_probe resource_probe.exe CONFIG ${CMAKE_CURRENT_SOURCE_DIR}/data/other-publisher-config.json)
add_test(NAME windows.version_resource
         COMMAND python3 ${CMAKE_CURRENT_SOURCE_DIR}/win32/version_resource_test.py
                 $<TARGET_FILE:launcher> ${PATCHER_CONFIG} $<TARGET_FILE:swapling> ${PATCHER_CONFIG}
                 $<TARGET_FILE:resource_probe> ${CMAKE_CURRENT_SOURCE_DIR}/data/other-publisher-config.json)
set_tests_properties(windows.version_resource PROPERTIES LABELS build)

# The machines players have: a profile whose user name is not ASCII (a wine prefix of its own, made
# with that name), the client in a OneDrive folder below it past 260 characters, a file held open by
# another program past the retries, and the launcher reaching its page through the stand-in runtime
# from that profile. Alone: it starts nginx and a launcher.
add_executable(hold_file win32/hold_file.c)
target_link_libraries(hold_file PRIVATE kestrum_warnings)
target_link_options(hold_file PRIVATE -municode)
add_test(NAME e2e.windows_player_machines
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/player_machines_test.sh ${CMAKE_CURRENT_BINARY_DIR}/player-machines
                 $<TARGET_FILE:patch-client> $<TARGET_FILE:patch-publish> $<TARGET_FILE:hold_file>
                 $<TARGET_FILE:launcher> $<TARGET_FILE:webview2_runtime> $<TARGET_FILE:webview2_setup>
                 ${PROJECT_SOURCE_DIR}/page ${PATCHER_CONFIG})
set_tests_properties(e2e.windows_player_machines PROPERTIES LABELS e2e TIMEOUT 600 RUN_SERIAL TRUE)
