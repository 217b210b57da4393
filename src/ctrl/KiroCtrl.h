// CKiroCtrl: the process-wide registry of listed cameras.
#pragma once

#include "KiroSDK.h"

#include <vector>

class CKiroDev;

class CKiroCtrl {
public:
    CKiroCtrl();
    ~CKiroCtrl();
    CKiroCtrl(const CKiroCtrl &) = delete;
    CKiroCtrl &operator=(const CKiroCtrl &) = delete;

    // The device-index check every device export makes before any I/O.
    bool IndexValid(BYTE bIndex) const
    {
        if (m_nDevCount == 0)
            return false;
        return static_cast<int>(bIndex) + 1 <= m_nDevCount;
    }
    // The array access; throws std::out_of_range outside the array.
    CKiroDev *Dev(BYTE bIndex) const { return m_oDevs.at(bIndex); }
    // The IC-list signature text (up to 3 characters and its NUL) of the
    // camera at m_nCurDev, for the image loader's header check; false when no
    // camera is listed.
    bool FirstDeviceSignature(char szSignature[4]) const;

    std::vector<CKiroDev *> m_oDevs;
    int m_nDevCount = 0;
    int m_nCurDev = 0;
    BYTE m_bFreeBusy = 0;
};
