// Device-change notification: the host's recipient is registered with the
// system, and the library's delivery adds what the system does not tell it
// (virtual cameras; on Linux every camera).
#include "ctrl/KiroCtrl.h"

#include "port/devnotify.h"
#include "trace/XTrace.h"

#include <cstdint>

BOOL CKiroCtrl::DeviceChangeRegister(HANDLE hRecipient)
{
    static const char *const fn = "CKiroCtrl::DeviceChangeRegister";
    XTRACE_ENTER(0, fn);
    DWORD err = 0;
    HANDLE h = kiro::port::DevNotifyRegister(hRecipient, &err);
    // An earlier registration is replaced here, not released: its recipient
    // goes on hearing of changes until the process ends, as it would with the
    // system's own registration.
    m_hDevNotify = h;
    if (!h) {
        XTRACEX("KSCATEGORY_VIDEO FAILED. GetLastError() = %d XXXXXXXXXX", static_cast<int>(err));
        XTRACE_LEAVE(0, fn);
        return FALSE;
    }
    m_DevNotify.AddRecipient(h, hRecipient);
    XTRACE0("KSCATEGORY_VIDEO SUCCEED. m_hDevNotify = 0x%08X",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(h)));
    XTRACE_LEAVE(0, fn);
    return TRUE;
}

BOOL CKiroCtrl::DeviceChangeUnregister()
{
    static const char *const fn = "CKiroCtrl::DeviceChangeUnregister";
    XTRACE_ENTER(0, fn);
    if (!m_hDevNotify) {
        XTRACE_LEAVE(0, fn);
        return FALSE;
    }
    m_DevNotify.RemoveRecipient(m_hDevNotify);
    DWORD err = 0;
    const bool ok = kiro::port::DevNotifyUnregister(m_hDevNotify, &err);
    if (ok)
        XTRACE3("SUCCEED.");
    else
        XTRACEX("FAILED. GetLastError() = %d XXXXXXXXXX", static_cast<int>(err));
    m_hDevNotify = nullptr;
    XTRACE_LEAVE(0, fn);
    return ok ? TRUE : FALSE;
}
