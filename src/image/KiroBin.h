// CKiroBin: the firmware image loader and its process-wide image buffer.
#pragma once

#include "KiroSDK.h"

#include <cstddef>

class CKiroBin {
public:
    static constexpr size_t kImageSize = 65536;

    CKiroBin();
    ~CKiroBin();
    CKiroBin(const CKiroBin &) = delete;
    CKiroBin &operator=(const CKiroBin &) = delete;

    BYTE *m_pBinBuf = nullptr;  // kImageSize bytes
};
