// The background external-ROM query: every listed camera decides its ROM on
// a worker of its own, since a probe may take seconds.
#include "ctrl/KiroCtrl.h"

#include "dev/KiroDev.h"
#include "port/event.h"
#include "port/port.h"
#include "trace/XTrace.h"


namespace {
const char kEquals[] = "===========================================================";
constexpr DWORD kEventWaitMs = 5000;
constexpr int kPendingPolls = 500;  // of 10 ms after the event wait
}  // namespace

void CKiroCtrl::TaskExecThdQueryExtRom(CKiroCtrl *pCtrl, BYTE bIndex, CKiroDev *D)
{
    XTRACE_ENTER(0, "CKiroCtrl::TaskExecThdQueryExtRom");
    try {
        if (!D->EnsureIdentified() || !D->QueryExtRomType())
            pCtrl->m_bQueryResult = FALSE;
        else if (D->m_dwRomSize != 0xFFFFFFFFu && D->m_bExtMemMode == 1 && !D->SetExtRomType())
            pCtrl->m_bQueryResult = FALSE;
    } catch (...) {
        pCtrl->m_bQueryResult = FALSE;
        XTRACEX("exception !!! XXXXXXXXXX");
    }
    // The host may have freed the device meanwhile (its wait ran out):
    // the last reference goes here then.
    D->Release();
    kiro::port::EventSet(pCtrl->m_hQueryEvent[bIndex % kQueryEvents]);
    // Last: once the count drops the host may go on, and at the end of the
    // process the events go with the registry while this thread still runs.
    --pCtrl->m_lQueryPending;
}

BOOL CKiroCtrl::QueryExtRom()
{
    m_bQueryResult = TRUE;
    m_lQueryPending = 0;
    XTRACE0("%s", kEquals);
    XTRACE_ENTER(0, "CKiroCtrl::QueryExtRom");
    const int n = DevCount();
    // The events serve 16 workers at a time; a longer list goes in batches
    // so that no camera is left unqueried.
    for (int first = 0; first < n; first += kQueryEvents) {
        const int batch = (n - first < kQueryEvents) ? n - first : kQueryEvents;
        std::vector<kiro::port::LibraryThread> workers;
        for (int i = 0; i < batch; ++i) {
            CKiroDev *D = nullptr;
            try {
                D = Dev(static_cast<BYTE>(first + i));
            } catch (...) {
                m_bQueryResult = FALSE;
                continue;
            }
            kiro::port::EventReset(m_hQueryEvent[i]);
            ++m_lQueryPending;
            D->AddRef();
            // A library thread, as an enumeration worker.
            kiro::port::LibraryThread worker;
            const BYTE index = static_cast<BYTE>(first + i);
            if (worker.Start([this, index, D] { TaskExecThdQueryExtRom(this, index, D); })) {
                workers.push_back(std::move(worker));
            } else {
                D->Release();
                --m_lQueryPending;
                kiro::port::EventSet(m_hQueryEvent[i]);
                m_bQueryResult = FALSE;
            }
        }
        kiro::port::EventWaitAll(m_hQueryEvent, static_cast<DWORD>(batch), kEventWaitMs);
        for (int polls = 0; m_lQueryPending != 0;) {
            kiro::port::SleepMs(10);
            if (++polls > kPendingPolls) {
                m_bQueryResult = FALSE;
                break;
            }
        }
        SettleWorkers(workers, m_lQueryPending == 0);
    }
    const BOOL ok = m_bQueryResult;
    if (!ok)
        XTRACEX("QueryExtRom FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroCtrl::QueryExtRom");
    XTRACE0("%s", kEquals);
    return ok;
}
