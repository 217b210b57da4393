#include "port/shm.h"

#include "port/port.h"

#include <windows.h>

#include <cstdint>

namespace kiro::port {

namespace {
thread_local int t_lastError = 0;
}

int ShmLastError() { return t_lastError; }

std::string ShmObjectName(const std::wstring &name)
{
    return Narrow(name);
}

ShmHandle ShmCreateOrOpen(const std::wstring &name, size_t size, ShmOpenStatus *status)
{
    t_lastError = 0;
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                  static_cast<DWORD>(static_cast<uint64_t>(size) >> 32),
                                  static_cast<DWORD>(size), name.c_str());
    if (status) {
        // A mapping of that name that we may not open, or another kind of
        // object under the name, is somebody else's.
        const DWORD err = h ? ERROR_SUCCESS : GetLastError();
        t_lastError = static_cast<int>(err);
        *status = h ? ShmOpenStatus::Ok
                    : (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE) ? ShmOpenStatus::Untrusted
                                                                                 : ShmOpenStatus::Unavailable;
    }
    return h;  // null on failure, as CreateFileMapping reports it
}

void *ShmMapView(ShmHandle h)
{
    if (!h)
        return nullptr;
    void *view = MapViewOfFile(static_cast<HANDLE>(h), FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view)
        t_lastError = static_cast<int>(GetLastError());
    return view;
}

bool ShmFlushView(void *view, size_t size)
{
    return view && FlushViewOfFile(view, size) != 0;
}

void ShmUnmapView(void *view, size_t)
{
    if (view)
        UnmapViewOfFile(view);
}

void ShmClose(ShmHandle h)
{
    if (h)
        CloseHandle(static_cast<HANDLE>(h));
}

unsigned ShmTraceValue(ShmHandle h)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h));
}

}  // namespace kiro::port
