# The Win32 + WebView2 implementation: the only code that sees WebView2. It defines
# shell/application.hpp, so the launcher picks its desktop by the library it links. The SDK comes
# from scripts/lib/webview2-sdk.sh; the loader DLL is found at run time, never linked.
set(KESTRUM_WEBVIEW2_SDK "" CACHE PATH "The WebView2 SDK package directory that scripts/lib/webview2-sdk.sh prints")
if(NOT EXISTS "${KESTRUM_WEBVIEW2_SDK}/build/native/include/WebView2.h")
  message(FATAL_ERROR "KESTRUM_WEBVIEW2_SDK must name the WebView2 SDK package (scripts/lib/webview2-sdk.sh prints it)")
endif()

# The SDK's header includes "EventToken.h"; mingw ships it as eventtoken.h. Written only when it
# changes, so that configuring again rebuilds nothing.
set(webview2_shim "${CMAKE_CURRENT_BINARY_DIR}/webview2-shim")
file(CONFIGURE OUTPUT "${webview2_shim}/EventToken.h" CONTENT "#include <eventtoken.h>\n")

kestrum_embed_file(embedded_bridge "${CMAKE_CURRENT_SOURCE_DIR}/bridge/webview2.js" kestrum_bridge_transport_js)

# The release shell, and a test-only variant with the developer tools.
foreach(variant IN ITEMS release automation)
  set(target kestrum_shell_win32)
  if(variant STREQUAL "automation")
    set(target kestrum_shell_win32_automation)
  endif()
  add_library(${target} STATIC win32/application.cpp win32/window.cpp win32/runtime.cpp win32/web_view.cpp win32/bridge.cpp
                               ${embedded_bridge})
  target_include_directories(${target} SYSTEM PRIVATE "${webview2_shim}" "${KESTRUM_WEBVIEW2_SDK}/build/native/include")
  target_link_libraries(${target} PUBLIC kestrum_shell PRIVATE kestrum_platform kestrum_warnings ole32 shell32 shlwapi user32 gdi32
                                                                uuid)
  if(variant STREQUAL "automation")
    target_compile_definitions(${target} PRIVATE KESTRUM_SHELL_AUTOMATION=1)
  endif()
endforeach()

# The loader goes beside the launcher, where the shell looks first.
set(KESTRUM_WEBVIEW2_LOADER "${KESTRUM_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll" CACHE INTERNAL "")
