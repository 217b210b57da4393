// The texts that carry a camera's USB topology, as Windows' setup API holds
// them (hardware id "USB\VID_vvvv&PID_pppp&REV_rrrr&MI_nn", location
// "Port_#dddd.Hub_#dddd"), and their readers. Linux sysfs and the virtual
// camera produce the same texts, so one reader serves every system.
#pragma once

#include "KiroSDK.h"

#include <string>

namespace kiro::topology {

// Setup-API registry properties SetupDiGetDevice is asked for.
constexpr BYTE SPDRP_HARDWAREID = 1;
constexpr BYTE SPDRP_LOCATION_INFORMATION = 13;
// Characters of the property buffer.
constexpr size_t kPropChars = 260;

// The number after the first `token` in `text`, read as hexadecimal (as many
// hex digits as follow, truncated to 16 bits). False when `token` is absent.
bool HexAfter(const std::wstring &text, const wchar_t *token, WORD &value);

// A hardware-id property: two strings and the closing empty one, as Windows
// lists them for an interface of a composite device.
std::wstring HardwareIdText(WORD vid, WORD pid, WORD rev, BYTE interfaceNumber);
// "Port_#dddd.Hub_#dddd" with decimal digits, as Windows writes it.
std::wstring LocationText(WORD hub, WORD port);

// Copies a property text into a kPropChars buffer (zero-filled behind it);
// false when it does not fit.
bool StoreProperty(const std::wstring &text, WCHAR *pBuf);

}  // namespace kiro::topology
