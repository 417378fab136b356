#include "lib/app_context.hpp"

#include "lib/commands.hpp"

namespace kestrum::lib {

shell::AppContext make_app_context(std::span<const shell::Asset> page, std::string_view content_security_policy,
                                   std::span<const unsigned char> icon) {
    shell::AppContext c;
    c.application_id = kApplicationId;
    c.window_label = kMainWindow;
    c.window_title = kWindowTitle;
    c.width = kWindowWidth;
    c.height = kWindowHeight;
    c.corner_radius = kWindowCornerRadius;
    c.background_rgb = kWindowBackground;
    c.entry = kPageEntry;
    // One line of text in the source; line ends would break the header.
    std::string csp(content_security_policy);
    while (!csp.empty() && (csp.back() == '\n' || csp.back() == '\r' || csp.back() == ' ')) csp.pop_back();
    c.content_security_policy = std::move(csp);
    c.icon = icon;
    c.assets = page;
    return c;
}

}  // namespace kestrum::lib
