# Everything of others that the shipped programs may contain, for cmake/ThirdPartyNotices.cmake: a
# library the programs link, or a target they reach, that is not named here fails the build.
# Licence texts come from Debian's copyright files of the packages (on Windows, of the same sources
# that scripts/lib/windows-deps.sh builds), the WebView2 SDK package and the font packages.
set(doc /usr/share/doc)
kestrum_third_party(NAME "curl" LICENSE ${doc}/libcurl4-openssl-dev/copyright
                    LIBRARIES curl TARGETS CURL::libcurl)
kestrum_third_party(NAME "OpenSSL" LICENSE ${doc}/libssl-dev/copyright
                    LIBRARIES ssl crypto TARGETS OpenSSL::SSL OpenSSL::Crypto)
kestrum_third_party(NAME "libsodium" LICENSE ${doc}/libsodium-dev/copyright
                    LIBRARIES sodium TARGETS kestrum::sodium PkgConfig::SODIUM)
kestrum_third_party(NAME "RapidJSON" LICENSE ${doc}/rapidjson-dev/copyright TARGETS kestrum_rapidjson)
kestrum_third_party(NAME "CLI11" LICENSE ${doc}/libcli11-dev/copyright TARGETS CLI11::CLI11)
kestrum_third_party(NAME "Cinzel (font)" NPM @fontsource/cinzel
                    LICENSE ${PROJECT_SOURCE_DIR}/node_modules/@fontsource/cinzel/LICENSE)
kestrum_third_party(NAME "Fira Sans (font)" NPM @fontsource/fira-sans
                    LICENSE ${PROJECT_SOURCE_DIR}/node_modules/@fontsource/fira-sans/LICENSE)
# Compile options only.
kestrum_third_party(NAME "build settings" BUILD_ONLY TARGETS kestrum_warnings Threads::Threads)
if(WIN32)
  kestrum_third_party(NAME "nghttp2" LICENSE ${doc}/libnghttp2-dev/copyright LIBRARIES nghttp2)
  kestrum_third_party(NAME "zlib" LICENSE ${doc}/libz-mingw-w64-dev/copyright LIBRARIES z TARGETS ZLIB::ZLIB)
  kestrum_third_party(NAME "Microsoft WebView2 SDK and WebView2Loader.dll" SHIPPED launcher
                      LICENSE ${KESTRUM_WEBVIEW2_SDK}/LICENSE.txt ${KESTRUM_WEBVIEW2_SDK}/NOTICE.txt)
  kestrum_third_party(NAME "mingw-w64 runtime and winpthreads" LICENSE ${doc}/mingw-w64-x86-64-dev/copyright
                      LIBRARIES mingw32 mingwex msvcrt moldname uuid pthread winpthread)
  kestrum_third_party(NAME "GCC runtime libraries (libstdc++, libgcc)" LICENSE ${doc}/gcc-mingw-w64-base/copyright
                      LIBRARIES stdc++ gcc gcc_eh)
  kestrum_third_party(NAME "Windows system libraries" SYSTEM
                      LIBRARIES kernel32 advapi32 shell32 user32 gdi32 ole32 oleaut32 ws2_32 crypt32 bcrypt ntdll
                                winmm shlwapi comdlg32 winspool iphlpapi secur32 userenv dwmapi comctl32 uxtheme)
else()
  # The window's libraries, as pkg-config named them to the linker.
  get_target_property(webkit_libraries PkgConfig::WEBKITGTK INTERFACE_LINK_LIBRARIES)
  set(webkit_names "")
  foreach(path IN LISTS webkit_libraries)
    get_filename_component(name "${path}" NAME)
    string(REGEX REPLACE "^lib|\\.so(\\.[0-9]+)*$" "" name "${name}")
    list(APPEND webkit_names "${name}")
  endforeach()
  kestrum_third_party(NAME "GTK 3, WebKitGTK and the libraries they bring" SYSTEM TARGETS PkgConfig::WEBKITGTK
                      LIBRARIES ${webkit_names})
  kestrum_third_party(NAME "the GNU C library and the GCC runtime" SYSTEM
                      LIBRARIES c m mvec stdc++ gcc gcc_s c_nonshared ld-linux-x86-64)
  kestrum_third_party(NAME "the sanitizers' runtimes (test builds only)" SYSTEM LIBRARIES asan ubsan)
endif()
