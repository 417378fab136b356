// The frameless window around the web view, what the launcher may ask of it, and the modal
// question.
#include "shell/win32/ico.hpp"
#include "shell/win32/win32_shell.hpp"

namespace kestrum::shell::win32 {
namespace {

class MainWindow final : public Window {
public:
    explicit MainWindow(Win32Shell* shell) : shell_(shell) {}

    Status begin_move_drag() override {
        HWND w = shell_->hwnd.load();
        if (w == nullptr) return fail("the window is gone");
        // A press that has already ended would start a move nobody holds.
        const int primary = GetSystemMetrics(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON;
        if (!(GetAsyncKeyState(primary) & 0x8000)) return {};
        // The web view holds the mouse; the system's move loop follows it from the caption.
        ReleaseCapture();
        SendMessageW(w, WM_NCLBUTTONDOWN, HTCAPTION, 0);
        return {};
    }

    Status minimize() override {
        HWND w = shell_->hwnd.load();
        if (w == nullptr) return fail("the window is gone");
        ShowWindow(w, SW_MINIMIZE);
        return {};
    }

    void present() override {
        if (shell_->on_ui_thread()) {
            shell_->present_main();
        } else {
            shell_->post([shell = shell_] { shell->present_main(); });
        }
    }

    void request_attention() override {
        shell_->post([shell = shell_] {
            HWND w = shell->hwnd.load();
            if (w == nullptr || GetForegroundWindow() == w) return;
            // Flashes until the window comes to the foreground.
            FLASHWINFO flash{sizeof flash, w, FLASHW_ALL | FLASHW_TIMERNOFG, 0, 0};
            FlashWindowEx(&flash);
        });
    }

private:
    Win32Shell* shell_;
};

LRESULT CALLBACK window_proc(HWND w, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self == nullptr || self->hwnd.load() != w) return DefWindowProcW(w, msg, wparam, lparam);
    return self->handle_message(msg, wparam, lparam);
}

// The page's panel has rounded corners over a transparent background, but a plain window is
// opaque: it is cut to the panel's shape instead, the same on every Windows version (Windows 11's
// own rounding is smaller). The cut edge is not anti-aliased.
void cut_corners(HWND w, int radius) {
    if (radius <= 0) return;
    RECT r{};
    GetWindowRect(w, &r);
    const int dpi = static_cast<int>(GetDpiForWindow(w) ? GetDpiForWindow(w) : GetDpiForSystem());
    const int diameter = 2 * MulDiv(radius, dpi, 96);
    HRGN region = CreateRoundRectRgn(0, 0, r.right - r.left + 1, r.bottom - r.top + 1, diameter, diameter);
    // The system owns the region once it is set.
    if (region != nullptr && !SetWindowRgn(w, region, TRUE)) DeleteObject(region);
}

HICON load_icon(std::span<const unsigned char> ico, int size) {
    const auto image = pick_ico_image(ico, size);
    if (!image) return nullptr;
    // The call takes a non-const pointer but only reads the image.
    auto* bits = const_cast<PBYTE>(image->bytes.data());
    return CreateIconFromResourceEx(bits, static_cast<DWORD>(image->bytes.size()), TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
}

}  // namespace

Win32Shell::Win32Shell(ApplicationOptions shell_options)
    : options(std::move(shell_options)), main_window(std::make_shared<MainWindow>(this)) {}

std::shared_ptr<Window> Win32Shell::window(std::string_view label) {
    if (context == nullptr || label != context->window_label) return nullptr;
    return main_window;
}

Status Win32Shell::create_window() {
    const std::wstring class_name = window_class_name(context->application_id);
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // What shows until the page paints: the page's own base colour.
    const std::uint32_t rgb = context->background_rgb;
    wc.hbrBackground = CreateSolidBrush(RGB((rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff));
    wc.lpszClassName = class_name.c_str();
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        return fail("cannot register the window class: " + last_error_text());
    }

    // Sized once its monitor's scale is known; hidden until then.
    const std::wstring title = widen(context->window_title);
    HWND w = CreateWindowExW(0, class_name.c_str(), title.c_str(), WS_POPUP | WS_MINIMIZEBOX | WS_SYSMENU, 0, 0,
                             context->width, context->height, nullptr, nullptr, instance, this);
    if (w == nullptr) return fail("cannot create the window: " + last_error_text());
    hwnd.store(w);

    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof info;
    GetMonitorInfoW(monitor, &info);
    const UINT dpi = GetDpiForWindow(w) ? GetDpiForWindow(w) : GetDpiForSystem();
    const int width = MulDiv(context->width, static_cast<int>(dpi), 96);
    const int height = MulDiv(context->height, static_cast<int>(dpi), 96);
    const RECT& area = info.rcWork;
    const int x = area.left + ((area.right - area.left) - width) / 2;
    const int y = area.top + ((area.bottom - area.top) - height) / 2;
    SetWindowPos(w, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);

    if (!context->icon.empty()) {
        icon_big = load_icon(context->icon, MulDiv(GetSystemMetrics(SM_CXICON), static_cast<int>(dpi), 96));
        icon_small = load_icon(context->icon, MulDiv(GetSystemMetrics(SM_CXSMICON), static_cast<int>(dpi), 96));
        if (icon_big == nullptr || icon_small == nullptr) log("cannot load the window icon");
        if (icon_big) SendMessageW(w, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon_big));
        if (icon_small) SendMessageW(w, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon_small));
    }
    cut_corners(w, context->corner_radius);

