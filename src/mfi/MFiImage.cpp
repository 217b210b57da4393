#include "mfi/MFiImage.h"

#include "image/KiroBin.h"
#include "mfi/MpFeatures.h"
#include "port/file.h"
#include "port/port.h"
#include "trace/XTrace.h"

#include <cstring>
#include <string>

namespace kiro {

namespace {

constexpr DWORD kLengthFloor = 0x1001;   // the length when nothing above 0x1000 is programmed
constexpr DWORD kLengthUnit = 32;        // the upgrade writes runs of this size
constexpr size_t kNameChars = 260;       // "BinFile" holds at most this, terminator included

// The ANSI path as wide text, or false when it does not fit the buffer.
bool WidePath(const char *psz, std::wstring &out)
{
    out = port::Widen(psz ? psz : "");
    return out.size() < kMFiPathChars;
}

// File name and extension without drive or folder.
std::wstring FileNamePart(const std::wstring &path)
{
    size_t start = 0;
    for (size_t i = 0; i < path.size(); ++i)
        if (port::IsPathSeparator(path[i]) || (i == 1 && path[i] == L':'))
            start = i + 1;
    std::wstring name = path.substr(start);
    if (name.size() >= kNameChars)
        name.resize(kNameChars - 1);
    return name;
}

}  // namespace

DWORD MFiImageLength(const BYTE *pImage)
{
    DWORD len = kLengthFloor;
    for (DWORD i = CKiroBin::kImageSize - 1; i >= kLengthFloor; --i)
        if (pImage[i] != 0xFF) {
            len = i + 1;
            break;
        }
    return (len + kLengthUnit - 1) / kLengthUnit * kLengthUnit;
}

BYTE GenerateMFiFirmware(CKiroBin &bin, CMpFeatures &rec, const char *pszBinPath, const char *pszIniPath,
                         BYTE *pOutImage, DWORD *pdwOutLen)
{
    std::wstring binPath, iniPath;
    bool binFits = WidePath(pszBinPath, binPath);
    bool iniFits = WidePath(pszIniPath, iniPath);
    if (!iniFits || !port::PathExists(iniPath.c_str())) {
        XTRACEX("Ini file path is not valid.");
        return CMpFeatures::MFI_INI_NOT_FOUND;
    }
    // The record is filled and turned into the block under one hold.
    std::lock_guard<std::recursive_mutex> hold(bin.m_mtxImage);
    BYTE image[CKiroBin::kImageSize];
    std::memset(image, 0xFF, sizeof image);
    if (!binFits) {
        XTRACEX("BIN file path is not valid.XXXXXXXXXX");
        return CKiroBin::BIN_PATH_INVALID;
    }
    BYTE r = bin.LoadBinFileFromPath2(image, binPath.c_str(), 0);
    if (r != 0)
        return r;
    r = bin.LoadMFiFeatures(iniPath.c_str(), rec);
    if (r != 0)
        return r;
    r = rec.BuildMFiBlock(image);
    if (r != 0)
        return r;
    DWORD len = MFiImageLength(image);
    std::memcpy(pOutImage, image, len);
    *pdwOutLen = len;
    return 0;
}

BYTE GenerateMFiIniFromBin(CKiroBin &bin, const char *pszBinPath, const char *pszIniPath)
{
    std::lock_guard<std::recursive_mutex> hold(bin.m_mtxImage);
    BYTE image[CKiroBin::kImageSize];
    std::memset(image, 0xFF, sizeof image);
    std::wstring binPath, iniPath;
    if (!WidePath(pszBinPath, binPath)) {
        XTRACEX("BIN file path is not valid.XXXXXXXXXX");
        return CKiroBin::BIN_PATH_INVALID;
    }
    BYTE r = bin.LoadBinFileFromPath2(image, binPath.c_str(), 0);
    if (r != 0)
        return r;
    BYTE block[CMpFeatures::kBlockSize];
    std::memcpy(block, image + CMpFeatures::kBlockOffset, sizeof block);

    // Without a file to write into, every key write would fail unseen.
    if (!WidePath(pszIniPath, iniPath) ||
        (!port::PathExists(iniPath.c_str()) && !port::CreateEmptyFile(iniPath.c_str()))) {
        XTRACEX("Ini file path is not valid.");
        return CMpFeatures::MFI_INI_NOT_FOUND;
    }
    // A folder, a device or a read-only file takes none of the keys; as
    // root a read-only file would take them, unlike the serial counter's.
    if (!port::WritableRegularFile(iniPath.c_str())) {
        XTRACEX("The INI file cannot be written.XXXXXXXXXX");
        return CMpFeatures::MFI_INI_NOT_WRITTEN;
    }
    // Keys written while a stamping replaces the file would be lost.
    port::FileLock lock;
    if (!lock.Lock(iniPath.c_str())) {
        XTRACEX("The INI file cannot be written.XXXXXXXXXX");
        return CMpFeatures::MFI_INI_NOT_WRITTEN;
    }
    WCHAR current[kNameChars];
    if (port::ProfileGetString(L"MP_SETTING", L"BinFile", L"", current, kNameChars, iniPath.c_str()) == 0 &&
        !port::ProfileWriteString(L"MP_SETTING", L"BinFile", FileNamePart(binPath).c_str(), iniPath.c_str())) {
        XTRACEX("The INI file cannot be written.XXXXXXXXXX");
        return CMpFeatures::MFI_INI_NOT_WRITTEN;
    }
    return CMpFeatures::WriteMFiIni(block, iniPath.c_str());
}

}  // namespace kiro
