#include "ctrl/KiroCtrl.h"

#include "dev/KiroDev.h"
#include "trace/XTrace.h"

CKiroCtrl::CKiroCtrl() = default;

// Listed devices are deliberately not deleted here: a host frees them with
// TIVEX_FreeDevs before it unloads the library.
CKiroCtrl::~CKiroCtrl() = default;
