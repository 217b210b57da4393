// CKiroCtrl: the process-wide registry of listed cameras.
#pragma once

#include "KiroSDK.h"
#include "ctrl/DevNotify.h"
#include "port/event.h"
#include "uvc/SimLink.h"
#include "uvc/UvcEnum.h"

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

class CKiroDev;
struct IMoniker;
struct IPropertyBag;
struct ICreateDevEnum;
struct IEnumMoniker;

class CKiroCtrl {
public:
    CKiroCtrl();
    ~CKiroCtrl();
    CKiroCtrl(const CKiroCtrl &) = delete;
    CKiroCtrl &operator=(const CKiroCtrl &) = delete;

    // The device-index check every device export makes before any I/O.
    // Lock-free: every export passes here, from as many threads as the host
    // has cameras, and a mutex shared by all of them would make the threads
    // of different cameras wait for each other on every exchange.
    bool IndexValid(BYTE bIndex) const
    {
        return static_cast<int>(bIndex) < m_nViewCount.load(std::memory_order_acquire);
    }
    // The device at bIndex of the published list; throws std::out_of_range
    // outside it.
    CKiroDev *Dev(BYTE bIndex) const
    {
        CKiroDev *dev = nullptr;
        if (static_cast<int>(bIndex) < m_nViewCount.load(std::memory_order_acquire))
            dev = m_aView[bIndex].load(std::memory_order_acquire);
        if (!dev)
            throw std::out_of_range("CKiroCtrl::Dev");
        return dev;
    }
    int DevCount() const { return m_nViewCount.load(std::memory_order_acquire); }
    // The IC-list signature text (up to 3 characters and its NUL) of the
    // camera at m_nCurDev, for the image loader's header check; false when no
    // camera is listed.
    bool FirstDeviceSignature(char szSignature[4]) const;

    // ---- the device list ---------------------------------------------------
    // A list built from empty is in USB topology order (hub, then port),
    // then by path, so that an index names the same camera from one
    // enumeration to the next whatever order the workers finish in. A camera
    // the host may already hold by index never moves: one added after the
    // host got the list (a late worker, an enumeration without FreeDevs) goes
    // after every such camera.
    // FALSE (and the device stays the caller's) when the list is full or
    // already holds a device of the same path.
    BOOL DevsAddElement(CKiroDev *pKiroDev);
    BOOL DevsFindElement(const std::wstring &szDevPath);
    // Cuts szDevPath before its first '{' (written back) and deletes the first
    // device whose path contains the rest.
    BOOL DevsDelElement(std::wstring &szDevPath);
    BOOL DevsDelElement(BYTE bIndex);
    void DevsIndexUpdate();
    void FreeDevs();

    // ---- enumeration -----------------------------------------------------------
    BOOL EnumDevs();

    // One candidate of a running enumeration, handed to its worker.
    struct ENUM_PARAM {
        enum Source : BYTE { SRC_VIDEO_CATEGORY, SRC_UDEV, SRC_VIRTUAL, SRC_WINUSB };
        CKiroCtrl *pCtrl = nullptr;
        CKiroDev *pKiroDev = nullptr;
        IMoniker *pMoniker = nullptr;         // SRC_VIDEO_CATEGORY; owned, released by the worker
        IPropertyBag *pPropertyBag = nullptr;
        Source bSource = SRC_VIDEO_CATEGORY;
        std::wstring szSysPath;               // SRC_UDEV
        kiro::SimCameraInfo simInfo;          // SRC_VIRTUAL
        kiro::uvcenum::WinUsbCandidate winUsb;  // SRC_WINUSB
        unsigned uListGeneration = 0;         // m_uListGeneration when started
        ~ENUM_PARAM();
    };
    static DWORD TaskExecThdEnum(ENUM_PARAM *pParam);
    // Test hook: called on every enumeration worker before it identifies its
    // device; tests inject faults through it. Null in the product.
    static void (*s_pfnWorkerTestHook)(CKiroDev &);

