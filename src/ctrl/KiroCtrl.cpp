#include "ctrl/KiroCtrl.h"

#include "dev/KiroDev.h"
#include "trace/XTrace.h"

#include <cstring>

CKiroCtrl::CKiroCtrl() = default;

// Listed devices are deliberately not deleted here: a host frees them with
// TIVEX_FreeDevs before it unloads the library.
CKiroCtrl::~CKiroCtrl() = default;

bool CKiroCtrl::FirstDeviceSignature(char szSignature[4]) const
{
    if (m_nDevCount == 0 || m_nCurDev < 0 || static_cast<size_t>(m_nCurDev) >= m_oDevs.size() ||
        !m_oDevs[m_nCurDev])
        return false;
    const char *sig = m_oDevs[m_nCurDev]->m_Backend.szSignature;
    // Every IC-list signature is terminated within its four bytes; the last
    // byte is forced so that a copy never runs past the field.
    std::memcpy(szSignature, sig, 3);
    szSignature[3] = 0;
    return true;
}
