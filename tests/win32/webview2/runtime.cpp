// A WebView2 runtime of our own for the launcher's tests under wine, which has none: the
// EmbeddedBrowserWebView.dll of a runtime's version folder (VERSION\EBWebView\x64\), with the COM
// objects that src/shell/win32 uses and no browser behind them. The tests register its folder as an
// installed runtime, so that the launcher's real WebView2Loader.dll finds and starts it as it would
// on a player's machine. Written against the SDK's WebView2.h alone (its C vtables).
//
// Every call into the runtime is recorded, and a controller plays the browser and the page. At the
// first environment the runtime connects to 127.0.0.1:$KESTRUM_WV2_DOUBLE_PORT.
// To the controller, one JSON array a line:
//   ["call", "Iface::Method", args...]   each call, as it is made; a method the runtime does not
//                                        implement answers E_NOTIMPL and is recorded with the single
//                                        argument "(not implemented)". The arguments, for example:
//     CreateWebViewEnvironmentWithOptionsInternal   browser folder (null), user-data folder,
//                                                   runtime type, process id
//     ICoreWebView2Controller::put_Bounds           left, top, right, bottom
//     Iface::QueryInterface                         {IID}, "S_OK" or "E_NOINTERFACE", the IID's name
//   the answer to a command, below.
// From the controller, one command a line, its fields separated by tabs, run on the launcher's UI
// thread; the view's event is raised and its handlers' decision answered:
//   navigation-starting URI          ["navigation-starting", URI, cancelled]
//   navigation-completed OK STATUS   ["navigation-completed"]   (OK 1 or 0, STATUS a web error status)
//   resource URI [CONTEXT]           ["resource", {uri, filtered, status, reason, headers, body}]: raised
//                                    only where the launcher's AddWebResourceRequestedFilter patterns
//                                    match (filtered), body in base64
//   message SOURCE JSON              WebMessageReceived, the page's chrome.webview.postMessage; no answer
//   new-window URI                   ["new-window", URI, handled]
//   permission URI KIND              ["permission", URI, state]
//   process-failed KIND              ["process-failed"]
//   complete-script                  ["complete-script"]: completes the held AddScriptToExecuteOnDocumentCreated
// A command the runtime does not know, or one before there is a view: ["error", text].
// The environment of the launcher (the runtime reads it when it is loaded):
//   KESTRUM_WV2_DOUBLE_LOG=FILE      the same lines appended to FILE as well
//   KESTRUM_WV2_DOUBLE_OLD=1         an old runtime: each object answers only the first version of its
//                                    interface (Controller, not Controller2 or 4; Settings, not 3, 4 or 6)
//   KESTRUM_WV2_DOUBLE_FAIL=STEP     that step of the start fails: create (the entry returns
//                                    0x80070032), environment (its completion reports E_ACCESSDENIED),
//                                    controller (0x8007139F, a code wine has no text for), script
//                                    (AddScriptToExecuteOnDocumentCreated completes with E_FAIL)
//   KESTRUM_WV2_DOUBLE_HOLD=script   the script's completion waits for complete-script
// Completions arrive on the UI thread from its message queue, after the call has returned, as the
// runtime's do. A child window stands for the browser's: put_Bounds moves it and put_IsVisible
// shows it, so that a screenshot shows where the view is (a thin outline, filled with what a real
// view shows before its page paints).
#define CINTERFACE
#include <winsock2.h>
#include <windows.h>

#include <WebView2.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

// ---- text

