// Loads the DLL at run time, listens for device changes in one of several
// ways, and then unloads it (FreeLibrary) or simply ends the process. Each
// step prints a line, so a hang shows as the last line printed.
//   unload_probe MODE   MODE: free | free-twice | free-callback | exit | exit-callback
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

using RegisterFn = BOOL (*)(HANDLE);
using UnregisterFn = BOOL (*)(void);
using CallbackFn = BOOL (*)(void (*)(const void *, void *), void *);
using EnumFn = BOOL (*)(void);

void OnChange(const void *, void *) {}

template <class F>
F Entry(HMODULE m, const char *name)
{
    return reinterpret_cast<F>(reinterpret_cast<void *>(GetProcAddress(m, name)));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: unload_probe free|free-twice|free-callback|exit|exit-callback\n");
        return 2;
    }
    const char *mode = argv[1];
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
    if (!reg || !unreg || !setCallback || !enumDevs) {
        std::printf("entry points missing\n");
        return 1;
    }
    enumDevs();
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
    }
    std::printf("exiting\n");
    std::fflush(stdout);
    return 0;
}
