#include "ctrl/KiroCtrl.h"

#include "dev/KiroDev.h"
#include "port/event.h"
#include "trace/XTrace.h"
#include "uvc/UvcEnum.h"

#include <algorithm>
#include <cstring>

namespace {

unsigned Addr(const void *p)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

void (*CKiroCtrl::s_pfnViewStep)(const CKiroCtrl &) = nullptr;

// COM is left to the enumeration workers: this constructor runs while the
// library is being loaded (under the loader lock on Windows), where COM must
// not be initialised.
CKiroCtrl::CKiroCtrl()
{
    XTRACE0("=== CKiroCtrl::CKiroCtrl ====");
    m_nDevCount = 0;
    m_nCurDev = 0;
    m_bFreeBusy = 0;
    for (HANDLE &h : m_hQueryEvent)
        h = kiro::port::EventCreate(true, true);
}

// Listed devices are deliberately not deleted here: a host frees them with
// TIVEX_FreeDevs before it unloads the library.
CKiroCtrl::~CKiroCtrl()
{
    const DWORD waitFor = static_cast<DWORD>(std::min(std::max(m_nDevCount, 0), kQueryEvents));
    kiro::port::EventWaitAll(m_hQueryEvent, waitFor, 1000);
    for (HANDLE &h : m_hQueryEvent) {
        kiro::port::EventClose(h);
        h = nullptr;
    }
    XTRACE0("=== CKiroCtrl::~CKiroCtrl ====");
    std::vector<CKiroDev *>().swap(m_oDevs);
}

bool CKiroCtrl::FirstDeviceSignature(char szSignature[4]) const
{
    std::lock_guard<std::recursive_mutex> g(m_ListLock);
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

BOOL CKiroCtrl::DevsAddElement(CKiroDev *pKiroDev)
{
    static const char *const fn = "CKiroCtrl::DevsAddElement";
    XTRACE_ENTER(0, fn);
    BOOL ok = FALSE;
    std::unique_lock<std::recursive_mutex> g(m_ListLock);
    if (m_nDevCount >= kMaxDevs) {
        // A 256th entry would be unreachable through a BYTE index and would
        // wrap every count of the list.
        XTRACEX("m_oDevs FULL (%d devices), 0x%08X NOT ADDED.XXXXXXXXXX", m_nDevCount, Addr(pKiroDev));
    } else if (DevsFindElement(pKiroDev->m_szDevPath)) {
        // Checked again here, under the add turn: a worker of an earlier
        // enumeration that ran late may have listed the camera after this
        // one's worker looked.
        XTRACEX("szDevPath already exist in array.XXXXXXXXXX");
    } else {
        DevsIndexUpdate();
        auto before = [](const CKiroDev *a, const CKiroDev *b) {
            if (a->m_wHub != b->m_wHub)
                return a->m_wHub < b->m_wHub;
            if (a->m_wPort != b->m_wPort)
                return a->m_wPort < b->m_wPort;
            return a->m_szDevPath < b->m_szDevPath;
        };
        const int held = std::min(m_nHeldCount, static_cast<int>(m_oDevs.size()));
        const auto at = std::upper_bound(m_oDevs.begin() + held, m_oDevs.end(), pKiroDev, before);
        const int slot = static_cast<int>(at - m_oDevs.begin());
        m_oDevs.insert(at, pKiroDev);
        XTRACE0("m_oDevs[%d] = 0x%08X ADDED", slot, Addr(pKiroDev));
        DevsIndexUpdate();
        // Outside an enumeration the host may read the list at any moment.
        if (m_nEnumRunning.load() == 0)
            m_nHeldCount = m_nDevCount;
        ok = TRUE;
    }
    g.unlock();
    m_bAddBusy = FALSE;
    XTRACE_LEAVE(0, fn);
    return ok;
}

BOOL CKiroCtrl::DevsFindElement(const std::wstring &szDevPath)
{
    static const char *const fn = "CKiroCtrl::DevsFindElement";
    XTRACE_ENTER(0, fn);
    std::lock_guard<std::recursive_mutex> g(m_ListLock);
    const size_t n = m_oDevs.size() % 256;
    for (size_t i = 0; i < n; ++i) {
        if (m_oDevs[i] && m_oDevs[i]->m_szDevPath == szDevPath) {
            XTRACE_LEAVE(0, fn);
            return TRUE;
        }
    }
    XTRACE_LEAVE(0, fn);
    return FALSE;
}

BOOL CKiroCtrl::DevsDelElement(std::wstring &szDevPath)
{
    static const char *const fn = "CKiroCtrl::DevsDelElement";
    XTRACE_ENTER(0, fn);
    // Cutting at '{' drops the interface-class part, so a path of any
    // interface class of the camera finds its entry.
    const size_t brace = szDevPath.find(L'{');
    if (brace != std::wstring::npos)
        szDevPath.erase(brace);
    std::lock_guard<std::recursive_mutex> g(m_ListLock);
    const size_t n = m_oDevs.size() % 256;
    for (size_t i = 0; i < n; ++i) {
        if (m_oDevs[i] && m_oDevs[i]->m_szDevPath.find(szDevPath) != std::wstring::npos) {
            XTRACE_LEAVE(0, fn);
            return DevsDelElement(static_cast<BYTE>(i));
        }
    }
    XTRACE_LEAVE(0, fn);
    return FALSE;
}

BOOL CKiroCtrl::DevsDelElement(BYTE bIndex)
{
    static const char *const fn = "CKiroCtrl::DevsDelElement";
    XTRACE_ENTER(0, fn);
    std::lock_guard<std::recursive_mutex> g(m_ListLock);
    CKiroDev *&entry = m_oDevs.at(bIndex);
    XTRACE0("m_oDevs[%d] = 0x%08X DELETING...", static_cast<int>(bIndex), Addr(entry));
    // Out of the readers' view before it is gone.
    CKiroDev *gone = entry;
    entry = nullptr;
    if (static_cast<int>(bIndex) < m_nHeldCount)
        --m_nHeldCount;
    DevsIndexUpdate();
    gone->Release();
    XTRACE_LEAVE(0, fn);
    return TRUE;
}

void CKiroCtrl::DevsIndexUpdate()
{
    static const char *const fn = "CKiroCtrl::DevsIndexUpdate";
    XTRACE_ENTER(0, fn);
    std::lock_guard<std::recursive_mutex> g(m_ListLock);
    m_oDevs.erase(std::remove(m_oDevs.begin(), m_oDevs.end(), nullptr), m_oDevs.end());
    m_nDevCount = static_cast<int>(m_oDevs.size());
    // Readers see at most the shorter of the two lists while the slots
    // change, and never a slot past the count; a slot is written before a
    // count that covers it is.
    const int before = m_nViewCount.load(std::memory_order_relaxed);
    const int after = std::min(m_nDevCount, kMaxDevs);
    auto step = [this] {
        if (s_pfnViewStep)
            s_pfnViewStep(*this);
    };
    m_nViewCount.store(std::min(before, after), std::memory_order_release);
    step();
    for (int i = 0; i < after; ++i) {
        m_aView[i].store(m_oDevs[static_cast<size_t>(i)], std::memory_order_release);
        step();
    }
    for (int i = after; i < before; ++i)
        m_aView[i].store(nullptr, std::memory_order_release);
    m_nViewCount.store(after, std::memory_order_release);
    XTRACE_LEAVE(0, fn);
}

void CKiroCtrl::FreeDevs()
{
    static const char *const fn = "CKiroCtrl::FreeDevs";
    XTRACE0("***********************************************************");
    XTRACE_ENTER(0, fn);
    {
        // Workers still identifying cameras of this list (their host's wait
        // ran out) drop their device instead of adding it to the next list.
        std::lock_guard<std::recursive_mutex> g(m_ListLock);
        ++m_uListGeneration;
        while (!m_oDevs.empty())
            DevsDelElement(static_cast<BYTE>(0));
        m_nDevCount = 0;
        m_nHeldCount = 0;
    }
    // The devices' interfaces are released: the apartment may end (a worker
    // still running keeps it through its own membership).
    kiro::uvcenum::ReleaseApartment();
    XTRACE_LEAVE(0, fn);
    XTRACE0("***********************************************************");
}
