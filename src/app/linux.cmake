# On Linux the launcher directory also holds a desktop entry named after the configuration's
# appIdentifier (desktops match the window to it by that name), and the icon in the usual sizes in the icon
# theme's layout. Nothing else of the build is installed.
string(JSON launcher_name ERROR_VARIABLE launcher_name_error GET "${patcher_config_text}" launcherName)
if(launcher_name_error OR launcher_name STREQUAL "")
  set(launcher_name "${launcher_executable}")
endif()
include(${PROJECT_SOURCE_DIR}/cmake/DesktopId.cmake)
string(JSON configured_app_id ERROR_VARIABLE app_id_error GET "${patcher_config_text}" appIdentifier)
kestrum_desktop_id(app_id "${configured_app_id}")
foreach(size IN ITEMS 16 32 48 64 128 256)
  install(FILES "${artwork_desktop_png_${size}}" DESTINATION "icons/hicolor/${size}x${size}/apps"
          RENAME "${app_id}.png")
endforeach()
install(FILES "${artwork_desktop_svg}" DESTINATION icons/hicolor/scalable/apps RENAME "${app_id}.svg")
set(LAUNCHER_FILE "${launcher_executable}")
set(LAUNCHER_NAME "${launcher_name}")
set(APP_ID "${app_id}")
set(DESKTOP_TEMPLATE "${CMAKE_CURRENT_SOURCE_DIR}/launcher.desktop.in")
configure_file(install_desktop_entry.cmake.in install_desktop_entry.cmake @ONLY)
install(SCRIPT "${CMAKE_CURRENT_BINARY_DIR}/install_desktop_entry.cmake")
