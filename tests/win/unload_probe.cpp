// Loads the DLL at run time, uses it in one of several ways, and then
// unloads it (FreeLibrary) or simply ends the process. Each step prints a
// line, so a hang shows as the last line printed.
//   unload_probe MODE
//     free | free-twice | free-callback | exit | exit-callback
//                  listen for device changes (a window registered once,
//                  registered twice and unregistered twice, or a callback)
//     free-xuint   open the XU interrupt wait of camera 0 on a thread of the
//                  host, close it from another, unload
//     free-self    a callback that removes itself from inside its call when
//                  camera 0 is reset, then unload
//     late-worker  an enumeration whose worker outlives the wait, unload at
//                  once, then a C++ exception of the host's own
//     cycles N     N loads and unloads; handle count and memory before and
//                  after (the first cycle is left out: it sets up the
//                  process's own share)
// The modes that unload and then wait print "unloaded" once the module is
// gone from the process.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

using RegisterFn = BOOL (*)(HANDLE);
using UnregisterFn = BOOL (*)(void);
using CallbackFn = BOOL (*)(void (*)(const void *, void *), void *);
using EnumFn = BOOL (*)(void);
using IndexFn = BOOL (*)(BYTE);
using ResetFn = void (*)(BYTE);

void OnChange(const void *, void *) {}

template <class F>
F Entry(HMODULE m, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

// The module leaves the process once its last reference goes; threads of
// the library that still run hold one.
bool WaitUnloaded(DWORD ms)
{
    for (DWORD waited = 0; waited <= ms; waited += 50) {
        if (!GetModuleHandleW(L"KiroSDK.dll"))
            return true;
        Sleep(50);
    }
    return false;
}

int Report(bool unloaded)
{
    std::printf("%s\n", unloaded ? "unloaded" : "still loaded");
    std::printf("exiting\n");
    std::fflush(stdout);
    return unloaded ? 0 : 1;
}

// Handles open in this process: every value the handle table can hold that
// names an object (the count the system keeps is not there on every
// system).
unsigned long OpenHandles()
{
    unsigned long n = 0;
    for (uintptr_t v = 4; v < 0x40000; v += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &flags))
            ++n;
    }
    return n;
}

// Private memory committed in this process's address space.
unsigned long long CommittedBytes()
{
    unsigned long long total = 0;
    MEMORY_BASIC_INFORMATION mbi{};
    for (const char *p = nullptr;
         VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && reinterpret_cast<uintptr_t>(p) < (1ull << 47);
         p = static_cast<const char *>(mbi.BaseAddress) + mbi.RegionSize)
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE)
            total += mbi.RegionSize;
    return total;
}

int Cycles(int n)
{
    unsigned long handlesBefore = 0;
    unsigned long long bytesBefore = 0;
    for (int i = 0; i <= n; ++i) {
        HMODULE m = LoadLibraryW(L"KiroSDK.dll");
        if (!m) {
            std::printf("LoadLibrary failed: %lu\n", GetLastError());
            return 1;
        }
        FreeLibrary(m);
        if (i == 0) {
            handlesBefore = OpenHandles();
            bytesBefore = CommittedBytes();
        }
    }
    std::printf("%d cycles\n", n);
    std::printf("handles %lu -> %lu\n", handlesBefore, OpenHandles());
    std::printf("committed KiB %llu -> %llu\n", bytesBefore / 1024, CommittedBytes() / 1024);
    std::printf("exiting\n");
    std::fflush(stdout);
    return 0;
}

struct SelfRemoval {
    CallbackFn setCallback;
    HANDLE called;
};
SelfRemoval g_self;

void RemoveMyself(const void *, void *)
{
    g_self.setCallback(nullptr, nullptr);
    SetEvent(g_self.called);
}

