// Load hook of the DLL: the process-wide objects and the trace configuration
// exist as soon as the DLL is loaded; FreeLibrary destroys them, process exit
// (a non-null reserved argument) leaves them to the system.
#include "sdk/KiroSDKApp.h"

#include <windows.h>

// The C++ runtime and the threads library are linked into the DLL, and
// neither gives back at unload what it set up for itself: the runtime's
// emergency exception pool, and the threads library's record of the thread
// that unloads (its handle, its start event and its lock), which it drops
// only when that thread ends, long after the DLL is gone.
namespace __gnu_cxx {
void __freeres();
}
// The threads library's TLS callback; a thread-detach call for the current
// thread drops that thread's record.
extern "C" PIMAGE_TLS_CALLBACK __xl_f;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH) {
        kiro::Process();
    } else if (reason == DLL_PROCESS_DETACH) {
        kiro::ProcessDetach(reserved != nullptr);
        if (!reserved) {
            __gnu_cxx::__freeres();
            if (__xl_f)
                __xl_f(instance, DLL_THREAD_DETACH, nullptr);
        }
    }
    return TRUE;
}
