// CUvcDev: one camera as the operating system presents it.
#pragma once

#include "KiroSDK.h"

class CUvcDev {
public:
    CUvcDev() = default;
    virtual ~CUvcDev() = default;
    CUvcDev(const CUvcDev &) = delete;
    CUvcDev &operator=(const CUvcDev &) = delete;
};