    // ---- device-change notification -------------------------------------------
    // Every successful registration is kept; each unregistration ends the
    // latest one still active, so all of them can be removed.
    BOOL DeviceChangeRegister(HANDLE hRecipient);
    BOOL DeviceChangeUnregister();
    HANDLE m_hDevNotify = nullptr;  // the latest active registration
    std::vector<HANDLE> m_oDevNotifyRegs;
    std::mutex m_NotifyRegLock;
    CDevNotify m_DevNotify;

    // The list holds at most this many devices: indexes and counts are BYTEs.
    static constexpr int kMaxDevs = 255;
    // Candidates one enumeration starts workers for.
    static constexpr int kMaxEnumCandidates = 256;
    static constexpr int kQueryEvents = 16;

    // Guards m_oDevs and m_nDevCount: late enumeration workers add while the
    // host reads the list. Every change is published to the readers' view by
    // DevsIndexUpdate, under this lock.
    mutable std::recursive_mutex m_ListLock;
    std::vector<CKiroDev *> m_oDevs;
    int m_nDevCount = 0;
    // Entries 0 .. m_nHeldCount - 1 are the ones the host may hold by index:
    // the list as the last EnumDevs returned it, and every addition since
    // that came while no EnumDevs ran. Guarded by m_ListLock.
    int m_nHeldCount = 0;
    // EnumDevs calls running (additions meanwhile are not yet the host's).
    std::atomic<int> m_nEnumRunning{0};
    // The readers' copy of the list: fixed slots that never move, so a reader
    // needs no lock. A slot past the count is null; while the list changes a
    // reader may see a device of the old or the new order, as it could
    // between two locked calls before.
    std::atomic<CKiroDev *> m_aView[kMaxDevs] = {};
    std::atomic<int> m_nViewCount{0};
    // Test hook: called between the steps of publishing the view, where a
    // reader on another thread may look. Null in the product.
    static void (*s_pfnViewStep)(const CKiroCtrl &);
    // Bumped by FreeDevs: a worker of an earlier list never adds to a later one.
    std::atomic<unsigned> m_uListGeneration{0};
    int m_nCurDev = 0;
    std::atomic<BYTE> m_bFreeBusy{0};
    HANDLE m_hQueryEvent[kQueryEvents] = {};

    // Background external-ROM query: one worker per listed device, at most
    // kQueryEvents at a time; larger lists are queried in batches.
    BOOL QueryExtRom();
    // The worker holds a reference on pDev (taken for it by the host's
    // thread) and lets it go at its end.
    static void TaskExecThdQueryExtRom(CKiroCtrl *pCtrl, BYTE bIndex, CKiroDev *pDev);
    // After a host's wait for its workers: joins them when every one has
    // ended; otherwise one outlives the wait, and since nothing then stops
    // the host from unloading the library under it, the library stays
    // loaded (port::PinModule) and the workers go on detached.
    static void SettleWorkers(std::vector<kiro::port::LibraryThread> &workers, bool allEnded);
    std::atomic<long> m_lQueryPending{0};
    std::atomic<BOOL> m_bQueryResult{TRUE};

    // Enumeration state.
    ICreateDevEnum *m_pDevEnum = nullptr;
    IEnumMoniker *m_pEnumMoniker = nullptr;
    IMoniker *m_pMoniker = nullptr;
    std::atomic<long> m_lEnumPending{0};
    std::atomic<BOOL> m_bEnumResult{TRUE};
    std::atomic<BOOL> m_bAddBusy{FALSE};

private:
    void StartWorker(ENUM_PARAM *pParam, std::vector<kiro::port::LibraryThread> &workers);
    // The worker's steps, under a guard against machine exceptions.
    static void RunWorker(void *pWorkerRun);
    // Steps of a worker up to identification; false rejects the candidate
    // before it is identified.
    static bool QueryCandidate(ENUM_PARAM &R);
    // Takes the add-busy flag: 10 ms polls; after more than 500 the running
    // enumeration is marked timed out, and the wait goes on.
    void WaitAddTurn();
};
