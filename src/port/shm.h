// Named shared memory that every process of the machine (and, on Linux, of
// the same user) finds under the same name: the slots of the cross-process
// device locks live in such blocks.
#pragma once

#include "KiroSDK.h"

#include <cstddef>
#include <string>

namespace kiro::port {

// An open block; nullptr is "none".
using ShmHandle = void *;

// Why ShmCreateOrOpen gave no block.
enum class ShmOpenStatus {
    Ok,
    Unavailable,  // the system gives no such blocks (or none now)
    Untrusted,    // the name is held by an object that is not ours to trust:
                  // another user's, open to others, or not a plain object
};

// Opens the block called `name`, creating it zero-filled with `size` bytes when
// no process holds one yet. Windows: a pagefile-backed file mapping with
// read/write protection in the global namespace (the session's where this
// process may not create global objects), with the security ShmSecurityText
// gives; it goes when its last handle is closed. Linux: a POSIX shared-memory object (name from ShmObjectName) that
// likewise goes when the last process closes it, private to its user unless
// KIRO_LOCK_GROUP names a group (a name or a number) whose members share the
// objects (mode 0660, that group); its pages are allocated here, so that a
// full /dev/shm is this call's failure and not a fault at the first touch of
// a view. nullptr on failure, *status says why.
// The first call of a process also removes the objects that processes which
// ended without closing theirs left behind.
ShmHandle ShmCreateOrOpen(const std::wstring &name, size_t size, ShmOpenStatus *status = nullptr);

// The system's error code of this thread's latest ShmCreateOrOpen or
// ShmMapView that failed (errno on Linux, GetLastError on Windows).
int ShmLastError();

// A read/write view of the whole block; nullptr on failure.
void *ShmMapView(ShmHandle h);
// Writes the view back to the block's backing store. Other processes' views
// see every write at once without it (the views share the pages).
bool ShmFlushView(void *view, size_t size);
// Undoes ShmMapView. `size` is the block's size (Linux needs it).
void ShmUnmapView(void *view, size_t size);
void ShmClose(ShmHandle h);

// The handle's value as the trace prints it.
unsigned ShmTraceValue(ShmHandle h);

// Linux: the POSIX shared-memory name for `name`: a leading "/", no other
// "/", at most NAME_MAX characters after the "/", the same for the same name
// in every process. Windows: the name in the global namespace ("Global\").
std::string ShmObjectName(const std::wstring &name);

#ifdef _WIN32
// Windows: the security descriptor (SDDL) the blocks are made with.
std::wstring ShmSecurityText();
#endif

}  // namespace kiro::port
