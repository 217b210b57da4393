// Load hook of the DLL: the process-wide objects and the trace configuration
// exist as soon as the DLL is loaded. The objects are function-local statics,
// so the C runtime destroys them in reverse order when the DLL is unloaded.
#include "sdk/KiroSDKApp.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH)
        kiro::Process();
    return TRUE;
}
