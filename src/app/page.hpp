#pragma once
// The page compiled into the launcher (generated from the page's asset list at build time).
#include <span>
#include <string_view>

#include "shell/shell.hpp"

namespace kestrum::page {

std::span<const shell::Asset> assets();
std::string_view content_security_policy();
std::span<const unsigned char> window_icon();

}  // namespace kestrum::page
