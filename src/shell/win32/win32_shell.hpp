#pragma once
// The shell on Win32 and WebView2, as its files in this folder share it: one frameless window with
// a web view showing the embedded page, the page's commands and events. Nothing outside this
// folder includes it; the launcher reaches it through shell/application.hpp.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "shell/application.hpp"
#include "shell/router.hpp"
#include "shell/shell.hpp"
#include "shell/win32/com.hpp"
#include "shell/page_queue.hpp"

namespace kestrum::shell::win32 {

// The page's own origin: requests to it are answered from the embedded assets, and only it may
// navigate and reach the bridge. A reserved name, so nothing on the network can answer for it.
inline constexpr std::wstring_view kOrigin = L"https://kestrum.invalid";

// Window messages of the shell's own, posted to its window.
inline constexpr UINT kRunMessage = WM_APP + 1;       // lParam: a heap std::function<void()>
inline constexpr UINT kCommandsMessage = WM_APP + 2;  // run the queued page commands

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// "0x80070002: The system cannot find the file specified." for messages.
std::string hresult_text(HRESULT hr);
// The class name of the launcher's window, which a second start looks for.
std::wstring window_class_name(std::string_view application_id);

struct Win32Shell final : Shell {
    explicit Win32Shell(ApplicationOptions shell_options);

    ApplicationOptions options;
    const AppContext* context = nullptr;
    const CommandRouter* router = nullptr;
    DWORD ui_thread = GetCurrentThreadId();

    std::atomic<HWND> hwnd{nullptr};
    HICON icon_big = nullptr;
    HICON icon_small = nullptr;
    std::shared_ptr<Window> main_window;
    int page_crashes = 0;
    UINT present_message = 0;  // registered: a second start asks for the window

    HMODULE loader = nullptr;
    ComPtr<ICoreWebView2Environment> environment;
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    // A failure after the loop started (the runtime refused to start): run() returns it.
    std::optional<Error> startup_error;

    // Page commands run from a posted message, never inside a WebView2 callback.
    CommandQueue commands;
    bool commands_scheduled = false;
    // Replies to an older document are dropped: its promises are gone and ids start over.
    std::uint64_t document = 0;

    EventQueue events;

    bool on_ui_thread() const { return GetCurrentThreadId() == ui_thread; }
    void log(std::string_view line) const {
        if (options.log_error) options.log_error(line);
        std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
    // Runs `fn` on the UI thread from its message queue, after what was posted before. Dropped
    // once the window is gone.
    void post(std::function<void()> fn);

    // Shell
    void emit(std::string_view event, std::string payload_json) override;
    std::shared_ptr<Window> window(std::string_view label) override;
    bool ask_yes_no(const std::string& caption, const std::string& text) override;
    Status open_url(const std::string& url) override;
    [[noreturn]] void exit_process(int code) override;
    [[noreturn]] void end_now(int code);

    // window.cpp: the window, its size, icon and corners, and what the page may ask of it.
    Status create_window();
    void present_main();
    void fit_view();
    LRESULT handle_message(UINT msg, WPARAM wparam, LPARAM lparam);

    // web_view.cpp: the runtime, the view with the page's assets, its policies and its recovery.
    Status start_web_view();
    void on_controller(ComPtr<ICoreWebView2Controller> created);
    void fail_startup(Error error);
    void close_web_view();

    // bridge.cpp: the page's commands and events.
    std::wstring bridge_script() const;
    void on_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    void schedule_commands();
    void deliver_events();
};

}  // namespace kestrum::shell::win32
