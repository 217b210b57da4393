// Load hook of the DLL: the process-wide objects and the trace configuration
// exist as soon as the DLL is loaded; FreeLibrary destroys them, process exit
// (a non-null reserved argument) leaves them to the system.
#include "sdk/KiroSDKApp.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_ATTACH)
        kiro::Process();
    else if (reason == DLL_PROCESS_DETACH)
        kiro::ProcessDetach(reserved != nullptr);
    return TRUE;
}
