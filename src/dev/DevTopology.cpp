#include "dev/KiroDev.h"

#include "port/port.h"
#include "trace/XTrace.h"
#include "uvc/UsbTopology.h"

#include <cwctype>
#include <string>

using namespace kiro::topology;

namespace {

const char *const kSeparator = "-----------------------------------------------------------";

// The property's first string.
std::wstring FirstString(const WCHAR *pBuf)
{
    std::wstring text;
    for (size_t i = 0; i < kPropChars && pBuf[i]; ++i)
        text.push_back(static_cast<wchar_t>(pBuf[i]));
    return text;
}

}  // namespace

BOOL CKiroDev::GetBcdDevice()
{
    static const char *const fn = "CKiroDev::GetBcdDevice";
    XTRACE0("%s", kSeparator);
    XTRACE_ENTER(0, fn);
    WCHAR buf[kPropChars] = {};
    if (!SetupDiGetDevice(buf, SPDRP_HARDWAREID)) {
        XTRACEX("GetBcdDevice FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, fn);
        XTRACE0("%s", kSeparator);
        return FALSE;
    }
    for (WCHAR &c : buf)
        c = static_cast<WCHAR>(std::towupper(c));
    std::wstring text = FirstString(buf);
    XTRACEW0(L"HardWareID:%s, len:%x", text.c_str(), static_cast<unsigned>(text.size() * 2));
    XTRACE0("chRtn:%s", kiro::port::Narrow(text).c_str());
    WORD rev = 0;
    if (HexAfter(text, L"REV_", rev)) {
        m_wBcdDevice = rev;
        XTRACE0("BcdDevice(REV):0x%04X ", static_cast<unsigned>(m_wBcdDevice));
    }
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", kSeparator);
    return TRUE;
}

BOOL CKiroDev::GetHubPort()
{
    static const char *const fn = "CKiroDev::GetHubPort";
    XTRACE0("%s", kSeparator);
    XTRACE_ENTER(0, fn);
    WCHAR buf[kPropChars] = {};
    if (!SetupDiGetDevice(buf, SPDRP_LOCATION_INFORMATION)) {
        // A camera whose location cannot be read is still kept.
        XTRACEX("GetHubPort FAILED.XXXXXXXXXX");
    } else {
        // Read as hexadecimal on purpose: the stored WORD shows the digits of
        // the text (Port_#0012 gives 0x0012).
        std::wstring text = FirstString(buf);
        WORD v = 0;
        if (HexAfter(text, L"Port_#", v))
            m_wPort = v;
        if (HexAfter(text, L"Hub_#", v))
            m_wHub = v;
    }
    XTRACE0("Hub:%04X, Port:%04X ", static_cast<unsigned>(m_wHub), static_cast<unsigned>(m_wPort));
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", kSeparator);
    return TRUE;
}
