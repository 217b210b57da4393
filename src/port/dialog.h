// The system's file-open dialog.
#pragma once

#include "KiroSDK.h"

namespace kiro::port {

enum class DialogResult {
    Chosen,       // a file was chosen; its path is in the buffer
    Cancelled,    // the user closed the dialog without choosing
    Unavailable,  // no dialog could be shown (no desktop, no chooser, an error)
};

// Shows a modal open-file dialog without owner window, with one filter
// (`filterName`, `pattern`, e.g. "Bin", "*.bin"). `path` (capacity `cch`
// characters) holds the path shown first and receives the chosen one.
// Windows: GetOpenFileNameW. Linux: the desktop's file chooser (zenity or
// kdialog, run without a shell) when DISPLAY or WAYLAND_DISPLAY is set.
DialogResult OpenFileDialog(const wchar_t *filterName, const wchar_t *pattern, wchar_t *path, DWORD cch);

}  // namespace kiro::port
