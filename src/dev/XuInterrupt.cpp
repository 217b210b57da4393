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
    if (!XuIntOpen())
        return FALSE;
    BOOL result = TRUE;
    m_bXuIntLoopState = 1;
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
            m_hXuInterruptEvent = h;
        }
        const LONG hr = XuIntEnable(h);
        XTRACEX("register for auto update events, m_hXuInterruptEvent:%d",
                static_cast<int>(reinterpret_cast<intptr_t>(h)));
        if (hr < 0)
            Print("Failed to register for auto-update event : %x\n", static_cast<unsigned long>(hr));
        const DWORD w = kiro::port::EventWait(h, kiro::port::kWaitForever);
        XTRACEX("dwError:%x", static_cast<unsigned>(w));
        const LONG hrCancel = XuIntDisable(h);
        if (hrCancel < 0)
            Print("Cancel event returns : %x\n", static_cast<unsigned long>(hrCancel));
        if (w == kiro::port::kWaitFailed || w == kWaitAbandoned || w == kiro::port::kWaitTimeout)
            Print("Wait failed : %d\n", w);
        Print("Wait returned : %d\n", w);
        {
            std::lock_guard<std::mutex> g(m_XuIntMutex);
            kiro::port::EventClose(h);
            m_hXuInterruptEvent = nullptr;
        }
        if (m_bXuIntLoopState == 0)
            break;
        // Still running, so the wake-up was the camera's, not Close's.
        if (w == kiro::port::kWaitObject0)
            if (TIVEX_XU_CALLBACK pfn = m_pfnXuCallback.load())
                pfn(bIndex);
    }
    XuIntClose();
    m_bXuIntLoopState = 2;
    return result;
}

BOOL CKiroDev::CloseXuInterruptEvent()
{
    {
        std::lock_guard<std::mutex> g(m_XuIntMutex);
        if (!m_hXuInterruptEvent)
            return FALSE;
        m_bXuIntLoopState = 0;
        kiro::port::EventSet(m_hXuInterruptEvent);
    }
    for (int look = 0; look < kCloseLooks; ++look) {
        kiro::port::SleepMs(kCloseLookMs);
        if (m_bXuIntLoopState != 0) {
            XTRACEX("CloseXuInterruptEvent");
            return TRUE;
        }
    }
    kiro::port::SleepMs(kCloseLookMs);
    return FALSE;
}
