/* KiroSDKEx.h: the library's own extensions to the KiroSDK C API.
 *
 * Every name declared here starts with TIVEX_Ex. Extensions never change the
 * behaviour of an export of KiroSDK.h; a host that uses only KiroSDK.h sees
 * the library exactly as it would without this header.
 */
#ifndef KIROSDKEX_H
#define KIROSDKEX_H

#include "KiroSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Device-change records ----------------------------------------------
 *
 * One record per camera that arrived or left. On Linux, TIVEX_DeviceChange-
 * Register takes a file descriptor open for writing (a pipe or a socket,
 * cast to HANDLE) in place of a window; the library writes each record to
 * it whole, in one write of sizeof(TIVEX_EX_DEVICE_CHANGE) bytes (a pipe
 * delivers it atomically). On both systems TIVEX_ExDeviceChangeRegister-
 * Callback hands the same records to a host function.
 *
 * Layout (host byte order, no padding):
 *   offset 0  DWORD dwSize      sizeof(TIVEX_EX_DEVICE_CHANGE): 1032 bytes on
 *                               Windows (WCHAR 2 bytes), 2056 on Linux (4)
 *   offset 4  DWORD dwEvent     TIVEX_EX_DEVICE_ARRIVAL or TIVEX_EX_DEVICE_REMOVAL
 *   offset 8  WCHAR szDevPath[TIVEX_EX_DEVPATH_CHARS]
 *                               the camera's device path, upper-case and in the
 *                               form TIVEX_GetDevPath gives, zero-terminated
 *                               and zero-filled; a longer path is cut to 511
 *                               characters (TIVEX_DevsDelByPath2 still finds
 *                               the camera by it)
 */
#define TIVEX_EX_DEVICE_ARRIVAL 0x8000u /* as Windows' DBT_DEVICEARRIVAL */
#define TIVEX_EX_DEVICE_REMOVAL 0x8004u /* as Windows' DBT_DEVICEREMOVECOMPLETE */
#define TIVEX_EX_DEVPATH_CHARS 512

typedef struct TIVEX_EX_DEVICE_CHANGE {
    DWORD dwSize;
    DWORD dwEvent;
    WCHAR szDevPath[TIVEX_EX_DEVPATH_CHARS];
} TIVEX_EX_DEVICE_CHANGE;

typedef void (*TIVEX_EX_DEVICE_CHANGE_CALLBACK)(const TIVEX_EX_DEVICE_CHANGE *pChange, void *pCtx);

/* Delivers every device-change record to pfn(record, pCtx); a null pfn ends
 * the delivery. Always TRUE.
 *
 * Threading: the function runs on one thread of the library, one record at a
 * time, in the order the changes happened; the record lives only for the
 * call. Once TIVEX_ExDeviceChangeRegisterCallback returns, a function it
 * replaced or removed is neither running nor called again, except when the
 * call is made from inside the function itself (then the running call
 * finishes normally). The function may call any export, including this one
 * and TIVEX_DevsDelByPath2 with the record's path; like every export that
 * changes the device list, it must not do so while other host threads use
 * the list. A host removes its function before it unloads the library. */
KIRO_API BOOL TIVEX_ExDeviceChangeRegisterCallback(TIVEX_EX_DEVICE_CHANGE_CALLBACK pfn, void *pCtx);

#ifdef __cplusplus
}
#endif

#endif /* KIROSDKEX_H */
