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

/* Decides the external ROM of one listed camera on the calling thread, as
 * the background query of TIVEX_QueryExtRom does for each camera: the
 * EEPROM or flash detection, then, for an SPI flash, telling the firmware
 * its ROM type. FALSE for an index outside the list or a failed query. */
KIRO_API BOOL TIVEX_ExQueryExtRomType(BYTE bIndex);

/* How the library reaches one listed camera: 1 the system's UVC driver,
 * 2 no topology, 3 the maker's AVStream driver, 4 WinUSB (on Linux: libusb
 * without a kernel driver), 5 the BIO device interface, 6 the virtual
 * camera; 0 not determined. FALSE for an index outside the list. */
#define TIVEX_EX_DRV_NA 0u
#define TIVEX_EX_DRV_INBOXUVC 1u
#define TIVEX_EX_DRV_NOTOPOLOGY 2u
#define TIVEX_EX_DRV_AVSTREAM 3u
#define TIVEX_EX_DRV_WINUSB 4u
#define TIVEX_EX_DRV_BIO 5u
#define TIVEX_EX_DRV_VIRTUAL 6u
KIRO_API BOOL TIVEX_ExGetDriverKind(DWORD *pdwKind, BYTE bIndex);

/* Whether the camera was busy in another process's operation when it was
 * listed (that process held the camera's multi-step lock, as an upgrade does
 * for seconds, past identification's wait) and is not identified yet:
 * *pbBusy TRUE until then. The first call that needs what identification
 * reads (any call on the camera but this one, TIVEX_ExGetDriverKind, the
 * path, friendly name and topology calls and TIVEX_DevsDelByIndex)
 * identifies it, waiting for the lock as every locked call does, and fails
 * while the camera stays busy. FALSE for a null pointer or an index outside
 * the list. */
KIRO_API BOOL TIVEX_ExGetDeviceBusy(BOOL *pbBusy, BYTE bIndex);

/* The full path of the library file this process has loaded (the .so, after
 * symbolic links, or the .dll), terminated, for TIVEX_GetProductVersion and
 * TIVEX_GetProductVersionDw: on Linux these need the file's path, which a
 * host that linked against libKiroSDK.so.1 does not otherwise know. FALSE,
 * leaving the buffer as it was, when pszPath is null or dwChars characters
 * cannot hold the path and its terminator. */
KIRO_API BOOL TIVEX_ExGetLibraryPath(WCHAR *pszPath, DWORD dwChars);

/* Upgrade with progress ------------------------------------------------ */

/* Phases an upgrade reports. */
#define TIVEX_EX_PHASE_ERASE 1u
#define TIVEX_EX_PHASE_WRITE 2u
#define TIVEX_EX_PHASE_VERIFY 3u

/* Called on the upgrading thread after every erase step, every chunk written
 * (512 bytes where the camera has the 512-byte write, else 32) and every
 * piece read back: the phase, the bytes of that phase done and their total.
 * Returning FALSE stops the upgrade: the ROM is closed for writing again and
 * the upgrade returns FALSE.
 *
 * Cancelling before the erase: the first call is always
 * (TIVEX_EX_PHASE_ERASE, 0, 1), made once the image has been checked
 * against the ROM and the camera's multi-step lock is held, before any
 * command that changes the ROM or its protection. Returning FALSE from that
 * call ends the upgrade with FALSE and the ROM exactly as it was (contents,
 * protection and write switch); a host that wants a stop asked for during
 * its own checks to leave the camera untouched answers it there. Later
 * erase reports have dwDone of at least 1. */
typedef BOOL (*TIVEX_EX_PROGRESS)(DWORD dwPhase, DWORD dwDone, DWORD dwTotal, void *pCtx);

