// The camera's status-interrupt notifications, as far as they are the same
// on every system: the virtual camera's, and the hand-over to an armed event.
#include "uvc/UvcDev.h"

#include "port/event.h"
#include "trace/XTrace.h"

#include <cwctype>

namespace {

// E_FAIL: the camera has no way to be armed.
constexpr LONG kFail = static_cast<LONG>(0x80004005);

std::wstring Upper(std::wstring s)
{
    for (auto &c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

// A virtual camera's interrupts, pushed by its server; its removal ends
// every wait.
class CSimXuIntSource final : public CXuIntSource {
public:
    explicit CSimXuIntSource(const std::wstring &path)
    {
        const std::wstring mine = Upper(path);
        m_pWatch = kiro::SimWatch::Start([this, mine](const kiro::SimNotice &n) {
            if (Upper(n.devicePath) != mine)
                return;
            if (n.kind == kiro::SimNotice::Interrupt)
                Notify();
            else if (n.kind == kiro::SimNotice::Removal)
                Gone();
        });
    }
    // The watch goes first: its thread calls Notify on this object.
    ~CSimXuIntSource() override { m_pWatch.reset(); }
    bool Listening() const { return m_pWatch != nullptr; }

private:
    std::unique_ptr<kiro::SimWatch> m_pWatch;
};

}  // namespace

CXuIntSource::Waiter *CXuIntSource::Find(const void *key)
{
    for (auto &w : m_Waiters)
        if (w.key == key)
            return &w;
    return nullptr;
}

void CXuIntSource::Notify()
{
    std::lock_guard<std::mutex> g(m_Lock);
    for (auto &w : m_Waiters) {
        if (w.hTarget) {
            kiro::port::EventSet(w.hTarget);
            // One notification per arming, as a driver's event registration.
            w.hTarget = nullptr;
        } else {
            ++w.nPending;
        }
    }
}

void CXuIntSource::Gone()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_bGone = true;
    for (auto &w : m_Waiters)
        if (w.hTarget) {
            kiro::port::EventSet(w.hTarget);
            w.hTarget = nullptr;
        }
}

bool CXuIntSource::IsGone() const
{
    std::lock_guard<std::mutex> g(m_Lock);
    return m_bGone;
}

void CXuIntSource::Join(const void *key)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (!Find(key))
        m_Waiters.push_back({key, nullptr, 0});
}

void CXuIntSource::Leave(const void *key)
{
    std::lock_guard<std::mutex> g(m_Lock);
    for (auto it = m_Waiters.begin(); it != m_Waiters.end(); ++it)
        if (it->key == key) {
            m_Waiters.erase(it);
            return;
        }
}

void CXuIntSource::Arm(const void *key, HANDLE hEvent)
{
    std::lock_guard<std::mutex> g(m_Lock);
    Waiter *w = Find(key);
    if (!w) {
        m_Waiters.push_back({key, nullptr, 0});
        w = &m_Waiters.back();
    }
    if (m_bGone) {
        kiro::port::EventSet(hEvent);
        w->hTarget = nullptr;
    } else if (w->nPending) {
        --w->nPending;
        kiro::port::EventSet(hEvent);
        w->hTarget = nullptr;
    } else {
        w->hTarget = hEvent;
    }
}

void CXuIntSource::Disarm(const void *key)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (Waiter *w = Find(key))
        w->hTarget = nullptr;
}

BOOL CUvcDev::XuIntOpen(const void *key)
{
    std::lock_guard<std::mutex> g(m_XuIntSourceLock);
    if (m_nXuIntUsers == 0) {
        m_pXuInt.reset();
        if (m_bConnKind == CONN_VIRTUAL) {
            auto src = std::make_unique<CSimXuIntSource>(m_szDevPath);
            if (!src->Listening()) {
                XTRACEX("virtual camera: no interrupt watch.XXXXXXXXXX");
                return FALSE;
            }
            m_pXuInt = std::move(src);
        } else if (!XuIntOpenOs()) {
            return FALSE;
        }
    }
    ++m_nXuIntUsers;
    if (m_pXuInt)
        m_pXuInt->Join(key);
    return TRUE;
}

LONG CUvcDev::XuIntEnable(const void *key, HANDLE hEvent, XuIntArming &arming)
{
    std::shared_ptr<CXuIntSource> src;
    {
        std::lock_guard<std::mutex> g(m_XuIntSourceLock);
        src = m_pXuInt;
    }
    if (src) {
        src->Arm(key, hEvent);
        return 0;
    }
    return m_bConnKind == CONN_VIRTUAL ? kFail : XuIntEnableOs(hEvent, arming);
}

LONG CUvcDev::XuIntDisable(const void *key, HANDLE hEvent, XuIntArming &arming)
{
    std::shared_ptr<CXuIntSource> src;
    {
        std::lock_guard<std::mutex> g(m_XuIntSourceLock);
        src = m_pXuInt;
    }
    if (src) {
        src->Disarm(key);
        return 0;
    }
    return m_bConnKind == CONN_VIRTUAL ? kFail : XuIntDisableOs(hEvent, arming);
}

bool CUvcDev::XuIntGone()
{
    std::lock_guard<std::mutex> g(m_XuIntSourceLock);
    return m_pXuInt && m_pXuInt->IsGone();
}

void CUvcDev::XuIntClose(const void *key)
{
    std::shared_ptr<CXuIntSource> last;
    {
        std::lock_guard<std::mutex> g(m_XuIntSourceLock);
        if (m_nXuIntUsers == 0)
            return;
        if (m_pXuInt)
            m_pXuInt->Leave(key);
        if (--m_nXuIntUsers == 0)
            last = std::move(m_pXuInt);
    }
    // Destroyed outside the lock: a source's thread may be delivering a
    // notice, and its destructor waits for it.
    last.reset();
}
