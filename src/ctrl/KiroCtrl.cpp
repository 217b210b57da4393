#include "ctrl/KiroCtrl.h"

#include "dev/KiroDev.h"
#include "trace/XTrace.h"

CKiroCtrl::CKiroCtrl() = default;

// Listed devices are deliberately not deleted here: a host frees them with
// TIVEX_FreeDevs before it unloads the library.
CKiroCtrl::~CKiroCtrl() = default;

bool CKiroCtrl::FirstDeviceSignature(char szSignature[4]) const
{
    if (m_nDevCount == 0 || m_oDevs.empty())
        return false;
    // A listed device carries its chip-table entry once identification binds
    // it; until then no device can be listed, so there is nothing to compare.
    szSignature[0] = 0;
    return false;
}
