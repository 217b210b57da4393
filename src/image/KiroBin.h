// CKiroBin: the firmware image loader, its process-wide image buffer, the
// CRC-16 offered to hosts, and the MFi INI load with its serial counter.
#pragma once

#include "KiroSDK.h"

#include <cstddef>
#include <mutex>

class CKiroCtrl;
class CMpFeatures;
namespace kiro::port {
class FileLock;
}

class CKiroBin {
public:
    static constexpr size_t kImageSize = 65536;
    static constexpr DWORD kPathChars = 260;      // the system path limit of the dialog buffer
    static constexpr DWORD kImageBlockSize = 512;  // a validated image is a whole number of these
    static constexpr DWORD kSignatureOffset = 0x40;

    // Result codes of LoadBinFileFromPath2.
    enum : BYTE {
        BIN_OK = 0,
        BIN_NOT_BIN_NAME = 1,
        BIN_PATH_INVALID = 2,
        BIN_NOT_VALID = 3,
        BIN_TOO_LARGE = 4,
        BIN_SIZE_MISMATCH = 5,
        BIN_SIGNATURE_MISMATCH = 6,
        // The file holds no byte: an image is 1 to 65536 bytes.
        BIN_EMPTY = 16,
    };
    // Result codes of LoadMFiFeatures.
    enum : BYTE {
        MFI_SERIAL_TOO_LONG = 7,
        MFI_SERIAL_BAD_DIGIT = 8,
        MFI_PARAMS_TOO_LONG = 9,
    };

    CKiroBin();
    ~CKiroBin();
    CKiroBin(const CKiroBin &) = delete;
    CKiroBin &operator=(const CKiroBin &) = delete;

    // dwOption 0 validates (size a multiple of 512, header signature); any
    // other value skips both checks. pImage receives up to kImageSize bytes.
    BOOL LoadBinFile(BYTE *pImage, DWORD dwOption);
    BOOL LoadBinFileFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption);
    BYTE LoadBinFileFromPath2(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption);
    BOOL OpenFile();
    // LoadBinFileFromPath with the checks of validation made against the
    // camera that will be programmed (its signature), not the first listed.
    BOOL LoadBinFileForDevice(BYTE *pImage, const WCHAR *pszPath, const char *pszSignature);
    static WORD CRC16Calculate(const BYTE *pData, DWORD dwLen);

    // Fills the MFi record from section "MP_FEATURES" of the INI file and
    // writes the advanced serial number back; 0, 7, 8 or 9.
    BYTE LoadMFiFeatures(const WCHAR *pszIniPath);
    BYTE LoadMFiFeatures(const WCHAR *pszIniPath, CMpFeatures &rec);

    WCHAR m_szFileName[kPathChars] = {};
    BYTE *m_pBinBuf = nullptr;  // kImageSize bytes, used only by LoadBinFile
    DWORD m_dwBinSize = 0;
    int m_nSnConverter = 0;     // nonzero: the serial counter is hexadecimal
    int m_nSnCountEnable = 1;   // nonzero: the counter advances at each load
    // The registry whose first camera the signature check compares with.
    const CKiroCtrl *m_pCtrl = nullptr;
    // Serialises the users of the image buffer, the file name, the serial
    // state and the MFi record they fill: one load or generation at a time
    // in the process. Other processes are kept apart by the INI's file lock.
    std::recursive_mutex m_mtxImage;
    // Test seam: called between reading the INI's serial counter and writing
    // the advanced one back, where the file lock must hold others off.
    void (*m_pfnSerialStep)() = nullptr;

private:
    BYTE LoadFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption, const char *pszSignature = nullptr);
    BYTE CheckSignature(const BYTE hdr[2], DWORD got, const char *pszSignature = nullptr) const;
    BYTE SerialNumber(const WCHAR *pszIniPath, CMpFeatures &rec, kiro::port::FileLock &lock);
};
