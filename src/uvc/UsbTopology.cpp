/*
 * Converts between USB ids or port numbers and the property texts that carry them. The two writers
 * format a text, StoreProperty places it in a fixed buffer, and HexAfter reads a number back out
 * of such a text.
 */
#include "uvc/UsbTopology.h"

#include <cstdio>
#include <cstring>

namespace kiro::topology {

namespace {

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

}  // namespace

bool HexAfter(const std::wstring &text, const wchar_t *token, WORD &value)
{
    const size_t at = text.find(token);
    if (at == std::wstring::npos)
        return false;
    // No digit after the token still succeeds with 0; "VID_12AB&PID" with token "VID_" stops at
    // '&' and gives 0x12AB.
    uint32_t v = 0;
    for (size_t i = at + std::wcslen(token); i < text.size(); ++i) {
        int d = HexDigit(text[i]);
        if (d < 0)
            break;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    value = static_cast<WORD>(v);
    return true;
}

std::wstring HardwareIdText(WORD vid, WORD pid, WORD rev, BYTE interfaceNumber)
{
    wchar_t first[64], second[64];
    std::swprintf(first, 64, L"USB\\VID_%04X&PID_%04X&REV_%04X&MI_%02X", unsigned(vid), unsigned(pid),
                  unsigned(rev), unsigned(interfaceNumber));
    std::swprintf(second, 64, L"USB\\VID_%04X&PID_%04X&MI_%02X", unsigned(vid), unsigned(pid),
                  unsigned(interfaceNumber));
    std::wstring text(first);
    // The embedded zeros count in size(), so StoreProperty copies both strings whole.
    text.push_back(0);
    text += second;
    text.push_back(0);
    return text;
}

std::wstring LocationText(WORD hub, WORD port)
{
    wchar_t text[64];
    std::swprintf(text, 64, L"Port_#%04u.Hub_#%04u", unsigned(port), unsigned(hub));
    return text;
}

bool StoreProperty(const std::wstring &text, WCHAR *pBuf)
{
    // One place stays reserved for a terminating zero, so 259 characters fit; a refused text
    // leaves pBuf untouched.
    if (text.size() + 1 > kPropChars)
        return false;
    std::memset(pBuf, 0, kPropChars * sizeof(WCHAR));
    for (size_t i = 0; i < text.size(); ++i)
        pBuf[i] = static_cast<WCHAR>(text[i]);
    return true;
}

}  // namespace kiro::topology
