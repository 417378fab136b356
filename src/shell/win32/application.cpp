// Start-up on Windows: the single-instance rule, the run loop, leaving the process, and the helpers
// the other files share.
#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>

#include "platform/handle.hpp"
#include "shell/application.hpp"
#include "shell/win32/win32_shell.hpp"

namespace kestrum::shell {
namespace win32 {
namespace {

class ComApartment {
public:
    ComApartment() : hr_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComApartment(const ComApartment&) = delete;
    ComApartment& operator=(const ComApartment&) = delete;
    ~ComApartment() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

// The first launcher may still be starting up and have no window yet: wait for it a little.
void hand_over(const std::wstring& class_name, UINT present_message) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (HWND first = FindWindowW(class_name.c_str(), nullptr)) {
            DWORD pid = 0;
            GetWindowThreadProcessId(first, &pid);
            // This process was just started by the user and may pass the foreground on.
            AllowSetForegroundWindow(pid);
            if (IsIconic(first)) ShowWindow(first, SW_RESTORE);
            SetForegroundWindow(first);
            PostMessageW(first, present_message, 0, 0);
            return;
        }
        Sleep(100);
    }
}

class Win32Application final : public Application {
public:
    explicit Win32Application(const ApplicationOptions& options) : shell_(options) {
#ifndef KESTRUM_SHELL_AUTOMATION
        shell_.options.automation = false;  // the release shell has no automation at all
#endif
    }

    Shell& shell() override { return shell_; }

    Result<int> run(const AppContext& context, const CommandRouter& router) override {
        shell_.context = &context;
        shell_.channel.set_router(router);
        const std::wstring class_name = window_class_name(context.application_id);
        shell_.present_message = RegisterWindowMessageW((class_name + L".present").c_str());

        // Test builds driven by automation run beside a real launcher, never handing over to it.
        if (!shell_.options.automation) {
            const std::wstring name = L"Local\\" + widen(context.application_id);
            instance_.reset(CreateMutexW(nullptr, FALSE, name.c_str()));
            const DWORD created = GetLastError();
            if (!instance_.valid()) {
                return fail("cannot create the single-instance lock: " + system_error_text(HRESULT_FROM_WIN32(created)));
            }
            if (created == ERROR_ALREADY_EXISTS) {
                hand_over(class_name, shell_.present_message);
                return 0;
            }
        }

        const ComApartment com;
        if (FAILED(com.result())) return fail("cannot initialise COM: " + system_error_text(com.result()));

        // A missing runtime is told before any window: a window that never shows a page is worse.
        KS_TRY(shell_.find_runtime());
        KS_TRY(shell_.create_window());
        // On failure the window stays up behind the report of it.
        KS_TRY(shell_.start_web_view());

        MSG msg{};
        int code = 0;
        for (;;) {
            const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
            if (got == 0) {
                code = static_cast<int>(msg.wParam);
                break;
            }
            if (got == -1) {
                code = 1;
                break;
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        shell_.close_web_view();
        if (shell_.startup_error) return fail(*shell_.startup_error);
        return code;
    }

    void report_failure(const std::string& text) override {
        if (shell_.player_told) return;
        // Before run() there is no context to name the window by: the system's caption stands in.
        const std::wstring caption = shell_.context ? widen(shell_.context->window_title) : std::wstring();
        const std::wstring wide = widen(text);
        MessageBoxW(shell_.hwnd.load(), wide.c_str(), caption.empty() ? nullptr : caption.c_str(),
                    MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }

private:
    Win32Shell shell_;
    // Held until the process ends, the report of a failure included: a second start meanwhile
    // brings this one forward.
    platform::Descriptor instance_;
};

}  // namespace

std::string system_error_text(HRESULT hr) {
    // A failure reported with no code: FormatMessage would call it a success.
    if (hr == S_OK) return "the system gave no reason";
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    std::string out = code;
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (n > 0 && text != nullptr) {
        std::wstring_view message(text, n);
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
            message.remove_suffix(1);
        }
        // Some systems (wine among them) have no text for some codes: the code alone then.
        if (!message.empty()) out += ": " + narrow(message);
    }
    if (text) LocalFree(text);
    return out;
}

std::string last_error_text() {
    const DWORD code = GetLastError();
    return system_error_text(code == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(code));
}

std::wstring window_class_name(std::string_view application_id) {
    return L"KestrumLauncherWindow:" + widen(application_id);
}

void Win32Shell::post(std::function<void()> fn) {
    // Dropped once the window is gone.
    HWND w = hwnd.load();
    if (w == nullptr) return;
    auto* boxed = new std::function<void()>(std::move(fn));
    if (!PostMessageW(w, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

Status Win32Shell::open_url(const std::string& url) {
    const auto scheme = [&url](std::string_view s) {
        if (url.size() <= s.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (static_cast<char>(url[i] | 0x20) != s[i] && url[i] != s[i]) return false;
        }
        return true;
    };
    // Anything else would start a program or open a file.
    if (!scheme("http://") && !scheme("https://")) return fail("not a web address: " + url);
    // The desktop's handlers expect a COM apartment on the calling thread.
    const ComApartment com;
    AllowSetForegroundWindow(ASFW_ANY);
    const std::wstring wide = widen(url);
    const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
        return fail("cannot open " + url + ": " + last_error_text());
    }
    return {};
}

void Win32Shell::exit_process(int code) {
    if (on_ui_thread()) end_now(code);
    post([this, code] { end_now(code); });
    for (;;) Sleep(INFINITE);
}

void Win32Shell::end_now(int code) {
    close_web_view();
    if (HWND w = hwnd.exchange(nullptr)) DestroyWindow(w);
    std::fflush(nullptr);
    // Tasks in flight are abandoned on purpose: the next session's recovery repairs an interrupted
    // install, and running static destructors under live threads is not safe.
    std::_Exit(code);
}

}  // namespace win32

std::unique_ptr<Application> make_application(const ApplicationOptions& options) {
    return std::make_unique<win32::Win32Application>(options);
}

}  // namespace kestrum::shell
