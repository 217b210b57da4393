// The standard processing-unit and camera-terminal controls: the virtual
// camera answers them itself, a real camera through its system's interface.
#include "uvc/UvcDev.h"

BOOL CUvcDev::StdCtrlRange(UVC_CTRL_TABLE table, LONG lProperty, UVC_CTRL_ENTRY &entry)
{
    if (IsSimCamera()) {
        LONG v[5] = {};
        for (int w = UVC_CTRL_AVAILABLE; w <= UVC_CTRL_CAPS; ++w)
            entry.w[w] = 0;
        if (!m_pSimLink)
            return FALSE;
        // A property the camera does not have is refused; it is simply absent.
        if (StdCtrlSim(kiro::SIM_STD_RANGE, table, lProperty, v)) {
            entry.w[UVC_CTRL_AVAILABLE] = 1;
            for (int i = 0; i < 5; ++i)
                entry.w[UVC_CTRL_MIN + i] = static_cast<DWORD>(v[i]);
        }
        return TRUE;
    }
    return StdCtrlRangeOs(table, lProperty, entry);
}

BOOL CUvcDev::StdCtrlGet(UVC_CTRL_TABLE table, LONG lProperty, LONG *plValue, LONG *plFlags)
{
    if (IsSimCamera()) {
        LONG v[2] = {};
        if (!StdCtrlSim(kiro::SIM_STD_GET, table, lProperty, v))
            return FALSE;
        *plValue = v[0];
        *plFlags = v[1];
        return TRUE;
    }
    return StdCtrlGetOs(table, lProperty, plValue, plFlags);
}

BOOL CUvcDev::StdCtrlSet(UVC_CTRL_TABLE table, LONG lProperty, LONG lValue, LONG lFlags)
{
    if (IsSimCamera()) {
        LONG v[2] = {lValue, lFlags};
        return StdCtrlSim(kiro::SIM_STD_SET, table, lProperty, v);
    }
    return StdCtrlSetOs(table, lProperty, lValue, lFlags);
}
