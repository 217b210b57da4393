// The process-wide objects of the library, constructed at load in this order
// and destroyed in reverse order at unload.
#pragma once

#include "ctrl/KiroCtrl.h"
#include "image/KiroBin.h"

#include <mutex>

class CKiroSDKApp {
public:
    CKiroSDKApp() = default;
    ~CKiroSDKApp();
    BOOL InitInstance();
};

namespace kiro {

struct ProcessObjects {
    CKiroBin bin;
    CKiroCtrl ctrl;
    CKiroSDKApp app;
    std::mutex testMutex;  // used only by the two test-hook exports

    ProcessObjects();
};

// Built on first use; the loader hook calls it so that the trace
// configuration is read when the library is loaded.
ProcessObjects &Process();
#ifdef _WIN32
// DLL_PROCESS_DETACH: FreeLibrary destroys the objects; process exit leaves them.
void ProcessDetach(bool processEnding);
#endif
inline CKiroCtrl &Ctrl() { return Process().ctrl; }
inline CKiroBin &Bin() { return Process().bin; }

}  // namespace kiro
