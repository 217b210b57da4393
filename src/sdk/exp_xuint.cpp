#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_OpenXuInterruptEvent(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->OpenXuInterruptEvent(bIndex);
    });
}

KIRO_API BOOL TIVEX_CloseXuInterruptEvent(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->CloseXuInterruptEvent();
    });
}

KIRO_API BOOL TIVEX_SetCallBackFunction(TIVEX_XU_CALLBACK pfnCallback, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        DevAt(bIndex)->m_pfnXuCallback = pfnCallback;
        return TRUE;
    });
}
