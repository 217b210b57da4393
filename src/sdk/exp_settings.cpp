#include "sdk/ExportFrame.h"

#include "KiroSDKEx.h"

#include <algorithm>
#include <mutex>
#include <vector>

using namespace kiro;

namespace {

BOOL TraceBlock(const char *fmt, BYTE bThread)
{
    std::lock_guard<std::mutex> hold(Process().testMutex);
    for (int i = 0; i < 100; ++i)
        XTRACEX(fmt, bThread, i);
    return TRUE;
}

}  // namespace

KIRO_API void TIVEX_DeviceReset(BYTE bIndex)
{
    ExportGuard(0, [&]() -> int {
        if (!DevIndexOk(bIndex))
            return 0;
        DevAt(bIndex)->DevResetEntry();
        return 0;
    });
}

KIRO_API BOOL TIVEX_ExDeviceReset(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->DevResetEntry();
    });
}

KIRO_API BOOL TIVEX_ExGetXuControls(BYTE *pbControls, DWORD *pdwLen, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pbControls);
        KIRO_CHECK_PTR(pdwLen);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &dev = *DevAt(bIndex);
        if (!dev.m_bXuControlsKnown[CUvcDev::XU_UNIT_VENDOR])
            return FALSE;
        const std::vector<BYTE> &bm = dev.m_abXuControls[CUvcDev::XU_UNIT_VENDOR];
        const DWORD room = *pdwLen;
        *pdwLen = static_cast<DWORD>(bm.size());
        if (room < bm.size())
            return FALSE;
        std::copy(bm.begin(), bm.end(), pbControls);
        return TRUE;
    });
}

KIRO_API BOOL TVIEX_GetUsbSpeed(BYTE *pbHighSpeed, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pbHighSpeed);
        KIRO_CHECK_DEV(bIndex);
        // Unknown is not full speed: a camera that does not advertise its
        // status, on a system that does not say, has no answer.
        if (!DevAt(bIndex)->m_bUsbSpeedKnown)
            return FALSE;
        *pbHighSpeed = DevAt(bIndex)->HighSpeed() ? 1 : 0;
        return TRUE;
    });
}

KIRO_API BOOL TVIEX_SetWriteCycleTime(WORD wMicroseconds, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        DevAt(bIndex)->m_wWriteCycleTime = wMicroseconds;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_SetFuncPointer(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        DevAt(bIndex)->SetFuncPointer();
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_TestFuncPointer(BYTE bThread)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return TraceBlock("Thd%d_Test1:%d", bThread); });
}

KIRO_API BOOL TIVEX_TestFuncPointer2(BYTE bThread)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return TraceBlock("Thd%d_Test2:%d", bThread); });
}

KIRO_API BOOL TVIEX_GetAsicExtMemMode(BYTE *pbExtMemMode, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pbExtMemMode);
        KIRO_CHECK_DEV(bIndex);
        // Unknown until the device status or a ROM query has said.
        if (!DevAt(bIndex)->m_bExtMemModeKnown)
            return FALSE;
        *pbExtMemMode = DevAt(bIndex)->m_bExtMemMode;
        return TRUE;
    });
}
#ifndef _WIN32
// The second name of the same entry point (the DLL's definition file gives
// the Windows build the same alias).
extern "C" __attribute__((visibility("default"), alias("TVIEX_GetAsicExtMemMode"))) BOOL
TIVEX_GetExtRomInterface(BYTE *pbExtMemMode, BYTE bIndex);
#endif

KIRO_API BOOL TIVEX_ExGetDriverKind(DWORD *pdwKind, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_LISTED(bIndex);
        if (!pdwKind)
            return FALSE;
        *pdwKind = static_cast<DWORD>(DevAt(bIndex)->m_eDriver);
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_ExGetDeviceBusy(BOOL *pbBusy, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_LISTED(bIndex);
        if (!pbBusy)
            return FALSE;
        *pbBusy = DevAt(bIndex)->m_bIdentDeferred ? TRUE : FALSE;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_ExSetRomVerify(BOOL bOn)
{
    CKiroDev::s_bRomVerify = bOn != FALSE;
    return TRUE;
}

KIRO_API BOOL TIVEX_ExGetRomVerify(void)
{
    return CKiroDev::s_bRomVerify ? TRUE : FALSE;
}
