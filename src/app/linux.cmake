# On Linux the launcher directory also holds a desktop entry named after the application identifier
# (desktops match the window to it by that name), and the icon in the usual sizes in the icon
# theme's layout. Nothing else of the build is installed.
string(JSON launcher_name ERROR_VARIABLE launcher_name_error GET "${patcher_config_text}" launcherName)
if(launcher_name_error OR launcher_name STREQUAL "")
  set(launcher_name "${launcher_executable}")
endif()
set(KESTRUM_DESKTOP_ICONS "${PROJECT_SOURCE_DIR}/icons" CACHE PATH
    "The desktop icon: icon.svg and png/icon-SIZE.png for sizes 16, 32, 48, 64, 128 and 256")
set(app_id "ro.kestrum.launcher")
foreach(size IN ITEMS 16 32 48 64 128 256)
  install(FILES "${KESTRUM_DESKTOP_ICONS}/png/icon-${size}.png" DESTINATION "icons/hicolor/${size}x${size}/apps"
          RENAME "${app_id}.png")
endforeach()
install(FILES "${KESTRUM_DESKTOP_ICONS}/icon.svg" DESTINATION icons/hicolor/scalable/apps RENAME "${app_id}.svg")
set(LAUNCHER_FILE "${launcher_executable}")
set(LAUNCHER_NAME "${launcher_name}")
set(APP_ID "${app_id}")
set(DESKTOP_TEMPLATE "${CMAKE_CURRENT_SOURCE_DIR}/launcher.desktop.in")
configure_file(install_desktop_entry.cmake.in install_desktop_entry.cmake @ONLY)
install(SCRIPT "${CMAKE_CURRENT_BINARY_DIR}/install_desktop_entry.cmake")
