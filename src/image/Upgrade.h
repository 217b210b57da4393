// Programming a firmware image into a camera's external ROM, and reading the
// firmware version out of an image.
#pragma once

#include "KiroSDK.h"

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
BOOL EraseWholeRom(BYTE bIndex, const UpgradeProgress *progress, bool blankCheck = true);

// Under the combo lock with window 0 selected: opens the ROM for writing,
// erases it, writes the image in 32-byte runs, reads back (verification on)
// the whole erased range, the image up to its written length and 0xFF after
// it, and closes the ROM. The camera must still be listed between the steps.
BOOL RunUpgrade(const BYTE *pImage, BYTE bIndex, const UpgradeProgress *progress);

// The same ROM contents as RunUpgrade, by the quickest way the camera
// offers: the 512-byte write in page-aligned chunks where it has it (the
// firmware waits for each page itself), status polled instead of slept on,
// an EEPROM's 0xFF fill folded into the one programming pass, one block
// erase where a block covers the whole part, and the streamed read for the
// read-back, which covers the same range as the plain one.
BOOL RunUpgradeFast(const BYTE *pImage, BYTE bIndex, const UpgradeProgress *progress);

// The 16-byte firmware version record of an image of kUpgradeImageSize
// bytes: 0, or kFwVerNoLayout when its signature is in no chip entry or its
// offsets point outside the image.
constexpr BYTE kFwVerNoLayout = 7;
BYTE FwVerFromImage(const BYTE *pImage, BYTE *pFwVer16);

}  // namespace kiro
