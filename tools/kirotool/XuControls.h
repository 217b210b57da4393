// Which vendor-unit controls a camera's descriptor advertises: a step that
// needs a control the camera leaves out cannot run, and the tool says which.
#pragma once

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace kirotool {

// The selectors of `wanted` the camera does not advertise; empty when it
// advertises all of them or its descriptor was not read.
inline std::vector<unsigned> MissingXuControls(BYTE idx, std::initializer_list<unsigned> wanted)
{
    BYTE bm[64] = {};
    DWORD len = sizeof bm;
    std::vector<unsigned> missing;
    if (!TIVEX_ExGetXuControls(bm, &len, idx))
        return missing;
    for (unsigned sel : wanted) {
        const unsigned bit = sel - 1;
        if (sel == 0 || bit / 8 >= len || !(bm[bit / 8] & (1u << (bit % 8))))
            missing.push_back(sel);
    }
    return missing;
}

// "the camera does not advertise 0x1A, 0x1B"
inline std::string NotAdvertisedText(const std::vector<unsigned> &missing)
{
    std::string s = "the camera does not advertise";
    for (size_t i = 0; i < missing.size(); ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02X", missing[i]);
        s += (i ? ", " : " ") + std::string(b);
    }
    return s;
}

// Generation B: XU control version 0x300 or later.
inline bool GenerationB(BYTE idx)
{
    BYTE xu[12] = {};
    return TIVEX_GetXuCtrlVer(xu, idx) && (xu[2] | (xu[3] << 8)) >= 0x300;
}

// A camera that no longer answers a one-byte register read has left the bus
// (or stopped answering, which the host cannot tell apart).
inline bool CameraGone(BYTE idx)
{
    BYTE b = 0;
    return !TIVEX_RegRead(0x0020, 1, &b, idx);
}

}  // namespace kirotool
