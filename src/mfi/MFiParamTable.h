// Built-in identification parameters: the template every MFi load starts
// from. Length = 4 header bytes + data; 0 = absent. A group parameter's
// content is its sub-parameters (MFiSubParamTable.h).
#pragma once

#include "mfi/MFiData.h"

namespace kiro::mfi {

struct MFiParamDefault {
    WORD wId;
    const char *pszName;
    MFiBytes data;
    WORD wLength;
    BYTE bSubCount;
};

inline constexpr MFiParamDefault kMFiParamDefaults[] = {
    // id  parameter                              default data                length subs
    {  0, "device name",                        Text("USB 2.0 Cam"),        16,    0 },
    {  1, "model identifier",                   Text("ZP-WQ7-E38"),         15,    0 },
    {  2, "manufacturer",                       Text("Belvexium CO.LTD"),   21,    0 },
    {  3, "serial number",                      Text("000000000001"),       17,    0 },
    {  4, "firmware version",                   Text("6.1"),                 8,    0 },
    {  5, "hardware version",                   Text("3.0"),                 8,    0 },
    {  6, "messages sent by the accessory",     None(),                      4,    0 },
    {  7, "messages received by the accessory", Bytes(0xAE, 0x01),           6,    0 },
    {  8, "power-providing capability",         Bytes(0x00),                 5,    0 },
    {  9, "maximum current drawn",              Bytes(0x00, 0x64),           6,    0 },
    { 10, "external-accessory protocol",        None(),                     44,    4 },
    { 11, "app-match team identifier",          Text("123456789A"),         15,    0 },
    { 12, "current language",                   Text("en"),                  7,    0 },
    { 13, "supported language",                 Text("en"),                  7,    0 },
    { 14, "none",                               None(),                      0,    0 },
    { 15, "none",                               None(),                      0,    0 },
    { 16, "transport component",                None(),                     23,    3 },
};

inline constexpr size_t kMFiParamCount = sizeof kMFiParamDefaults / sizeof kMFiParamDefaults[0];

}  // namespace kiro::mfi
