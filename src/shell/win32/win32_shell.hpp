#pragma once
// The shell on Win32 and WebView2, as its files in this folder share it: one frameless window with
// a web view showing the embedded page, the page's commands and events. Nothing outside this
// folder includes it; the launcher reaches it through shell/application.hpp.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platform/wide_text.hpp"
#include "shell/application.hpp"
#include "shell/page_channel.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"
#include "shell/win32/com.hpp"

namespace kestrum::shell::win32 {

// The page's own origin: requests to it are answered from the embedded assets, and only it may
// navigate and reach the bridge. A reserved name, so nothing on the network can answer for it.
inline constexpr std::wstring_view kOrigin = L"https://kestrum.invalid";

// The shell's own window message, posted to its window. lParam: a heap std::function<void()>.
inline constexpr UINT kRunMessage = WM_APP + 1;

// Through the platform's one converter. What the shell sends on or shows loses an invalid unit to
// U+FFFD rather than the whole text.
inline std::wstring widen(std::string_view utf8) { return platform::wide_lossy(utf8); }
inline std::string narrow(std::wstring_view utf16) { return platform::utf8_lossy(utf16); }

// "0x80070002: The system cannot find the file specified." for messages; the code alone where the
// system has no text for it, and never a "success" for a failure that came without a code.
std::string system_error_text(HRESULT hr);
// The same for the calling thread's last error.
std::string last_error_text();
// The class name of the launcher's window, which a second start looks for.
std::wstring window_class_name(std::string_view application_id);

using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);

struct Win32Shell final : Shell, PageChannel::Carrier {
    explicit Win32Shell(ApplicationOptions shell_options);

    ApplicationOptions options;
    const AppContext* context = nullptr;
    DWORD ui_thread = GetCurrentThreadId();

    std::atomic<HWND> hwnd{nullptr};
    HICON icon_big = nullptr;
    HICON icon_small = nullptr;
    std::shared_ptr<Window> main_window;
    int page_crashes = 0;
    UINT present_message = 0;  // registered: a second start asks for the window

    HMODULE loader = nullptr;
    CreateEnvironment create_environment = nullptr;
    // The loader keeps this pointer after the call returns and passes it again when it retries a
    // runtime that failed to start: it lives as long as the shell.
    std::wstring user_data_folder;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // A failure after the loop started (the runtime refused to start): run() returns it.
    std::optional<Error> startup_error;
    // The player has just answered a question about this failure: no second box for it.
    bool player_told = false;

    // Page commands run from a posted message, never inside a WebView2 callback.
    PageChannel channel{*this};
    // Replies to an older document are dropped: its promises are gone and ids start over.
    std::uint64_t document = 0;

    void log(std::string_view line) const {
        if (options.log_error) options.log_error(line);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }

    // Shell
    void emit(std::string_view event, std::string payload_json) override { channel.emit(event, std::move(payload_json)); }
    std::shared_ptr<Window> window(std::string_view label) override;
    bool ask_yes_no(const std::string& caption, const std::string& text) override;
    Status open_url(const std::string& url) override;
    [[noreturn]] void exit_process(int code) override;
    [[noreturn]] void end_now(int code);

    // PageChannel::Carrier
    bool on_ui_thread() const override { return GetCurrentThreadId() == ui_thread; }
    void post(std::function<void()> fn) override;
    bool can_deliver() const override { return view != nullptr; }
    void deliver(const std::vector<PageChannel::Event>& batch) override;

    // window.cpp: the window, its size, icon and corners, and what the page may ask of it.
    Status create_window();
    void present_main();
    void fit_view();
    LRESULT handle_message(UINT msg, WPARAM wparam, LPARAM lparam);

    // runtime.cpp: the loader and the runtime, and the way forward when the runtime is missing.
    Status find_runtime();
    Result<std::string> runtime_version() const;

    // web_view.cpp: the view with the page's assets, its policies and its recovery.
    Status start_web_view();
    void on_controller(ComPtr<ICoreWebView2Controller> created);
    void fail_startup(Error error);
    void close_web_view();
    void turn_off_browser_features();
    void serve_page_assets();
    void keep_navigation_on_the_page();
    void refuse_new_windows();
    void deny_permissions();
    void report_failed_loads();
    void receive_page_messages();
    void recover_from_crashes();
    void open_page_after_bridge();

    // bridge.cpp: the page's messages and what is sent to it.
    void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
};

}  // namespace kestrum::shell::win32
