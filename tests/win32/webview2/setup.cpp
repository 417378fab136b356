// The WebView2 runtime's per-user installer as the launcher's tests stand it in, under its real
// name MicrosoftEdgeWebview2Setup.exe beside the launcher. It appends its arguments (one line, tab
// separated) to MicrosoftEdgeWebview2Setup.txt beside itself, then "installs" the stand-in runtime:
// the version folder that KESTRUM_WV2_SETUP_RUNTIME names is registered for this user where the
// loader looks for an installed runtime. It takes a moment first, as an installer does, so that a
// launcher that does not wait for it finds no runtime.
#include <windows.h>
#include <shellapi.h>

#include <string>

int main() {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring line;
    for (int i = 1; argv != nullptr && i < argc; ++i) line += (i > 1 ? L"\t" : L"") + std::wstring(argv[i]);
    line += L"\n";

    wchar_t self[MAX_PATH] = L"";
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    std::wstring record(self, n);
    record = record.substr(0, record.find_last_of(L"\\/") + 1) + L"MicrosoftEdgeWebview2Setup.txt";
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), text.data(), bytes, nullptr, nullptr);
    HANDLE out = CreateFileW(record.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    const BOOL wrote = WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(out);
    if (!wrote) return 1;

    Sleep(500);
    wchar_t folder[MAX_PATH] = L"";
    const DWORD length = GetEnvironmentVariableW(L"KESTRUM_WV2_SETUP_RUNTIME", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return 2;
    const LSTATUS set = RegSetKeyValueW(HKEY_CURRENT_USER,
                                        L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",
                                        L"EBWebView", REG_SZ, folder, (length + 1) * sizeof(wchar_t));
    return set == ERROR_SUCCESS ? 0 : 3;
}
