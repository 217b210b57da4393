#include "port/dialog.h"

#include <windows.h>
#include <commdlg.h>

#include <string>

namespace kiro::port {

DialogResult OpenFileDialog(const wchar_t *filterName, const wchar_t *pattern, wchar_t *path, DWORD cch)
{
    // The filter is a list of name/pattern pairs ended by an empty name.
    std::wstring filter = std::wstring(filterName) + L'\0' + pattern + L'\0' + L'\0';
    OPENFILENAMEW ofn;
    ZeroMemory(&ofn, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 0;
    ofn.lpstrFile = path;
    ofn.nMaxFile = cch;
    if (GetOpenFileNameW(&ofn))
        return DialogResult::Chosen;
    return CommDlgExtendedError() == 0 ? DialogResult::Cancelled : DialogResult::Unavailable;
}

}  // namespace kiro::port
