#include "ctrl/DevNotify.h"

#include "port/devnotify.h"
#include "trace/XTrace.h"
#include "uvc/SimLink.h"
#include "uvc/UvcWatch.h"

#include <algorithm>
#include <cwctype>
#include <stdexcept>

CDevNotify::CDevNotify() = default;

CDevNotify::~CDevNotify()
{
    std::unique_ptr<kiro::SimWatch> sim;
    std::unique_ptr<kiro::uvcwatch::CSysWatch> sys;
    {
        std::lock_guard<std::mutex> u(m_UpdateLock);
        sim = std::move(m_pSimWatch);
        sys = std::move(m_pSysWatch);
    }
    sim.reset();
    sys.reset();
    {
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_qwGeneration;
    }
    m_Changed.notify_all();
#ifdef _WIN32
    // Here only while the DLL is unloaded, under the loader lock: a thread
    // still joinable holds the module itself, so it is past the library's
    // code (or gone with the process) and is never waited for.
    m_Thread.Detach();
#else
    m_Thread.Join();
    m_Stopped.Join();
#endif
}

void CDevNotify::AddRecipient(HANDLE hDevNotify, HANDLE hRecipient)
{
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Recipients.push_back({hDevNotify, hRecipient});
    }
    Update();
}

void CDevNotify::RemoveRecipient(HANDLE hDevNotify)
{
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Recipients.erase(std::remove_if(m_Recipients.begin(), m_Recipients.end(),
                                          [&](const Recipient &r) { return r.hDevNotify == hDevNotify; }),
                           m_Recipients.end());
        // A record on its way out may still be written through the
        // registration; the caller ends it only once that write is over, so
        // nothing ever goes through a registration that has ended. On the
        // dispatch thread (from the host's callback) the recipients of the
        // record are done already.
        if (!OnDispatchThread())
            m_Changed.wait(g, [this] { return !m_bCalling; });
    }
    Update();
}

bool CDevNotify::OnDispatchThread() const
{
    const uint64_t self = kiro::port::CurrentThreadToken();
    return self == m_DispatchId || (m_StoppedId != 0 && self == m_StoppedId);
}

void CDevNotify::SetCallback(TIVEX_EX_DEVICE_CHANGE_CALLBACK pfn, void *pCtx)
{
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_pfnCallback = pfn;
        m_pCallbackCtx = pCtx;
        // The function replaced may be running; from inside it nobody waits.
        if (!OnDispatchThread())
            m_Changed.wait(g, [this] { return !m_bCalling; });
    }
    Update();
}

void CDevNotify::Post(DWORD dwEvent, const std::wstring &path)
{
    TIVEX_EX_DEVICE_CHANGE r = {};
    r.dwSize = sizeof r;
    r.dwEvent = dwEvent;
    const size_t n = std::min(path.size(), static_cast<size_t>(TIVEX_EX_DEVPATH_CHARS - 1));
    for (size_t i = 0; i < n; ++i)
        r.szDevPath[i] = static_cast<WCHAR>(std::towupper(path[i]));
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Queue.push_back(r);
    }
    m_Changed.notify_all();
}