IndexFn g_openXuInt;
DWORD WINAPI XuIntWait(void *)
{
    return g_openXuInt(0) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: unload_probe MODE (see the source)\n");
        return 2;
    }
    const char *mode = argv[1];
    if (std::strcmp(mode, "cycles") == 0)
        return Cycles(argc > 2 ? std::atoi(argv[2]) : 1000);
    const bool unload = std::strncmp(mode, "free", 4) == 0;
    const bool callback = std::strstr(mode, "callback") != nullptr;
    const bool twice = std::strstr(mode, "twice") != nullptr;
    HMODULE m = LoadLibraryW(L"KiroSDK.dll");
    if (!m) {
        std::printf("LoadLibrary failed: %lu\n", GetLastError());
        return 1;
    }
    auto reg = Entry<RegisterFn>(m, "TIVEX_DeviceChangeRegister");
    auto unreg = Entry<UnregisterFn>(m, "TIVEX_DeviceChangeUnregister");
    auto setCallback = Entry<CallbackFn>(m, "TIVEX_ExDeviceChangeRegisterCallback");
    auto enumDevs = Entry<EnumFn>(m, "TIVEX_EnumDevs");
    auto openXuInt = Entry<IndexFn>(m, "TIVEX_OpenXuInterruptEvent");
    auto closeXuInt = Entry<IndexFn>(m, "TIVEX_CloseXuInterruptEvent");
    auto reset = Entry<ResetFn>(m, "TIVEX_DeviceReset");
    if (!reg || !unreg || !setCallback || !enumDevs || !openXuInt || !closeXuInt || !reset) {
        std::printf("entry points missing\n");
        return 1;
    }

    if (std::strcmp(mode, "late-worker") == 0) {
        // The camera's identification outlasts the wait: the call fails
        // while its worker still runs inside the library.
        std::printf("enumeration: %s\n", enumDevs() ? "TRUE" : "FALSE");
        FreeLibrary(m);
        std::printf("freed\n");
        std::fflush(stdout);
        const bool unloaded = WaitUnloaded(15000);
        // No handler of the library may be left behind to meet this.
        try {
            throw std::runtime_error("the host's own");
        } catch (const std::exception &e) {
            std::printf("caught %s\n", e.what());
        }
        return Report(unloaded);
    }

    if (!enumDevs()) {
        std::printf("enumeration failed\n");
        return 1;
    }
    if (std::strcmp(mode, "free-xuint") == 0) {
        g_openXuInt = openXuInt;
        HANDLE t = CreateThread(nullptr, 0, XuIntWait, nullptr, 0, nullptr);
        Sleep(300);
        const BOOL closed = closeXuInt(0);
        const bool ended = t && WaitForSingleObject(t, 10000) == WAIT_OBJECT_0;
        std::printf("xu interrupt wait: %s\n", closed && ended ? "ok" : "FAILED");
        std::fflush(stdout);
        if (t)
            CloseHandle(t);
        if (!closed || !ended)
            return 1;
        FreeLibrary(m);
        std::printf("freed\n");
        return Report(WaitUnloaded(5000));
    }
    if (std::strcmp(mode, "free-self") == 0) {
        g_self.setCallback = setCallback;
        g_self.called = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!setCallback(RemoveMyself, nullptr))
            return 1;
        reset(0);
        const bool called = WaitForSingleObject(g_self.called, 10000) == WAIT_OBJECT_0;
        std::printf("callback removed itself: %s\n", called ? "ok" : "FAILED");
        std::fflush(stdout);
        if (!called)
            return 1;
        FreeLibrary(m);
        std::printf("freed\n");
        return Report(WaitUnloaded(5000));
    }

    HWND w = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    bool ok = w != nullptr;
    if (callback) {
        ok = ok && setCallback(OnChange, nullptr);
    } else {
        ok = ok && reg(w);
        if (twice)
            ok = ok && reg(w) && unreg() && unreg() && !unreg();
    }
    std::printf("listening: %s\n", ok ? "ok" : "FAILED");
    std::fflush(stdout);
    if (!ok)
        return 1;
    if (unload) {
        if (!FreeLibrary(m)) {
            std::printf("FreeLibrary failed: %lu\n", GetLastError());
            return 1;
        }
        std::printf("freed\n");
        // Nobody listens any more: nothing of the library stays.
        if (twice)
            return Report(WaitUnloaded(5000));
    }
    std::printf("exiting\n");
    std::fflush(stdout);
    return 0;
}
