// Programming a firmware image into a camera's external ROM, and reading the
// firmware version out of an image.
#pragma once

#include "KiroSDK.h"
#include "dev/FlashTable.h"

#include <cstdint>
#include <functional>

namespace kiro {

constexpr DWORD kUpgradeImageSize = 0x10000;

enum UpgradePhase : DWORD { UPGRADE_ERASE = 1, UPGRADE_WRITE = 2, UPGRADE_VERIFY = 3 };

// (phase, bytes done, bytes total); false stops the upgrade.
using UpgradeProgress = std::function<bool(DWORD, DWORD, DWORD)>;

// Offset 0 up to and including the last byte other than 0xFF among offsets
// 0x4000..0xFFFF, rounded up to 32, at least 0x4000.
DWORD UpgradeWrittenLength(const BYTE *pImage);

// The whole-ROM erase with its read-back of the 8 bytes at 0x0040 and, with
// blankCheck and verification on, the blank check of everything it cleared
// of the ROM as the library addresses it (at most 64 KiB). The upgrades
// leave the blank check to their own read-back, which covers the same range.
// *pStopped tells whether the progress callback stopped it.
BOOL EraseWholeRom(BYTE bIndex, const UpgradeProgress *progress, bool blankCheck = true, bool *pStopped = nullptr);

// Under the combo lock with window 0 selected: opens the ROM for writing,
// erases it, writes the image in 32-byte runs, reads back (verification on)
// the whole erased range, the image up to its written length and 0xFF after
// it, and closes the ROM. The camera must still be listed between the steps.
BOOL RunUpgrade(const BYTE *pImage, BYTE bIndex, const UpgradeProgress *progress);

// The same ROM contents as RunUpgrade, by the quickest way the camera
// offers: the 512-byte write in page-aligned chunks where it has it (the
// firmware waits for each page itself), status polled once the part can be
// done instead of slept on, an EEPROM's 0xFF fill folded into the one
// programming pass, the erase PlanQuickErase picks, and the streamed read
// for the read-back, which covers the same range as the plain one.
BOOL RunUpgradeFast(const BYTE *pImage, BYTE bIndex, const UpgradeProgress *progress);

// The quickest way the part's own erase commands leave what the plain
// upgrade erases 0xFF (the whole part, or block 0 of a part without chip
// erase): its chip erase, its blocks or its 4 KiB sectors. Each command
// costs its busy time (the typical figure of its class), the requests that
// send it (transferUs each; the SPI command channel's on generation A,
// rawSpi) and about one status read (statusReadUs) until the host sees the
// part done. A part of unknown size (0) keeps the command the plain
// upgrade uses. Ties go to the fewer commands.
enum QuickEraseKind : DWORD { QUICK_ERASE_CHIP, QUICK_ERASE_BLOCKS, QUICK_ERASE_SECTORS };
struct QuickErasePlan {
    QuickEraseKind kind;
    DWORD span;    // bytes one command clears
    DWORD count;   // commands, from address 0 on
    uint64_t us;   // the estimate
};
QuickErasePlan PlanQuickErase(const FlashInfo &row, DWORD partSize, DWORD statusReadUs, DWORD transferUs,
                              bool rawSpi);

// The 16-byte firmware version record of an image of kUpgradeImageSize
// bytes: 0, or kFwVerNoLayout when its signature is in no chip entry or its
// offsets point outside the image.
constexpr BYTE kFwVerNoLayout = 7;
BYTE FwVerFromImage(const BYTE *pImage, BYTE *pFwVer16);

}  // namespace kiro
