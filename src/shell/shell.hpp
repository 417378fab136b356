#pragma once
// The launcher's window shell: what the rest of the launcher may ask of the window that hosts the
// page. One implementation per desktop (GTK + WebKitGTK in gtk/); the command surface works against
// this interface only, so it runs without a display in tests.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kestrum::shell {

// One file of the page, compiled into the program.
struct Asset {
    std::string_view path;  // as requested, e.g. "index.html" or "fonts/x.woff2"
    std::span<const unsigned char> bytes;
};

// Everything the shell needs to open the window: fixed when the program is built.
struct AppContext {
    // The key of the single-instance rule: the shell reads it from here alone.
    std::string application_id;
    std::string window_label;
    std::string window_title;
    int width = 0;
    int height = 0;
    // For windows that cannot be transparent where the page is: the corners are cut to this
    // radius (device-independent pixels) and the window is filled with this colour (0xRRGGBB)
    // until the page paints.
    int corner_radius = 0;
    std::uint32_t background_rgb = 0;
    // The client's language, "ro" or "en", for what the shell itself must say before the page can.
    std::string language = "ro";
    std::string entry;                     // the page's entry asset, e.g. "index.html"
    std::string content_security_policy;   // sent with every asset
    std::span<const unsigned char> icon;   // the window icon (an .ico file)
    std::span<const Asset> assets;

    const Asset* find_asset(std::string_view path) const;
};

// Whether a navigation goes to the page's own document: "{origin}/" or "{origin}/{entry}", with
// any query or fragment. Every other address, the page's other assets included, stays out of the
// window.
bool is_page_document(std::string_view uri, std::string_view origin, std::string_view entry);

// The content type the shell sends for an asset, chosen by its extension.
std::string_view content_type_for(std::string_view path);

// The answer to one page command. Copies share one answer: the first ok() or error() is sent and
// later ones are ignored; when the last copy goes away unanswered the page gets "command dropped
// without a reply". Safe to answer from any thread.
class Reply {
public:
    using Send = std::function<void(bool ok, std::string text)>;
    explicit Reply(Send send);

    void ok(std::string json) const;        // the reply's JSON text ("null" or an object)
    void error(std::string message) const;  // the error text the page sees
    void operator()(const Result<std::string>& result) const {
        if (result) ok(*result); else error(result.error().message());
    }
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The one window of the launcher. Safe to call from any thread unless a method says otherwise;
// calls from other threads are carried out on the UI thread, in order.
class Window {
public:
    virtual ~Window() = default;
    // UI thread. Starts a system move that follows the mouse while the primary button stays down,
    // from the last primary-button press on the page.
    virtual Status begin_move_drag() = 0;
    // UI thread.
    virtual Status minimize() = 0;
    // Leaves the minimised state, shows the window and gives it the keyboard focus.
    virtual void present() = 0;
    // Draws the user's attention without taking the focus, only while the window is not active.
    virtual void request_attention() = 0;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Delivers an event to the page's subscribers. Any thread; events reach the page in the order
    // of these calls, and are held while no page is loaded. Failures are the shell's own business.
    virtual void emit(std::string_view event, std::string payload_json) = 0;

    // The window with this label, or null when it does not exist (yet).
    virtual std::shared_ptr<Window> window(std::string_view label) = 0;

    // UI thread. A modal Yes/No question with the question icon and no owner window, brought to
    // the foreground; true for Yes. Other page commands wait until it is answered.
    virtual bool ask_yes_no(const std::string& caption, const std::string& text) = 0;

    // Opens an address with the desktop's default handler.
    virtual Status open_url(const std::string& url) = 0;

    // Tears the window down and ends the process with this status. Any thread; does not return.
    [[noreturn]] virtual void exit_process(int code) = 0;
};

}  // namespace kestrum::shell
