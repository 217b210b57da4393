#include "sdk/ExportFrame.h"

#include "mfi/MFiImage.h"
#include "mfi/MpFeatures.h"

using namespace kiro;

KIRO_API BYTE TIVEX_GenerateMFiFirmware(const char *pszBinPath, const char *pszIniPath, BYTE *pOutImage, DWORD *pdwOutLen)
{
    return ExportGuard<BYTE>(1, [&]() -> BYTE {
        // Refused before the INI's serial counter is advanced.
        if (!pOutImage || !pdwOutLen)
            return 1;
        return GenerateMFiFirmware(Bin(), MpFeatures(), pszBinPath, pszIniPath, pOutImage, pdwOutLen);
    });
}

KIRO_API BYTE TIVEX_GenerateMFiIniFromBin(const char *pszBinPath, const char *pszIniPath)
{
    return ExportGuard<BYTE>(1, [&]() -> BYTE { return GenerateMFiIniFromBin(Bin(), pszBinPath, pszIniPath); });
}
