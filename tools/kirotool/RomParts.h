// The size of the ROM part a camera has fitted, as far as the library tells:
// it reports the addressed size (64 KiB for every flash, the firmware area)
// and the part's name; the part's own size comes from the library's list of
// parts for that name.
#pragma once

#include "KiroSDK.h"
#include "dev/FlashTable.h"  // header-only list of the parts the library knows

namespace kirotool {

// 0 when the part is not in the list. Call once the ROM has been decided
// (TIVEX_ExQueryExtRomType).
inline DWORD PartSize(BYTE dev)
{
    BYTE mode = 0;
    DWORD addressed = 0;
    if (!TVIEX_GetAsicExtMemMode(&mode, dev) || !TIVEX_GetFlashSize(&addressed, dev))
        return 0;
    if (mode != 1)
        return addressed;   // an EEPROM is addressed whole
    WCHAR name[33] = {};
    if (!TIVEX_GetFlashName(name, dev))
        return 0;
    for (const kiro::FlashInfo &row : kiro::SupportedFlashTable) {
        size_t i = 0;
        while (i < 32 && row.szName[i] && static_cast<WCHAR>(row.szName[i]) == name[i])
            ++i;
        if (i < 32 && !row.szName[i] && !name[i])
            return kiro::FlashChipSize(row);
    }
    return 0;
}

}  // namespace kirotool
