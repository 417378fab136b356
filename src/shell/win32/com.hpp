#pragma once
// COM glue for WebView2 under mingw: its headers give no __uuidof for the SDK's interfaces and no
// WRL Callback, so interface identifiers are named once here and handlers are made from lambdas.
#include <windows.h>
#include <WebView2.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <utility>

namespace kestrum::shell::win32 {

using Microsoft::WRL::ComPtr;

template <class I>
struct Iid;

#define KS_WEBVIEW2_IID(I) \
    template <>            \
    struct Iid<I> {        \
        static const IID& get() { return IID_##I; } \
    }

KS_WEBVIEW2_IID(ICoreWebView2Controller2);
KS_WEBVIEW2_IID(ICoreWebView2Controller4);
KS_WEBVIEW2_IID(ICoreWebView2Settings3);
KS_WEBVIEW2_IID(ICoreWebView2Settings4);
KS_WEBVIEW2_IID(ICoreWebView2Settings6);
KS_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventArgs2);
KS_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler);
KS_WEBVIEW2_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler);
KS_WEBVIEW2_IID(ICoreWebView2WebResourceRequestedEventHandler);
KS_WEBVIEW2_IID(ICoreWebView2NavigationStartingEventHandler);
KS_WEBVIEW2_IID(ICoreWebView2NavigationCompletedEventHandler);
KS_WEBVIEW2_IID(ICoreWebView2NewWindowRequestedEventHandler);
KS_WEBVIEW2_IID(ICoreWebView2WebMessageReceivedEventHandler);
KS_WEBVIEW2_IID(ICoreWebView2PermissionRequestedEventHandler);
KS_WEBVIEW2_IID(ICoreWebView2ProcessFailedEventHandler);
KS_WEBVIEW2_IID(ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler);

#undef KS_WEBVIEW2_IID

// The newer interface of an object, or null where the installed runtime is older.
template <class I, class From>
ComPtr<I> query(const ComPtr<From>& from) {
    ComPtr<I> out;
    if (from) from->QueryInterface(Iid<I>::get(), reinterpret_cast<void**>(out.GetAddressOf()));
    return out;
}

namespace detail {

template <class I, class Invoke>
class Handler;

// Every WebView2 handler interface has one method, Invoke; its arguments are taken from it.
template <class I, class... A>
class Handler<I, HRESULT (I::*)(A...)> final : public I {
public:
    explicit Handler(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid<I>::get())) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

private:
    std::atomic<ULONG> refs_{1};
    std::function<HRESULT(A...)> fn_;
};

}  // namespace detail

// A handler object of interface I that calls `fn`; the caller holds the only reference.
template <class I, class F>
ComPtr<I> handler(F&& fn) {
    ComPtr<I> out;
    out.Attach(new detail::Handler<I, decltype(&I::Invoke)>(std::forward<F>(fn)));
    return out;
}

// Text WebView2 hands out with CoTaskMemAlloc.
class CoText {
public:
    CoText() = default;
    CoText(const CoText&) = delete;
    CoText& operator=(const CoText&) = delete;
    ~CoText() { CoTaskMemFree(text_); }
    LPWSTR* out() { return &text_; }
    const wchar_t* get() const { return text_ ? text_ : L""; }

private:
    LPWSTR text_ = nullptr;
};

}  // namespace kestrum::shell::win32
