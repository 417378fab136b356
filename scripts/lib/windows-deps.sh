#!/usr/bin/env bash
# Cross-builds the libraries that Debian does not ship for Windows (libsodium, nghttp2, OpenSSL,
# curl) from Debian's own source packages, static, with mingw-w64. The result is cached outside the
# work tree, keyed by the source versions Debian serves, this recipe and the compiler, so that a
# machine builds them once. Prints the prefix on its last line.
# Usage: scripts/lib/windows-deps.sh   (KESTRUM_WINDOWS_DEPS_CACHE moves the cache)
# Needs scripts/setup first (the cross compiler, dpkg-dev, autotools and a deb-src line).
set -euo pipefail

cache="${KESTRUM_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrum/windows-deps}"
host=x86_64-w64-mingw32
jobs="$(nproc)"
sources=(libsodium nghttp2 openssl curl cpp-httplib)

# Source versions, newest first, as the archive's index names them.
candidates() { apt-cache showsrc --only-source "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -urV; }

# The newest version whose files the archive really serves: the index of a security archive
# sometimes names a source version whose files are gone (404).
fetchable_version() {
  local v uri ok
  while read -r v; do
    ok=1
    while read -r uri; do
      curl -sfIL --max-time 30 -o /dev/null "$uri" || { ok=0; break; }
    done < <(apt-get source --print-uris -qq "$1=$v" 2>/dev/null | awk -F"'" 'NF > 2 {print $2}')
    if ((ok)); then echo "$v"; return; fi
  done < <(candidates "$1")
  echo "windows-deps: no source package of $1 can be fetched (is a deb-src line configured? run scripts/setup)" >&2
  exit 1
}

# The cache key: the versions, the build recipe below (not this driver) and the compiler.
recipe="$(sed -n '/^# ---- the recipe/,$p' "${BASH_SOURCE[0]}" | sha256sum | cut -c1-12)"
compiler="$($host-gcc-posix -dumpfullversion)"
declare -A version
prefix_for_versions() {
  local key
  key="$(for s in "${sources[@]}"; do echo "$s=${version[$s]}"; done; echo "$recipe $compiler")"
  echo "$cache/$(sha256sum <<<"$key" | cut -c1-16)"
}
cached() {
  if [[ -f $prefix/.complete ]]; then
    echo "windows-deps: cached in $prefix" >&2
    echo "$prefix"
    exit 0
  fi
}

# The newest versions first, without asking the archive for files: usually that build is cached.
for s in "${sources[@]}"; do version[$s]="$(candidates "$s" | head -1)"; done
prefix="$(prefix_for_versions)"
cached
for s in "${sources[@]}"; do version[$s]="$(fetchable_version "$s")"; done
prefix="$(prefix_for_versions)"
cached
key="$(basename "$prefix")"

# One build of a key at a time: a second first run waits for the first one (whose rm -rf below
# would delete its work under it) and then takes the cache it made. The lock goes with the
# process, however it ends.
mkdir -p "$cache"
exec {lock_fd}>"$cache/build-$key.lock"
if ! flock -n "$lock_fd"; then
  echo "windows-deps: another run is building $key; waiting for it" >&2
  flock "$lock_fd"
fi
cached

# ---- the recipe: what is built, and how (its text is part of the cache key)
echo "windows-deps: building into $prefix:$(for s in "${sources[@]}"; do printf ' %s %s' "$s" "${version[$s]}"; done)" >&2
work="$cache/build-$key"
rm -rf "$work" "$prefix"
mkdir -p "$work" "$prefix/include" "$prefix/lib"
toolchain="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)/mingw-w64-x86_64.cmake"
log() { echo "windows-deps: $* ($(date +%T))" >&2; }

fetch() {  # name -> prints the unpacked source directory
  local name="$1" dir
  (cd "$work" && apt-get source -qq "$name=${version[$name]}" >"$work/$name.fetch.log" 2>&1) ||
    { cat "$work/$name.fetch.log" >&2; echo "windows-deps: cannot fetch the source of $name ${version[$name]}" >&2; exit 1; }
  dir="$(find "$work" -maxdepth 1 -mindepth 1 -type d -name "$name-*" | head -1)"
  echo "$dir"
}

# Output goes to a log per library; its tail is shown when a step fails.
run() {
  local name="$1"; shift
  if ! "$@" >>"$work/$name.log" 2>&1; then
    tail -40 "$work/$name.log" >&2
    echo "windows-deps: building $name failed; the whole log is $work/$name.log" >&2
    exit 1
  fi
}

cmake_lib() {  # name source-dir cmake-args...
  local name="$1" src="$2"; shift 2
  run "$name" cmake -S "$src" -B "$src/build-win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DKESTRUM_WINDOWS_DEPS="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib "$@"
  run "$name" cmake --build "$src/build-win" -j "$jobs"
  run "$name" cmake --install "$src/build-win"
}

log "libsodium ${version[libsodium]}"
src="$(fetch libsodium)"
# Stack protection would need mingw's libssp DLL beside every program.
(cd "$src" && run libsodium autoreconf -fi &&
  run libsodium ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking --disable-ssp CC=$host-gcc-posix &&
  run libsodium make -j "$jobs" && run libsodium make install)

log "nghttp2 ${version[nghttp2]}"
src="$(fetch nghttp2)"
# mingw has both clock_gettime and GetTickCount64, which this version's time source cannot take
# together (it then calls a function it did not define): GetTickCount64 alone.
cmake_lib nghttp2 "$src" -DHAVE_CLOCK_GETTIME=OFF -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF -DWITH_JEMALLOC=OFF -DBUILD_TESTING=OFF

log "openssl ${version[openssl]}"
src="$(fetch openssl)"
# Only libcrypto and libssl, without what neither curl nor the digests use.
(cd "$src" && run openssl ./Configure mingw64 --prefix="$prefix" --libdir=lib \
    --cross-compile-prefix=$host- no-shared no-tests no-engine no-legacy no-dso \
    no-comp no-ssl3 no-dtls no-srp no-idea no-mdc2 no-rc5 no-seed no-camellia no-aria no-sm2 no-sm3 \
    no-sm4 no-whirlpool no-gost &&
  run openssl make -j "$jobs" build_libs && run openssl make install_dev)

log "curl ${version[curl]}"
src="$(fetch curl)"
# HTTP(S) only, the root set given by the program itself (never a bundle path or the system store).
cmake_lib curl "$src" -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
  -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB -DHTTP_ONLY=ON -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$prefix" \
  -DOPENSSL_USE_STATIC_LIBS=ON -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$prefix/include" \
  -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
  -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_WINDOWS_SSPI=OFF \
  -DCURL_DISABLE_NTLM=ON -DENABLE_UNIX_SOCKETS=OFF -DENABLE_THREADED_RESOLVER=ON \
  -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DCURL_CA_FALLBACK=OFF -DENABLE_MANUAL=OFF

# Header-only libraries: Debian's packages as they are, and the test server's library from its
# source package (the packaged header is split from a library built for Linux).
cp -r /usr/include/rapidjson /usr/include/CLI "$prefix/include/"
src="$(fetch cpp-httplib)"
cp "$src/httplib.h" "$prefix/include/"

touch "$prefix/.complete"
rm -rf "$work"
log "done"
echo "$prefix"
