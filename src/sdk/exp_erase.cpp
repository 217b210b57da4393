#include "sdk/ExportFrame.h"

#include "image/Upgrade.h"

using namespace kiro;

namespace {

// The erase, then, once it succeeded and the camera is still listed, the
// wait until the flash is idle again.
template <class Erase>
BOOL EraseThenWait(BYTE bIndex, Erase &&erase)
{
    KIRO_CHECK_DEV(bIndex);
    if (!erase(*DevAt(bIndex)))
        return FALSE;
    KIRO_CHECK_DEV(bIndex);
    return DevAt(bIndex)->SpiWaitBusReady(3000);
}

}  // namespace

KIRO_API BOOL TIVEX_EraseAll(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return EraseWholeRom(bIndex, nullptr); });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseById(BYTE bSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdSectorErase(static_cast<BYTE>(bSector)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdBlockErase(static_cast<BYTE>(bBlock)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdSectorErase(static_cast<WORD>(wAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdBlockErase(static_cast<WORD>(wAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdSectorEraseDw(static_cast<WORD>(wSector)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdBlockEraseDw(static_cast<BYTE>(bBlock)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdSectorEraseDw(static_cast<DWORD>(dwAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, [&](CKiroDev &d) { return d.SpiCmdBlockEraseDw(static_cast<DWORD>(dwAddr)); });
    });
}
