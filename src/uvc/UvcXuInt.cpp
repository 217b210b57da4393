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

// A virtual camera's interrupts, pushed by its server.
class CSimXuIntSource final : public CXuIntSource {
public:
    explicit CSimXuIntSource(const std::wstring &path)
    {
        const std::wstring mine = Upper(path);
        m_pWatch = kiro::SimWatch::Start([this, mine](const kiro::SimNotice &n) {
            if (n.kind == kiro::SimNotice::Interrupt && Upper(n.devicePath) == mine)
                Notify();
        });
    }
    // The watch goes first: its thread calls Notify on this object.
    ~CSimXuIntSource() override { m_pWatch.reset(); }
    bool Listening() const { return m_pWatch != nullptr; }

private:
    std::unique_ptr<kiro::SimWatch> m_pWatch;
};

}  // namespace

void CXuIntSource::Notify()
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_hTarget) {
        kiro::port::EventSet(m_hTarget);
        // One notification per arming, as a driver's event registration.
        m_hTarget = nullptr;
    } else {
        ++m_nPending;
    }
}

void CXuIntSource::Arm(HANDLE hEvent)
{
    std::lock_guard<std::mutex> g(m_Lock);
    if (m_nPending) {
        --m_nPending;
        kiro::port::EventSet(hEvent);
        m_hTarget = nullptr;
    } else {
        m_hTarget = hEvent;
    }
}

void CXuIntSource::Disarm()
{
    std::lock_guard<std::mutex> g(m_Lock);
    m_hTarget = nullptr;
}

BOOL CUvcDev::XuIntOpen()
{
    m_pXuInt.reset();
    if (m_bConnKind == CONN_VIRTUAL) {
        auto src = std::make_unique<CSimXuIntSource>(m_szDevPath);
        if (!src->Listening()) {
            XTRACEX("virtual camera: no interrupt watch.XXXXXXXXXX");
            return FALSE;
        }
        m_pXuInt = std::move(src);
        return TRUE;
    }
    return XuIntOpenOs();
}

LONG CUvcDev::XuIntEnable(HANDLE hEvent)
{
    if (m_pXuInt) {
        m_pXuInt->Arm(hEvent);
        return 0;
    }
    return m_bConnKind == CONN_VIRTUAL ? kFail : XuIntEnableOs(hEvent);
}

LONG CUvcDev::XuIntDisable(HANDLE hEvent)
{
    if (m_pXuInt) {
        m_pXuInt->Disarm();
        return 0;
    }
    return m_bConnKind == CONN_VIRTUAL ? kFail : XuIntDisableOs(hEvent);
}

void CUvcDev::XuIntClose()
{
    m_pXuInt.reset();
}
