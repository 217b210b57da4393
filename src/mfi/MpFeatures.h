// CMpFeatures: the MFi feature record, the 4096-byte MFi block built from it,
// and the INI recovery from such a block.
#pragma once

#include "KiroSDK.h"
#include "mfi/MFiParamTable.h"
#include "mfi/MFiSubParamTable.h"

#include <cstddef>

// One identification parameter as it will be emitted.
struct MFI_PARAM {
    WORD wLength;     // 4 header bytes + data; 0 = absent
    WORD wId;
    BYTE bSubCount;   // nonzero: the content is the sub-parameters with this parent
    BYTE abData[4095];
};

struct MFI_SUBPARAM {
    WORD wLength;     // 4 header bytes + data
    WORD wParentId;
    WORD wSubId;
    BYTE abData[4096];
};

struct MFI_BUNDLE_ID {
    WORD wLength;     // bytes including the terminating zero, no header
    BYTE abData[4095];
};

class CMpFeatures {
public:
    static constexpr size_t kParamCount = kiro::mfi::kMFiParamCount;
    static constexpr size_t kSubParamCount = kiro::mfi::kMFiSubParamCount;
    static constexpr size_t kTextChars = 4094;         // longest text a 4095-character read yields
    static constexpr DWORD kBlockOffset = 0x6000;      // image offset of the MFi block
    static constexpr size_t kBlockSize = 4096;
    static constexpr size_t kHeaderSize = 64;
    static constexpr WORD kSignature1 = 0x9901;
    static constexpr WORD kSignature2 = 0x9902;
    static constexpr WORD kParamAddress = 0x6040;
    static constexpr WORD kMaxParamTotal = 0x1E0;       // what the firmware's iAP2 buffer takes
    static constexpr size_t kMaxContent = kBlockSize - kHeaderSize;
    static constexpr BYTE kDescriptorTypeString = 3;   // USB string descriptor
    // Used when the INI names no bundle identifier: 18 characters.
    static constexpr char kBuiltInBundleId[] = "com.kirosdk.camera";

    enum : BYTE {
        MFI_OK = 0,
        MFI_BLOCK_TOO_LARGE = 10,
        MFI_INI_NOT_FOUND = 11,
        MFI_BAD_SIGNATURE = 12,
        MFI_SERIAL_NOT_SAVED = 13,  // the advanced serial counter could not be written back
        MFI_INI_NOT_WRITTEN = 14,   // (INI from an image) the INI file cannot be written
    };
    enum : BYTE { FLAG_APP_LAUNCH = 0x01, FLAG_APP_MATCH = 0x02, FLAG_POWER_CHARGE = 0x04 };

    CMpFeatures();
    virtual ~CMpFeatures();
    CMpFeatures(const CMpFeatures &) = delete;
    CMpFeatures &operator=(const CMpFeatures &) = delete;

    // Copies the built-in templates over the record and clears the totals.
    void Reset();
    // Builds the block from the record into pImage at kBlockOffset; 0 or 10
    // (the image is untouched on 10).
    BYTE BuildMFiBlock(BYTE *pImage) const;
    // Writes the keys the block determines into the INI file; 0 or 12.
    static BYTE WriteMFiIni(const BYTE *pBlock, const WCHAR *pszIniPath);

    // Sets a parameter or sub-parameter from 8-bit text (cut to kTextChars).
    static void SetText(MFI_PARAM &p, const char *psz, size_t cch);
    static void SetText(MFI_SUBPARAM &p, const char *psz, size_t cch);
    // USB string-descriptor length of a text: (characters + 1) * 2.
    static WORD DescriptorLength(const BYTE *pText, size_t cbField);

    MFI_PARAM m_aParams[kParamCount];
    MFI_SUBPARAM m_aSubParams[kSubParamCount];
    MFI_PARAM m_DevName;             // copy of parameter 0 for the device-name descriptor
    MFI_BUNDLE_ID m_BundleId;
    WORD m_wVid = 0;
    WORD m_wPid = 0;
    BYTE m_bMode = 0;
    WORD m_wBcd = 0;
    BYTE m_bFlags = 0;
    BYTE m_bSnPrefixLen = 0;
    BYTE m_bSnSuffixLen = 0;
    WORD m_wParamTotal = 0;
    WORD m_wSignature1 = kSignature1;
    WORD m_wSignature2 = kSignature2;
    WORD m_wParamAddr = kParamAddress;
    WORD m_wDevNameDescLen = 0;
    WORD m_wManufacturerDescLen = 0;
    WORD m_wSerialDescLen = 0;
    WORD m_wProtocolDescLen = 0;
};

namespace kiro {
// The process-wide record: one MFi load and block build at a time.
CMpFeatures &MpFeatures();
}  // namespace kiro
