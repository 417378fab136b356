// The web view: its start through the runtime, the page's assets from the embedded bytes, what the
// page may not do (leave, open windows, ask for permissions), and recovery from a crashed process.
// Each of the view's handlers is set up by a function of its own, in the order on_controller names.
#include <shlobj.h>
#include <shlwapi.h>

#include "shell/win32/win32_shell.hpp"

extern const unsigned char kestrum_bridge_transport_js[];
extern const std::size_t kestrum_bridge_transport_js_size;

namespace kestrum::shell::win32 {
namespace {

// Under the user's local application data: the program's own folder may be read-only.
Result<std::wstring> find_user_data_folder(std::string_view application_id) {
    PWSTR base = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base);
    std::wstring folder = SUCCEEDED(hr) && base ? base : L"";
    CoTaskMemFree(base);
    if (folder.empty()) return fail("cannot find the local application data folder: " + system_error_text(hr));
    return folder + L"\\" + widen(application_id) + L"\\WebView2";
}

std::string runtime_failure(HRESULT hr) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        return "the WebView2 runtime is not installed (" + system_error_text(hr) + ")";
    }
    return "the WebView2 runtime did not start (" + system_error_text(hr) + ")";
}

bool in_origin(std::wstring_view uri) {
    return uri.size() > kOrigin.size() && uri.substr(0, kOrigin.size()) == kOrigin && uri[kOrigin.size()] == L'/';
}

// The asset a request names: the path after the origin, without query or fragment.
std::string asset_path(std::wstring_view uri, const AppContext& context) {
    if (!in_origin(uri)) return {};
    std::wstring_view path = uri.substr(kOrigin.size() + 1);
    path = path.substr(0, path.find_first_of(L"?#"));
    return path.empty() ? context.entry : narrow(path);
}

}  // namespace

Status Win32Shell::start_web_view() {
    if (user_data_folder.empty()) {
        KS_TRY_ASSIGN(user_data_folder, find_user_data_folder(context->application_id));
    }
    const auto created = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
            if (FAILED(result) || env == nullptr) {
                fail_startup(Error(runtime_failure(FAILED(result) ? result : E_FAIL)));
                return S_OK;
            }
            environment = env;
            const auto made = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                [this](HRESULT hr, ICoreWebView2Controller* c) -> HRESULT {
                    if (FAILED(hr) || c == nullptr) {
                        fail_startup(Error("cannot create the web view (" + system_error_text(FAILED(hr) ? hr : E_FAIL) + ")"));
                    } else {
                        on_controller(c);
                    }
                    return S_OK;
                });
            const HRESULT hr = environment->CreateCoreWebView2Controller(hwnd.load(), made.Get());
            if (FAILED(hr)) fail_startup(Error("cannot create the web view (" + system_error_text(hr) + ")"));
            return S_OK;
        });
    const HRESULT hr = create_environment(nullptr, user_data_folder.c_str(), nullptr, created.Get());
    if (FAILED(hr)) return fail(runtime_failure(hr));
    return {};
}

void Win32Shell::fail_startup(Error error) {
    // The first failure is kept, being the likeliest cause of those after it.
    if (!startup_error) startup_error = std::move(error);
    close_web_view();
    // The window stays up behind the report of the failure.
    PostQuitMessage(1);
}

// May be called at any stage of startup and more than once, since each pointer is empty after the
// first time. An empty `view` is also what makes pending replies drop themselves.
void Win32Shell::close_web_view() {
    if (controller) controller->Close();
    view.Reset();
    controller.Reset();
    environment.Reset();
}

