// The WebView2 runtime: the loader shipped beside the launcher, and a player's way forward when the
// runtime is missing (Windows 10 without a current Edge): its installer run for them when the
// publisher ships it beside the launcher, otherwise Microsoft's download page.
#include "shell/win32/win32_shell.hpp"

#include <shellapi.h>

#include "platform/handle.hpp"

namespace kestrum::shell::win32 {
namespace {

using AvailableVersion = decltype(&GetAvailableCoreWebView2BrowserVersionString);

// Microsoft's per-user bootstrapper, under the name Microsoft gives it.
constexpr std::wstring_view kBootstrapper = L"MicrosoftEdgeWebview2Setup.exe";
constexpr const char* kDownloadPage = "https://developer.microsoft.com/microsoft-edge/webview2/";

// The folder of the running program, with a trailing separator.
std::wstring program_folder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            const auto slash = path.find_last_of(L"\\/");
            return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
        }
        path.resize(path.size() * 2);
    }
}

// The loader beside the program first: the one it was shipped and tested with.
HMODULE load_loader() {
    if (const std::wstring folder = program_folder(); !folder.empty()) {
        const std::wstring path = folder + L"WebView2Loader.dll";
        if (HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return m;
    }
    // The system's search, without the current directory.
    return LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

struct OfferTexts {
    std::string_view missing;       // {name} is replaced by the launcher's name
    std::string_view install;       // the bootstrapper is there
    std::string_view download;      // it is not
    std::string_view installing;    // while the installer runs
};

// In the client's language, as the page chooses it: Romanian unless the client is English.
const OfferTexts& offer_texts(std::string_view language) {
    static constexpr OfferTexts ro{
        "{name} are nevoie de Microsoft Edge WebView2 Runtime pentru a-și afișa fereastra, iar acest "
        "calculator nu îl are.",
        "Îl instalezi acum? Este gratuit, durează un minut sau două și nu cere drepturi de administrator. "
        "{name} pornește când instalarea se termină.",
        "Deschizi acum pagina de descărcare Microsoft? Instalează de acolo runtime-ul („Evergreen "
        "Bootstrapper”), apoi pornește din nou {name}.",
        "Se instalează Microsoft Edge WebView2 Runtime…",
    };
    static constexpr OfferTexts en{
        "{name} needs the Microsoft Edge WebView2 Runtime to show its window, and this computer does not "
        "have it.",
        "Install it now? It is free, takes a minute or two and needs no administrator rights. {name} starts "
        "when it is done.",
        "Open Microsoft's download page now? Install the runtime from there (the \"Evergreen Bootstrapper\"), "
        "then start {name} again.",
        "Installing the Microsoft Edge WebView2 Runtime…",
    };
    return language == "en" ? en : ro;
}

std::string with_name(std::string_view text, std::string_view name) {
    std::string out(text);
    for (std::size_t at; (at = out.find("{name}")) != std::string::npos;) out.replace(at, 6, name);
    return out;
}

// A small note on the screen while the installer works silently, so that the player's Yes is seen
// to do something; the wait pumps messages, which the note and any broadcast the installer sends
// need. Returns the installer's exit code.
DWORD wait_with_note(HANDLE process, const std::wstring& caption, const std::wstring& text) {
    HWND note = CreateWindowExW(WS_EX_TOPMOST | WS_EX_DLGMODALFRAME, L"STATIC", caption.c_str(), WS_POPUP | WS_CAPTION,
                                0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (note != nullptr) {
        HWND label = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE,
                                     0, 0, 0, 0, note, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (label != nullptr) SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT)), TRUE);
        const UINT dpi = GetDpiForSystem();
        const int width = MulDiv(420, static_cast<int>(dpi), 96), height = MulDiv(110, static_cast<int>(dpi), 96);
        RECT area{};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
        SetWindowPos(note, HWND_TOPMOST, area.left + (area.right - area.left - width) / 2,
                     area.top + (area.bottom - area.top - height) / 2, width, height, SWP_SHOWWINDOW);
        RECT client{};
        GetClientRect(note, &client);
        if (label != nullptr) MoveWindow(label, 0, 0, client.right, client.bottom, TRUE);
    }
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjects(1, &process, FALSE, INFINITE, QS_ALLINPUT);
        if (woke != WAIT_OBJECT_0 + 1) break;
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    if (note != nullptr) DestroyWindow(note);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    return code;
}

bool file_exists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace

Result<std::string> Win32Shell::runtime_version() const {
    const auto available = reinterpret_cast<AvailableVersion>(
        reinterpret_cast<void*>(GetProcAddress(loader, "GetAvailableCoreWebView2BrowserVersionString")));
    if (available == nullptr) return fail("WebView2Loader.dll has no GetAvailableCoreWebView2BrowserVersionString");
    CoText version;
    const HRESULT hr = available(nullptr, version.out());
    if (FAILED(hr) || *version.out() == nullptr || *version.get() == L'\0') {
        return fail("the WebView2 runtime is not installed (" +
                    system_error_text(FAILED(hr) ? hr : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) + ")");
    }
    return narrow(version.get());
}

Status Win32Shell::find_runtime() {
    if (loader == nullptr) loader = load_loader();
    if (loader == nullptr) {
        return fail("cannot load WebView2Loader.dll, which is shipped beside the launcher (" +
                    system_error_text(HRESULT_FROM_WIN32(GetLastError())) + ")");
    }
    create_environment = reinterpret_cast<CreateEnvironment>(
        reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
    if (create_environment == nullptr) return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");

    auto version = runtime_version();
    if (version) return {};

    // The player is asked here, before any window: what follows is their answer, not another box.
    player_told = true;
    const OfferTexts& texts = offer_texts(context->language);
    const std::string name = context->window_title;
    const std::wstring caption = widen(name);
    const std::wstring bootstrapper = program_folder() + std::wstring(kBootstrapper);
    const bool can_install = file_exists(bootstrapper);
    const std::wstring question =
        widen(with_name(texts.missing, name) + "\n\n" + with_name(can_install ? texts.install : texts.download, name));
    const int answer =
        MessageBoxW(nullptr, question.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING | MB_SETFOREGROUND);
    if (answer != IDYES) return fail(std::move(version).error());
    if (!can_install) {
        if (auto opened = open_url(kDownloadPage); !opened) log(opened.error().message());
        return fail(std::move(version).error());
    }

    // Microsoft's unattended form; not elevated, it installs for this user.
    SHELLEXECUTEINFOW run{};
    run.cbSize = sizeof run;
    run.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    run.lpFile = bootstrapper.c_str();
    run.lpParameters = L"/silent /install";
    run.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&run) || run.hProcess == nullptr) {
        player_told = false;
        return fail("cannot run " + narrow(kBootstrapper) + ": " +
                    system_error_text(HRESULT_FROM_WIN32(GetLastError())));
    }
    const platform::Descriptor process(run.hProcess);
    const DWORD code = wait_with_note(process.get(), caption, widen(texts.installing));
    version = runtime_version();
    if (!version) {
        player_told = false;
        return fail("the WebView2 runtime is still not installed after " + narrow(kBootstrapper) +
                    " ended with code " + std::to_string(code));
    }
    player_told = false;
    return {};
}

}  // namespace kestrum::shell::win32
