/* Holds a file open with no sharing, as a security program scanning it may: every other open,
 * rename or delete of it fails with a sharing violation meanwhile. Writes PATH.held once it holds
 * the file, and lets go when PATH.release appears (or after a minute).
 * Usage: hold_file.exe PATH */
#include <windows.h>
#include <wchar.h>

static void touch(const wchar_t* path) {
    HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || wcslen(argv[1]) > 32000) return 2;
    static wchar_t held[32768], release[32768];
    swprintf(held, 32768, L"%ls.held", argv[1]);
    swprintf(release, 32768, L"%ls.release", argv[1]);
    HANDLE h = CreateFileW(argv[1], GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) return 1;
    touch(held);
    for (int i = 0; i < 600 && GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    CloseHandle(h);
    return 0;
}
