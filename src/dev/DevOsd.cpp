// The firmware's on-screen display: every operation is one or two transfers
// of the 18-byte OSD command block on XU_CTRL_OSD. The library places the
// caller's bytes; what they mean is the firmware's business.
#include "dev/KiroDev.h"

#include "trace/XTrace.h"

#include <cstring>
#include <mutex>

using namespace kiro;

namespace {

constexpr DWORD kOsdBlock = 18;

// Sub-command codes; bit 7 turns a code into its read mode.
enum : BYTE {
    OSD_ENABLE = 0x01,
    OSD_RESET = 0x02,
    OSD_TIME = 0x04,
    OSD_STRING = 0x08,
    OSD_WINDOW = 0x10,
    OSD_COLOR = 0x20,
    OSD_HDR = 0x40,
    OSD_READ = 0x80,
};

constexpr size_t kTimeLen = 8;
constexpr size_t kStringLen = 16;
constexpr size_t kWindowLen = 9;
constexpr size_t kColorLen = 9;

struct Scope {
    const char *name;
    explicit Scope(const char *n) : name(n) { XTRACE_ENTER(1, name); }
    ~Scope() { XTRACE_LEAVE(1, name); }
};

}  // namespace

BOOL CKiroDev::XuOsdSupported() const
{
    // The prefix is read as text that may run on into the rest of the record,
    // but never past it.
    const char *text = m_XuCtrlVer.sXuPrefix;
    const size_t n = strnlen(text, sizeof m_XuCtrlVer);
    for (size_t i = 0; i + 1 < n; ++i)
        if (text[i] == 'X' && text[i + 1] == 'U')
            return TRUE;
    return FALSE;
}

