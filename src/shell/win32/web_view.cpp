// The web view: the runtime and its loader, the page's assets from the embedded bytes, what the
// page may not do (leave, open windows, ask for permissions), and recovery from a crashed process.
#include <shlobj.h>
#include <shlwapi.h>

#include "shell/win32/win32_shell.hpp"

namespace kestrum::shell::win32 {
namespace {

using CreateEnvironment = decltype(&CreateCoreWebView2EnvironmentWithOptions);

// The loader beside the program first: the one it was shipped and tested with.
HMODULE load_loader() {
    // GetModuleFileNameW doesn't report the length it needs, so the buffer grows until the path
    // fits. A result equal to the buffer size means the path was cut off, and only a smaller one
    // is complete. Long install paths therefore work too: 260 characters are tried first, then
    // 520, then 1040.
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) break;
        if (n < path.size()) {
            // Cut to the real length first, or the search for the slash would run over the unused
            // tail. "C:\Apps\k.exe" becomes "C:\Apps\" and then "C:\Apps\WebView2Loader.dll".
            path.resize(n);
            const auto slash = path.find_last_of(L"\\/");
            if (slash == std::wstring::npos) break;
            path.resize(slash + 1);
            path += L"WebView2Loader.dll";
            // The altered search path needs the absolute path built here; it makes Windows look
            // for the library's own dependencies in that folder too. A failure is not reported:
            // the search below gets its turn.
            if (HMODULE m = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) return m;
            break;
        }
        path.resize(path.size() * 2);
    }
    // The system's search, without the current directory.
    return LoadLibraryExW(L"WebView2Loader.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}

// Under the user's local application data: the program's own folder may be read-only.
Result<std::wstring> user_data_folder(std::string_view application_id) {
    PWSTR base = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &base);
    std::wstring folder = SUCCEEDED(hr) && base ? base : L"";
    // Freed on failure as well, which is harmless for null. The text has already been copied into
    // `folder`.
    CoTaskMemFree(base);
    if (folder.empty()) return fail("cannot find the local application data folder: " + hresult_text(hr));
    return folder + L"\\" + widen(application_id) + L"\\WebView2";
}

std::string runtime_failure(HRESULT hr) {
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        // Told apart because the user can mend this one by installing the runtime; other codes get
        // the general message below.
        return "the WebView2 runtime is not installed (" + hresult_text(hr) + ")";
    }
    return "the WebView2 runtime did not start (" + hresult_text(hr) + ")";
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

// Success here means only that the request was accepted: the environment and then the controller
// arrive later in callbacks, which need the message loop. Failures before that are returned, later
// ones go through fail_startup. It runs again after the browser process has ended, so it must not
// assume a first start.
Status Win32Shell::start_web_view() {
    // Kept between calls, as is `loader`, so a second start goes straight to creating the
    // environment.
    static CreateEnvironment create = nullptr;
    if (create == nullptr) {
        if (loader == nullptr) loader = load_loader();
        if (loader == nullptr) {
            return fail("cannot load WebView2Loader.dll, which is shipped beside the launcher (" +
                        hresult_text(HRESULT_FROM_WIN32(GetLastError())) + ")");
        }
        create = reinterpret_cast<CreateEnvironment>(
            reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
        if (create == nullptr) return fail("WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions");
    }
    KS_TRY_ASSIGN(const std::wstring folder, user_data_folder(context->application_id));
    // The local pointer goes away when this function returns; the pending operation holds its own
    // reference to the handler until it has called it.
    const auto created = handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        [this](HRESULT result, ICoreWebView2Environment* env) -> HRESULT {
            if (FAILED(result) || env == nullptr) {
                // E_FAIL stands in when the call reports success but hands over no object, so the
                // message never carries a success code.
                fail_startup(Error(runtime_failure(FAILED(result) ? result : E_FAIL)));
                return S_OK;
            }
            // The pointer is only lent for the callback; the assignment takes the reference that
            // keeps the environment alive, which the resource handler later needs to build
            // responses.
            environment = env;
            const auto made = handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
                [this](HRESULT hr, ICoreWebView2Controller* c) -> HRESULT {
                    if (FAILED(hr) || c == nullptr) {
                        fail_startup(Error("cannot create the web view (" + hresult_text(FAILED(hr) ? hr : E_FAIL) + ")"));
                    } else {
                        on_controller(c);
                    }
                    return S_OK;
                });
            const HRESULT hr = environment->CreateCoreWebView2Controller(hwnd.load(), made.Get());
            // Covers a refusal at the call itself; a failure of the creation that follows is
            // reported by the handler above.
            if (FAILED(hr)) fail_startup(Error("cannot create the web view (" + hresult_text(hr) + ")"));
            return S_OK;
        });
    // The two nulls ask for the installed runtime and for default environment options.
    const HRESULT hr = create(nullptr, folder.c_str(), nullptr, created.Get());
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

// Settings, filter and handlers are all in place before the first navigation, which starts only
// from the script callback near the end. A handler added after that could miss the page's first
// requests.
void Win32Shell::on_controller(ComPtr<ICoreWebView2Controller> created) {
    controller = std::move(created);
    if (FAILED(controller->get_CoreWebView2(view.GetAddressOf())) || !view) {
        fail_startup(Error("the web view has no browser"));
        return;
    }
    // Only what the page paints is seen.
    if (auto c2 = query<ICoreWebView2Controller2>(controller)) c2->put_DefaultBackgroundColor({0, 0, 0, 0});
    // Dropped files never reach the page.
    if (auto c4 = query<ICoreWebView2Controller4>(controller)) c4->put_AllowExternalDrop(FALSE);

    ComPtr<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view->get_Settings(settings.GetAddressOf())) && settings) {
        // Developer tools and browser shortcuts such as F5 are available only under automation.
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

    const std::wstring filter = std::wstring(kOrigin) + L"/*";
    // Without a matching filter the event below is not raised, and the page's requests would go to
    // the network.
    view->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
    // Reused for each registration and overwritten every time: no handler is removed singly, they
    // go with the view.
    EventRegistrationToken token{};
    view->add_WebResourceRequested(
        handler<ICoreWebView2WebResourceRequestedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
                ComPtr<ICoreWebView2WebResourceRequest> request;
                if (FAILED(args->get_Request(request.GetAddressOf())) || !request || !environment) return S_OK;
                CoText uri;
                request->get_Uri(uri.out());
                const Asset* asset = context->find_asset(asset_path(uri.get(), *context));
                // Sent with the 404 answer too, so the policy holds for every response made here.
                // Lines are parted by CRLF, with none after the last.
                std::wstring headers = L"Content-Security-Policy: " + widen(context->content_security_policy) +
                                       L"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store";
                ComPtr<IStream> body;
                if (asset != nullptr) {
                    headers += L"\r\nContent-Type: " + widen(content_type_for(asset->path));
                    // The stream holds its own copy of the bytes and comes with one reference
                    // already owned, hence Attach; a plain assignment would add a second and leak
                    // it.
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

    view->add_NavigationStarting(
        handler<ICoreWebView2NavigationStartingEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
                CoText uri;
                args->get_Uri(uri.out());
                // Links never leave the page, nor does the window show anything but the page's own
                // document: addresses reach the browser only through open_url.
                if (uri.get() == nullptr || !is_page_document(narrow(uri.get()), narrow(kOrigin), context->entry)) {
                    // Comes back as a completed navigation with the cancelled status, which the
                    // completion handler below leaves out of the log.
                    args->put_Cancel(TRUE);
                    return S_OK;
                }
                // A new document has no bridge yet: events wait until it says it is ready.
                events.set_page_ready(false);
                // Replies compare this number with the one noted when their command arrived. A
                // command sent by document 3 and answered after a reload has made it 4 is dropped,
                // rather than settling an unrelated call with the same id.
                ++document;
                return S_OK;
            })
            .Get(),
        &token);

    view->add_NewWindowRequested(
        handler<ICoreWebView2NewWindowRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
                // Left unhandled, the request would make WebView2 open a window of its own.
                args->put_Handled(TRUE);  // handled by opening nothing
                return S_OK;
            })
            .Get(),
        &token);

    view->add_PermissionRequested(
        handler<ICoreWebView2PermissionRequestedEventHandler>(
            [](ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) -> HRESULT {
                // Answered at once, so the user sees no permission prompt.
                args->put_State(COREWEBVIEW2_PERMISSION_STATE_DENY);
                return S_OK;
            })
            .Get(),
        &token);

    view->add_NavigationCompleted(
        handler<ICoreWebView2NavigationCompletedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
                // The starting values matter if a getter fails: the navigation then counts as
                // successful and nothing is logged.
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

    view->add_WebMessageReceived(
        handler<ICoreWebView2WebMessageReceivedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
                on_web_message(args);
                return S_OK;
            })
            .Get(),
        &token);

    view->add_ProcessFailed(
        handler<ICoreWebView2ProcessFailedEventHandler>(
            [this](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs* args) -> HRESULT {
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                args->get_ProcessFailedKind(&kind);
                const bool browser = kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
                // Other processes (GPU, utilities, frames) are restarted by the runtime itself.
                if (!browser && kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) return S_OK;
                const char* which = browser ? "browser" : "page's";
                // Events queue up from here until the new document sends "ready".
                events.set_page_ready(false);
                // Browser and page crashes share one count: the first brings recovery, the second
                // ends the program, so a page that crashes on load cannot reload forever. end_now
                // does not return, so the code below runs for the first crash only.
                if (++page_crashes > 1) {
                    log(std::string("the ") + which + " web process ended again: closing the launcher");
                    end_now(1);
                }
                log(std::string("the ") + which + " web process ended: reloading the page");
                if (!browser) {
                    // The view itself survives the loss of its page process. Reloading raises
                    // NavigationStarting again, which moves `document` on.
                    view->Reload();
                    return S_OK;
                }
                // The whole view is gone with its browser: made again, not inside its own callback.
                post([this] {
                    close_web_view();
                    // Only immediate failures show up here; later ones reach fail_startup from the
                    // callbacks.
                    if (auto again = start_web_view(); !again) fail_startup(std::move(again).error());
                });
                return S_OK;
            })
            .Get(),
        &token);

    const std::wstring script = bridge_script();
    // Captured by value below, because the callback runs after this function has returned.
    const std::wstring entry = std::wstring(kOrigin) + L"/" + widen(context->entry);
    // The page is opened only once the bridge is sure to run before its scripts.
    view->AddScriptToExecuteOnDocumentCreated(
        script.c_str(), handler<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
                            [this, entry](HRESULT hr, LPCWSTR) -> HRESULT {
                                if (FAILED(hr)) {
                                    fail_startup(Error("cannot add the bridge to the page (" + hresult_text(hr) + ")"));
                                } else if (view) {
                                    // The view may have been closed while the script was being
                                    // registered; then there is nothing to open.
                                    view->Navigate(entry.c_str());
                                }
                                return S_OK;
                            })
                            .Get());

    fit_view();
    controller->put_IsVisible(TRUE);
    // Focus is taken only when the window is already in front, so a view remade after a crash does
    // not pull the keyboard from another program.
    if (GetForegroundWindow() == hwnd.load()) controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
}

}  // namespace kestrum::shell::win32
