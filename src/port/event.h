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
// Waits for one event as WaitForSingleObject does: 0 when it was signalled
// (an auto-reset event is consumed), 0x102 on time-out, 0xFFFFFFFF when the
// handle is not an event. kWaitForever waits without limit.
constexpr DWORD kWaitForever = 0xFFFFFFFFu;
constexpr DWORD kWaitObject0 = 0;
constexpr DWORD kWaitTimeout = 0x102;
constexpr DWORD kWaitFailed = 0xFFFFFFFFu;
DWORD EventWait(HANDLE h, DWORD timeoutMs);

}  // namespace kiro::port
