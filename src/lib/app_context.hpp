#pragma once
// The launcher's fixed application settings: what the window is and what it shows.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kestrum::lib {

inline constexpr std::string_view kProductName = "Kestrum";
inline constexpr std::string_view kProductVersion = "1.0.0";
inline constexpr std::string_view kApplicationId = "ro.kestrum.launcher";
inline constexpr std::string_view kWindowTitle = "Kestrum";
inline constexpr int kWindowWidth = 960;
inline constexpr int kWindowHeight = 520;
// The page draws a panel with these rounded corners and this base colour over a transparent
// background; a window that cannot be transparent is cut and filled to match.
inline constexpr int kWindowCornerRadius = 18;
inline constexpr std::uint32_t kWindowBackground = 0x1b100b;
inline constexpr std::string_view kPageEntry = "index.html";
inline constexpr std::size_t kContextThreadStack = 8 * 1024 * 1024;

inline constexpr std::string_view kThreadFailure = "unable to create thread with 8MiB stack";
inline constexpr std::string_view kShellFailure = "failed to run the launcher";

// The key of the single-instance rule: the configuration's appIdentifier, so that two publishers'
// launchers (or a test installation beside the live one) are not one instance, when it has the
// reverse-domain form the desktop accepts ("org.example.App": two or more dot-separated elements
// of letters, digits, '_' and '-', none starting with a digit, at most 255 characters); otherwise
// kApplicationId.
std::string application_id(std::string_view configured);

// The settings with the page compiled into the program.
shell::AppContext make_app_context(std::span<const shell::Asset> page, std::string_view content_security_policy,
                                   std::span<const unsigned char> icon,
                                   std::string_view application_id = kApplicationId);

}  // namespace kestrum::lib
