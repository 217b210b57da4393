#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BOOL TIVEX_EraseAll(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseById(BYTE bSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return FALSE;
    });
}