/* The upgrade of TIVEX_Upgrade for an image of dwLen bytes, 1 to 65536 (the
 * ROM bytes beyond dwLen are programmed as 0xFF), leaving the ROM exactly as
 * TIVEX_Upgrade leaves it, by the quickest way the camera offers: the
 * 512-byte write in page-aligned chunks where the camera has it, the flash
 * status polled instead of slept on, an EEPROM's 0xFF fill folded into the
 * one programming pass (the write phase then covers the whole EEPROM), one
 * block erase where a block covers the whole part, and the streamed read for
 * the read-back, which compares the whole range the erase cleared with the
 * image (0xFF beyond dwLen). The whole upgrade holds the camera's multi-step
 * lock. pfn may be null. */
KIRO_API BOOL TIVEX_ExUpgradeWithProgress(const BYTE *pImage, DWORD dwLen, TIVEX_EX_PROGRESS pfn, void *pCtx,
                                          BYTE bIndex);

/* ---- ROM verification -----------------------------------------------------
 *
 * Every export that changes the external ROM (the ROM writes of every form,
 * the erases of every form, TIVEX_EraseAll, TIVEX_Upgrade, TIVEX_UpgradeByPath,
 * TIVEX_ExUpgradeWithProgress and the TIVEX_Zt user-area write and erases)
 * returns TRUE only when the ROM reads back in the requested state: a write
 * compares what it wrote, an erase checks its range for 0xFF, an upgrade
 * compares the whole range its erase cleared (the image, 0xFF after it).
 * This is on by default. TIVEX_ExSetRomVerify(FALSE) switches the read-backs
 * off for the calling process; the waits for an idle flash before each erase
 * and write, the bounds of the fitted part and the upgrades' lock stay.
 * TIVEX_ExGetRomVerify returns the setting. The setting is process-wide, not
 * per camera or thread. TIVEX_ExSetRomVerify always returns TRUE. */
KIRO_API BOOL TIVEX_ExSetRomVerify(BOOL bOn);
KIRO_API BOOL TIVEX_ExGetRomVerify(void);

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

/* Device reset with its outcome --------------------------------------- */

/* The reset of TIVEX_DeviceReset, which returns nothing. TRUE when the reset
 * request went out to the camera (generation A: the reset bit written;
 * generation B: the reset command sent, whatever the transport said, since a
 * camera that restarts may never answer); the camera then restarts, leaving
 * the bus and coming back, unless it ignores the request. FALSE when nothing
 * was sent: an index outside the list, a generation-B camera whose vendor
 * unit does not advertise the reset control (selector 0x1D), or a failed
 * read of the reset register; the camera is then untouched and the calling
 * process keeps its locks on it. */
KIRO_API BOOL TIVEX_ExDeviceReset(BYTE bIndex);

/* The controls the camera's vendor extension unit advertises: its bmControls
 * bytes as the descriptor gives them (bit n of the bytes in order = selector
 * n + 1). A control the unit does not advertise cannot be reached through the
 * system's class driver. *pdwLen is the buffer's size on entry and the
 * bitmap's length on return; FALSE, writing nothing, for an index outside the
 * list, a null pointer, a camera whose descriptor was not read (every control
 * is then tried), or a buffer shorter than the bitmap (*pdwLen still set). */
KIRO_API BOOL TIVEX_ExGetXuControls(BYTE *pbControls, DWORD *pdwLen, BYTE bIndex);

/* ---- The direct path for steps the class driver does not pass on ---------
 *
 * Cameras in the field advertise vendor selectors 0x01-0x18 only
 * (bmControls FF FF FF) and answer more. The system's UVC driver passes on
 * only the advertised ones, so under it a generation-B camera cannot read
 * its device status (0x19), detect or identify its ROM (0x1A-0x1C), reset
 * (0x1D) or reach its codec registers (0x20). Over the direct path (USB
 * control transfers, driver kind 4) every selector goes to the camera, and
 * one it does not have fails with a trace line naming it.
 *
 * TIVEX_ExStepReachable tells whether one step can run on the camera's
 * current path: *pbReachable FALSE when the camera's generation needs a
 * selector for the step that the path does not reach. FALSE for an index
 * outside the list, a null pointer or an unknown step. */
