#include "port/dialog.h"

#include <windows.h>
#include <commdlg.h>

#include <string>

namespace kiro::port {

namespace {

using GetOpenFileNameFn = BOOL(WINAPI *)(OPENFILENAMEW *);
using CommDlgExtendedErrorFn = DWORD(WINAPI *)(void);

}  // namespace

DialogResult OpenFileDialog(const wchar_t *filterName, const wchar_t *pattern, wchar_t *path, DWORD cch)
{
    // The common dialogs (and the print spooler they bring along) are loaded
    // for the call only, from the system folder: a host that never asks for
    // a dialog never loads them, and loading and unloading the library
    // leaves nothing of theirs behind.
    wchar_t dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return DialogResult::Unavailable;
    HMODULE dlg = LoadLibraryW((std::wstring(dir, n) + L"\\comdlg32.dll").c_str());
    if (!dlg)
        return DialogResult::Unavailable;
    auto open = reinterpret_cast<GetOpenFileNameFn>(reinterpret_cast<void *>(GetProcAddress(dlg, "GetOpenFileNameW")));
    auto error = reinterpret_cast<CommDlgExtendedErrorFn>(
        reinterpret_cast<void *>(GetProcAddress(dlg, "CommDlgExtendedError")));
    DialogResult result = DialogResult::Unavailable;
    if (open && error) {
        // The filter is a list of name/pattern pairs ended by an empty name.
        std::wstring filter = std::wstring(filterName) + L'\0' + pattern + L'\0' + L'\0';
        OPENFILENAMEW ofn;
        ZeroMemory(&ofn, sizeof ofn);
        ofn.lStructSize = sizeof ofn;
        ofn.lpstrFilter = filter.c_str();
        ofn.nFilterIndex = 0;
        ofn.lpstrFile = path;
        ofn.nMaxFile = cch;
        if (open(&ofn))
            result = DialogResult::Chosen;
        else
            result = error() == 0 ? DialogResult::Cancelled : DialogResult::Unavailable;
    }
    FreeLibrary(dlg);
    return result;
}

}  // namespace kiro::port
