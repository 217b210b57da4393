#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API void TIVEX_DeviceReset(BYTE bIndex)
{
    ExportGuard(0, [&]() -> int {
        if (!DevIndexOk(bIndex))
            return 0;
        return 0;
    });
}

KIRO_API BOOL TVIEX_GetUsbSpeed(BYTE *pbHighSpeed, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TVIEX_SetWriteCycleTime(WORD wMicroseconds, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SetFuncPointer(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_TestFuncPointer(BYTE bThread)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_TestFuncPointer2(BYTE bThread)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return FALSE;
    });
}

KIRO_API BOOL TVIEX_GetAsicExtMemMode(BYTE *pbExtMemMode, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}
#ifndef _WIN32
// The second name of the same entry point (the DLL's definition file gives
// the Windows build the same alias).
extern "C" __attribute__((visibility("default"), alias("TVIEX_GetAsicExtMemMode"))) BOOL
TIVEX_GetExtRomInterface(BYTE *pbExtMemMode, BYTE bIndex);
#endif