#define TIVEX_EX_STEP_INFO 1u  /* the device status record (bond index, speed, ROM kind) */
#define TIVEX_EX_STEP_ROM 2u   /* ROM detection, dump, write, erase, upgrade */
#define TIVEX_EX_STEP_RESET 3u /* TIVEX_DeviceReset */
KIRO_API BOOL TIVEX_ExStepReachable(DWORD dwStep, BOOL *pbReachable, BYTE bIndex);

/* Linux: TIVEX_ExDetachKernelDriver takes the camera's Video Control
 * interface from uvcvideo (the kernel's usbfs detach-and-claim) and drives
 * the camera over control transfers until TIVEX_ExAttachKernelDriver gives
 * the interface back to the kernel, which binds uvcvideo again and makes the
 * video nodes anew; the device keeps its index and device path throughout.
 * Meanwhile the camera streams nothing and other processes cannot list it.
 *
 * *pdwResult (may be null) says what happened:
 *   TIVEX_EX_DETACH_DONE         the interface is the library's now
 *   TIVEX_EX_DETACH_NOT_NEEDED   no class driver holds it (driver kind 4)
 *   TIVEX_EX_DETACH_IN_USE       a video node of the camera is open in process
 *                                *pdwPid (its stream would be cut), or this
 *                                process listens for the camera's interrupt
 *                                event; nothing changed
 *   TIVEX_EX_DETACH_DENIED       no write access to the camera's USB device
 *                                node (/dev/bus/usb/BBB/DDD); nothing changed
 *   TIVEX_EX_DETACH_FAILED       the kernel refused, the camera is gone, or
 *                                /dev/shm is not writable; nothing changed
 *   TIVEX_EX_DETACH_UNSUPPORTED  no kernel driver to detach: Windows (where
 *                                the class driver keeps the interface), a
 *                                virtual camera
 * TRUE for DONE and NOT_NEEDED. TIVEX_EX_DETACH_FORCE in dwFlags detaches
 * even while another process has a video node open; its stream ends, and
 * until it closes that node uvcvideo cannot make the camera's video node
 * again (TIVEX_ExAttachKernelDriver then answers FALSE); the next
 * enumeration after it has closed it rebinds uvcvideo. A process may not see
 * other users' open files unless it runs as root.
 *
 * The interface goes back on every path out the library sees:
 * TIVEX_ExAttachKernelDriver, TIVEX_FreeDevs or the device's removal from
 * the list, and the end of the process. A process killed before any of these
 * (SIGKILL, a crash) leaves the interface without a driver; the next
 * enumeration of any process (TIVEX_EnumDevs, `kirotool list`) gives it
 * back. Device-change records do not report the move: the camera stays
 * present throughout, unless the process that moved it dies first (then the
 * camera is reported as leaving, and as arriving again without a kernel
 * driver, as when a driver is unbound by hand).
 *
 * TIVEX_ExAttachKernelDriver: TRUE when nothing was detached, or when the
 * interface is back with uvcvideo and the video node open again; FALSE when
 * the camera did not come back (it was removed, for one). No other call may
 * use the device while either runs. */
#define TIVEX_EX_DETACH_FORCE 0x1u
#define TIVEX_EX_DETACH_DONE 0u
#define TIVEX_EX_DETACH_NOT_NEEDED 1u
#define TIVEX_EX_DETACH_IN_USE 2u
#define TIVEX_EX_DETACH_DENIED 3u
#define TIVEX_EX_DETACH_FAILED 4u
#define TIVEX_EX_DETACH_UNSUPPORTED 5u
KIRO_API BOOL TIVEX_ExDetachKernelDriver(DWORD dwFlags, DWORD *pdwResult, DWORD *pdwPid, BYTE bIndex);
KIRO_API BOOL TIVEX_ExAttachKernelDriver(BYTE bIndex);

#ifdef __cplusplus
}
#endif

#endif /* KIROSDKEX_H */
