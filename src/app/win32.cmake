# On Windows the WebView2 loader goes beside the launcher, where the shell looks for it first; it is
# loaded at run time, never imported.
foreach(target IN ITEMS launcher launcher-automation)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different "${KESTRUM_WEBVIEW2_LOADER}" "$<TARGET_FILE_DIR:${target}>")
endforeach()
install(FILES "${KESTRUM_WEBVIEW2_LOADER}" DESTINATION .)

# The directory a publisher ships, as one zip for the players: `cpack` in the build tree makes
# NAME-VERSION-windows-x64.zip with the stripped programs in a folder of that name.
string(JSON launcher_version ERROR_VARIABLE launcher_version_error GET "${patcher_config_text}" launcherVersion)
if(launcher_version_error)
  message(FATAL_ERROR "${PATCHER_CONFIG}: no launcherVersion to name the publisher's zip after")
endif()
get_filename_component(launcher_name "${launcher_executable}" NAME_WLE)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME "${launcher_name}")
set(CPACK_PACKAGE_VERSION "${launcher_version}")
set(CPACK_PACKAGE_FILE_NAME "${launcher_name}-${launcher_version}-windows-x64")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
include(CPack)
