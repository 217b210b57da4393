// Unnamed events of one process: the completion signals that the registry's
// background workers raise and the host's thread waits on.
#pragma once

#include "KiroSDK.h"

namespace kiro::port {

// An unnamed event (Windows: CreateEvent); nullptr on failure.
HANDLE EventCreate(bool manualReset, bool initiallySignalled);
void EventSet(HANDLE h);
void EventReset(HANDLE h);
void EventClose(HANDLE h);
// Waits until every one of the `count` events is signalled or `timeoutMs`
// has passed; true when all were signalled. Null handles count as signalled.
bool EventWaitAll(const HANDLE *handles, DWORD count, DWORD timeoutMs);

}  // namespace kiro::port
