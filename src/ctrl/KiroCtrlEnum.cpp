// Enumeration: one worker per video device the system lists (and per
// virtual camera when KIRO_SIM names them); each identifies its device and
// adds it to the list or deletes it.
#include "ctrl/KiroCtrl.h"

#include "dev/KiroDev.h"
#include "port/event.h"
#include "port/port.h"
#include "trace/XTrace.h"
#include "dev/IcList.h"
#include "uvc/UvcEnum.h"

#include <memory>
#include <mutex>
#include <set>

namespace {

const char *const kEqualsLine = "===========================================================";

unsigned Addr(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

// 10 ms polls: the host's wait for the workers, and a worker's wait for its
// turn to add, give up after more than this many.
constexpr int kPollLimit = 500;
constexpr DWORD kPollMs = 10;

}  // namespace

CKiroCtrl::ENUM_PARAM::~ENUM_PARAM()
{
    kiro::uvcenum::Release(pPropertyBag);
    kiro::uvcenum::Release(pMoniker);
}

BOOL CKiroCtrl::EnumDevs()
{
    static const char *const fn = "CKiroCtrl::EnumDevs";
    // The system device enumerator and the monikers it hands the workers
    // live in the multithreaded apartment the library holds from here to
    // FreeDevs; the host's thread joins it for the walk unless the host gave
    // the thread an apartment of its own. Never while the library is loaded.
    kiro::uvcenum::HoldApartment();
    const bool comTaken = kiro::uvcenum::EnterApartment();
    m_pDevEnum = nullptr;
    m_pEnumMoniker = nullptr;
    m_pMoniker = nullptr;
    m_bEnumResult = TRUE;
    ++m_nEnumRunning;
    // Not reset to 0: a worker of an earlier enumeration that timed out still
    // counts itself down when it ends, and this wait includes it.
    XTRACE0("%s", kEqualsLine);
    XTRACE_ENTER(0, fn);
    XTRACE0("UVC Device Enum");

    int started = 0;
    bool full = false;
    std::vector<kiro::port::LibraryThread> workers;
    // Beyond 256 candidates one enumeration starts no more workers.
    auto room = [&]() {
        if (started < kMaxEnumCandidates)
            return true;
        if (!full)
            XTRACEX("More than %d video devices: the rest are not enumerated.XXXXXXXXXX", kMaxEnumCandidates);
        full = true;
        return false;
    };
    auto start = [&](ENUM_PARAM *p) {
        p->pCtrl = this;
        p->uListGeneration = m_uListGeneration.load();
        p->pKiroDev = new CKiroDev;
        ++started;
        StartWorker(p, workers);
    };

    std::set<std::wstring> listed;
    kiro::uvcenum::WalkVideoCategory(
        &m_pDevEnum, &m_pEnumMoniker, &m_pMoniker,
        [&](IMoniker *m) {
            if (!room()) {
                kiro::uvcenum::Release(m);
                return false;
            }
            auto *p = new ENUM_PARAM;
            p->bSource = ENUM_PARAM::SRC_VIDEO_CATEGORY;
            p->pMoniker = m;
            start(p);
            return true;
        },
        &listed);
    kiro::uvcenum::WalkWinUsbCandidates(listed, [&](const kiro::uvcenum::WinUsbCandidate &c) {
        if (!room())
            return false;
        auto *p = new ENUM_PARAM;
        p->bSource = ENUM_PARAM::SRC_WINUSB;
        p->winUsb = c;
        start(p);
        return true;
    });
    kiro::uvcenum::WalkUdevCandidates([&](const std::wstring &sysPath) {
        if (!room())
            return false;
        auto *p = new ENUM_PARAM;
        p->bSource = ENUM_PARAM::SRC_UDEV;
        p->szSysPath = sysPath;
        start(p);
        return true;
    });
    for (const kiro::SimCameraInfo &info : kiro::SimLink::List()) {
        if (!room())
            break;
        auto *p = new ENUM_PARAM;
        p->bSource = ENUM_PARAM::SRC_VIRTUAL;
        p->simInfo = info;
        start(p);
    }

    int sleeps = 0;
    while (m_lEnumPending.load() > 0) {
        kiro::port::SleepMs(kPollMs);
        if (++sleeps > kPollLimit) {
            m_bEnumResult = FALSE;
            break;
        }
    }
    SettleWorkers(workers, m_lEnumPending.load() == 0);
    {
        // From here the host holds every index of the list.
        std::lock_guard<std::recursive_mutex> g(m_ListLock);
        m_nHeldCount = m_nDevCount;
        --m_nEnumRunning;
    }
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", kEqualsLine);
    if (comTaken)
        kiro::uvcenum::LeaveApartment();
    return m_bEnumResult;
}

void CKiroCtrl::SettleWorkers(std::vector<kiro::port::LibraryThread> &workers, bool allEnded)
{
    if (!allEnded && !workers.empty())
        kiro::port::PinModule();
    for (kiro::port::LibraryThread &t : workers) {
        // An ended worker has only its thread's own exit left: joining it
        // keeps an unload that follows from unmapping code it still runs.
        if (allEnded)
            t.Join();
        else
            t.Detach();
    }
    workers.clear();
}

void CKiroCtrl::StartWorker(ENUM_PARAM *pParam, std::vector<kiro::port::LibraryThread> &workers)
{
    ++m_lEnumPending;
    // A library thread: a worker that outlives the host's wait keeps the
    // module it runs in loaded until it ends.
    kiro::port::LibraryThread worker;
    if (worker.Start([pParam] { TaskExecThdEnum(pParam); })) {
        workers.push_back(std::move(worker));
    } else {
        XTRACEX("worker thread start FAILED. DELETE pKiroDev = 0x%08X XXXXXXXXXX", Addr(pParam->pKiroDev));
        delete pParam->pKiroDev;
        delete pParam;
        --m_lEnumPending;
    }
}

void CKiroCtrl::WaitAddTurn()
{
    int sleeps = 0;
    BOOL idle = FALSE;
    while (!m_bAddBusy.compare_exchange_strong(idle, TRUE)) {
        idle = FALSE;
        kiro::port::SleepMs(kPollMs);
        if (++sleeps == kPollLimit + 1)
            m_bEnumResult = FALSE;
    }
}

bool CKiroCtrl::QueryCandidate(ENUM_PARAM &R)
{
    CKiroDev &D = *R.pKiroDev;
    switch (R.bSource) {
    case ENUM_PARAM::SRC_VIDEO_CATEGORY:
        if (!kiro::uvcenum::BindPropertyBag(R.pMoniker, &R.pPropertyBag))
            return false;
        XTRACE0("Got pPropertyBag");
        if (!kiro::uvcenum::ReadPropertyBag(D, R.pPropertyBag))
            return false;
        break;
    case ENUM_PARAM::SRC_UDEV:
        if (!kiro::uvcenum::ReadUdevDevice(D, R.szSysPath))
            return false;
        break;
    case ENUM_PARAM::SRC_VIRTUAL:
        if (!D.QuerySimParams(R.simInfo))
            return false;
        break;
    case ENUM_PARAM::SRC_WINUSB:
        if (!kiro::uvcenum::ReadWinUsbDevice(D, R.winUsb))
            return false;
        break;
    }
    // Another worker may be adding to the list at this moment: searching a
    // list that grows (and moves) under the search would read freed memory.
    R.pCtrl->WaitAddTurn();
    const BOOL listed = R.pCtrl->DevsFindElement(D.m_szDevPath);
    R.pCtrl->m_bAddBusy = FALSE;
    if (listed) {
        XTRACEX("szDevPath already exist in array.XXXXXXXXXX");
        return false;
    }
    // A virtual camera, and one bound to WinUSB, keep the connection kind
    // that routes them to their transport.
    if (R.bSource == ENUM_PARAM::SRC_VIDEO_CATEGORY || R.bSource == ENUM_PARAM::SRC_UDEV)
        D.m_bConnKind = CONN_VIDEO_CATEGORY;
    // A capture device that is not a USB camera has no "VID_" in its path.
    D.m_szVidPid = CUvcDev::VidPidFromPath(kiro::port::Widen(kiro::port::Narrow(D.m_szDevPath)));
    if (D.m_szVidPid.empty())
        return false;
    if (!D.GetBcdDevice() || !D.GetHubPort())
        return false;
    if (R.bSource == ENUM_PARAM::SRC_VIDEO_CATEGORY) {
        if (!kiro::uvcenum::BindBaseFilter(R.pMoniker, &D.m_pBaseFilter))
            return false;
        XTRACE0("ACQUIRING m_pBaseFilter = 0x%08X", Addr(D.m_pBaseFilter));
    }
    if (!D.QueryDriverType() || !D.AcquireIoHandle())
        return false;
    if (D.DevQueryBackendInfo())
        XTRACE0("Candidate camera device: Tivex confirmed!!!");
    else
        XTRACE0("Candidate camera device: Other Vendor!!!");
    return true;
}

void (*CKiroCtrl::s_pfnWorkerTestHook)(CKiroDev &) = nullptr;

namespace {

struct WorkerRun {
    CKiroCtrl::ENUM_PARAM *R;
    bool added;
};

}  // namespace

void CKiroCtrl::RunWorker(void *p)
{
    WorkerRun &run = *static_cast<WorkerRun *>(p);
    ENUM_PARAM *R = run.R;
    CKiroCtrl *ctrl = R->pCtrl;
    CKiroDev *D = R->pKiroDev;
    try {
        if (s_pfnWorkerTestHook)
            s_pfnWorkerTestHook(*D);
        // Identification waits for another process's multi-step operation
        // only a part of the host's wait, so that the camera is listed.
        D->m_nIdentComboPolls = CKiroDev::kIdentLockPolls;
        D->m_bComboMissed = false;
        const bool opened = QueryCandidate(*R);
        // Whatever step failed, the family decides: a device that never
        // reached identification holds family 0.
        bool listed = D->IdentifyParams() != FALSE;
        if (!listed && opened && D->m_bComboMissed && D->SignatureKnown()) {
            // Busy in another process's operation (an upgrade holds the camera
            // for seconds): listed, and identified on its first use.
            D->m_bIdentDeferred = true;
            listed = true;
            XTRACEX("the camera is busy in another process's operation: listed, identified on first use.XXXXXXXXXX");
        }
        D->m_nIdentComboPolls = 0;
        if (listed) {
            ctrl->WaitAddTurn();
            try {
                std::lock_guard<std::recursive_mutex> g(ctrl->m_ListLock);
                if (R->uListGeneration == ctrl->m_uListGeneration.load()) {
                    run.added = ctrl->DevsAddElement(D) != FALSE;
                } else {
                    XTRACEX("the list was freed during identification: 0x%08X NOT ADDED.XXXXXXXXXX", Addr(D));
                    ctrl->m_bAddBusy = FALSE;
                }
            } catch (...) {
                ctrl->m_bAddBusy = FALSE;
                throw;
            }
        }
    } catch (...) {
        XTRACEX("exception !!! XXXXXXXXXX");
        run.added = false;
    }
}

DWORD CKiroCtrl::TaskExecThdEnum(ENUM_PARAM *pParam)
{
    static const char *const fn = "CKiroCtrl::TaskExecThdEnum";
    std::unique_ptr<ENUM_PARAM> R(pParam);
    CKiroCtrl *ctrl = R->pCtrl;
    CKiroDev *D = R->pKiroDev;
    // The device's interfaces are obtained in the held multithreaded
    // apartment, so leaving it at the end does not end them.
    const bool comTaken = kiro::uvcenum::EnterApartment();
    XTRACE_ENTER(0, fn);
    XTRACE0("NEWING pKiroDev = 0x%08X", Addr(D));

    WorkerRun run{R.get(), false};
    if (!kiro::port::RunGuarded(&CKiroCtrl::RunWorker, &run)) {
        // A machine exception while identifying the camera (a bad answer
        // that the code did not expect, for instance). The device object may
        // be what faulted, so it is neither listed nor destroyed.
        XTRACEX("exception !!! XXXXXXXXXX");
        D = nullptr;
    } else if (!run.added) {
        XTRACE0("DELETE pKiroDev = 0x%08X", Addr(D));
        delete D;
    }
    R.reset();
    if (comTaken)
        kiro::uvcenum::LeaveApartment();
    XTRACE_LEAVE(0, fn);
    // Last: once the count drops the host may go on (free the list, change
    // the trace, unload the library) while this thread is still running.
    --ctrl->m_lEnumPending;
    return 0;
}
