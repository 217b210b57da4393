// Unnamed events of one process: the completion signals that the registry's
// background workers raise and the host's thread waits on.
#pragma once

#include "KiroSDK.h"

#include <cstdint>
#include <functional>
#include <utility>

namespace kiro::port {

// An unnamed event (Windows: CreateEvent); nullptr on failure.
HANDLE EventCreate(bool manualReset, bool initiallySignalled);
void EventSet(HANDLE h);
void EventReset(HANDLE h);
void EventClose(HANDLE h);
// Waits until every one of the `count` events is signalled or `timeoutMs`
// has passed; true when all were signalled. Null handles count as signalled.
bool EventWaitAll(const HANDLE *handles, DWORD count, DWORD timeoutMs);
// Waits for one event as WaitForSingleObject does: 0 when it was signalled
// (an auto-reset event is consumed), 0x102 on time-out, 0xFFFFFFFF when the
// handle is not an event. kWaitForever waits without limit.
constexpr DWORD kWaitForever = 0xFFFFFFFFu;
constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 0x102;
constexpr DWORD kWaitFailed = 0xFFFFFFFFu;
DWORD EventWait(HANDLE h, DWORD timeoutMs);

// A long-lived thread of the library (the device-change delivery). On
// Windows it holds a reference to the library's own module while it runs and
// ends through FreeLibraryAndExitThread: a host that calls FreeLibrary while
// it runs gets its call back at once, and the module stays until the thread
// ends, so neither the loader lock nor a join ever waits for it. Elsewhere a
// plain thread. Never joined by its destructor (it is detached there).
class LibraryThread {
public:
    LibraryThread() = default;
    LibraryThread(LibraryThread &&other) noexcept
        : m_handle(std::exchange(other.m_handle, nullptr)), m_id(std::exchange(other.m_id, 0))
    {
    }
    LibraryThread &operator=(LibraryThread &&other) noexcept
    {
        if (this != &other) {
            Detach();
            m_handle = std::exchange(other.m_handle, nullptr);
            m_id = std::exchange(other.m_id, 0);
        }
        return *this;
    }
    LibraryThread(const LibraryThread &) = delete;
    LibraryThread &operator=(const LibraryThread &) = delete;
    ~LibraryThread() { Detach(); }

    // False when the thread cannot be started.
    bool Start(std::function<void()> body);
    bool Joinable() const { return m_handle != nullptr; }
    void Join();
    void Detach();
    // The started thread's id, comparable with CurrentThreadToken().
    uint64_t Id() const { return m_id; }

private:
    void *m_handle = nullptr;  // Windows: thread HANDLE; Linux: std::thread *
    uint64_t m_id = 0;
};

uint64_t CurrentThreadToken();

// Runs body(ctx) on the calling thread. A machine exception raised on this
// thread inside it (access violation, illegal instruction, division by zero,
// ...) ends body there and makes the call return false, where it would end
// the process. Windows: a vectored exception handler, present only during the
// call, resumes the thread at the call's recovery point; nothing between is
// unwound, so what body held stays held. Linux: body runs unguarded (true).
bool RunGuarded(void (*body)(void *), void *ctx);

}  // namespace kiro::port
