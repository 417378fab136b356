# On Windows the WebView2 loader goes beside the launcher, where the shell looks for it first; it is
# loaded at run time, never imported.
foreach(target IN ITEMS launcher launcher-automation)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different "${KESTRUM_WEBVIEW2_LOADER}" "$<TARGET_FILE_DIR:${target}>")
endforeach()
install(FILES "${KESTRUM_WEBVIEW2_LOADER}" DESTINATION .)
