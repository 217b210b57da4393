#include "sdk/ExportFrame.h"

#include "KiroSDKEx.h"
#include "image/Upgrade.h"
#include "port/port.h"

#include <cstring>
#include <string>
#include <vector>

using namespace kiro;

KIRO_API BOOL TIVEX_LoadBinFile(BYTE *pImage, DWORD dwOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return Bin().LoadBinFile(pImage, dwOption); });
}

KIRO_API BOOL TIVEX_LoadBinFileFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL { return Bin().LoadBinFileFromPath(pImage, pszPath, dwOption); });
}

KIRO_API BYTE TIVEX_LoadBinFileFromPath2(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption)
{
    return ExportGuard<BYTE>(CKiroBin::BIN_PATH_INVALID,
                             [&]() -> BYTE { return Bin().LoadBinFileFromPath2(pImage, pszPath, dwOption); });
}

KIRO_API BOOL TIVEX_GetBinFileSize(DWORD *pdwSize)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pdwSize);
        *pdwSize = Bin().m_dwBinSize;
        return TRUE;
    });
}

KIRO_API WORD TIVEX_CRC16Calculate(BYTE *pData, DWORD dwLen)
{
    return ExportGuard<WORD>(0, [&]() -> WORD {
        if (!pData && dwLen != 0)
            return 0;
        return CKiroBin::CRC16Calculate(pData, dwLen);
    });
}

KIRO_API BOOL TIVEX_Upgrade(BYTE *pImage, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return RunUpgrade(pImage, bIndex, nullptr);
    });
}

KIRO_API BOOL TIVEX_UpgradeByPath(const WCHAR *pszPath, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        std::vector<BYTE> image(kUpgradeImageSize, 0xFF);
        // Size and signature checked against the camera this programs, at
        // every index: a junk file on the second camera would erase it.
        char sig[4] = {};
        std::memcpy(sig, DevAt(bIndex)->m_Backend.szSignature, 3);
        if (!Bin().LoadBinFileForDevice(image.data(), pszPath, sig))
            return FALSE;
        return RunUpgrade(image.data(), bIndex, nullptr);
    });
}

KIRO_API BYTE TIVEX_GetFwVerFromBin(const char *pszPath, BYTE *pFwVer16)
{
    return ExportGuard<BYTE>(CKiroBin::BIN_PATH_INVALID, [&]() -> BYTE {
        // The export's failure value, as for any other null argument.
        if (!pFwVer16)
            return CKiroBin::BIN_PATH_INVALID;
        std::wstring path = pszPath ? port::Widen(pszPath) : std::wstring();
        std::vector<BYTE> image(kUpgradeImageSize, 0xFF);
        BYTE code = Bin().LoadBinFileFromPath2(image.data(), path.c_str(), 0);
        if (code != 0)
            return code;
        BYTE record[16];
        code = FwVerFromImage(image.data(), record);
        if (code == 0)
            std::memcpy(pFwVer16, record, sizeof record);
        return code;
    });
}

KIRO_API BOOL TIVEX_ExUpgradeWithProgress(const BYTE *pImage, DWORD dwLen, TIVEX_EX_PROGRESS pfn, void *pCtx,
                                          BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        if (!pImage || dwLen == 0 || dwLen > kUpgradeImageSize)
            return FALSE;
        std::vector<BYTE> image(kUpgradeImageSize, 0xFF);
        std::memcpy(image.data(), pImage, dwLen);
        UpgradeProgress progress;
        if (pfn)
            progress = [pfn, pCtx](DWORD phase, DWORD done, DWORD total) {
                return pfn(phase, done, total, pCtx) != FALSE;
            };
        return RunUpgradeFast(image.data(), bIndex, &progress);
    });
}
