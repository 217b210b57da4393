#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_GetProcessingUnitRange(DWORD *pRange6, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_GetCameraTerminalRange(DWORD *pRange6, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_GetProcessingUnit(TIVEX_PROP_VALUE *pValue, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_GetCameraTerminal(TIVEX_PROP_VALUE *pValue, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE value, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE value, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_GetPropPageCurVal(BYTE *pProcAmp416, BYTE *pCamCtrl256, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}