std::string utf8(std::wstring_view text) {
    // Asked to convert zero characters, WideCharToMultiByte reports failure, so an empty view is
    // answered before the call. The same guard stands in utf16.
    if (text.empty()) return {};
    // The first call only measures: with no output buffer it returns the byte count, and the
    // second call fills a string of exactly that size. The length is passed explicitly, so the
    // view needs no terminator and none is counted in the result.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The way back from utf8, with the same two passes. It turns the fields of a controller command
// into the wide strings that the event arguments hand out.
std::wstring utf16(std::string_view text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Text handed to the launcher, which frees it with CoTaskMemFree.
LPWSTR co_text(std::wstring_view text) {
    // One extra element leaves room for the terminator, which a string view does not carry. The
    // allocator must be the COM task allocator, because the receiver frees the text with its
    // counterpart.
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    std::memcpy(out, text.data(), text.size() * sizeof(wchar_t));
    out[text.size()] = L'\0';
    return out;
}

// Reads the variable afresh at each call. When the buffer is too small, GetEnvironmentVariableA
// returns the size it would need instead of the length copied, so a value of 1024 characters or
// more is treated like an unset one and gives an empty string.
std::string environment(const char* name) {
    char value[1024] = "";
    const DWORD n = GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// One value of a record line, as JSON.
struct Arg {
    // Already encoded JSON: answer and record join it into the line without escaping, so raw text
    // must first go through text().
    std::string json;
};

Arg text(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        // A plain char may be signed. Without this conversion a UTF-8 byte such as 0xC3 would be
        // negative, compare below 0x20 and be escaped as a control character.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            // Six characters of escape and the terminator take seven bytes, so eight are enough.
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    return {out + "\""};
}

// A string the launcher passes, or null. Read to a bound: a pointer kept past its string's life
// (a fault these tests look for) may have lost its terminator.
Arg text(const wchar_t* s) {
    // The JSON word null, without quotes, so that the controller can tell a null pointer from an
    // empty string.
    if (s == nullptr) return {"null"};
    std::size_t n = 0;
    while (n < 4096 && s[n] != L'\0') ++n;
    // Text longer than 4096 wide characters is recorded by its first 4096 only, which a test that
    // compares a long script or message has to allow for.
    return text(utf8(std::wstring_view(s, n)));
}

// Enumerations and LONG coordinates are widened to long long here, so that one function serves
// both.
Arg number(long long n) { return {std::to_string(n)}; }
Arg flag(BOOL b) { return {b ? "true" : "false"}; }

// Takes three bytes at a time as a 24-bit number and writes it as four 6-bit digits. For the two
// bytes "Ma", v is 0x4D6100, the digits are 19, 22 and 4, and the result is "TWE=". Empty input
// gives an empty string.
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The bytes from i to the end, at least 1 inside the loop. With 1 left the last two digits
        // are '=', with 2 left only the last one is.
        const std::size_t left = bytes.size() - i;
        std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        if (left > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += left > 1 ? kDigits[(v >> 6) & 63] : '=';
        out += left > 2 ? kDigits[v & 63] : '=';
    }
    return out;
}

// ---- the UI thread: completions and commands run from its message queue

constexpr UINT kRun = WM_APP + 0x7e1;  // lParam: a heap std::function<void()>
// The message-only window that create_environment makes on the first call. It belongs to the
// thread that made it, so whatever is posted to it runs on that thread, and only while that thread
// pumps messages.
HWND queue = nullptr;

// May be called from another thread, as the controller's reader does. The function is moved to the
// heap because the call returns before it runs. Once the message is posted, queue_proc owns the
// box; if there is no queue or the post fails, the box is deleted here and the function never
// runs.
void on_ui_thread(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    if (queue == nullptr || !PostMessageW(queue, kRun, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
}

// Runs what on_ui_thread posted, in the order of posting, so completions and controller commands
// share one sequence.
LRESULT CALLBACK queue_proc(HWND w, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (msg == kRun) {
        // Takes ownership before the call, so that the box is freed when the function is done.
        // This is the other half of the hand-over in on_ui_thread.
        const std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lparam));
        (*fn)();
        return 0;
    }
    return DefWindowProcW(w, msg, wparam, lparam);
}

// ---- the record and the controller

void run_command(const std::string& line);

// The one way out for records and answers, and the way in for commands. Both outputs are optional:
// without a port or a connection the lines go to the log alone, and without either they are
// dropped while the runtime goes on working.
class Link {
public:
    // Once, on the UI thread: the log file and the controller's connection, whose commands are read
    // on a thread of their own.
    void open() {
        // The log is opened before the connection is tried, because the early returns below would
        // otherwise lose it too. Append mode keeps the lines of earlier runs in the same file.
        if (const std::string path = environment("KESTRUM_WV2_DOUBLE_LOG"); !path.empty()) {
            log_ = std::fopen(path.c_str(), "ab");
        }
        const std::string port = environment("KESTRUM_WV2_DOUBLE_PORT");
        if (port.empty()) return;
        WSADATA wsa;
        if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
        // A blocking socket: the connect below holds up the UI thread until the controller accepts
        // or the attempt fails, so the controller should be listening before the launcher starts.
        const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(std::stoi(port)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s == INVALID_SOCKET || connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            if (s != INVALID_SOCKET) closesocket(s);
            return;
        }
        // Stored only once connected, so send never writes to a socket that is still being set up
        // or was closed after a failure.
        socket_ = s;
        // The reader gets its own copy of the handle and shares no member with send. It runs no
        // command itself: the launcher's handlers expect the UI thread, so each line goes through
        // on_ui_thread. It is detached, and relies on create_environment having pinned the DLL so
        // that its code stays mapped.
        std::thread([s] {
            // Bytes received but not yet ended by a line feed. TCP keeps no message bounds:
            // "process-fai" may arrive in one read and the rest in the next, and one read may also
            // bring several commands.
            std::string pending;
            char buffer[65536];
            for (;;) {
                const int got = recv(s, buffer, sizeof buffer, 0);
                // Zero means that the controller closed the connection, a negative value an error.
                // Either way the reader ends, and the launcher carries on without further
                // commands.
                if (got <= 0) return;
                pending.append(buffer, static_cast<std::size_t>(got));
                // Takes out each complete line in turn and leaves the unfinished tail for the next
                // read.
                for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
                    std::string line = pending.substr(0, end);
                    // A controller may end its lines with CR LF. Left in place, the CR would
                    // become part of the last field, or of the verb itself when there are no
                    // fields.
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (!line.empty()) on_ui_thread([line] { run_command(line); });
                }
            }
        }).detach();
    }

    // Any thread: lines reach the controller whole and in the order of these calls.
    void send(std::string line) {
        line += '\n';
        // Held over both the socket and the log, so that the two get their lines in the same order
        // and no line is cut by another.
        const std::lock_guard lock(mutex_);
        // A socket may accept only part of the data, so the loop goes on from the first unsent
        // byte. The leading :: picks the Winsock function rather than this method.
        for (std::size_t sent = 0; socket_ != INVALID_SOCKET && sent < line.size();) {
            const int n = ::send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
            // When the connection fails, the rest of the line is given up for the controller but
            // still written to the log below.
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        if (log_ != nullptr) {
            std::fwrite(line.data(), 1, line.size(), log_);
            // Flushed after each line, so that the log is complete up to the last call even if the
            // launcher is killed or crashes.
            std::fflush(log_);
        }
    }

private:
    std::mutex mutex_;
    SOCKET socket_ = INVALID_SOCKET;
    std::FILE* log_ = nullptr;
};

// Opened by create_environment before its first record. Lines sent while it is unopened would go
// nowhere.
Link link;

// Builds a line whose first element is the kind of answer, where record puts "call". By that first
// element the controller tells the reply to its command from the launcher's calls made while the
// command ran.
void answer(std::string_view kind, std::initializer_list<Arg> args = {}) {
    std::string line = "[" + text(kind).json;
    for (const Arg& a : args) line += "," + a.json;
    link.send(line + "]");
}

// Methods call this before they do their work, and so before they refuse a bad argument: a call
// that ends in E_INVALIDARG or E_POINTER still shows in the record.
void record(std::string_view method, std::initializer_list<Arg> args = {}) {
    std::string line = "[\"call\"," + text(method).json;
    for (const Arg& a : args) line += "," + a.json;
    link.send(line + "]");
}

// ---- COM objects: the vtable pointer first, where the launcher looks for it, then our own state

// The names of the header's interface identifiers and vtable slots (names.awk).
#define KS_IID(name) {&IID_##name, #name},
// The names file is included twice with different macro definitions. Here KS_SLOTS expands to
// nothing, so only the identifiers are listed; below it is KS_IID that vanishes and the slots that
// are listed. Both must be defined each time, as the file uses both.
#define KS_SLOTS(name, ...)
const std::pair<const IID*, std::string_view> kInterfaceNames[] = {
#include "webview2_names.inc"
};
#undef KS_IID
#undef KS_SLOTS
#define KS_IID(name)
#define KS_SLOTS(name, ...) {#name, {__VA_ARGS__}},
// Looked up by the name given to make, which therefore has to be spelled as in the names file. An
// entry's position is the slot's index in the vtable, so the order matters.
const std::map<std::string_view, std::vector<std::string_view>> kSlotNames = {
#include "webview2_names.inc"
};
#undef KS_IID
#undef KS_SLOTS

// A linear search, good enough for the few QueryInterface calls. IUnknown is tested apart, after
// the table, and an identifier found in neither gives "(unknown)"; the record still shows its GUID
// beside that.
std::string interface_name(REFIID iid) {
    for (const auto& [id, name] : kInterfaceNames) {
        if (IsEqualIID(*id, iid)) return std::string(name);
    }
    if (IsEqualIID(iid, IID_IUnknown)) return "IUnknown";
    return "(unknown)";
}

std::string iid_text(REFIID iid) {
    // A GUID in braces takes 38 characters and a terminator, which fit in 40.
    wchar_t out[40] = L"";
    StringFromGUID2(iid, out, 40);
    return utf8(out);
}

// Only the exact value 1 turns this on. It is asked each time make builds an object.
bool old_runtime() { return environment("KESTRUM_WV2_DOUBLE_OLD") == "1"; }

// Objects are never freed: a test's runtime may leak, and a launcher holding one too long finds it
// still there.
struct Object {
    // Must stay the first member, and Object must get no virtual functions: a COM caller reads the
    // vtable pointer at offset 0 of the object it is given, and as() hands out this very address.
    const void* vtable = nullptr;
    std::string_view name;              // the interface of the vtable, which names its slots
    std::vector<const IID*> versions;   // what QueryInterface answers besides IUnknown, oldest first
    // Starts at 1, the reference that belongs to whoever receives the new object. It is atomic
    // because COM callers may count from several threads. Reaching 0 triggers nothing.
    std::atomic<ULONG> refs{1};
};

template <class T>
T* state(void* self) {
    // Goes from the interface pointer to our struct through Object. Nothing checks T, so a
    // vtable's methods must ask for the struct that make was given together with that vtable.
    return static_cast<T*>(static_cast<Object*>(self));
}
template <class I>
I* as(Object* o) {
    // Gives the pointer without touching the count. That suits a new object, whose first reference
    // goes to the receiver, and an argument lent to a handler for the length of a call.
    return reinterpret_cast<I*>(o);
}
template <class I>
I* add_ref(Object* o) {
    // COM's rule for a pointer handed out through an out parameter: the receiver owns a reference
    // and will release it, so it is counted before the pointer leaves.
    ++o->refs;
    return as<I>(o);
}

// Builds an object whose vtable, name and identifiers must belong together: the name finds the
// slot names, and the first of the versions names the object in QueryInterface records. The list
// must therefore not be empty.
template <class T>
T* make(const void* vtable, std::string_view name, std::initializer_list<const IID*> versions) {
    auto* o = new T();
    o->vtable = vtable;
    o->name = name;
    o->versions.assign(versions);
    // An old runtime has only the first version of each interface.
    if (old_runtime() && o->versions.size() > 1) o->versions.resize(1);
    return o;
}

// A slot the runtime leaves empty: recorded by name, then E_NOTIMPL. On x64 every method has the
// same calling convention and the caller cleans up, so one signature serves every slot.
template <std::size_t N>
HRESULT STDMETHODCALLTYPE unimplemented(void* self) {
    // N is the index in the whole vtable, IUnknown's three slots included, so 3 is the first
    // method of the interface's own. A slot missing from the name table is recorded by number, as
    // in "Iface::slot 7".
    const auto* o = static_cast<const Object*>(self);
    const auto slots = kSlotNames.find(o->name);
    const std::string method = slots != kSlotNames.end() && N < slots->second.size()
                                   ? std::string(slots->second[N])
                                   : std::string(o->name) + "::slot " + std::to_string(N);
    record(method, {text("(not implemented)")});
    return E_NOTIMPL;
}

using AnySlot = HRESULT(STDMETHODCALLTYPE*)(void*);
constexpr std::size_t kMaxSlots = 128;

// Expands to one instance of unimplemented for each index, so that the function in slot N knows
// its own N; a shared function could not tell which slot had been called.
template <std::size_t... N>
constexpr std::array<AnySlot, sizeof...(N)> unimplemented_slots(std::index_sequence<N...>) {
    return {&unimplemented<N>...};
}
constexpr auto kUnimplemented = unimplemented_slots(std::make_index_sequence<kMaxSlots>());

// Fills IUnknown's slots and every slot left empty.
template <class Vtbl>
const Vtbl* finish(Vtbl& v) {
    // The loop below treats the vtable as a plain array of function pointers. This checks that its
    // size is a whole number of them and that kUnimplemented reaches to its end.
    static_assert(sizeof(Vtbl) % sizeof(AnySlot) == 0 && sizeof(Vtbl) / sizeof(AnySlot) <= kMaxSlots);
    // These lambdas capture nothing and take auto* self, so each converts to the slot's exact
    // pointer type, whichever interface Vtbl belongs to. One body thus serves every object here.
    v.QueryInterface = [](auto* self, REFIID iid, void** out) -> HRESULT {
        auto* o = static_cast<Object*>(static_cast<void*>(self));
        bool known = IsEqualIID(iid, IID_IUnknown);
        // Looks in the list of versions, which make cuts to one entry for an old runtime. The
        // vtable still has the newer methods then, but the launcher gets no pointer typed to reach
        // them.
        for (const IID* version : o->versions) known = known || IsEqualIID(iid, *version);
        // Recorded under the first version's name, so a query on the controller appears as
        // ICoreWebView2Controller::QueryInterface although its vtable is that of Controller4.
        record(interface_name(*o->versions.front()) + "::QueryInterface",
               {text(iid_text(iid)), text(known ? "S_OK" : "E_NOINTERFACE"), text(interface_name(iid))});
        if (out == nullptr) return E_POINTER;
        *out = known ? add_ref<void>(o) : nullptr;
        // On a refusal the out pointer has been set to null, as COM requires, so a caller that
        // checks only the pointer does not use a stale one.
        return known ? S_OK : E_NOINTERFACE;
    };
    v.AddRef = [](auto* self) -> ULONG { return ++static_cast<Object*>(static_cast<void*>(self))->refs; };
    // Returns the new count and frees nothing, so an object stays readable after its last release.
    v.Release = [](auto* self) -> ULONG { return --static_cast<Object*>(static_cast<void*>(self))->refs; };
    auto* slots = reinterpret_cast<unsigned char*>(&v);
    // A vtable starts zeroed, so a null slot is one that nobody assigned. This must run after the
    // methods are set, which is why the vtable functions call finish last. The slots are copied as
    // bytes because their real types differ from AnySlot.
    for (std::size_t i = 0; i < sizeof(Vtbl) / sizeof(AnySlot); ++i) {
        AnySlot slot = nullptr;
        std::memcpy(&slot, slots + i * sizeof slot, sizeof slot);
        if (slot == nullptr) std::memcpy(slots + i * sizeof slot, &kUnimplemented[i], sizeof slot);
    }
    return &v;
}

// An event of the view: the launcher's handlers, kept.
template <class Handler>
struct Event {
    // Called in the order they were added. Each holds the reference taken in add and is never
    // dropped, as no vtable here supplies a method to remove a handler.
    std::vector<Handler*> handlers;

    HRESULT add(Handler* h, EventRegistrationToken* token) {
        if (h == nullptr) return E_INVALIDARG;
        // The launcher may release its own reference as soon as add returns, while raise needs the
        // handler much later.
        h->lpVtbl->AddRef(h);
        handlers.push_back(h);
        // The token is the handler's position counted from 1, so 0 is never given out. Nothing
        // here looks a handler up by it again.
        if (token != nullptr) token->value = static_cast<INT64>(handlers.size());
        return S_OK;
    }
    template <class Args>
    void raise(ICoreWebView2* sender, Args* args) {
        // Handlers run one after another inside this call, and their results are ignored. When
        // raise returns, what they decided is in the args object, where run_command reads it.
        for (Handler* h : handlers) h->lpVtbl->Invoke(h, sender, args);
    }
};

// ---- the objects

struct Settings : Object {};

// What CreateWebResourceResponse was given, kept until run_command reports it. The body stays a
// stream and is read only after the handlers have run.
struct Response : Object {
    IStream* body = nullptr;
    int status = 0;
    std::wstring reason, headers;
};

struct Request : Object {
    std::wstring uri;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context = COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
};

// The response stays null unless a handler sets one. The answer to the command then has no status,
// reason, headers or body.
struct ResourceArgs : Object {
    Request* request = nullptr;
    Response* response = nullptr;
};

// The id pairs this event with the NavigationCompleted that follows. The handlers of one event
// share cancel, so the last one to write it decides.
struct NavigationStartingArgs : Object {
    std::wstring uri;
    UINT64 id = 0;
    BOOL cancel = FALSE;
};

struct NavigationCompletedArgs : Object {
    UINT64 id = 0;
    BOOL success = TRUE;
    COREWEBVIEW2_WEB_ERROR_STATUS status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;
};

struct NewWindowArgs : Object {
    std::wstring uri;
    BOOL handled = FALSE;
};

// The state begins as default, and that is what the answer reports when no handler decides.
struct PermissionArgs : Object {
    std::wstring uri;
    COREWEBVIEW2_PERMISSION_KIND kind = COREWEBVIEW2_PERMISSION_KIND_UNKNOWN_PERMISSION;
    COREWEBVIEW2_PERMISSION_STATE state = COREWEBVIEW2_PERMISSION_STATE_DEFAULT;
};

struct MessageArgs : Object {
    std::wstring source, json;
};

struct ProcessFailedArgs : Object {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
};

struct Controller;

// The state behind ICoreWebView2: what the launcher registered on it and the settings object it
// shares. The controller's commands are played against this.
struct View : Object {
    Controller* controller = nullptr;
    Settings* settings = nullptr;
    // Patterns and contexts in the order they were added. One match is enough, so a duplicate
    // changes nothing.
    std::vector<std::pair<std::wstring, COREWEBVIEW2_WEB_RESOURCE_CONTEXT>> filters;
    Event<ICoreWebView2WebResourceRequestedEventHandler> resource_requested;
    Event<ICoreWebView2NavigationStartingEventHandler> navigation_starting;
    Event<ICoreWebView2NavigationCompletedEventHandler> navigation_completed;
    Event<ICoreWebView2NewWindowRequestedEventHandler> new_window_requested;
    Event<ICoreWebView2PermissionRequestedEventHandler> permission_requested;
    Event<ICoreWebView2WebMessageReceivedEventHandler> web_message_received;
    Event<ICoreWebView2ProcessFailedEventHandler> process_failed;
    // The id of the latest navigation. A navigation-starting command raises it by one and
    // navigation-completed reuses it, so the first pair both carry 1.
    UINT64 navigations = 0;
    // A completion kept back for complete-script, with the reference that was taken for it. Null
    // when none is waiting.
    ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* held_script = nullptr;
};

struct Controller : Object {
    View* view = nullptr;
    // Null when the window could not be made and after Close, so the methods that use it check it
    // first.
    HWND child = nullptr;
    bool background_set = false;
    COREWEBVIEW2_COLOR background{};
};

struct Environment : Object {};

// The newest view: the controller's commands go to it.
View* current_view = nullptr;

// Read at the moment each step would complete, not once at the start. An empty string means that
// no step is to fail.
std::string failing_step() { return environment("KESTRUM_WV2_DOUBLE_FAIL"); }

// The pattern of a WebResourceRequested filter: '*' stands for any run of characters.
bool matches(std::wstring_view pattern, std::wstring_view uri) {
    // With the pattern used up, it matches only if the address is used up as well. The whole
    // address has to match, not just its beginning.
    if (pattern.empty()) return uri.empty();
    if (pattern.front() == L'*') {
        for (std::size_t skip = 0; skip <= uri.size(); ++skip) {
            if (matches(pattern.substr(1), uri.substr(skip))) return true;
        }
        return false;
    }
    // Any other character, '?' included, stands for itself, and case counts.
    return !uri.empty() && pattern.front() == uri.front() && matches(pattern.substr(1), uri.substr(1));
}

const ICoreWebView2Settings6Vtbl* settings_vtable() {
    static ICoreWebView2Settings6Vtbl v{};
    // The initialiser runs once, at the first call, and the vtable is static so that its address
    // stays valid for every object that points to it. The other vtable functions work the same
    // way.
    static const auto* done = [] {
// Makes a setter that records its value and stores nothing. The interface name goes only into the
// record and is the one that introduced the method, although the slot is in the Settings6 vtable.
// The getters stay empty and answer E_NOTIMPL.
#define KS_PUT(iface, method)                                  \
    v.method = [](auto*, BOOL value) -> HRESULT {              \
        record(#iface "::" #method, {flag(value)});            \
        return S_OK;                                           \
    }
        KS_PUT(ICoreWebView2Settings, put_AreDefaultContextMenusEnabled);
        KS_PUT(ICoreWebView2Settings, put_AreDevToolsEnabled);
        KS_PUT(ICoreWebView2Settings, put_IsZoomControlEnabled);
        KS_PUT(ICoreWebView2Settings, put_IsStatusBarEnabled);
        KS_PUT(ICoreWebView2Settings3, put_AreBrowserAcceleratorKeysEnabled);
        KS_PUT(ICoreWebView2Settings4, put_IsGeneralAutofillEnabled);
        KS_PUT(ICoreWebView2Settings4, put_IsPasswordAutosaveEnabled);
        KS_PUT(ICoreWebView2Settings6, put_IsSwipeNavigationEnabled);
#undef KS_PUT
        return finish(v);
    }();
    return done;
}

// No methods of its own: the launcher only passes a response back. The table's address also serves
// as a mark by which put_Response knows our objects.
const ICoreWebView2WebResourceResponseVtbl* response_vtable() {
    static ICoreWebView2WebResourceResponseVtbl v{};
    static const auto* done = finish(v);
    return done;
}

const ICoreWebView2WebResourceRequestVtbl* request_vtable() {
    static ICoreWebView2WebResourceRequestVtbl v{};
    static const auto* done = [] {
        v.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
            record("ICoreWebView2WebResourceRequest::get_Uri");
            *out = co_text(state<Request>(self)->uri);
            return S_OK;
        };
        // The resource command has no field for a method, so each request is a GET.
        v.get_Method = [](auto*, LPWSTR* out) -> HRESULT {
            record("ICoreWebView2WebResourceRequest::get_Method");
            *out = co_text(L"GET");
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2WebResourceRequestedEventArgsVtbl* resource_args_vtable() {
    static ICoreWebView2WebResourceRequestedEventArgsVtbl v{};
    static const auto* done = [] {
        v.get_Request = [](auto* self, ICoreWebView2WebResourceRequest** out) -> HRESULT {
            record("ICoreWebView2WebResourceRequestedEventArgs::get_Request");
            *out = add_ref<ICoreWebView2WebResourceRequest>(state<ResourceArgs>(self)->request);
            return S_OK;
        };
        v.put_Response = [](auto* self, ICoreWebView2WebResourceResponse* response) -> HRESULT {
            auto* r = reinterpret_cast<Object*>(response);
            // Only a response the environment made: the runtime reads our own state behind it.
            const bool ours = r != nullptr && r->vtable == response_vtable();
            record("ICoreWebView2WebResourceRequestedEventArgs::put_Response", {flag(ours)});
            if (!ours) return E_INVALIDARG;
            // The launcher may release the response once this returns, so the args object counts a
            // reference of its own. If put_Response is called again, the later response is the one
            // reported.
            ++r->refs;
            state<ResourceArgs>(self)->response = static_cast<Response*>(r);
            return S_OK;
        };
        // The context comes from the request object, where run_command stored the command's third
        // field or the default.
        v.get_ResourceContext = [](auto* self, COREWEBVIEW2_WEB_RESOURCE_CONTEXT* out) -> HRESULT {
            record("ICoreWebView2WebResourceRequestedEventArgs::get_ResourceContext");
            *out = state<ResourceArgs>(self)->request->context;
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2NavigationStartingEventArgsVtbl* navigation_starting_vtable() {
    static ICoreWebView2NavigationStartingEventArgsVtbl v{};
    static const auto* done = [] {
        v.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
            record("ICoreWebView2NavigationStartingEventArgs::get_Uri");
            *out = co_text(state<NavigationStartingArgs>(self)->uri);
            return S_OK;
        };
        // The id that the matching NavigationCompleted will report, so a launcher can tell the end
        // of this navigation from that of another.
        v.get_NavigationId = [](auto* self, UINT64* out) -> HRESULT {
            record("ICoreWebView2NavigationStartingEventArgs::get_NavigationId");
            *out = state<NavigationStartingArgs>(self)->id;
            return S_OK;
        };
        v.get_Cancel = [](auto* self, BOOL* out) -> HRESULT {
            record("ICoreWebView2NavigationStartingEventArgs::get_Cancel");
            *out = state<NavigationStartingArgs>(self)->cancel;
            return S_OK;
        };
        // Only notes the decision. run_command reads it once all handlers have returned and sends
        // it to the controller, which plays the rest accordingly.
        v.put_Cancel = [](auto* self, BOOL cancel) -> HRESULT {
            record("ICoreWebView2NavigationStartingEventArgs::put_Cancel", {flag(cancel)});
            state<NavigationStartingArgs>(self)->cancel = cancel;
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2NavigationCompletedEventArgsVtbl* navigation_completed_vtable() {
    static ICoreWebView2NavigationCompletedEventArgsVtbl v{};
    static const auto* done = [] {
        v.get_IsSuccess = [](auto* self, BOOL* out) -> HRESULT {
            record("ICoreWebView2NavigationCompletedEventArgs::get_IsSuccess");
            *out = state<NavigationCompletedArgs>(self)->success;
            return S_OK;
        };
        // The number from the command, cast without a check, so a test can also send a status that
        // the header does not name.
        v.get_WebErrorStatus = [](auto* self, COREWEBVIEW2_WEB_ERROR_STATUS* out) -> HRESULT {
            record("ICoreWebView2NavigationCompletedEventArgs::get_WebErrorStatus");
            *out = state<NavigationCompletedArgs>(self)->status;
            return S_OK;
        };
        v.get_NavigationId = [](auto* self, UINT64* out) -> HRESULT {
            record("ICoreWebView2NavigationCompletedEventArgs::get_NavigationId");
            *out = state<NavigationCompletedArgs>(self)->id;
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2NewWindowRequestedEventArgsVtbl* new_window_vtable() {
    static ICoreWebView2NewWindowRequestedEventArgsVtbl v{};
    static const auto* done = [] {
        v.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
            record("ICoreWebView2NewWindowRequestedEventArgs::get_Uri");
            *out = co_text(state<NewWindowArgs>(self)->uri);
            return S_OK;
        };
        v.put_Handled = [](auto* self, BOOL handled) -> HRESULT {
            record("ICoreWebView2NewWindowRequestedEventArgs::put_Handled", {flag(handled)});
            state<NewWindowArgs>(self)->handled = handled;
            return S_OK;
        };
        // Shows a later handler what an earlier one set, since they share one args object.
        v.get_Handled = [](auto* self, BOOL* out) -> HRESULT {
            record("ICoreWebView2NewWindowRequestedEventArgs::get_Handled");
            *out = state<NewWindowArgs>(self)->handled;
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2PermissionRequestedEventArgsVtbl* permission_vtable() {
    static ICoreWebView2PermissionRequestedEventArgsVtbl v{};
    static const auto* done = [] {
        v.get_Uri = [](auto* self, LPWSTR* out) -> HRESULT {
            record("ICoreWebView2PermissionRequestedEventArgs::get_Uri");
            *out = co_text(state<PermissionArgs>(self)->uri);
            return S_OK;
        };
        v.get_PermissionKind = [](auto* self, COREWEBVIEW2_PERMISSION_KIND* out) -> HRESULT {
            record("ICoreWebView2PermissionRequestedEventArgs::get_PermissionKind");
            *out = state<PermissionArgs>(self)->kind;
            return S_OK;
        };
        v.get_State = [](auto* self, COREWEBVIEW2_PERMISSION_STATE* out) -> HRESULT {
            record("ICoreWebView2PermissionRequestedEventArgs::get_State");
            *out = state<PermissionArgs>(self)->state;
            return S_OK;
        };
        // The enumeration is recorded as a number, the same form in which the answer to the
        // permission command gives the final state.
        v.put_State = [](auto* self, COREWEBVIEW2_PERMISSION_STATE value) -> HRESULT {
            record("ICoreWebView2PermissionRequestedEventArgs::put_State", {number(value)});
            state<PermissionArgs>(self)->state = value;
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2WebMessageReceivedEventArgsVtbl* message_vtable() {
    static ICoreWebView2WebMessageReceivedEventArgsVtbl v{};
    static const auto* done = [] {
        v.get_Source = [](auto* self, LPWSTR* out) -> HRESULT {
            record("ICoreWebView2WebMessageReceivedEventArgs::get_Source");
            *out = co_text(state<MessageArgs>(self)->source);
            return S_OK;
        };
        // The page's message exactly as it stood in the command. It is not parsed or checked here,
        // so a test can send text that is not valid JSON.
        v.get_WebMessageAsJson = [](auto* self, LPWSTR* out) -> HRESULT {
            record("ICoreWebView2WebMessageReceivedEventArgs::get_WebMessageAsJson");
            *out = co_text(state<MessageArgs>(self)->json);
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2ProcessFailedEventArgsVtbl* process_failed_vtable() {
    static ICoreWebView2ProcessFailedEventArgsVtbl v{};
    static const auto* done = [] {
        v.get_ProcessFailedKind = [](auto* self, COREWEBVIEW2_PROCESS_FAILED_KIND* out) -> HRESULT {
            record("ICoreWebView2ProcessFailedEventArgs::get_ProcessFailedKind");
            *out = state<ProcessFailedArgs>(self)->kind;
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

const ICoreWebView2Vtbl* view_vtable() {
    static ICoreWebView2Vtbl v{};
    static const auto* done = [] {
        // The same settings object each time, with a reference added for the caller.
        v.get_Settings = [](auto* self, ICoreWebView2Settings** out) -> HRESULT {
            record("ICoreWebView2::get_Settings");
            *out = add_ref<ICoreWebView2Settings>(state<View>(self)->settings);
            return S_OK;
        };
        v.AddWebResourceRequestedFilter = [](auto* self, LPCWSTR uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) -> HRESULT {
            record("ICoreWebView2::AddWebResourceRequestedFilter", {text(uri), number(context)});
            if (uri == nullptr) return E_INVALIDARG;
            // Copies the pattern, as the launcher's pointer need not outlive the call. A null
            // pattern is refused above, but only after it was recorded.
            state<View>(self)->filters.emplace_back(uri, context);
            return S_OK;
        };
// Makes the add_ method of one event. The handler's type is deduced from the slot, and has to fit
// the Event member named beside it, or the line does not compile.
#define KS_ADD(event, member)                                                                  \
    v.add_##event = [](auto* self, auto* handler, EventRegistrationToken* token) -> HRESULT { \
        record("ICoreWebView2::add_" #event);                                                  \
        return state<View>(self)->member.add(handler, token);                                  \
    }
        KS_ADD(WebResourceRequested, resource_requested);
        KS_ADD(NavigationStarting, navigation_starting);
        KS_ADD(NavigationCompleted, navigation_completed);
        KS_ADD(NewWindowRequested, new_window_requested);
        KS_ADD(PermissionRequested, permission_requested);
        KS_ADD(WebMessageReceived, web_message_received);
        KS_ADD(ProcessFailed, process_failed);
#undef KS_ADD
        v.AddScriptToExecuteOnDocumentCreated =
            [](auto* self, LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) -> HRESULT {
            record("ICoreWebView2::AddScriptToExecuteOnDocumentCreated", {text(script)});
            // Without a completion handler there is nothing to report, so the script is recorded
            // and the call succeeds, whatever step is meant to fail.
            if (done == nullptr) return S_OK;
            // Covers both ways on: the posted function and complete-script each release this
            // reference after calling the handler.
            done->lpVtbl->AddRef(done);
            if (environment("KESTRUM_WV2_DOUBLE_HOLD") == "script") {
                state<View>(self)->held_script = done;
                return S_OK;
            }
            // Posted rather than called, so that the launcher sees its call return before the
            // completion comes. Code that relied on a completion inside the call would then fail
            // in the tests as well.
            on_ui_thread([done] {
                const HRESULT hr = failing_step() == "script" ? E_FAIL : S_OK;
                // Every script gets the same id, and a failed one gets none.
                done->lpVtbl->Invoke(done, hr, SUCCEEDED(hr) ? L"script-1" : nullptr);
                done->lpVtbl->Release(done);
            });
            return S_OK;
        };
        // The controller plays the navigation that follows (navigation-starting, resource, ...).
        v.Navigate = [](auto*, LPCWSTR uri) -> HRESULT {
            record("ICoreWebView2::Navigate", {text(uri)});
            return S_OK;
        };
        v.Reload = [](auto*) -> HRESULT {
            record("ICoreWebView2::Reload");
            return S_OK;
        };
        v.PostWebMessageAsJson = [](auto*, LPCWSTR json) -> HRESULT {
            record("ICoreWebView2::PostWebMessageAsJson", {text(json)});
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

// The browser's window: filled with what shows before the page paints (the parent's own colour
// behind a transparent view; the runtime's white otherwise), outlined so that a screenshot shows
// where the view is.
LRESULT CALLBACK view_window_proc(HWND w, UINT msg, WPARAM wparam, LPARAM lparam) {
    // The window draws only here; other messages take the default path.
    if (msg == WM_PAINT) {
        PAINTSTRUCT paint;
        HDC dc = BeginPaint(w, &paint);
        RECT r{};
        GetClientRect(w, &r);
        // Null until make_controller has stored the pointer, and messages can arrive while the
        // window is still being created. The fill is then white.
        const auto* c = reinterpret_cast<const Controller*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        HBRUSH fill = nullptr;
        bool own = false;
        if (c != nullptr && c->background_set && c->background.A == 0) {
            // The brush belongs to the parent's window class and must not be deleted, so own stays
            // false. A class may also hold a system colour index plus one in its place, which
            // FillRect accepts just as well.
            fill = reinterpret_cast<HBRUSH>(GetClassLongPtrW(GetParent(w), GCLP_HBRBACKGROUND));
        } else if (c != nullptr && c->background_set) {
            // An alpha other than 0 is not blended: the colour is drawn as opaque. This brush is
            // made for one paint and deleted after the fill.
            fill = CreateSolidBrush(RGB(c->background.R, c->background.G, c->background.B));
            own = true;
        }
        // Reached with no background set, when the parent's class has no brush, and when creating
        // one failed. Clearing own keeps the stock brush from being deleted.
        if (fill == nullptr) {
            fill = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
            own = false;
        }
        FillRect(dc, &r, fill);
        if (own) DeleteObject(fill);
        HBRUSH outline = CreateSolidBrush(RGB(0x30, 0x80, 0xff));
        FrameRect(dc, &r, outline);
        DeleteObject(outline);
        // Marks the area as painted. Without it Windows would go on sending WM_PAINT.
        EndPaint(w, &paint);
        return 0;
    }
    return DefWindowProcW(w, msg, wparam, lparam);
}

// Finds the module by an address inside it, which gives this DLL rather than the launcher's
// executable. The reference count is left alone, so there is nothing to free. The window classes
// are registered under this handle and their windows have to be created with the same one.
HINSTANCE own_module() {
    HMODULE m = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &m);
    return m;
}

const ICoreWebView2Controller4Vtbl* controller_vtable() {
    static ICoreWebView2Controller4Vtbl v{};
    static const auto* done = [] {
        v.get_CoreWebView2 = [](auto* self, ICoreWebView2** out) -> HRESULT {
            record("ICoreWebView2Controller::get_CoreWebView2");
            *out = add_ref<ICoreWebView2>(state<Controller>(self)->view);
            return S_OK;
        };
        v.put_Bounds = [](auto* self, RECT r) -> HRESULT {
            record("ICoreWebView2Controller::put_Bounds", {number(r.left), number(r.top), number(r.right), number(r.bottom)});
            if (HWND child = state<Controller>(self)->child) {
                // The rectangle is in the parent's client coordinates, while SetWindowPos wants a
                // size: 10, 20, 810, 620 becomes a window of 800 by 600 at 10, 20. The flags keep
                // the stacking order and the activation as they were.
                SetWindowPos(child, nullptr, r.left, r.top, r.right - r.left, r.bottom - r.top, SWP_NOZORDER | SWP_NOACTIVATE);
            }
            return S_OK;
        };
        v.put_IsVisible = [](auto* self, BOOL visible) -> HRESULT {
            record("ICoreWebView2Controller::put_IsVisible", {flag(visible)});
            // SW_SHOWNA shows the window without activating it, so making the view visible takes
            // no focus from the launcher.
            if (HWND child = state<Controller>(self)->child) ShowWindow(child, visible ? SW_SHOWNA : SW_HIDE);
            return S_OK;
        };
        // Recorded only; the keyboard focus stays where it is.
        v.MoveFocus = [](auto*, COREWEBVIEW2_MOVE_FOCUS_REASON reason) -> HRESULT {
            record("ICoreWebView2Controller::MoveFocus", {number(reason)});
            return S_OK;
        };
        v.NotifyParentWindowPositionChanged = [](auto*) -> HRESULT {
            record("ICoreWebView2Controller::NotifyParentWindowPositionChanged");
            return S_OK;
        };
        v.Close = [](auto* self) -> HRESULT {
            record("ICoreWebView2Controller::Close");
            // The pointer is cleared before the window goes, so a second Close or a later
            // put_Bounds finds nothing to act on. The view itself stays, and the controller's
            // commands still reach it.
            if (HWND child = std::exchange(state<Controller>(self)->child, nullptr)) DestroyWindow(child);
            return S_OK;
        };
        v.put_DefaultBackgroundColor = [](auto* self, COREWEBVIEW2_COLOR c) -> HRESULT {
            record("ICoreWebView2Controller2::put_DefaultBackgroundColor", {number(c.A), number(c.R), number(c.G), number(c.B)});
            auto* controller = state<Controller>(self);
            controller->background_set = true;
            controller->background = c;
            // The colour is used only when painting, so a window already on screen has to be told
            // to paint again.
            if (controller->child) InvalidateRect(controller->child, nullptr, TRUE);
            return S_OK;
        };
        v.put_AllowExternalDrop = [](auto*, BOOL allow) -> HRESULT {
            record("ICoreWebView2Controller4::put_AllowExternalDrop", {flag(allow)});
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

// Builds the view, its settings and the controller, linked to each other, and makes the view the
// target of the commands. It runs when the posted completion does, so until then commands are
// answered with "no web view yet".
Controller* make_controller(HWND parent) {
    auto* view = make<View>(view_vtable(), "ICoreWebView2", {&IID_ICoreWebView2});
    // Listed oldest first, because an old runtime keeps only the first entry. The name is that of
    // the newest version, whose vtable the object really has.
    view->settings = make<Settings>(settings_vtable(), "ICoreWebView2Settings6",
                                    {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings2, &IID_ICoreWebView2Settings3,
                                     &IID_ICoreWebView2Settings4, &IID_ICoreWebView2Settings5, &IID_ICoreWebView2Settings6});
    auto* c = make<Controller>(controller_vtable(), "ICoreWebView2Controller4",
                               {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller2,
                                &IID_ICoreWebView2Controller3, &IID_ICoreWebView2Controller4});
    c->view = view;
    view->controller = c;
    current_view = view;

    // A class name can be registered only once per module, so this is static and later controllers
    // reuse it.
    static const ATOM view_class = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = view_window_proc;
        wc.hInstance = own_module();
        wc.lpszClassName = L"KestrumWebView2StandIn";
        return RegisterClassW(&wc);
    }();
    (void)view_class;
    // Created hidden and with no size: nothing shows until the launcher has called both put_Bounds
    // and put_IsVisible. If the parent has gone since the call, creation fails and the controller
    // works on without a window.
    c->child = CreateWindowExW(0, L"KestrumWebView2StandIn", L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0, 0, parent,
                               nullptr, own_module(), nullptr);
    // Lets view_window_proc find the background colour. The controller is never freed, so the
    // pointer outlives the window.
    if (c->child) SetWindowLongPtrW(c->child, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(c));
    return c;
}

const ICoreWebView2EnvironmentVtbl* environment_vtable() {
    static ICoreWebView2EnvironmentVtbl v{};
    static const auto* done = [] {
        v.CreateCoreWebView2Controller =
            [](auto*, HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) -> HRESULT {
            // The record names the parent by its window class, which a test can know beforehand,
            // unlike a handle. With no parent the name is empty.
            wchar_t parent_class[256] = L"";
            if (parent != nullptr) GetClassNameW(parent, parent_class, 256);
            record("ICoreWebView2Environment::CreateCoreWebView2Controller", {text(parent_class)});
            if (handler == nullptr) return E_POINTER;
            // These refusals come straight from the call, and the handler is not invoked. From
            // here on the outcome arrives through the handler alone.
            if (!IsWindow(parent)) return E_INVALIDARG;
            handler->lpVtbl->AddRef(handler);
            // The lambda holds a bare pointer, which is why the reference is taken before posting
            // and released only after Invoke. A new controller comes with its first reference, and
            // a handler that wants to keep it adds its own.
            on_ui_thread([handler, parent] {
                if (failing_step() == "controller") {
                    handler->lpVtbl->Invoke(handler, HRESULT_FROM_WIN32(ERROR_INVALID_STATE), nullptr);
                } else {
                    handler->lpVtbl->Invoke(handler, S_OK, as<ICoreWebView2Controller>(make_controller(parent)));
                }
                handler->lpVtbl->Release(handler);
            });
            return S_OK;
        };
        v.CreateWebResourceResponse = [](auto*, IStream* body, int status, LPCWSTR reason, LPCWSTR headers,
                                         ICoreWebView2WebResourceResponse** out) -> HRESULT {
            record("ICoreWebView2Environment::CreateWebResourceResponse",
                   {number(status), text(reason), text(headers), flag(body != nullptr)});
            if (out == nullptr) return E_POINTER;
            auto* r = make<Response>(response_vtable(), "ICoreWebView2WebResourceResponse",
                                     {&IID_ICoreWebView2WebResourceResponse});
            // The launcher may release its stream as soon as it has the response, while the bytes
            // are read only after the event.
            if (body != nullptr) body->lpVtbl->AddRef(body);
            r->body = body;
            r->status = status;
            // A std::wstring must not be built from a null pointer, so null becomes empty. The
            // record above still shows the difference.
            r->reason = reason ? reason : L"";
            r->headers = headers ? headers : L"";
            *out = as<ICoreWebView2WebResourceResponse>(r);
            return S_OK;
        };
        return finish(v);
    }();
    return done;
}

// ---- the controller's commands

std::string read_all(IStream* s) {
    std::string out;
    if (s == nullptr) return out;
    const LARGE_INTEGER start{};
    // A stream that was just written is left at its end, where a read would give nothing, so
    // reading starts again from the beginning.
    s->lpVtbl->Seek(s, start, STREAM_SEEK_SET, nullptr);
    char buffer[65536];
    ULONG got = 0;
    while (SUCCEEDED(s->lpVtbl->Read(s, buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
    return out;
}

// Splits at each tab and keeps empty fields. There is always at least one, so the caller may take
// the first without a check. Nothing escapes a tab: one between the tokens of a message's JSON
// would end that field early.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> out(1);
    for (const char c : line) {
        if (c == '\t') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

// The view as the launcher knows it, lent to a handler for the call, so no reference is added.
ICoreWebView2* sender(View* v) { return as<ICoreWebView2>(v); }

// Runs on the UI thread and follows one pattern: build the args object, raise the event, then
// answer with what the handlers left in it. The launcher's calls during the event are recorded
// first, so the controller sees them before the answer.
void run_command(const std::string& line) {
    const auto f = fields_of(line);
    const std::string& verb = f[0];
    // A field the command left out reads as empty, so a short line causes no access past the end.
    auto field = [&f](std::size_t i) { return i < f.size() ? f[i] : std::string(); };
    View* view = current_view;
    if (view == nullptr) return answer("error", {text("no web view yet for " + verb)});

    if (verb == "navigation-starting") {
        auto* a = make<NavigationStartingArgs>(navigation_starting_vtable(), "ICoreWebView2NavigationStartingEventArgs",
                                               {&IID_ICoreWebView2NavigationStartingEventArgs});
        a->uri = utf16(field(1));
        // Counted up before the event, so the handlers already see the new id, which is 1 for the
        // first navigation.
        a->id = ++view->navigations;
        view->navigation_starting.raise(sender(view), as<ICoreWebView2NavigationStartingEventArgs>(a));
        answer(verb, {text(field(1)), flag(a->cancel)});
    } else if (verb == "navigation-completed") {
        auto* a = make<NavigationCompletedArgs>(navigation_completed_vtable(), "ICoreWebView2NavigationCompletedEventArgs",
                                                {&IID_ICoreWebView2NavigationCompletedEventArgs});
        // The id of the latest start. Sent before any navigation-starting, the event carries 0.
        a->id = view->navigations;
        // Only an exact "0" means failure; a missing field counts as success. A missing status is
        // read as 0.
        a->success = field(1) != "0";
        a->status = static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(std::atoi(field(2).c_str()));
        view->navigation_completed.raise(sender(view), as<ICoreWebView2NavigationCompletedEventArgs>(a));
        answer(verb);
    } else if (verb == "resource") {
        const std::wstring uri = utf16(field(1));
        const auto context = f.size() > 2 ? static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(std::atoi(field(2).c_str()))
                                          : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
        // A filter applies when its pattern fits the whole address and its context is either "all"
        // or the one asked for. With no filters, nothing matches.
        bool filtered = false;
        for (const auto& [pattern, wanted] : view->filters) {
            filtered = filtered || (matches(pattern, uri) &&
                                    (wanted == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || wanted == context));
        }
        // The object is put together by hand from parts that are already JSON. An address without
        // a matching filter ends with "filtered":false, and no handler is called.
        std::string out = "{\"uri\":" + text(field(1)).json + ",\"filtered\":" + flag(filtered).json;
        if (filtered) {
            auto* request = make<Request>(request_vtable(), "ICoreWebView2WebResourceRequest",
                                          {&IID_ICoreWebView2WebResourceRequest});
            request->uri = uri;
            request->context = context;
            auto* a = make<ResourceArgs>(resource_args_vtable(), "ICoreWebView2WebResourceRequestedEventArgs",
                                         {&IID_ICoreWebView2WebResourceRequestedEventArgs});
            a->request = request;
            view->resource_requested.raise(sender(view), as<ICoreWebView2WebResourceRequestedEventArgs>(a));
            if (const Response* r = a->response) {
                // Reason and headers go through the wide overload of text and its limit of 4096
                // characters. The body, as a std::string, takes the other one and is reported
                // whole.
                out += ",\"status\":" + number(r->status).json + ",\"reason\":" + text(r->reason.c_str()).json +
                       ",\"headers\":" + text(r->headers.c_str()).json + ",\"body\":" + text(base64(read_all(r->body))).json;
            }
        }
        // Wrapped directly as an Arg, because text() would quote the finished object and turn it
        // into a string.
        answer(verb, {{out + "}"}});
    } else if (verb == "message") {
        auto* a = make<MessageArgs>(message_vtable(), "ICoreWebView2WebMessageReceivedEventArgs",
                                    {&IID_ICoreWebView2WebMessageReceivedEventArgs});
        a->source = utf16(field(1));
        a->json = utf16(field(2));
        // The launcher's reaction shows in the calls it makes, so this verb sends nothing of its
        // own.
        view->web_message_received.raise(sender(view), as<ICoreWebView2WebMessageReceivedEventArgs>(a));
    } else if (verb == "new-window") {
        auto* a = make<NewWindowArgs>(new_window_vtable(), "ICoreWebView2NewWindowRequestedEventArgs",
                                      {&IID_ICoreWebView2NewWindowRequestedEventArgs});
        a->uri = utf16(field(1));
        view->new_window_requested.raise(sender(view), as<ICoreWebView2NewWindowRequestedEventArgs>(a));
        answer(verb, {text(field(1)), flag(a->handled)});
    } else if (verb == "permission") {
        auto* a = make<PermissionArgs>(permission_vtable(), "ICoreWebView2PermissionRequestedEventArgs",
                                       {&IID_ICoreWebView2PermissionRequestedEventArgs});
        a->uri = utf16(field(1));
        a->kind = static_cast<COREWEBVIEW2_PERMISSION_KIND>(std::atoi(field(2).c_str()));
        view->permission_requested.raise(sender(view), as<ICoreWebView2PermissionRequestedEventArgs>(a));
        // The state as its number, which the launcher's put_State may have changed from the
        // default.
        answer(verb, {text(field(1)), number(a->state)});
    } else if (verb == "process-failed") {
        auto* a = make<ProcessFailedArgs>(process_failed_vtable(), "ICoreWebView2ProcessFailedEventArgs",
                                          {&IID_ICoreWebView2ProcessFailedEventArgs});
        a->kind = static_cast<COREWEBVIEW2_PROCESS_FAILED_KIND>(std::atoi(field(1).c_str()));
        view->process_failed.raise(sender(view), as<ICoreWebView2ProcessFailedEventArgs>(a));
        answer(verb);
    } else if (verb == "complete-script") {
        // Taken out of the view before the call, so a second complete-script finds nothing and
        // gets an error instead of completing twice.
        auto* done = std::exchange(view->held_script, nullptr);
        if (done == nullptr) return answer("error", {text("no script is waiting for its completion")});
        // The held completion follows the failing step too, so a test can combine the two and have
        // a late failure.
        const HRESULT hr = failing_step() == "script" ? E_FAIL : S_OK;
        done->lpVtbl->Invoke(done, hr, SUCCEEDED(hr) ? L"script-1" : nullptr);
        done->lpVtbl->Release(done);
        answer(verb);
    } else {
        answer("error", {text("unknown command " + verb)});
    }
}

// What the loader's call starts, on the launcher's UI thread.
HRESULT create_environment(PCWSTR user_data_folder, int runtime_type,
                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // Runs at the first call only, and in this order: the pin first, since the window procedure
    // and the reader thread need the code to stay loaded, then the queue, then the link, whose
    // commands would be dropped without a queue. A later environment shares all of it.
    static const bool started = [] {
        // The loader unloads the runtime's DLL after the call whatever DllCanUnloadNow says, and
        // the launcher holds its objects.
        HMODULE pinned = nullptr;
        // The pin holds until the process ends and cannot be undone by FreeLibrary.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&create_environment), &pinned);
        WNDCLASSW wc{};
        wc.lpfnWndProc = queue_proc;
        wc.hInstance = own_module();
        wc.lpszClassName = L"KestrumWebView2StandInQueue";
        RegisterClassW(&wc);
        // A message-only window is never shown and gets no broadcasts. It belongs to the calling
        // thread, which is how that thread becomes the UI thread for everything posted later.
        queue = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        link.open();
        return true;
    }();
    (void)started;
    // The first argument is the bare JSON null for the browser folder, which this entry is not
    // given. The process id lets a test connect the record with the launcher it started.
    record("CreateWebViewEnvironmentWithOptionsInternal",
           {{"null"}, text(user_data_folder), number(runtime_type), number(GetCurrentProcessId())});
    if (handler == nullptr) return E_POINTER;
    // This failure is the return value itself, 50 as an HRESULT or 0x80070032, and the handler is
    // never called. The "environment" step below fails the other way: the call succeeds and the
    // completion brings the error.
    if (failing_step() == "create") return HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    // Held until the posted completion has run, because the loader or launcher may release its own
    // reference once this returns.
    handler->lpVtbl->AddRef(handler);
    on_ui_thread([handler] {
        if (failing_step() == "environment") {
            handler->lpVtbl->Invoke(handler, E_ACCESSDENIED, nullptr);
        } else {
            auto* env = make<Environment>(environment_vtable(), "ICoreWebView2Environment", {&IID_ICoreWebView2Environment});
            handler->lpVtbl->Invoke(handler, S_OK, as<ICoreWebView2Environment>(env));
        }
        handler->lpVtbl->Release(handler);
    });
    return S_OK;
}

}  // namespace

// The runtime's entry, which WebView2Loader.dll calls for CreateCoreWebView2EnvironmentWithOptions.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool /*check_running_instance*/, int runtime_type, PCWSTR user_data_folder, IUnknown* /*options*/,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    // The first flag and the options object are neither used nor recorded, so a test cannot see
    // from the record what the launcher put into its options.
    return create_environment(user_data_folder, runtime_type, handler);
}

// S_FALSE means "not yet", and it holds for the whole run: objects are never freed and the
// launcher may still have pointers to them.
extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return S_FALSE; }
