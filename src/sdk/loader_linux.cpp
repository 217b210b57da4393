// Load hook of the shared library: the process-wide objects and the trace
// configuration exist as soon as the library is loaded.
#include "sdk/KiroSDKApp.h"

namespace {
__attribute__((constructor)) void KiroLibraryLoad()
{
    kiro::Process();
}
}  // namespace
