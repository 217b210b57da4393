// Built-in sub-parameters of the two group parameters, in emission order.
#pragma once

#include "mfi/MFiData.h"

namespace kiro::mfi {

struct MFiSubParamDefault {
    WORD wParentId;
    WORD wSubId;
    const char *pszName;
    MFiBytes data;
    WORD wLength;
};

inline constexpr MFiSubParamDefault kMFiSubParamDefaults[] = {
    // parent sub  meaning                          default data                   length
    { 10,     0,  "protocol identifier",           Bytes(0x01),                    5 },
    { 10,     1,  "protocol name",                 Text("com.QRTVX1.Cam0.0.1"),   24 },
    { 10,     2,  "match action",                  Bytes(0x01),                    5 },
    { 10,     3,  "native transport component id", Bytes(0x00, 0x00),              6 },
    { 16,     0,  "transport component id",        Bytes(0x00, 0x00),              6 },
    { 16,     1,  "transport component name",      Text("iAP2"),                   9 },
    { 16,     2,  "supports iAP2 connection",      None(),                         4 },
};

inline constexpr size_t kMFiSubParamCount = sizeof kMFiSubParamDefaults / sizeof kMFiSubParamDefaults[0];

}  // namespace kiro::mfi
