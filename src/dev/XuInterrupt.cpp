// The XU interrupt event: a wait loop on the host's thread that lives from
// Open to Close, one pass per camera notification.
#include "dev/KiroDev.h"

#include "port/event.h"
#include "port/port.h"
#include "trace/XTrace.h"
#include "uvc/UvcSys.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr DWORD kWaitAbandoned = 0x80;
constexpr int kCloseLooks = 10;
constexpr DWORD kCloseLookMs = 100;

void Print(const char *fmt, unsigned long v)
{
    std::printf(fmt, v);
    std::fflush(stdout);
}

}  // namespace

BOOL CKiroDev::OpenXuInterruptEvent(BYTE bIndex)
{
    XuIntWaiter self{0, nullptr, false};
    {
        std::lock_guard<std::mutex> g(m_XuIntMutex);
        self.qwId = m_qwXuIntNextId++;
    }
    if (!XuIntOpen(&self))
        return FALSE;
    {
        std::lock_guard<std::mutex> g(m_XuIntMutex);
        m_XuIntWaiters.push_back(&self);
        m_bXuIntLoopState = 1;
    }
    BOOL result = TRUE;
    XuIntArming arming;
    for (;;) {
        HANDLE h = kiro::uvcsys::Sys().createEvent(false, false);
        if (!h) {
            // Waiting on no event would fail at once and turn the loop
            // without pause until Close; the loop ends instead.
            Print("CreateEvent failed\n", 0);
            result = FALSE;
            break;
        }
        {
            std::lock_guard<std::mutex> g(m_XuIntMutex);
            // A Close that came between two passes found no event to signal.
            if (self.bStop) {
                kiro::port::EventClose(h);
                break;
            }
            self.hEvent = h;
            m_hXuInterruptEvent = h;
        }
        const LONG hr = XuIntEnable(&self, h, arming);
        XTRACEX("register for auto update events, m_hXuInterruptEvent:%d",
                static_cast<int>(reinterpret_cast<intptr_t>(h)));
        if (hr < 0)
            Print("Failed to register for auto-update event : %x\n", static_cast<unsigned long>(hr));
        const DWORD w = kiro::port::EventWait(h, kiro::port::kWaitForever);
        XTRACEX("dwError:%x", static_cast<unsigned>(w));
        const LONG hrCancel = XuIntDisable(&self, h, arming);
        if (hrCancel < 0)
            Print("Cancel event returns : %x\n", static_cast<unsigned long>(hrCancel));
        if (w == kiro::port::kWaitFailed || w == kWaitAbandoned || w == kiro::port::kWaitTimeout)
            Print("Wait failed : %d\n", w);
        Print("Wait returned : %d\n", w);
        bool stop = false;
        {
            std::lock_guard<std::mutex> g(m_XuIntMutex);
            kiro::port::EventClose(h);
            self.hEvent = nullptr;
            if (m_hXuInterruptEvent == h) {
                m_hXuInterruptEvent = nullptr;
                for (const XuIntWaiter *other : m_XuIntWaiters)
                    if (other->hEvent)
                        m_hXuInterruptEvent = other->hEvent;
            }
            stop = self.bStop;
        }
        if (stop)
            break;
        // The camera left: no notification will come, and nobody may be
        // there to call Close.
        if (XuIntGone()) {
            XTRACEX("camera removed.XXXXXXXXXX");
            result = FALSE;
            break;
        }
        // Still running, so the wake-up was the camera's, not Close's.
        if (w == kiro::port::kWaitObject0)
            if (TIVEX_XU_CALLBACK pfn = m_pfnXuCallback.load())
                pfn(bIndex);
    }
    XuIntClose(&self);
    std::lock_guard<std::mutex> g(m_XuIntMutex);
    for (auto it = m_XuIntWaiters.begin(); it != m_XuIntWaiters.end(); ++it)
        if (*it == &self) {
            m_XuIntWaiters.erase(it);
            break;
        }
    if (m_XuIntWaiters.empty())
        m_bXuIntLoopState = 2;
    return result;
}

BOOL CKiroDev::CloseXuInterruptEvent()
{
    std::vector<uint64_t> stopped;
    {
        std::lock_guard<std::mutex> g(m_XuIntMutex);
        if (m_XuIntWaiters.empty())
            return FALSE;
        m_bXuIntLoopState = 0;
        for (XuIntWaiter *w : m_XuIntWaiters) {
            w->bStop = true;
            stopped.push_back(w->qwId);
            if (w->hEvent)
                kiro::port::EventSet(w->hEvent);
        }
    }
    // Ended once none of the waiters this call stopped is still inside.
    auto allEnded = [&] {
        std::lock_guard<std::mutex> g(m_XuIntMutex);
        for (const XuIntWaiter *w : m_XuIntWaiters)
            for (uint64_t id : stopped)
                if (w->qwId == id)
                    return false;
        return true;
    };
    for (int look = 0; look < kCloseLooks; ++look) {
        kiro::port::SleepMs(kCloseLookMs);
        if (allEnded()) {
            XTRACEX("CloseXuInterruptEvent");
            return TRUE;
        }
    }
    kiro::port::SleepMs(kCloseLookMs);
    return FALSE;
}
