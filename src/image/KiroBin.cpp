#include "image/KiroBin.h"

#include <cstring>

CKiroBin::CKiroBin() : m_pBinBuf(new BYTE[kImageSize])
{
    std::memset(m_pBinBuf, 0xFF, kImageSize);
}

CKiroBin::~CKiroBin()
{
    delete[] m_pBinBuf;
}