    ShowWindow(w, SW_SHOWNORMAL);
    SetForegroundWindow(w);
    return {};
}

void Win32Shell::fit_view() {
    HWND w = hwnd.load();
    if (!controller || w == nullptr) return;
    RECT bounds{};
    GetClientRect(w, &bounds);
    controller->put_Bounds(bounds);
}

void Win32Shell::present_main() {
    HWND w = hwnd.load();
    if (w == nullptr) return;
    if (IsIconic(w)) ShowWindow(w, SW_RESTORE);
    ShowWindow(w, SW_SHOW);
    // While a question is open the window is disabled; the question comes forward instead.
    if (HWND popup = GetLastActivePopup(w); popup != w && popup != nullptr) {
        SetForegroundWindow(popup);
        return;
    }
    SetForegroundWindow(w);
    if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

LRESULT Win32Shell::handle_message(UINT msg, WPARAM wparam, LPARAM lparam) {
    HWND w = hwnd.load();
    if (msg == present_message && present_message != 0) {
        present_main();
        return 0;
    }
    switch (msg) {
        case kRunMessage: {
            const std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
            (*fn)();
            return 0;
        }
        case WM_SIZE:
            cut_corners(w, context->corner_radius);
            fit_view();
            break;
        case WM_MOVE:
            if (controller) controller->NotifyParentWindowPositionChanged();
            break;
        case WM_SETFOCUS:
            if (controller) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
            return 0;
        case WM_DPICHANGED: {
            const auto* suggested = reinterpret_cast<const RECT*>(lparam);
            SetWindowPos(w, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                         suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
            return 0;
        }
        case WM_ERASEBKGND:
            // The view covers the whole window; painting under it only flickers.
            if (controller) return 1;
            break;
        case WM_DESTROY:
            if (icon_big) DestroyIcon(icon_big);
            if (icon_small) DestroyIcon(icon_small);
            icon_big = icon_small = nullptr;
            hwnd.store(nullptr);
            PostQuitMessage(0);
            return 0;
        default:
            break;
    }
    return DefWindowProcW(w, msg, wparam, lparam);
}

bool Win32Shell::ask_yes_no(const std::string& caption, const std::string& text) {
    const std::wstring wide_caption = widen(caption), wide_text = widen(text);
    channel.pause();
    // Task-modal without an owner: the launcher's window is disabled meanwhile. The box runs its
    // own message loop: events, a second start and new page commands arrive meanwhile; the
    // commands wait in the queue until the answer.
    const int answer = MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(),
                                   MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TASKMODAL);
    channel.resume();
    return answer == IDYES;
}

}  // namespace kestrum::shell::win32
