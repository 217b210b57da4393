// USB topology of a camera: the part every system shares.
#include "uvc/UsbTopology.h"
#include "uvc/UvcDev.h"

#include "trace/XTrace.h"

using namespace kiro::topology;

BOOL CUvcDev::SetupDiGetDevice(WCHAR *pBuf, BYTE bProperty)
{
    if (m_bConnKind != CONN_VIRTUAL)
        return SetupDiGetDeviceOs(pBuf, bProperty);
    static const char *const fn = "CUvcDev::SetupDiGetDevice";
    XTRACE_ENTER(0, fn);
    // A virtual camera is one interface of a composite device, like a real one.
    WORD mi = 0;
    HexAfter(m_szDevPath, L"MI_", mi);
    std::wstring text;
    if (bProperty == SPDRP_HARDWAREID)
        text = HardwareIdText(m_SimInfo.vid, m_SimInfo.pid, m_SimInfo.bcdDevice, static_cast<BYTE>(mi));
    else if (bProperty == SPDRP_LOCATION_INFORMATION)
        text = LocationText(m_SimInfo.hub, m_SimInfo.port);
    const BOOL ok = !text.empty() && StoreProperty(text, pBuf);
    XTRACE_LEAVE(0, fn);
    return ok;
}
