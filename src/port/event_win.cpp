#include "port/event.h"

#include <windows.h>

#include <utility>
#include <vector>

namespace kiro::port {

HANDLE EventCreate(bool manualReset, bool initiallySignalled)
{
    return CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySignalled ? TRUE : FALSE, nullptr);
}

void EventSet(HANDLE h)
{
    if (h)
        SetEvent(h);
}

void EventReset(HANDLE h)
{
    if (h)
        ResetEvent(h);
}

void EventClose(HANDLE h)
{
    if (h)
        CloseHandle(h);
}

bool EventWaitAll(const HANDLE *handles, DWORD count, DWORD timeoutMs)
{
    std::vector<HANDLE> live;
    for (DWORD i = 0; i < count; ++i)
        if (handles[i])
            live.push_back(handles[i]);
    if (live.empty())
        return true;
    DWORD r = WaitForMultipleObjects(static_cast<DWORD>(live.size()), live.data(), TRUE, timeoutMs);
    return r < WAIT_OBJECT_0 + live.size();
}

DWORD EventWait(HANDLE h, DWORD timeoutMs)
{
    return WaitForSingleObject(h, timeoutMs == kWaitForever ? INFINITE : timeoutMs);
}

namespace {

struct ThreadStart {
    std::function<void()> body;
    HMODULE module;
};

DWORD WINAPI LibraryThreadMain(void *p)
{
    HMODULE module;
    {
        ThreadStart *start = static_cast<ThreadStart *>(p);
        module = start->module;
        try {
            start->body();
        } catch (...) {
        }
        delete start;
    }
    // Releases the reference taken for this thread and ends it without
    // returning into the module, which may go with the reference.
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

LibraryThread::LibraryThread(LibraryThread &&other) noexcept
    : m_handle(std::exchange(other.m_handle, nullptr)), m_id(std::exchange(other.m_id, 0))
{
}

LibraryThread &LibraryThread::operator=(LibraryThread &&other) noexcept
{
    if (this != &other) {
        Detach();
        m_handle = std::exchange(other.m_handle, nullptr);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

LibraryThread::~LibraryThread() { Detach(); }

bool LibraryThread::Start(std::function<void()> body)
{
    Detach();
    HMODULE module = nullptr;
    // A reference of the thread's own, taken before it exists.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&LibraryThreadMain),
                            &module))
        return false;
    ThreadStart *start = nullptr;
    try {
        start = new ThreadStart{std::move(body), module};
    } catch (...) {
        FreeLibrary(module);
        return false;
    }
    DWORD tid = 0;
    HANDLE h = CreateThread(nullptr, 0, LibraryThreadMain, start, 0, &tid);
    if (!h) {
        delete start;
        FreeLibrary(module);
        return false;
    }
    m_handle = h;
    m_id = tid;
    return true;
}

void LibraryThread::Join()
{
    if (!m_handle)
        return;
    WaitForSingleObject(static_cast<HANDLE>(m_handle), INFINITE);
    Detach();
}

void LibraryThread::Detach()
{
    if (!m_handle)
        return;
    CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
    m_id = 0;
}

uint64_t CurrentThreadToken() { return GetCurrentThreadId(); }

}  // namespace kiro::port
