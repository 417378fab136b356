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
                 $<TARGET_FILE:patch-client> $<TARGET_FILE:patch-publish> $<TARGET_FILE:launcher>)
set_tests_properties(windows.programs PROPERTIES LABELS build)

# The launcher's window where the web view cannot start: wine has no WebView2 runtime.
add_test(NAME launcher.windows_window
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/launcher_window_test.sh $<TARGET_FILE:launcher>)
set_tests_properties(launcher.windows_window PROPERTIES LABELS window TIMEOUT 300)

# The directory a publisher ships, its zip, and the launcher in it published as a self-update.
add_test(NAME install.windows_publisher_dir
         COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/win32/publisher_dir_test.sh ${CMAKE_BINARY_DIR}
                 $<TARGET_FILE_NAME:launcher> $<TARGET_FILE:patch-publish>)
set_tests_properties(install.windows_publisher_dir PROPERTIES LABELS build TIMEOUT 300)
