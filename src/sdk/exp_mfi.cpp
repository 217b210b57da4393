#include "sdk/ExportFrame.h"

using namespace kiro;

KIRO_API BYTE TIVEX_GenerateMFiFirmware(const char *pszBinPath, const char *pszIniPath, BYTE *pOutImage, DWORD *pdwOutLen)
{
    return ExportGuard<BYTE>(1, [&]() -> BYTE {
        return 1;
    });
}

KIRO_API BYTE TIVEX_GenerateMFiIniFromBin(const char *pszBinPath, const char *pszIniPath)
{
    return ExportGuard<BYTE>(1, [&]() -> BYTE {
        return 1;
    });
}
