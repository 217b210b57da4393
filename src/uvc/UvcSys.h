// The platform calls the transports of CUvcDev make, as one table. The product
// uses the real calls; a test may swap in its own table to watch or steer the
// lowest seam (what goes to the driver, what the driver answers) while every
// line above it runs unchanged.
#pragma once

#include "KiroSDK.h"

#include <cstdint>

struct IKsPropertySet;
struct IBaseFilter;

namespace kiro::uvcsys {

struct Calls {
    // Pause between attempts and after a failed request. Never fails.
    void (*sleepMs)(DWORD ms);
    // IKsPropertySet::Get / ::Set; the HRESULT. The Linux build holds no such
    // interface and its entries answer E_NOTIMPL.
    LONG (*propSetGet)(IKsPropertySet *ps, const BYTE guid[16], DWORD id, void *instance,
                       DWORD instanceLen, void *prop, DWORD propLen, DWORD *returned);
    LONG (*propSetSet)(IKsPropertySet *ps, const BYTE guid[16], DWORD id, void *instance,
                       DWORD instanceLen, void *prop, DWORD propLen);
    // IUnknown::Release of any interface the device holds.
    void (*releaseInterface)(void *unknown);
#if defined(_WIN32)
    // CreateFileW: read/write access, no sharing, open existing, overlapped.
    HANDLE (*createFile)(const wchar_t *path);
    BOOL (*closeHandle)(HANDLE h);
    // `overlapped` is an OVERLAPPED whose hEvent the caller created.
    BOOL (*deviceIoControl)(HANDLE h, DWORD code, void *in, DWORD inLen, void *out, DWORD outLen,
                            DWORD *returned, void *overlapped);
    BOOL (*getOverlappedResult)(HANDLE h, void *overlapped, DWORD *returned, BOOL wait);
    BOOL (*cancelIoEx)(HANDLE h, void *overlapped);
    DWORD (*waitForSingleObject)(HANDLE h, DWORD ms);
    // WinUsb_ControlTransfer with the 8-byte setup packet as it goes on the wire.
    BOOL (*winUsbControlTransfer)(void *winUsb, const BYTE setup[8], BYTE *buf, DWORD len,
                                  DWORD *returned, void *overlapped);
    BOOL (*winUsbInitialize)(HANDLE h, void **winUsb);
    BOOL (*winUsbFree)(void *winUsb);
    // The capture filter's standard-control interfaces; table 0 is
    // IAMVideoProcAmp, table 1 IAMCameraControl (both have the same shape).
    // Each answers the HRESULT of its call.
    LONG (*ampQueryInterface)(IBaseFilter *filter, BYTE table, void **itf);
    LONG (*ampGetRange)(void *itf, BYTE table, LONG property, LONG *min, LONG *max, LONG *step, LONG *def,
                        LONG *caps);
    LONG (*ampGet)(void *itf, BYTE table, LONG property, LONG *value, LONG *flags);
    LONG (*ampSet)(void *itf, BYTE table, LONG property, LONG value, LONG flags);
#else
    // open(2) / close(2) / ioctl(2); -1 and errno on failure.
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    // libusb_control_transfer on a libusb_device_handle; bytes moved or a
    // negative libusb error. May block for timeoutMs.
    int (*usbControlTransfer)(void *handle, uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue,
                              uint16_t wIndex, unsigned char *data, uint16_t wLength,
                              unsigned timeoutMs);
    // Wraps an open usbfs descriptor into a libusb handle and claims the
    // interface; null on failure.
    void *(*usbOpen)(int fd, int interfaceNumber);
    // Releases the interface and closes the libusb handle (not the descriptor).
    void (*usbClose)(void *handle, int interfaceNumber);
    // poll(2) on `nfds` struct pollfd; -1 and errno on failure.
    int (*poll)(void *fds, unsigned long nfds, int timeoutMs);
#endif
    // An unnamed event for the XU interrupt registration (port::EventCreate);
    // null on failure.
    HANDLE (*createEvent)(bool manualReset, bool initiallySignalled);
};

// The table in use.
Calls &Sys();
// The real calls.
const Calls &RealCalls();

// A request that the driver did not finish in time is cancelled after this.
constexpr DWORD kRequestTimeoutMs = 2000;
// Pause after a failed request.
constexpr DWORD kFailurePauseMs = 5;
// Opening the device path: attempts and the pause before each.
constexpr int kOpenAttempts = 31;
constexpr DWORD kOpenPauseMs = 10;

}  // namespace kiro::uvcsys
