#include "port/event.h"

#include <windows.h>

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

}  // namespace kiro::port
