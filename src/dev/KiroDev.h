// CKiroDev: a camera built on one of the maker's controller chips.
#pragma once

#include "uvc/UvcDev.h"

class CKiroDev : public CUvcDev {
public:
    CKiroDev() = default;
    ~CKiroDev() override = default;
};
