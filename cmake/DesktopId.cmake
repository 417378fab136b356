# The application id the Linux launcher runs under, from the configuration's appIdentifier, for the
# desktop entry's file name and icon names: desktops match a window to its entry by this id. The
# launcher falls back to ro.kestrum.launcher for an id that is not a reverse-DNS name (two or more
# dot-separated names of letters, digits, '_' and '-', none starting with a digit, 255 bytes at
# most), and so does the entry, with a warning, so that the two always agree.
function(kestrum_desktop_id out configured)
  set(element "[A-Za-z_-][A-Za-z0-9_-]*")
  string(LENGTH "${configured}" length)
  if(configured MATCHES "^${element}(\\.${element})+$" AND length LESS_EQUAL 255)
    set(${out} "${configured}" PARENT_SCOPE)
  else()
    message(WARNING "appIdentifier \"${configured}\" is not an application id (reverse-DNS, like "
                    "com.example.launcher): the launcher and its desktop entry use ro.kestrum.launcher")
    set(${out} "ro.kestrum.launcher" PARENT_SCOPE)
  endif()
endfunction()