BOOL CKiroDev::XuSetOsdCtrl(BYTE *pBlock18)
{
    Scope s("CKiroDev::XuSetOsdCtrl");
    if (!XuOsdSupported()) {
        XTRACEX("the device can't support OSD XU command XXXXXXXXXX");
        return FALSE;
    }
    const BYTE *b = pBlock18;
    XTRACE1("Set OSD Data[0-16] =            %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X,            %02X, %02X, "
            "%02X, %02X, %02X, %02X, %02X, %02X,",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    DWORD count = 0;
    return SetAsOneRequest(XU_CTRL_OSD, pBlock18, kOsdBlock, &count);
}

BOOL CKiroDev::XuGetOsdCtrl(BYTE *pBlock18)
{
    Scope s("CKiroDev::XuGetOsdCtrl");
    if (!XuOsdSupported()) {
        XTRACE1("the device can't support OSD XU command XXXXXXXXXX");
        return FALSE;
    }
    DWORD count = 0;
    BOOL ok = GetExtensionProperty(XU_CTRL_OSD, pBlock18, kOsdBlock, &count) &&
              XuReplyComplete(count, kOsdBlock, "XuGetOsdCtrl", XU_CTRL_OSD);
    const BYTE *b = pBlock18;
    XTRACE1("Get OSD Data[0-16] =            %02X, %02X, %02X, %02X, %02X, %02X, %02X, %02X,            %02X, %02X, "
            "%02X, %02X, %02X, %02X, %02X, %02X,",
            b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    if (!ok)
        XTRACEX("OSD can't not set XXXXXXXXXXXXXXXXXXXX");
    return ok;
}

BOOL CKiroDev::XuOsdEnableSet(int bEnable)
{
    Scope s("CKiroDev::XuOsdEnableSet");
    BYTE block[kOsdBlock] = {OSD_ENABLE, static_cast<BYTE>(bEnable ? 1 : 0)};
    return XuSetOsdCtrl(block);
}

BOOL CKiroDev::XuOsdReset()
{
    Scope s("CKiroDev::XuOsdReset");
    BYTE block[kOsdBlock] = {OSD_RESET};
    return XuSetOsdCtrl(block);
}

BOOL CKiroDev::XuOsdHdrWrite()
{
    Scope s("CKiroDev::XuOsdHdrWrite");
    BYTE block[kOsdBlock] = {OSD_HDR};
    return XuSetOsdCtrl(block);
}

BOOL CKiroDev::XuOsdTimeSyncSet(const BYTE *pTime8)
{
    Scope s("CKiroDev::XuOsdTimeSyncSet");
    BYTE block[kOsdBlock] = {OSD_TIME};
    std::memcpy(block + 1, pTime8, kTimeLen);
    return XuSetOsdCtrl(block);
}

BOOL CKiroDev::XuOsdStringSet(BYTE bString, const BYTE *pString16)
{
    Scope s("CKiroDev::XuOsdStringSet");
    BYTE block[kOsdBlock] = {OSD_STRING, bString};
    // The record's first value is host order in memory and travels high byte
    // first; the swap happens in the block so the caller's record stays as it was.
    std::memcpy(block + 2, pString16, kStringLen);
    block[2] = pString16[1];
    block[3] = pString16[0];
    return XuSetOsdCtrl(block);
}

BOOL CKiroDev::XuOsdWindowSet(const BYTE *pWindow9)
{
    Scope s("CKiroDev::XuOsdWindowSet");
    BYTE block[kOsdBlock] = {OSD_WINDOW};
    std::memcpy(block + 1, pWindow9, kWindowLen);
    return XuSetOsdCtrl(block);
}

BOOL CKiroDev::XuOsdColorSet(const BYTE *pColor9)
{
    Scope s("CKiroDev::XuOsdColorSet");
    BYTE block[kOsdBlock] = {OSD_COLOR};
    std::memcpy(block + 1, pColor9, kColorLen);
    return XuSetOsdCtrl(block);
}

namespace {

// Select the value with a read-mode write, then read the block back; the
// caller's record is written only when both succeeded.
// The pair is one request and its reply: under the device mutex and the
// per-request lock, as every other such pair, so that no other thread's or
// process's request lands between them.
BOOL OsdRead(CKiroDev &dev, BYTE code, BYTE param, BYTE *answer, const char *setFail, const char *getFail)
{
    std::lock_guard<std::recursive_mutex> hold(dev.m_Mutex);
    struct Release {
        CKiroDev &dev;
        ~Release() { dev.LockDeviceControl(FALSE); }
    } release{dev};
    if (!dev.LockDeviceControl(TRUE))
        return FALSE;
    BYTE block[kOsdBlock] = {static_cast<BYTE>(code | OSD_READ), param};
    if (!dev.XuSetOsdCtrl(block)) {
        if (setFail)
            XTRACEX("%s", setFail);
        return FALSE;
    }
    if (!dev.XuGetOsdCtrl(block)) {
        if (getFail)
            XTRACEX("%s", getFail);
        return FALSE;
    }
    std::memcpy(answer, block, kOsdBlock);
    return TRUE;
}

}  // namespace

BOOL CKiroDev::XuOsdEnableGet(BYTE *pbEnable)
{
    Scope s("CKiroDev::XuOsdEnableGet");
    BYTE answer[kOsdBlock];
    if (!OsdRead(*this, OSD_ENABLE, 0, answer, "Get Enable Fail when set read mode XXXXXXXX",
                 "Get Enable Fail when get read mode XXXXXXXX"))
        return FALSE;
    *pbEnable = answer[0];
    return TRUE;
}

BOOL CKiroDev::XuOsdTimeSyncGet(BYTE *pTime8)
{
    Scope s("CKiroDev::XuOsdTimeSyncGet");
    BYTE answer[kOsdBlock];
    if (!OsdRead(*this, OSD_TIME, 0, answer, "Get Time Fail when set read mode XXXXXXXX",
                 "Get Time Fail when get read mode XXXXXXXX"))
        return FALSE;
    std::memcpy(pTime8, answer, kTimeLen);
    return TRUE;
}

BOOL CKiroDev::XuOsdStringGet(BYTE bString, BYTE *pString16)
{
    Scope s("CKiroDev::XuOsdStringGet");
    BYTE answer[kOsdBlock];
    if (!OsdRead(*this, OSD_STRING, bString, answer, "Get String Fail when set read mode XXXXXXXX",
                 "Get String Fail when get read mode XXXXXXXX"))
        return FALSE;
    std::memcpy(pString16, answer, kStringLen);
    pString16[0] = answer[1];
    pString16[1] = answer[0];
    return TRUE;
}

BOOL CKiroDev::XuOsdWindowGet(BYTE *pWindow9)
{
    Scope s("CKiroDev::XuOsdWindowGet");
    BYTE answer[kOsdBlock];
    if (!OsdRead(*this, OSD_WINDOW, 0, answer, nullptr, nullptr))
        return FALSE;
    std::memcpy(pWindow9, answer, kWindowLen);
    return TRUE;
}

BOOL CKiroDev::XuOsdColorGet(BYTE *pColor9)
{
    Scope s("CKiroDev::XuOsdColorGet");
    BYTE answer[kOsdBlock];
    if (!OsdRead(*this, OSD_COLOR, 0, answer, nullptr, nullptr))
        return FALSE;
    std::memcpy(pColor9, answer, kColorLen);
    return TRUE;
}
