// The shape every export shares: argument and device-index checks before any
// I/O and without a trace line, and no C++ exception across the C API.
#pragma once

#include "KiroSDK.h"
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"
#include "sdk/KiroSDKApp.h"
#include "trace/XTrace.h"

#include <exception>

namespace kiro {

// Runs the body of an export; an escaping exception becomes the failure value.
template <class R, class F>
R ExportGuard(R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        try {
            XTRACEX("exception !!! XXXXXXXXXX");
        } catch (...) {
        }
        return failure;
    }
}

// An index of the list whose camera is identified: a camera listed while
// busy in another process's operation is identified here, on its first use.
inline bool DevIndexOk(BYTE bIndex) { return Ctrl().IndexValid(bIndex) && Ctrl().Dev(bIndex)->EnsureIdentified(); }
// An index of the list, whatever identification knows: for what the listing
// itself found (path, name, topology) and for asking whether it is busy.
inline bool DevIndexListed(BYTE bIndex) { return Ctrl().IndexValid(bIndex); }
inline CKiroDev *DevAt(BYTE bIndex) { return Ctrl().Dev(bIndex); }

// A 16-bit transfer reaches whatever 64 KiB window the device has selected.
// Another caller's 32-bit transfer selects other windows under the combo
// lock, so a 16-bit transfer holds the same lock: otherwise it could read or
// write the other caller's window and report the wrong bytes as its own.
// A lock that cannot be taken fails the transfer without I/O.
template <class F>
BOOL InWindowZero(CKiroDev *dev, F transfer)
{
    if (!dev->LockDevComboCmd(TRUE)) {
        dev->LockDevComboCmd(FALSE);
        return FALSE;
    }
    BOOL ok = FALSE;
    try {
        ok = transfer(dev);
    } catch (...) {
        dev->LockDevComboCmd(FALSE);
        throw;
    }
    dev->LockDevComboCmd(FALSE);
    return ok;
}

// The external ROM's spaces of the 32-bit transfers (3, 0x17, 0x18), by
// whichever export reaches them: bounded by the fitted part and, for a
// write, proved by its read-back. `what` names the caller in trace lines.
BOOL RomSpaceRead(CKiroDev &dev, DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bSpace, BYTE bOption, const char *what);
BOOL RomSpaceWrite(CKiroDev &dev, DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bSpace, const char *what);

}  // namespace kiro

// Index check plus nonzero length, for the transfer exports.
#define KIRO_CHECK_DEV(idx) \
    do { \
        if (!::kiro::DevIndexOk(idx)) \
            return FALSE; \
    } while (0)
#define KIRO_CHECK_LISTED(idx) \
    do { \
        if (!::kiro::DevIndexListed(idx)) \
            return FALSE; \
    } while (0)
#define KIRO_CHECK_DEV_LEN(idx, len) \
    do { \
        if (!::kiro::DevIndexOk(idx) || (len) == 0) \
            return FALSE; \
    } while (0)
// A null record is refused like a bad index: before any I/O, without a line.
#define KIRO_CHECK_PTR(p) \
    do { \
        if (!(p)) \
            return FALSE; \
    } while (0)
