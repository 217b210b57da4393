// The standard processing-unit and camera-terminal controls, kept per device
// as two tables of availability, range and last value.
#include "dev/KiroDev.h"

#include "trace/XTrace.h"

#include <cstring>

namespace {

constexpr BYTE kPuCount = 13;
constexpr BYTE kCtCount = 8;

// The one index of each table whose interface property is not the index:
// power-line frequency and auto-exposure priority.
constexpr BYTE kPuPowerLineIndex = 10;
constexpr LONG kPuPowerLineProperty = 13;
constexpr BYTE kCtAePriorityIndex = 7;
constexpr LONG kCtAePriorityProperty = 19;

struct Scope {
    const char *name;
    explicit Scope(const char *n) : name(n) { XTRACE_ENTER(0, name); }
    ~Scope() { XTRACE_LEAVE(0, name); }
};

}  // namespace

static_assert(sizeof(CUvcDev::m_PuCtrl) == 13 * 32 && sizeof(CUvcDev::m_CtCtrl) == 8 * 32,
              "the tables are copied out whole");

BYTE CKiroDev::UvcCtrlCount(UVC_CTRL_TABLE table)
{
    return table == UVC_TABLE_PU ? kPuCount : kCtCount;
}

LONG CKiroDev::UvcCtrlProperty(UVC_CTRL_TABLE table, BYTE bIndex)
{
    if (table == UVC_TABLE_PU && bIndex == kPuPowerLineIndex)
        return kPuPowerLineProperty;
    if (table == UVC_TABLE_CT && bIndex == kCtAePriorityIndex)
        return kCtAePriorityProperty;
    return bIndex;
}

BOOL CKiroDev::QueryUvcControls()
{
    Scope s("CKiroDev::QueryUvcControls");
    BOOL reached = TRUE;
    for (UVC_CTRL_TABLE table : {UVC_TABLE_PU, UVC_TABLE_CT}) {
        UVC_CTRL_ENTRY *entries = table == UVC_TABLE_PU ? m_PuCtrl : m_CtCtrl;
        for (BYTE i = 0; i < UvcCtrlCount(table); ++i) {
            UVC_CTRL_ENTRY &e = entries[i];
            const LONG property = UvcCtrlProperty(table, i);
            if (!StdCtrlRange(table, property, e)) {
                reached = FALSE;
                continue;
            }
            if (!e.w[UVC_CTRL_AVAILABLE])
                continue;
            LONG value = 0, flags = 0;
            if (StdCtrlGet(table, property, &value, &flags)) {
                e.w[UVC_CTRL_VALUE] = static_cast<DWORD>(value);
                e.w[UVC_CTRL_FLAGS] = static_cast<DWORD>(flags);
            }
            XTRACE0("%s[%u] (property %d): min %d, max %d, step %d, default %d, caps 0x%X, value %d, flags 0x%X",
                    table == UVC_TABLE_PU ? "m_PuCtrl" : "m_CtCtrl", i, static_cast<int>(property),
                    static_cast<int>(e.w[UVC_CTRL_MIN]), static_cast<int>(e.w[UVC_CTRL_MAX]),
                    static_cast<int>(e.w[UVC_CTRL_STEP]), static_cast<int>(e.w[UVC_CTRL_DEFAULT]),
                    e.w[UVC_CTRL_CAPS], static_cast<int>(e.w[UVC_CTRL_VALUE]), e.w[UVC_CTRL_FLAGS]);
        }
    }
    if (!reached)
        XTRACEX("QueryUvcControls FAILED.XXXXXXXXXX");
    return reached;
}

BOOL CKiroDev::UvcCtrlRange(UVC_CTRL_TABLE table, BYTE bIndex, DWORD *pRange6)
{
    if (bIndex >= UvcCtrlCount(table))
        return FALSE;
    const UVC_CTRL_ENTRY &e = (table == UVC_TABLE_PU ? m_PuCtrl : m_CtCtrl)[bIndex];
    std::memcpy(pRange6, &e.w[UVC_CTRL_AVAILABLE], 6 * sizeof(DWORD));
    return TRUE;
}

BOOL CKiroDev::UvcCtrlGet(UVC_CTRL_TABLE table, BYTE bIndex, TIVEX_PROP_VALUE *pValue)
{
    Scope s("CKiroDev::UvcCtrlGet");
    if (bIndex >= UvcCtrlCount(table))
        return FALSE;
    UVC_CTRL_ENTRY &e = (table == UVC_TABLE_PU ? m_PuCtrl : m_CtCtrl)[bIndex];
    if (!e.w[UVC_CTRL_AVAILABLE])
        return FALSE;
    LONG value = 0, flags = 0;
    if (!StdCtrlGet(table, UvcCtrlProperty(table, bIndex), &value, &flags))
        return FALSE;
    e.w[UVC_CTRL_VALUE] = static_cast<DWORD>(value);
    e.w[UVC_CTRL_FLAGS] = static_cast<DWORD>(flags);
    pValue->lValue = value;
    pValue->lFlags = flags;
    return TRUE;
}

BOOL CKiroDev::UvcCtrlSet(UVC_CTRL_TABLE table, BYTE bIndex, TIVEX_PROP_VALUE value)
{
    Scope s("CKiroDev::UvcCtrlSet");
    if (bIndex >= UvcCtrlCount(table))
        return FALSE;
    UVC_CTRL_ENTRY &e = (table == UVC_TABLE_PU ? m_PuCtrl : m_CtCtrl)[bIndex];
    if (!e.w[UVC_CTRL_AVAILABLE])
        return FALSE;
    // The entry shows what was asked for, whatever the camera answers.
    e.w[UVC_CTRL_VALUE] = static_cast<DWORD>(value.lValue);
    e.w[UVC_CTRL_FLAGS] = static_cast<DWORD>(value.lFlags);
    return StdCtrlSet(table, UvcCtrlProperty(table, bIndex), value.lValue, value.lFlags);
}

void CKiroDev::UvcCtrlTables(BYTE *pProcAmp416, BYTE *pCamCtrl256) const
{
    std::memcpy(pProcAmp416, m_PuCtrl, sizeof m_PuCtrl);
    std::memcpy(pCamCtrl256, m_CtCtrl, sizeof m_CtCtrl);
}
