#include "sdk/ExportFrame.h"

#include "KiroSDKEx.h"

using namespace kiro;

KIRO_API BOOL TIVEX_ExtRomWriteEnable(int nMode, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        if (nMode != 0 && nMode != 1)
            return TRUE;
        // Which switches open the ROM depends on its kind: undecided, the
        // EEPROM's would be taken for a flash.
        CKiroDev *dev = DevAt(bIndex);
        if (!dev->RomDecidedFor("ExtRomWriteEnable"))
            return FALSE;
        return dev->ExtRomWriteEnable(nMode == 1 ? TRUE : FALSE);
    });
}

KIRO_API BOOL TIVEX_SpiWaitBusReady(DWORD dwTimeoutMs, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        // An EEPROM has no SPI status to wait on: its status reads as busy
        // for good.
        CKiroDev *dev = DevAt(bIndex);
        if (dev->m_bRomDecided && dev->m_bExtMemMode == 0)
            return TRUE;
        return dev->SpiWaitBusReady(dwTimeoutMs);
    });
}

KIRO_API BOOL TIVEX_GetFlashSize(DWORD *pdwSize, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pdwSize);
        KIRO_CHECK_DEV(bIndex);
        *pdwSize = DevAt(bIndex)->m_dwRomSize;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetFlashName(WCHAR *pszName, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pszName);
        KIRO_CHECK_DEV(bIndex);
        CKiroDev *dev = DevAt(bIndex);
        if (dev->m_bExtMemMode == 1) {
            size_t i = 0;
            for (; i + 1 < 32 && dev->m_FlashInfo.szName[i]; ++i)
                pszName[i] = static_cast<WCHAR>(dev->m_FlashInfo.szName[i]);
            pszName[i] = 0;
        } else {
            const WCHAR null[] = L"Null";
            for (size_t i = 0; i < 5; ++i)
                pszName[i] = null[i];
        }
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetFWFlashSupFlag(BYTE *pbFlag, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pbFlag);
        KIRO_CHECK_DEV(bIndex);
        *pbFlag = DevAt(bIndex)->m_bFwFlashSupFlag;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetCKFlashTable(BYTE *pTable6, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pTable6);
        KIRO_CHECK_DEV(bIndex);
        for (int i = 0; i < 6; ++i)
            pTable6[i] = DevAt(bIndex)->m_FlashCmdTable[i];
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_ExQueryExtRomType(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        CKiroDev *dev = DevAt(bIndex);
        if (!dev->QueryExtRomType())
            return FALSE;
        if (dev->m_dwRomSize != 0xFFFFFFFFu && dev->m_bExtMemMode == 1)
            return dev->SetExtRomType();
        return TRUE;
    });
}
