#include "port/event.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kiro::port {

namespace {

struct Event {
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    bool manualReset = true;
};

Event *Of(HANDLE h)
{
    return static_cast<Event *>(h);
}

}  // namespace

HANDLE EventCreate(bool manualReset, bool initiallySignalled)
{
    Event *e = new Event;
    e->manualReset = manualReset;
    e->signalled = initiallySignalled;
    return e;
}

void EventSet(HANDLE h)
{
    if (!h)
        return;
    Event *e = Of(h);
    {
        std::lock_guard<std::mutex> g(e->lock);
        e->signalled = true;
    }
    e->changed.notify_all();
}

void EventReset(HANDLE h)
{
    if (!h)
        return;
    Event *e = Of(h);
    std::lock_guard<std::mutex> g(e->lock);
    e->signalled = false;
}

void EventClose(HANDLE h)
{
    delete Of(h);
}

bool EventWaitAll(const HANDLE *handles, DWORD count, DWORD timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // An auto-reset event is consumed only once all are signalled, as
    // WaitForMultipleObjects does with bWaitAll.
    for (DWORD i = 0; i < count; ++i) {
        Event *e = Of(handles[i]);
        if (!e)
            continue;
        std::unique_lock<std::mutex> g(e->lock);
        if (!e->changed.wait_until(g, deadline, [e] { return e->signalled; }))
            return false;
    }
    for (DWORD i = 0; i < count; ++i) {
        Event *e = Of(handles[i]);
        if (e && !e->manualReset) {
            std::lock_guard<std::mutex> g(e->lock);
            e->signalled = false;
        }
    }
    return true;
}

DWORD EventWait(HANDLE h, DWORD timeoutMs)
{
    Event *e = Of(h);
    if (!e)
        return kWaitFailed;
    std::unique_lock<std::mutex> g(e->lock);
    auto ready = [e] { return e->signalled; };
    if (timeoutMs == kWaitForever)
        e->changed.wait(g, ready);
    else if (!e->changed.wait_for(g, std::chrono::milliseconds(timeoutMs), ready))
        return kWaitTimeout;
    if (!e->manualReset)
        e->signalled = false;
    return kWaitObject0;
}

}  // namespace kiro::port
