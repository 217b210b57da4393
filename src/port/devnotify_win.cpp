#include "port/devnotify.h"

#include <windows.h>
#include <dbt.h>

#include <cstddef>
#include <vector>

namespace kiro::port {

namespace {

const GUID kKsCategoryVideo = {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// DEVICE_NOTIFY_ALL_INTERFACE_CLASSES: the window hears of every interface class.
constexpr DWORD kNotifyAllInterfaceClasses = 0x00000004;
// How long a window may take over one notification.
constexpr UINT kDeliverTimeoutMs = 2000;

}  // namespace

bool DevNotifySystemDelivers() { return true; }

HANDLE DevNotifyRegister(HANDLE hRecipient, DWORD *error)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    static_assert(sizeof filter == 32, "the filter record is 32 bytes");
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_reserved = 0;
    filter.dbcc_classguid = kKsCategoryVideo;
    filter.dbcc_name[0] = 0;
    HDEVNOTIFY h = RegisterDeviceNotificationW(hRecipient, &filter,
                                               DEVICE_NOTIFY_WINDOW_HANDLE | kNotifyAllInterfaceClasses);
    if (!h)
        *error = GetLastError();
    return h;
}

bool DevNotifyUnregister(HANDLE hDevNotify, DWORD *error)
{
    if (UnregisterDeviceNotification(static_cast<HDEVNOTIFY>(hDevNotify)))
        return true;
    *error = GetLastError();
    return false;
}

bool DevNotifyDeliver(HANDLE, HANDLE hRecipient, DWORD dwEvent, const std::wstring &path, const void *, size_t,
                      DWORD *error)
{
    // The record the system itself would send: the header, then the path.
    const size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR);
    std::vector<BYTE> buf(bytes, 0);
    auto *b = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(buf.data());
    b->dbcc_size = static_cast<DWORD>(bytes);
    b->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    b->dbcc_classguid = kKsCategoryVideo;
    for (size_t i = 0; i < path.size(); ++i)
        b->dbcc_name[i] = path[i];
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(static_cast<HWND>(hRecipient), WM_DEVICECHANGE, dwEvent,
                             reinterpret_cast<LPARAM>(b), SMTO_ABORTIFHUNG, kDeliverTimeoutMs, &result)) {
        *error = GetLastError();
        return false;
    }
    return true;
}

}  // namespace kiro::port
