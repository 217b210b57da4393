#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_GetProcessingUnitRange(DWORD *pRange6, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pRange6);
        return DevAt(bIndex)->UvcCtrlRange(UVC_TABLE_PU, bProperty, pRange6);
    });
}

KIRO_API BOOL TIVEX_GetCameraTerminalRange(DWORD *pRange6, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pRange6);
        return DevAt(bIndex)->UvcCtrlRange(UVC_TABLE_CT, bProperty, pRange6);
    });
}

KIRO_API BOOL TIVEX_GetProcessingUnit(TIVEX_PROP_VALUE *pValue, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pValue);
        return DevAt(bIndex)->UvcCtrlGet(UVC_TABLE_PU, bProperty, pValue);
    });
}

KIRO_API BOOL TIVEX_GetCameraTerminal(TIVEX_PROP_VALUE *pValue, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pValue);
        return DevAt(bIndex)->UvcCtrlGet(UVC_TABLE_CT, bProperty, pValue);
    });
}

KIRO_API BOOL TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE value, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->UvcCtrlSet(UVC_TABLE_PU, bProperty, value);
    });
}

KIRO_API BOOL TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE value, BYTE bProperty, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->UvcCtrlSet(UVC_TABLE_CT, bProperty, value);
    });
}

KIRO_API BOOL TIVEX_GetPropPageCurVal(BYTE *pProcAmp416, BYTE *pCamCtrl256, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pProcAmp416);
        KIRO_CHECK_PTR(pCamCtrl256);
        DevAt(bIndex)->UvcCtrlTables(pProcAmp416, pCamCtrl256);
        return TRUE;
    });
}
