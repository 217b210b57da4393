// Device-change notification: the host's recipient is registered with the
// system, and the library's delivery adds what the system does not tell it
// (virtual cameras; on Linux every camera).
#include "ctrl/KiroCtrl.h"

#include "port/devnotify.h"
#include "trace/XTrace.h"

#include <cstdint>
#include <mutex>

BOOL CKiroCtrl::DeviceChangeRegister(HANDLE hRecipient)
{
    static const char *const fn = "CKiroCtrl::DeviceChangeRegister";
    XTRACE_ENTER(0, fn);
    std::lock_guard<std::mutex> g(m_NotifyRegLock);
    DWORD err = 0;
    HANDLE h = kiro::port::DevNotifyRegister(hRecipient, &err);
    // A failed registration leaves the earlier ones as they were, each still
    // removable.
    if (!h) {
        XTRACEX("KSCATEGORY_VIDEO FAILED. GetLastError() = %d XXXXXXXXXX", static_cast<int>(err));
        XTRACE_LEAVE(0, fn);
        return FALSE;
    }
    m_oDevNotifyRegs.push_back(h);
    m_hDevNotify = h;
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
    HANDLE h;
    {
        std::lock_guard<std::mutex> g(m_NotifyRegLock);
        if (m_oDevNotifyRegs.empty()) {
            XTRACE_LEAVE(0, fn);
            return FALSE;
        }
        h = m_oDevNotifyRegs.back();
        m_oDevNotifyRegs.pop_back();
        m_hDevNotify = m_oDevNotifyRegs.empty() ? nullptr : m_oDevNotifyRegs.back();
    }
    // Not under the list's lock: the wait for a running delivery may wait for
    // a host callback that registers or unregisters itself.
    m_DevNotify.RemoveRecipient(h);
    DWORD err = 0;
    const bool ok = kiro::port::DevNotifyUnregister(h, &err);
    if (ok)
        XTRACE3("SUCCEED.");
    else
        XTRACEX("FAILED. GetLastError() = %d XXXXXXXXXX", static_cast<int>(err));
    XTRACE_LEAVE(0, fn);
    return ok ? TRUE : FALSE;
}
