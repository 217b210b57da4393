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

namespace {

// The recovery point of the guarded call running on this thread, if any:
// a __builtin_setjmp buffer, resumed without unwinding.
thread_local void **t_pRecover = nullptr;

[[noreturn]] void ResumeAtRecoveryPoint()
{
    void **buf = t_pRecover;
    t_pRecover = nullptr;
    __builtin_longjmp(buf, 1);
}

bool IsMachineFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
        return true;
    default:
        return false;
    }
}

// The extent of this module's image, where a fault the guard may take can lie.
bool InThisModule(const void *address)
{
    static const std::pair<uintptr_t, uintptr_t> extent = [] {
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&InThisModule), &self))
            return std::pair<uintptr_t, uintptr_t>(0, 0);
        const auto base = reinterpret_cast<uintptr_t>(self);
        const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(self);
        const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + static_cast<uintptr_t>(dos->e_lfanew));
        return std::pair<uintptr_t, uintptr_t>(base, base + nt->OptionalHeader.SizeOfImage);
    }();
    const auto at = reinterpret_cast<uintptr_t>(address);
    return at >= extent.first && at < extent.second;
}

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS *info)
{
    // Vectored handlers see the first-chance exceptions of every thread,
    // those that the faulting code handles itself included (system calls
    // that probe memory, a host's own handlers): only a fault raised by this
    // module's code on a thread inside a guarded call is taken.
    if (!t_pRecover || !IsMachineFault(info->ExceptionRecord->ExceptionCode) ||
        !InThisModule(info->ExceptionRecord->ExceptionAddress))
        return EXCEPTION_CONTINUE_SEARCH;
    // Continue in ResumeAtRecoveryPoint as if called from the faulting
    // instruction, on the same stack (16-byte aligned as after a call).
    CONTEXT *c = info->ContextRecord;
#if defined(_M_X64) || defined(__x86_64__)
    c->Rsp = (c->Rsp & ~static_cast<DWORD64>(15)) - 8;
    c->Rip = reinterpret_cast<DWORD64>(&ResumeAtRecoveryPoint);
#else
    c->Esp = (c->Esp & ~static_cast<DWORD>(15)) - 4;
    c->Eip = reinterpret_cast<DWORD>(&ResumeAtRecoveryPoint);
#endif
    return EXCEPTION_CONTINUE_EXECUTION;
}

}  // namespace

bool RunGuarded(void (*body)(void *), void *ctx)
{
    // Per call, so that no handler of this module stays behind once the
    // module is unloaded.
    void *handler = AddVectoredExceptionHandler(1, GuardHandler);
    if (!handler) {
        body(ctx);
        return true;
    }
    void *buf[5];
    bool ok;
    if (__builtin_setjmp(buf) == 0) {
        t_pRecover = buf;
        body(ctx);
        t_pRecover = nullptr;
        ok = true;
    } else {
        ok = false;
    }
    RemoveVectoredExceptionHandler(handler);
    return ok;
}

}  // namespace kiro::port
