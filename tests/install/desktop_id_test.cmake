# The desktop entry's id follows appIdentifier as the launcher's window does: a reverse-DNS id as
# it is, anything else the launcher's default.
# Usage: cmake -DSOURCE_DIR=... -P desktop_id_test.cmake
include(${SOURCE_DIR}/cmake/DesktopId.cmake)
set(failures 0)
foreach(case IN ITEMS
        "com.mistvale.launcher=com.mistvale.launcher"
        "ro.kestrum.launcher=ro.kestrum.launcher"
        "io.game-studio._beta=io.game-studio._beta"
        "Mistvale Launcher=ro.kestrum.launcher"
        "mistvale=ro.kestrum.launcher"
        "com.1game.launcher=ro.kestrum.launcher"
        "com..launcher=ro.kestrum.launcher"
        "com.mistvale.launcher.=ro.kestrum.launcher"
        "com.mîstvale.launcher=ro.kestrum.launcher")
  string(FIND "${case}" "=" at)
  string(SUBSTRING "${case}" 0 ${at} configured)
  math(EXPR after "${at} + 1")
  string(SUBSTRING "${case}" ${after} -1 expected)
  kestrum_desktop_id(got "${configured}")
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "appIdentifier \"${configured}\": the entry's id is \"${got}\", not \"${expected}\"")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
string(REPEAT "a" 260 long)
kestrum_desktop_id(got "com.${long}")
if(NOT got STREQUAL "ro.kestrum.launcher")
  message(SEND_ERROR "an id over 255 bytes is kept")
endif()
if(failures EQUAL 0)
  message(STATUS "ok: the desktop entry's id follows appIdentifier, and the default for an id the launcher refuses")
endif()
