#!/usr/bin/env bash
# Fetches the pinned WebView2 SDK from NuGet with the machine's dotnet client, once, into a cache
# outside the work tree, and prints the package's directory (build/native/include holds
# WebView2.h, build/native/x64 the loader).
# Usage: scripts/lib/webview2-sdk.sh   (KESTRUM_WEBVIEW2_CACHE moves the cache)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
project="$here/webview2/webview2-sdk.csproj"
version="$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\([^"]*\)".*/\1/p' "$project")"
cache="${KESTRUM_WEBVIEW2_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrum/webview2}"
package="$cache/microsoft.web.webview2/$version"
if [[ ! -f $package/build/native/include/WebView2.h ]]; then
  command -v dotnet >/dev/null || { echo "webview2-sdk: the dotnet client is needed to fetch the SDK from NuGet" >&2; exit 1; }
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  cp "$project" "$work/"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$work/webview2-sdk.csproj" --packages "$cache" \
    > "$work/restore.log" 2>&1 || { cat "$work/restore.log" >&2; exit 1; }
fi
echo "$package"
