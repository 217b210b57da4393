#include "image/KiroBin.h"

#include "ctrl/KiroCtrl.h"
#include "port/dialog.h"
#include "port/file.h"
#include "trace/XTrace.h"

#include <cstring>
#include <cwchar>

namespace {

// Entry and exit lines of a loader operation, the exit line on every return.
struct LoaderScope {
    const char *name;
    explicit LoaderScope(const char *n) : name(n) { XTRACE_ENTER(kiro::XTL_LOADER, name); }
    ~LoaderScope() { XTRACE_LEAVE(kiro::XTL_LOADER, name); }
};

bool HasBinName(const WCHAR *path)
{
    return std::wcsstr(path, L".BIN") != nullptr || std::wcsstr(path, L".bin") != nullptr;
}

}  // namespace

CKiroBin::CKiroBin() : m_pBinBuf(new BYTE[kImageSize])
{
    std::memset(m_pBinBuf, 0xFF, kImageSize);
}

CKiroBin::~CKiroBin()
{
    delete[] m_pBinBuf;
}

// The two header bytes must occur, in order, in the signature text of the
// first listed camera; with no camera listed there is nothing to compare.
BYTE CKiroBin::CheckSignature(const BYTE hdr[2], DWORD got, const char *pszSignature) const
{
    char sig[4] = {};
    if (pszSignature)
        std::memcpy(sig, pszSignature, strnlen(pszSignature, 3));
    else if (!m_pCtrl || !m_pCtrl->FirstDeviceSignature(sig))
        return BIN_OK;
    size_t n = strnlen(sig, sizeof sig);
    if (got == 2) {
        for (size_t i = 0; i + 1 < n; ++i)
            if (static_cast<BYTE>(sig[i]) == hdr[0] && static_cast<BYTE>(sig[i + 1]) == hdr[1])
                return BIN_OK;
    }
    XTRACEX("BIN file Header Signature is not match.XXXXXXXXXX");
    return BIN_SIGNATURE_MISMATCH;
}

BOOL CKiroBin::OpenFile()
{
    // The dialog shows the last chosen path again.
    return kiro::port::OpenFileDialog(L"Bin", L"*.bin", m_szFileName, kPathChars) == kiro::port::DialogResult::Chosen;
}

BOOL CKiroBin::LoadBinFile(BYTE *pImage, DWORD dwOption)
{
    std::lock_guard<std::recursive_mutex> hold(m_mtxImage);
    LoaderScope scope("CKiroBin::LoadBinFile");
    using kiro::port::DialogResult;
    DialogResult shown = kiro::port::OpenFileDialog(L"Bin", L"*.bin", m_szFileName, kPathChars);
    if (shown == DialogResult::Cancelled)
        return FALSE;
    kiro::port::File file;
    if (shown != DialogResult::Chosen || !file.Open(m_szFileName, true)) {
        XTRACEX("BIN file open FAILED.XXXXXXXXXX");
        return FALSE;
    }
    const bool validate = dwOption == 0;
    uint64_t len = file.Length();
    // An empty file would program an erased camera, whatever validation says.
    if (len == 0) {
        XTRACEX("BIN file is empty.XXXXXXXXXX");
        return FALSE;
    }
    if (validate && len % kImageBlockSize != 0) {
        XTRACEX("BIN file is not valid.XXXXXXXXXX");
        return FALSE;
    }
    if (len > kImageSize) {
        XTRACEX("BIN file size is too large.XXXXXXXXXX");
        return FALSE;
    }
    std::memset(m_pBinBuf, 0, kImageSize);
    DWORD got = file.Read(m_pBinBuf, static_cast<DWORD>(len));
    m_dwBinSize = got;
    std::memcpy(pImage, m_pBinBuf, static_cast<size_t>(len));
    if (got < len) {
        XTRACEX("BIN file size is not match.XXXXXXXXXX");
        return FALSE;
    }
    if (validate) {
        BYTE hdr[2] = {};
        DWORD n = file.Seek(kSignatureOffset) ? file.Read(hdr, 2) : 0;
        if (CheckSignature(hdr, n) != BIN_OK)
            return FALSE;
    }
    XTRACE2("%d bytes read.", static_cast<int>(len));
    XTRACE2("Load Bin file OK!!");
    return TRUE;
}

BOOL CKiroBin::LoadBinFileFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    LoaderScope scope("CKiroBin::LoadBinFileFromPath");
    return LoadFromPath(pImage, pszPath, dwOption) == BIN_OK ? TRUE : FALSE;
}

BYTE CKiroBin::LoadBinFileFromPath2(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    LoaderScope scope("CKiroBin::LoadBinFileFromPath2");
    return LoadFromPath(pImage, pszPath, dwOption);
}

BOOL CKiroBin::LoadBinFileForDevice(BYTE *pImage, const WCHAR *pszPath, const char *pszSignature)
{
    LoaderScope scope("CKiroBin::LoadBinFileFromPath");
    return LoadFromPath(pImage, pszPath, 0, pszSignature ? pszSignature : "") == BIN_OK ? TRUE : FALSE;
}

BYTE CKiroBin::LoadFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption, const char *pszSignature)
{
    std::lock_guard<std::recursive_mutex> hold(m_mtxImage);
    if (!pszPath || !*pszPath) {
        XTRACE2("BIN file path is not valid");
        return BIN_PATH_INVALID;
    }
    if (!HasBinName(pszPath)) {
        XTRACEX("Not a BIN file.XXXXXXXXXX");
        return BIN_NOT_BIN_NAME;
    }
    kiro::port::File file;
    if (!file.Open(pszPath, false)) {
        XTRACEX("BIN file path is not valid.XXXXXXXXXX");
        return BIN_PATH_INVALID;
    }
    file.Close();
    // Held exclusively while reading, so the image cannot change under us;
    // when another holder prevents it, the short read below reports it.
    file.Open(pszPath, true);

    const bool validate = dwOption == 0;
    uint64_t len = file.Length();
    if (len == 0) {
        XTRACEX("BIN file is empty.XXXXXXXXXX");
        return BIN_EMPTY;
    }
    if (validate && len % kImageBlockSize != 0) {
        XTRACEX("BIN file is not valid.XXXXXXXXXX");
        return BIN_NOT_VALID;
    }
    if (len > kImageSize) {
        XTRACEX("BIN file size is too large.XXXXXXXXXX");
        return BIN_TOO_LARGE;
    }
    DWORD got = file.Read(pImage, static_cast<DWORD>(len));
    m_dwBinSize = got;
    if (got < len) {
        XTRACEX("BIN file size is not match.XXXXXXXXXX");
        return BIN_SIZE_MISMATCH;
    }
    if (validate) {
        BYTE hdr[2] = {};
        DWORD n = file.Seek(kSignatureOffset) ? file.Read(hdr, 2) : 0;
        BYTE r = CheckSignature(hdr, n, pszSignature);
        if (r != BIN_OK)
            return r;
    }
    XTRACE2("%d bytes read.", static_cast<int>(len));
    XTRACE2("Load Bin file OK!!");
    return BIN_OK;
}

// CRC-16/CMS: polynomial 0x8005, initial 0xFFFF, MSB first, no reflection,
// no final XOR.
WORD CKiroBin::CRC16Calculate(const BYTE *pData, DWORD dwLen)
{
    WORD crc = 0xFFFF;
    for (DWORD i = 0; i < dwLen; ++i) {
        crc ^= static_cast<WORD>(pData[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<WORD>((crc << 1) ^ 0x8005) : static_cast<WORD>(crc << 1);
    }
    return crc;
}
