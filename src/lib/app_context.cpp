/*
 * Turns the fixed window constants, the compiled-in page and a configured identifier into the
 * settings the shell starts with. The identifier is either taken whole or replaced whole by the
 * built-in one, never repaired.
 */
#include "lib/app_context.hpp"

#include "lib/commands.hpp"

namespace kestrum::lib {

std::string application_id(std::string_view configured) {
    const auto valid = [](std::string_view id) {
        if (id.empty() || id.size() > 255) return false;
        std::size_t elements = 0;
        // `<=` gives a trailing dot its own empty element: for "a." the second pass starts at 2,
        // the size, finds nothing and refuses the id. After a proper last element `at` is size + 1
        // and the loop ends.
        for (std::size_t at = 0; at <= id.size();) {
            // Without a further dot find returns npos, which min cuts to the end of the text.
            const std::size_t end = std::min(id.find('.', at), id.size());
            const std::string_view element = id.substr(at, end - at);
            if (element.empty() || (element.front() >= '0' && element.front() <= '9')) return false;
            for (const char c : element) {
                const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '_' || c == '-';
                if (!word) return false;
            }
            ++elements;
            at = end + 1;
        }
        return elements >= 2;
    };
    return std::string(valid(configured) ? configured : kApplicationId);
}

shell::AppContext make_app_context(std::span<const shell::Asset> page, std::string_view content_security_policy,
                                   std::span<const unsigned char> icon, std::string_view application_id) {
    shell::AppContext c;
    c.application_id = application_id;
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
