# The GTK + WebKitGTK implementation: the only code that sees GTK, GLib or WebKit. It defines
# shell/application.hpp, so the launcher picks its desktop by the library it links.
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1>=2.40 gtk+-3.0)
kestrum_embed_file(embedded_bridge "${CMAKE_CURRENT_SOURCE_DIR}/bridge/webkit.js" kestrum_bridge_transport_js)

# The release shell, and a test-only variant that WebKitWebDriver can drive.
foreach(variant IN ITEMS release automation)
  set(target kestrum_shell_gtk)
  if(variant STREQUAL "automation")
    set(target kestrum_shell_gtk_automation)
  endif()
  add_library(${target} STATIC gtk/application.cpp gtk/window.cpp gtk/web_view.cpp gtk/bridge.cpp ${embedded_bridge})
  target_link_libraries(${target} PUBLIC kestrum_shell PRIVATE kestrum_warnings PkgConfig::WEBKITGTK)
  if(variant STREQUAL "automation")
    target_compile_definitions(${target} PRIVATE KESTRUM_SHELL_AUTOMATION=1)
  endif()
endforeach()
