#include "sdk/ExportFrame.h"

#include "image/Upgrade.h"

using namespace kiro;

namespace {

constexpr DWORD kSector = 4096, kBlock = 32768;

// The erase, then, once it succeeded and the camera is still listed, the
// wait until the flash is idle again and, with verification on, the blank
// check of what the erase clears: a part that was busy, protected or worn
// keeps its bytes and must not be reported as erased.
template <class Erase>
BOOL EraseThenWait(BYTE bIndex, bool sector, DWORD addr, Erase &&erase)
{
    KIRO_CHECK_DEV(bIndex);
    if (!erase(*DevAt(bIndex)))
        return FALSE;
    KIRO_CHECK_DEV(bIndex);
    CKiroDev &dev = *DevAt(bIndex);
    if (!dev.SpiWaitBusReady(3000))
        return FALSE;
    if (!CKiroDev::s_bRomVerify)
        return TRUE;
    DWORD first = 0, len = 0;
    dev.EraseSpan(sector, addr, first, len);
    return len && dev.RomVerify(first, len, nullptr, "Erase");
}

}  // namespace

KIRO_API BOOL TIVEX_EraseAll(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return EraseWholeRom(bIndex, nullptr); });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseById(BYTE bSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, bSector * kSector,
                             [&](CKiroDev &d) { return d.SpiCmdSectorErase(static_cast<BYTE>(bSector)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, bBlock * kBlock,
                             [&](CKiroDev &d) { return d.SpiCmdBlockErase(static_cast<BYTE>(bBlock)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, wAddr,
                             [&](CKiroDev &d) { return d.SpiCmdSectorErase(static_cast<WORD>(wAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseByAddr(WORD wAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, wAddr,
                             [&](CKiroDev &d) { return d.SpiCmdBlockErase(static_cast<WORD>(wAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, static_cast<DWORD>(wSector) * kSector,
                             [&](CKiroDev &d) { return d.SpiCmdSectorEraseDw(static_cast<WORD>(wSector)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwById(BYTE bBlock, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, bBlock * kBlock,
                             [&](CKiroDev &d) { return d.SpiCmdBlockEraseDw(static_cast<BYTE>(bBlock)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, true, dwAddr,
                             [&](CKiroDev &d) { return d.SpiCmdSectorEraseDw(static_cast<DWORD>(dwAddr)); });
    });
}

KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        return EraseThenWait(bIndex, false, dwAddr,
                             [&](CKiroDev &d) { return d.SpiCmdBlockEraseDw(static_cast<DWORD>(dwAddr)); });
    });
}
