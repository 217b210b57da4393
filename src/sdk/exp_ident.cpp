#include "sdk/ExportFrame.h"

#include <cstring>

using namespace kiro;

KIRO_API BOOL TIVEX_GetBackendInfo(BYTE *pbFamily, DWORD *pdwSignature, BYTE *pPartNo8, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pbFamily);
        KIRO_CHECK_PTR(pdwSignature);
        KIRO_CHECK_PTR(pPartNo8);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &d = *DevAt(bIndex);
        *pbFamily = static_cast<BYTE>(d.m_Backend.dwFamily);
        std::memcpy(pdwSignature, d.m_Backend.szSignature, sizeof(DWORD));
        std::memcpy(pPartNo8, d.m_Backend.szPartNo, sizeof d.m_Backend.szPartNo);
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetIntFwVer(BYTE *pIntFwVer11, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pIntFwVer11);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &d = *DevAt(bIndex);
        std::memcpy(pIntFwVer11, d.m_szIntFwVer, sizeof d.m_szIntFwVer);
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetHwVer(BYTE *pbChipVer, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pbChipVer);
        KIRO_CHECK_DEV(bIndex);
        *pbChipVer = DevAt(bIndex)->m_sHwVer.ChipVer;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetHwVerAll(BYTE *pHwVer8, DWORD *pdwFpgaVerValid, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pHwVer8);
        KIRO_CHECK_PTR(pdwFpgaVerValid);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &d = *DevAt(bIndex);
        std::memcpy(pHwVer8, &d.m_sHwVer, sizeof d.m_sHwVer);
        *pdwFpgaVerValid = d.m_bFpgaVerValid;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetModuleInfo(WORD *pwExtSensorApId, WORD *pwExtFwVer, BYTE *pSetfileVer12, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pwExtSensorApId);
        KIRO_CHECK_PTR(pwExtFwVer);
        KIRO_CHECK_PTR(pSetfileVer12);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &d = *DevAt(bIndex);
        *pwExtSensorApId = d.m_wExtSensorApId;
        *pwExtFwVer = d.m_wExtFwVer;
        std::memcpy(pSetfileVer12, d.m_szSetfileVer, sizeof d.m_szSetfileVer);
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetXuCtrlVer(BYTE *pXuCtrlVer12, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pXuCtrlVer12);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &d = *DevAt(bIndex);
        // The host's record is 12 bytes; its last byte carries nothing.
        std::memcpy(pXuCtrlVer12, &d.m_XuCtrlVer, sizeof d.m_XuCtrlVer);
        pXuCtrlVer12[sizeof d.m_XuCtrlVer] = 0;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetH264CtrlVer(WORD *pwVersion, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pwVersion);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &d = *DevAt(bIndex);
        if (!d.m_bH264Support)
            return FALSE;
        *pwVersion = d.m_wH264CtrlVer;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetFwVer(BYTE *pFwVer16, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pFwVer16);
        KIRO_CHECK_DEV(bIndex);
        const CKiroDev &d = *DevAt(bIndex);
        pFwVer16[0] = static_cast<BYTE>(d.m_wExtSensorApId >> 8);
        pFwVer16[1] = static_cast<BYTE>(d.m_wExtSensorApId);
        pFwVer16[2] = static_cast<BYTE>(d.m_wExtFwVer >> 8);
        pFwVer16[3] = static_cast<BYTE>(d.m_wExtFwVer);
        std::memcpy(pFwVer16 + 4, d.m_szSetfileVer, sizeof d.m_szSetfileVer);
        return TRUE;
    });
}