void Win32Shell::on_controller(ComPtr<ICoreWebView2Controller> created) {
    controller = std::move(created);
    if (FAILED(controller->get_CoreWebView2(view.GetAddressOf())) || !view) {
        fail_startup(Error("the web view has no browser"));
        return;
    }
    turn_off_browser_features();
    serve_page_assets();
    keep_navigation_on_the_page();
    refuse_new_windows();
    deny_permissions();
    report_failed_loads();
    receive_page_messages();
    recover_from_crashes();
    open_page_after_bridge();
    fit_view();
    controller->put_IsVisible(TRUE);
    if (GetForegroundWindow() == hwnd.load()) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

// A launcher's page, not a browser: no menus, tools, zoom, status bar, shortcuts, autofill or
// swipes, and only what the page paints is seen. An older runtime lacks some of the interfaces.
void Win32Shell::turn_off_browser_features() {
    if (auto c2 = query<ICoreWebView2Controller2>(controller)) c2->put_DefaultBackgroundColor({0, 0, 0, 0});
    // Dropped files never reach the page.
    if (auto c4 = query<ICoreWebView2Controller4>(controller)) c4->put_AllowExternalDrop(FALSE);
    ComPtr<ICoreWebView2Settings> settings;
    if (FAILED(view->get_Settings(settings.GetAddressOf())) || !settings) return;
    const BOOL automation = options.automation ? TRUE : FALSE;
    settings->put_AreDefaultContextMenusEnabled(FALSE);
    settings->put_AreDevToolsEnabled(automation);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    if (auto s3 = query<ICoreWebView2Settings3>(settings)) s3->put_AreBrowserAcceleratorKeysEnabled(automation);
    if (auto s4 = query<ICoreWebView2Settings4>(settings)) {
        s4->put_IsGeneralAutofillEnabled(FALSE);
        s4->put_IsPasswordAutosaveEnabled(FALSE);
    }
    if (auto s6 = query<ICoreWebView2Settings6>(settings)) s6->put_IsSwipeNavigationEnabled(FALSE);
}

// Every request to the page's origin is answered from the embedded assets, with the page's
// security headers; anything else there is a 404.
void Win32Shell::serve_page_assets() {
    const std::wstring filter = std::wstring(kOrigin) + L"/*";
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    EventRegistrationToken token{};
    view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                ComPtr<ICoreWebView2WebResourceRequest> request;
                if (FAILED(args->get_Request(request.GetAddressOf())) || !request || !environment) return S_OK;
                CoText uri;
                request->get_Uri(uri.out());
                const Asset* asset = context->find_asset(asset_path(uri.get(), *context));
                std::wstring headers = L"Content-Security-Policy: " + widen(context->content_security_policy) +
                                       L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
                ComPtr<IStream> body;
                if (asset != nullptr) {
                    headers += L"\r\nContent-Type: " + widen(content_type_for(asset->path));
                    body.Attach(SHCreateMemStream(asset->bytes.data(), static_cast<UINT>(asset->bytes.size())));
                }
                ComPtr<ICoreWebView2WebResourceResponse> response;
                environment->CreateWebResourceResponse(body.Get(), asset ? 200 : 404, asset ? L"OK" : L"Not Found",
                                                       headers.c_str(), response.GetAddressOf());
                if (response) args->put_Response(response.Get());
                return S_OK;
            })
            .Get(),
        &token);
}

// Links never leave the page, nor does the window show anything but the page's own document:
// addresses reach the browser only through open_url.
void Win32Shell::keep_navigation_on_the_page() {
    EventRegistrationToken token{};
    view->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                CoText uri;
                args->get_Uri(uri.out());
                if (!is_page_document(narrow(uri.get()), narrow(kOrigin), context->entry)) {
                    args->put_Cancel(TRUE);
                    return S_OK;
                }
                // A new document has no bridge yet: events wait until it says it is ready.
                channel.page_loading();
                ++document;
                return S_OK;
            })
            .Get(),
        &token);
}

void Win32Shell::refuse_new_windows() {
    EventRegistrationToken token{};
    view->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                args->put_Handled(TRUE);  // handled by opening nothing
                return S_OK;
            })
            .Get(),
        &token);
}

void Win32Shell::deny_permissions() {
    EventRegistrationToken token{};
    view->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
                args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                return S_OK;
            })
            .Get(),
        &token);
}

void Win32Shell::report_failed_loads() {
    EventRegistrationToken token{};
    view->add_NavigationCompleted(
        handler<ICoreWebView2NavigationCompletedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                BOOL ok = TRUE;
                args->get_IsSuccess(&ok);
                COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
                args->get_WebErrorStatus(&status);
                // Refused navigations end as cancelled: that is the policy working, not a failure.
                if (!ok && status != COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED) {
                    log("the page could not be loaded (web error status " + std::to_string(static_cast<int>(status)) + ")");
                }
                return S_OK;
            })
            .Get(),
        &token);
}

void Win32Shell::receive_page_messages() {
    EventRegistrationToken token{};
    view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                on_web_message(args);
                return S_OK;
            })
            .Get(),
        &token);
}

// A crashed page is loaded again once; a second crash ends the launcher.
void Win32Shell::recover_from_crashes() {
    EventRegistrationToken token{};
    view->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                args->get_ProcessFailedKind(&kind);
                const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
                // Other processes (GPU, utilities, frames) are restarted by the runtime itself.
                if (!browser && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
                const char* which = browser ? "browser" : "page's";
                channel.page_loading();
                if (++page_crashes > 1) {
                    log(std::string("the ") + which + " web process ended again: closing the launcher");
                    end_now(1);
                }
                log(std::string("the ") + which + " web process ended: reloading the page");
                if (!browser) {
                    view->Reload();
                    return S_OK;
                }
                // The whole view is gone with its browser: made again, not inside its own callback.
                post([this] {
                    close_web_view();
                    if (auto again = start_web_view(); !again) fail_startup(std::move(again).error());
                });
                return S_OK;
            })
            .Get(),
        &token);
}

// The page is opened only once the bridge is sure to run before its scripts.
void Win32Shell::open_page_after_bridge() {
    const std::wstring script = widen(bridge_script(
        {reinterpret_cast<const char*>(kestrum_bridge_transport_js), kestrum_bridge_transport_js_size}));
    const std::wstring entry = std::wstring(kOrigin) + L"/" + widen(context->entry);
    view->AddScriptToExecuteOnDocumentCreated(
        script.c_str(), handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                            [this, entry](HRESULT hr, LPCWSTR) -> HRESULT {
                                if (FAILED(hr)) {
                                    fail_startup(Error("cannot add the bridge to the page (" + system_error_text(hr) + ")"));
                                } else if (view) {
                                    view->Navigate(entry.c_str());
                                }
                                return S_OK;
                            })
                            .Get());
}

}  // namespace kestrum::shell::win32
