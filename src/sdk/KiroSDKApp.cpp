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

ProcessObjects &Process()
{
    static ProcessObjects objects;
    return objects;
}

}  // namespace kiro
