#include "sdk/ExportFrame.h"

#include "uvc/UsbTopology.h"

using namespace kiro;

KIRO_API BOOL TIVEX_GetHubPort(WORD *pwHub, WORD *pwPort, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pwHub);
        KIRO_CHECK_PTR(pwPort);
        KIRO_CHECK_LISTED(bIndex);
        CKiroDev *dev = DevAt(bIndex);
        *pwHub = dev->m_wHub;
        *pwPort = dev->m_wPort;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetVidPid(WORD *pwVid, WORD *pwPid, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pwVid);
        KIRO_CHECK_PTR(pwPid);
        KIRO_CHECK_LISTED(bIndex);
        const std::wstring &text = DevAt(bIndex)->m_szVidPid;
        WORD vid = 0, pid = 0;
        if (!topology::HexAfter(text, L"VID_", vid) || !topology::HexAfter(text, L"PID_", pid))
            return FALSE;
        *pwVid = vid;
        *pwPid = pid;
        return TRUE;
    });
}

KIRO_API BOOL TIVEX_GetBcdDevice(WORD *pwBcdDevice, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pwBcdDevice);
        KIRO_CHECK_LISTED(bIndex);
        *pwBcdDevice = DevAt(bIndex)->m_wBcdDevice;
        return TRUE;
    });
}
