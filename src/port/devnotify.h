// Where device-change notifications go on each system: a host window on
// Windows (RegisterDeviceNotification), a descriptor the host reads on Linux.
#pragma once

#include "KiroSDK.h"

#include <string>

namespace kiro::port {

// The interface class whose notifications a registration asks for
// (KSCATEGORY_VIDEO); with every-class delivery the recipient hears of all
// device interfaces.
//
// Windows: RegisterDeviceNotificationW with a DEV_BROADCAST_DEVICEINTERFACE
// filter (32 bytes, type DBT_DEVTYP_DEVICEINTERFACE, KSCATEGORY_VIDEO) and
// DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES.
// Linux: accepts a file descriptor (cast to HANDLE) that is open for writing;
// the registration keeps a duplicate of it, so records follow the open file
// the host registered even if the host closes its number and the number is
// reused for something else.
// Returns the registration, or null with the system error code in *error.
HANDLE DevNotifyRegister(HANDLE hRecipient, DWORD *error);
// UnregisterDeviceNotification (Windows); Linux: the registration ends and
// its duplicate is closed. The caller makes sure no delivery through it is
// running.
bool DevNotifyUnregister(HANDLE hDevNotify, DWORD *error);

// Delivers one notification to a recipient, as the system would:
// Windows: WM_DEVICECHANGE with a DEV_BROADCAST_DEVICEINTERFACE_W naming the
// path, sent to the window (bounded wait). Linux: writes the `len` bytes of
// `record` in one write to the registration's own descriptor (bounded wait
// for room, no SIGPIPE when the reader has gone). False with the system
// error code in *error.
bool DevNotifyDeliver(HANDLE hDevNotify, HANDLE hRecipient, DWORD dwEvent, const std::wstring &path,
                      const void *record, size_t len, DWORD *error);

// True where the system itself tells a registered recipient of real
// cameras (Windows); elsewhere the library's own watch does.
bool DevNotifySystemDelivers();

}  // namespace kiro::port
