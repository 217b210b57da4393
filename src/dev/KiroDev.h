// CKiroDev: a camera built on one of the maker's controller chips.
#pragma once

#include "dev/XuCtrlTable.h"
#include "uvc/UvcDev.h"

#include <mutex>
#include <string>
#include <unordered_map>

class CKiroDev : public CUvcDev {
public:
    CKiroDev();
    ~CKiroDev() override;

    // ---- XU control table and sequence protocol -----------------------------
    BOOL XuGetCtrlLen();
    BOOL XuGetCtrlVer(kiro::XU_CTRL_VER *pVer);
    BOOL XuSeqContext(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuSetSeqWrapper(BYTE bSelector, BYTE *pPacket);
    BOOL XuGetSeqWrapper(BYTE bSelector, BYTE *pPacket);
    BOOL XuSeqContext512(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuSetSeqWrapper512(BYTE bSelector, BYTE *pPacket);
    BOOL XuGetSeqWrapper512(BYTE bSelector, BYTE *pPacket);
    BOOL XuSeqContextRead512Fast(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf);

    // ---- cross-process locks -----------------------------------------------
    BOOL LockDeviceControl(BOOL xLock);
    BOOL LockDevComboCmd(BOOL xLock);
    // Gives up every claim this process still holds through this device (the
    // destructor and the reset entry), then nothing is mapped.
    void ReleaseBothLocks();

    kiro::XU_CTRL XuCtrl[kiro::kXuCtrlCount] = {};
    BYTE m_bXuSeqLen = 8;
    WORD m_wXuSeqLen512 = 0;
    kiro::XU_CTRL_VER m_XuCtrlVer = {};

    // One lock slot: its view per claiming thread, since several threads of a
    // process may wait on one device's combo slot at once and each release
    // must write and unmap the view its own claim was made through.
    struct LockSlot {
        const char *name;          // "LockDeviceControl" / "LockDevComboCmd"
        const char *qualified;     // "CKiroDev::LockDeviceControl" / ...
        HANDLE *phMapping;         // &m_hDevMapping / &m_hDevApMapping
        const std::wstring *mappingName;
        std::mutex viewsMutex;
        std::unordered_map<DWORD, void *> views;  // thread id -> view
    };
    LockSlot m_DevLock;
    LockSlot m_DevApLock;

    // Polls of a lock wait before it gives up (1 ms apart).
    static constexpr int kLockPolls = 5000;
    // Size of the lock mappings.
    static constexpr size_t kLockMappingSize = 1024;

    // ---- OSD -------------------------------------------------------------------
    // The firmware draws the OSD only when its control version record carries "XU".
    BOOL XuOsdSupported() const;
    BOOL XuSetOsdCtrl(BYTE *pBlock18);
    BOOL XuGetOsdCtrl(BYTE *pBlock18);
    BOOL XuOsdEnableSet(int bEnable);
    BOOL XuOsdEnableGet(BYTE *pbEnable);
    BOOL XuOsdReset();
    BOOL XuOsdTimeSyncSet(const BYTE *pTime8);
    BOOL XuOsdTimeSyncGet(BYTE *pTime8);
    BOOL XuOsdStringSet(BYTE bString, const BYTE *pString16);
    BOOL XuOsdStringGet(BYTE bString, BYTE *pString16);
    BOOL XuOsdWindowSet(const BYTE *pWindow9);
    BOOL XuOsdWindowGet(BYTE *pWindow9);
    BOOL XuOsdHdrWrite();
    BOOL XuOsdColorSet(const BYTE *pColor9);
    BOOL XuOsdColorGet(BYTE *pColor9);

    // ---- H.264 extension unit -------------------------------------------------
    BOOL XuGetH264CtrlVer(WORD *pwVer);
    BOOL XuH264RateCtrlModeGet(TIVEX_H264_RATE_CTRL *pRec);
    BOOL XuH264RateCtrlModeSet(TIVEX_H264_RATE_CTRL *pRec);
    BOOL XuH264BitRateTargetGet(TIVEX_H264_BIT_RATE *pRec);
    BOOL XuH264BitRateTargetSet(TIVEX_H264_BIT_RATE *pRec);
    BOOL XuH264QpStepsGet(TIVEX_H264_QP_STEPS *pRec);
    BOOL XuH264QpStepsSet(TIVEX_H264_QP_STEPS *pRec);
    BOOL XuH264NextFrameTypeSet(TIVEX_H264_PICTURE_TYPE *pRec);
    BOOL XuH264Reset(TIVEX_H264_RESET_REC *pRec);

    DWORD m_bH264Support = 0;
    WORD m_wH264CtrlVer = 0;

private:
    BOOL LockSlotTake(LockSlot &slot);
    BOOL LockSlotRelease(LockSlot &slot);
};
