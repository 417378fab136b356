# The Windows build's outside libraries: static builds of libsodium, OpenSSL, nghttp2 and curl from
# scripts/lib/windows-deps.sh (KESTRUM_WINDOWS_DEPS is its prefix), zlib from Debian's mingw-w64
# package, and the header-only ones staged beside them. Every program links statically, so that it
# imports system DLLs only and a publisher ships the directory as it is.
if(NOT KESTRUM_WINDOWS_DEPS OR NOT EXISTS "${KESTRUM_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "KESTRUM_WINDOWS_DEPS must name the prefix that scripts/lib/windows-deps.sh built "
                      "(scripts/build-windows does all of it)")
endif()

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)
# Version resources and manifests (cmake/WindowsResources.cmake).
enable_language(RC)
add_link_options(-static)

set(OPENSSL_ROOT_DIR "${KESTRUM_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
# zlib from Debian's mingw-w64 package, linked in rather than imported from zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(CURL REQUIRED CONFIG)

find_library(KESTRUM_SODIUM_LIBRARY NAMES libsodium.a REQUIRED)
add_library(kestrum::sodium INTERFACE IMPORTED)
target_link_libraries(kestrum::sodium INTERFACE "${KESTRUM_SODIUM_LIBRARY}")
target_include_directories(kestrum::sodium SYSTEM INTERFACE "${KESTRUM_WINDOWS_DEPS}/include")
target_compile_definitions(kestrum::sodium INTERFACE SODIUM_STATIC)

set(RapidJSON_INCLUDE_DIRS "${KESTRUM_WINDOWS_DEPS}/include")
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE "${KESTRUM_WINDOWS_DEPS}/include")
