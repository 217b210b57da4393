/*
 * Builds events from a mutex, a condition variable and a flag, handed out as opaque heap pointers
 * that EventClose frees. Setting an event changes the flag under the lock and then wakes the
 * waiters, which test it again under the same lock. Threads are heap-allocated std::thread objects
 * kept in m_handle, and guarded calls simply run the body.
 */
#include "port/event.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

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
    // All waiters wake even for an auto-reset event: in EventWait the first to get the lock clears
    // the flag, and the others find it false and sleep on.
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

// No thread may still be waiting on the event, since its mutex and condition variable go with it.
// Deleting null does nothing.
void EventClose(HANDLE h)
{
    delete Of(h);
}

bool EventWaitAll(const HANDLE *handles, DWORD count, DWORD timeoutMs)
{
    // One deadline serves the whole loop: with 100 ms given and 60 ms spent on the first event,
    // the second has 40 ms left.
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

bool LibraryThread::Start(std::function<void()> body)
{
    Detach();
    try {
        auto *t = new std::thread(std::move(body));
        // With pthreads this is the thread's pthread_t, the value CurrentThreadToken returns
        // inside it.
        m_id = static_cast<uint64_t>(t->native_handle());
        m_handle = t;
        return true;
    } catch (...) {
        return false;
    }
}

void LibraryThread::Join()
{
    auto *t = static_cast<std::thread *>(m_handle);
    if (!t)
        return;
    t->join();
    delete t;
    m_handle = nullptr;
    m_id = 0;
}

void LibraryThread::Detach()
{
    auto *t = static_cast<std::thread *>(m_handle);
    if (!t)
        return;
    // Destroying a std::thread that is still joinable ends the process, so it is detached before
    // the delete.
    t->detach();
    delete t;
    m_handle = nullptr;
    m_id = 0;
}

uint64_t CurrentThreadToken() { return static_cast<uint64_t>(pthread_self()); }

bool RunGuarded(void (*body)(void *), void *ctx)
{
    body(ctx);
    return true;
}

}  // namespace kiro::port
