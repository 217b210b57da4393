#include "sdk/KiroSDKApp.h"

#include "trace/XTrace.h"

CKiroSDKApp::~CKiroSDKApp()
{
    kiro::XTrace::CloseStreamsIfFileOutput();
}

BOOL CKiroSDKApp::InitInstance()
{
    kiro::XTrace::Configure(L"TvDbgCfg.ini");
    return TRUE;
}

namespace kiro {

ProcessObjects::ProcessObjects()
{
    bin.m_pCtrl = &ctrl;
    app.InitInstance();
}

#ifdef _WIN32
namespace {
ProcessObjects *g_pObjects = nullptr;
}

// On the heap, so that the DLL's unload decides their end (ProcessDetach)
// rather than the C runtime's exit list.
ProcessObjects &Process()
{
    static ProcessObjects *objects = (g_pObjects = new ProcessObjects);
    return *objects;
}

void ProcessDetach(bool processEnding)
{
    // At process exit the other threads are gone already, possibly in the
    // middle of holding a lock of these objects: nothing is torn down (the
    // system reclaims it all), so exit never waits.
    if (processEnding)
        return;
    delete g_pObjects;
    g_pObjects = nullptr;
}
#else
ProcessObjects &Process()
{
    static ProcessObjects objects;
    return objects;
}
#endif

}  // namespace kiro
