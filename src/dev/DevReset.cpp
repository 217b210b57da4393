// Reset and GPIO line 0: register read-modify-writes, or the XU reset
// command of generation B.
#include "dev/KiroDev.h"

#include "port/shm.h"
#include "trace/XTrace.h"

using namespace kiro;

BOOL CKiroDev::DevResetEntry()
{
    XTRACE_ENTER(0, "CKiroDev::DevResetEntry");
    if (!m_hDevMapping)
        m_hDevMapping = port::ShmCreateOrOpen(m_szDevPathMapping, kLockMappingSize);
    if (!m_hDevApMapping)
        m_hDevApMapping = port::ShmCreateOrOpen(m_szDevApPathMapping, kLockMappingSize);
    if (!pDevReset || !(this->*pDevReset)())
        return FALSE;
    // The camera leaves the bus: whatever this process still claims on it
    // goes, and a later lock call on this object maps the slots afresh.
    ReleaseBothLocks();
    for (HANDLE *h : {&m_hDevMapping, &m_hDevApMapping}) {
        if (*h) {
            port::ShmClose(*h);
            *h = nullptr;
        }
    }
    return TRUE;
}

BOOL CKiroDev::DevReset()
{
    XTRACE_ENTER(0, "CKiroDev::DevReset");
    BYTE v = 0;
    if (!XuRegRead(kRegReset, 1, &v))
        return FALSE;
    v |= kRegResetBit;
    return XuRegWrite(kRegReset, 1, &v);
}

BOOL CKiroDev::XuDevReset()
{
    XTRACE_ENTER(0, "CKiroDev::XuDevReset");
    // The class driver has no control the descriptor leaves out: the
    // transport would refuse the request without sending it. The direct
    // path sends it whatever the descriptor says.
    if (!XuSelectorReachable(XU_UNIT_VENDOR, XU_CTRL_DEV_RESET)) {
        XTRACEX("XU_CTRL_DEV_RESET is not advertised by the camera; no reset sent.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::XuDevReset");
        return FALSE;
    }
    BYTE cmd[11] = {1};
    DWORD count = 0;
    // The camera restarts on the command; an answer may never come, so the
    // request counts as sent whatever the transport says.
    SetExtensionProperty(XU_CTRL_DEV_RESET, cmd, sizeof cmd, &count);
    XTRACE_LEAVE(0, "CKiroDev::XuDevReset");
    return TRUE;
}

BOOL CKiroDev::SetGpio(BYTE, BOOL bHigh, bool bKeepSetEnables)
{
    XTRACE_ENTER(3, "CKiroDev::SetGpio");
    struct Step {
        WORD reg;
        BYTE clear, set;
    };
    const Step steps[] = {
        {kRegGpioEnable1, 0x00, 0x80},
        {kRegGpioEnable2, 0x00, 0x01},
        {kRegGpioLevel, 0x01, static_cast<BYTE>(bHigh ? 0x01 : 0x00)},
    };
    for (const Step &s : steps) {
        BYTE v = 0;
        if (!XuRegRead(s.reg, 1, &v)) {
            XTRACEX("SetGpio FAILED.XXXXXXXXXX");
            XTRACE_LEAVE(3, "CKiroDev::SetGpio");
            return FALSE;
        }
        const BYTE want = static_cast<BYTE>((v & ~s.clear) | s.set);
        if (bKeepSetEnables && s.reg != kRegGpioLevel && want == v)
            continue;
        v = want;
        if (!XuRegWrite(s.reg, 1, &v)) {
            XTRACEX("SetGpio FAILED.XXXXXXXXXX");
            XTRACE_LEAVE(3, "CKiroDev::SetGpio");
            return FALSE;
        }
    }
    XTRACE_LEAVE(3, "CKiroDev::SetGpio");
    return TRUE;
}
