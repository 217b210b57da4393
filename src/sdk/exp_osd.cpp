#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_OsdEnableSet(BOOL bEnable, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->XuOsdEnableSet(bEnable);
    });
}

KIRO_API BOOL TIVEX_OsdEnableGet(BYTE *pbEnable, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pbEnable);
        return DevAt(bIndex)->XuOsdEnableGet(pbEnable);
    });
}

KIRO_API BOOL TIVEX_OsdReset(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->XuOsdReset();
    });
}

KIRO_API BOOL TIVEX_OsdHdrWrite(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->XuOsdHdrWrite();
    });
}

KIRO_API BOOL TIVEX_OsdTimeSyncSet(BYTE *pTime8, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pTime8);
        return DevAt(bIndex)->XuOsdTimeSyncSet(pTime8);
    });
}

KIRO_API BOOL TIVEX_OsdTimeSyncGet(BYTE *pTime8, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pTime8);
        return DevAt(bIndex)->XuOsdTimeSyncGet(pTime8);
    });
}

KIRO_API BOOL TIVEX_OsdStringSet(BYTE bString, BYTE *pString16, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pString16);
        return DevAt(bIndex)->XuOsdStringSet(bString, pString16);
    });
}

KIRO_API BOOL TIVEX_OsdStringGet(BYTE bString, BYTE *pString16, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pString16);
        return DevAt(bIndex)->XuOsdStringGet(bString, pString16);
    });
}

KIRO_API BOOL TIVEX_OsdWindowSet(BYTE *pWindow9, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pWindow9);
        return DevAt(bIndex)->XuOsdWindowSet(pWindow9);
    });
}

KIRO_API BOOL TIVEX_OsdWindowGet(BYTE *pWindow9, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pWindow9);
        return DevAt(bIndex)->XuOsdWindowGet(pWindow9);
    });
}

KIRO_API BOOL TIVEX_OsdColorSet(BYTE *pColor9, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pColor9);
        return DevAt(bIndex)->XuOsdColorSet(pColor9);
    });
}

KIRO_API BOOL TIVEX_OsdColorGet(BYTE *pColor9, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pColor9);
        return DevAt(bIndex)->XuOsdColorGet(pColor9);
    });
}
