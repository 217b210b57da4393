// What an image's own header says about where its firmware ends, held
// against the file: a file cut short (a copy that stopped, the front of a
// dump) passes the loader's checks when its size is a multiple of 512, and
// would be programmed as if it were whole.
#pragma once

#include "KiroSDK.h"
#include "dev/IcList.h"  // header-only chip table: signatures and version layouts
#include "mfi/MFiBlockDecoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kirotool {

// The ROM size the header names, in bytes (byte 0x46 in 512-byte units, 0x56
// for chips of family 1, 0x3F a 32 KiB EEPROM); 0 when the header names none.
inline DWORD HeaderRomSize(const BYTE *image, DWORD family)
{
    const BYTE units = image[family == 1 ? 0x56 : 0x46];
    if (units == 0x3F)
        return 0x8000;
    return units == 0 || units == 0xFF ? 0 : DWORD{units} * 512;
}

// Why the file ends before the firmware its header describes, or empty
// when it does not (or when the header is not one this can read). `image`
// holds 65536 bytes, the file's `size` of them first.
inline std::string ImageEndsEarly(const BYTE *image, DWORD size)
{
    constexpr DWORD kHeaderEnd = 0x58;
    if (size < kHeaderEnd)
        return "the file ends at " + std::to_string(size) + " bytes, inside the image header (0x40..0x57)";
    const kiro::IC_LIST_ENTRY *chip = nullptr;
    for (const kiro::IC_LIST_ENTRY &e : kiro::kIcList) {
        const size_t n = strnlen(e.szSignature, sizeof e.szSignature);
        for (size_t i = 0; i + 2 <= n && !chip; ++i)
            if (static_cast<BYTE>(e.szSignature[i]) == image[0x40] &&
                static_cast<BYTE>(e.szSignature[i + 1]) == image[0x41])
                chip = &e;
        if (chip)
            break;
    }
    if (!chip || !kiro::IsKnownFamily(chip->dwFamily))
        return {};
    char t[160];
    // The version record's place, found as the library's version reader
    // finds it; the file must hold the pointers and the 12-character text.
    auto be16 = [&](DWORD off) { return static_cast<WORD>((image[off] << 8) | image[off + 1]); };
    const BYTE p = chip->abBinLayout[0], q = chip->abBinLayout[1];
    const DWORD a = static_cast<WORD>(be16(0x42) + 0x48), b = static_cast<WORD>(be16(0x44) + 0x48);
    const DWORD at = a + q - 1;
    if (p || q) {
        DWORD need = at + 1;
        if (at < 0x10000) {
            const DWORD c = static_cast<WORD>(b - image[at] + p);
            need = std::max(need, c + 2);
            if (c + 2 <= 0x10000)
                need = std::max(need, DWORD{static_cast<WORD>(be16(c) + 0x48)} + 12);
        }
        if (need > size && need <= 0x10000) {
            std::snprintf(t, sizeof t, "the file ends at 0x%X, before its firmware version record (up to 0x%X)",
                          static_cast<unsigned>(size), static_cast<unsigned>(need));
            return t;
        }
    }
    // Shorter than the ROM its header names is normal for an image whose
    // tail is blank; one whose data runs up to its last bytes was cut. The
    // MFi builder ends its images at their last programmed byte by design:
    // a whole block of its own (both signatures) says the image is its.
    const DWORD rom = HeaderRomSize(image, chip->dwFamily);
    const bool stamped = size >= kiro::mfi::kBlockImageOffset + kiro::mfi::kHeaderSize && [&] {
        const kiro::mfi::HeaderView h = kiro::mfi::DecodeHeader(image + kiro::mfi::kBlockImageOffset);
        return h.wSignature1 == kiro::mfi::kSignature1 && h.wSignature2 == kiro::mfi::kSignature2;
    }();
    if (rom && size < rom && !stamped) {
        bool data = false;
        for (DWORD i = size >= 32 ? size - 32 : 0; i < size; ++i)
            data = data || image[i] != 0xFF;
        if (data) {
            std::snprintf(t, sizeof t,
                          "the file ends at 0x%X with its data running up to its last bytes, short of the %u-byte ROM "
                          "its header names",
                          static_cast<unsigned>(size), static_cast<unsigned>(rom));
            return t;
        }
    }
    return {};
}

// Whether the image's signature (0x40, two characters) names the chip of
// camera `dev`; the image holds at least the header.
inline bool SignatureMatches(const std::vector<BYTE> &image, BYTE dev)
{
    BYTE family = 0, part[8] = {};
    DWORD sigWord = 0;
    char sig[5] = {};
    if (!TIVEX_GetBackendInfo(&family, &sigWord, part, dev))
        return false;
    std::memcpy(sig, &sigWord, 4);
    const std::string want(reinterpret_cast<const char *>(&image[0x40]), 2);
    return std::string(sig).find(want) != std::string::npos;
}

// A firmware version record (16 bytes: sensor, firmware, setfile text), as text.
inline std::string FwVersionText(const BYTE *rec)
{
    char head[64];
    std::snprintf(head, sizeof head, "sensor 0x%02X%02X, firmware 0x%02X%02X, setfile \"", rec[0], rec[1], rec[2],
                  rec[3]);
    std::string s = head;
    for (int i = 4; i < 16; ++i)
        s.push_back(rec[i] >= 0x20 && rec[i] < 0x7F ? static_cast<char>(rec[i]) : '.');
    return s + "\"";
}

}  // namespace kirotool