// The watches run while anybody listens. Windows tells registered windows of
// real cameras itself; everything else comes from the watches.
void CDevNotify::Update()
{
    // The dispatch thread ends with the last listener: a host that stops
    // listening before it exits leaves no thread for the unload to wait for
    // (a thread joined while a DLL unloads can hang the process's exit).
    kiro::port::LibraryThread ended;
    struct JoinEnded {
        kiro::port::LibraryThread &t;
        ~JoinEnded() { t.Join(); }
    } joinEnded{ended};
    kiro::port::LibraryThread stopped;
    JoinEnded joinStopped{stopped};
    std::lock_guard<std::mutex> u(m_UpdateLock);
    bool callback, recipients;
    {
        std::lock_guard<std::mutex> g(m_Lock);
        callback = m_pfnCallback != nullptr;
        recipients = !m_Recipients.empty();
        const bool onDispatch = kiro::port::CurrentThreadToken() == m_DispatchId;
        if (m_Stopped.Joinable() && kiro::port::CurrentThreadToken() != m_StoppedId) {
            stopped = std::move(m_Stopped);
            m_StoppedId = 0;
        }
        if (!callback && !recipients && m_Thread.Joinable()) {
            ++m_qwGeneration;
            m_Queue.clear();
            if (onDispatch) {
                // The last listener left from inside a delivery: the thread
                // cannot wait for itself, so it ends on its own once the
                // delivery is over.
                m_StoppedId = m_DispatchId;
                m_Stopped = std::move(m_Thread);
#ifdef _WIN32
                // It holds the module while it runs, and the host may
                // unload the library now; nobody needs to wait for it.
                m_Stopped.Detach();
#endif
            } else {
                ended = std::move(m_Thread);
            }
            m_DispatchId = 0;
            m_Changed.notify_all();
        } else if ((callback || recipients) && !m_Thread.Joinable()) {
            const uint64_t generation = ++m_qwGeneration;
            if (!m_Thread.Start([this, generation] { Dispatch(generation); }))
                throw std::runtime_error("the device-change thread cannot be started");
            m_DispatchId = m_Thread.Id();
        }
    }
    const bool any = callback || recipients;
    const bool system = callback || (recipients && !kiro::port::DevNotifySystemDelivers());
    auto post = [this](DWORD ev, const std::wstring &path) { Post(ev, path); };
    if (any && !m_pSimWatch)
        m_pSimWatch = kiro::SimWatch::Start([post](const kiro::SimNotice &n) {
            if (n.kind != kiro::SimNotice::Interrupt)
                post(n.kind == kiro::SimNotice::Arrival ? TIVEX_EX_DEVICE_ARRIVAL : TIVEX_EX_DEVICE_REMOVAL,
                     n.devicePath);
        });
    else if (!any)
        m_pSimWatch.reset();
    if (system && !m_pSysWatch)
        m_pSysWatch = kiro::uvcwatch::CSysWatch::Start(post);
    else if (!system)
        m_pSysWatch.reset();
}

void CDevNotify::Dispatch(uint64_t generation)
{
    std::unique_lock<std::mutex> g(m_Lock);
    for (;;) {
        m_Changed.wait(g, [&] { return m_qwGeneration != generation || !m_Queue.empty(); });
        if (m_qwGeneration != generation) {
            // Its id may go to another thread once it has ended.
            if (m_StoppedId == kiro::port::CurrentThreadToken())
                m_StoppedId = 0;
            return;
        }
        const TIVEX_EX_DEVICE_CHANGE r = m_Queue.front();
        m_Queue.pop_front();
        const std::vector<Recipient> to = m_Recipients;
        TIVEX_EX_DEVICE_CHANGE_CALLBACK pfn = m_pfnCallback;
        void *ctx = m_pCallbackCtx;
        m_bCalling = pfn != nullptr || !to.empty();
        g.unlock();
        const std::wstring path(r.szDevPath);
        XTRACE0("DeviceChange 0x%04X %ws", static_cast<unsigned>(r.dwEvent), path.c_str());
        for (const Recipient &t : to) {
            DWORD err = 0;
            if (!kiro::port::DevNotifyDeliver(t.hDevNotify, t.hRecipient, r.dwEvent, path, &r, sizeof r, &err))
                XTRACEX("DeviceChange delivery to 0x%08X FAILED. GetLastError() = %d XXXXXXXXXX",
                        static_cast<unsigned>(reinterpret_cast<uintptr_t>(t.hRecipient)), static_cast<int>(err));
        }
        if (pfn)
            pfn(&r, ctx);
        g.lock();
        m_bCalling = false;
        m_Changed.notify_all();
    }
}
