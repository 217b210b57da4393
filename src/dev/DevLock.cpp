// The two cross-process locks of a camera: a named 1024-byte block per lock
// whose text names the owning thread ("%x_%x" of process and thread id), taken
// by polling. There is no kernel object behind them, so an owner that dies
// leaves its name behind; takes and releases look at whether the named
// process still exists before they override a slot.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "port/shm.h"
#include "trace/XTrace.h"

#include <cstdio>
#include <cstring>
#include <string>

using namespace kiro;

namespace {

// The slot holds UTF-16 on every system, so that its bytes mean the same to
// every process whichever build wrote them.
using SlotChar = uint16_t;
constexpr size_t kSlotChars = CKiroDev::kLockMappingSize / sizeof(SlotChar);

std::u16string IdentityOf(DWORD pid, DWORD tid)
{
    char text[32];
    std::snprintf(text, sizeof text, "%x_%x", static_cast<unsigned>(pid), static_cast<unsigned>(tid));
    return std::u16string(text, text + std::strlen(text));
}

std::u16string Identity()
{
    return IdentityOf(port::CurrentProcessId(), port::CurrentThreadId());
}

std::u16string ReadSlot(const volatile SlotChar *slot)
{
    std::u16string s;
    for (size_t i = 0; i < kSlotChars && slot[i]; ++i)
        s.push_back(static_cast<char16_t>(slot[i]));
    return s;
}

// The first four characters of the slot form one word that claims and
// releases change atomically: a claim succeeds only for the caller whose
// compare-and-swap lands, so two callers that saw the slot free at the same
// instant never both own it.
uint64_t *Head(volatile SlotChar *slot)
{
    return reinterpret_cast<uint64_t *>(const_cast<SlotChar *>(slot));
}

uint64_t HeadOf(const std::u16string &text)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 4 && i < text.size(); ++i)
        v |= static_cast<uint64_t>(text[i]) << (16 * i);
    return v;
}

bool CasHead(volatile SlotChar *slot, uint64_t expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(Head(slot), &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

uint64_t LoadHead(volatile SlotChar *slot)
{
    return __atomic_load_n(Head(slot), __ATOMIC_SEQ_CST);
}

// Claims the slot if its head still is `seen`; the rest of the text follows.
bool Claim(volatile SlotChar *slot, uint64_t seen, const std::u16string &me)
{
    if (!CasHead(slot, seen, HeadOf(me)))
        return false;
    const size_t n = me.size() < kSlotChars - 1 ? me.size() : kSlotChars - 1;
    for (size_t i = 4; i < n; ++i)
        slot[i] = me[i];
    if (n >= 4)
        slot[n] = 0;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    return true;
}

// The process id an owner text names; 0 when the text is not an identity.
DWORD OwnerProcess(const std::u16string &owner)
{
    DWORD pid = 0;
    size_t i = 0;
    for (; i < owner.size() && owner[i] != u'_'; ++i) {
        char16_t c = owner[i];
        int d = (c >= u'0' && c <= u'9') ? c - u'0' : (c >= u'a' && c <= u'f') ? c - u'a' + 10 : -1;
        if (d < 0 || pid > 0x0FFFFFFF)
            return 0;
        pid = pid * 16 + static_cast<DWORD>(d);
    }
    return (i > 0 && i < owner.size()) ? pid : 0;
}

// An owner that can no longer release: the named process is gone.
bool OwnerIsGone(const std::u16string &owner)
{
    DWORD pid = OwnerProcess(owner);
    return pid != 0 && pid != port::CurrentProcessId() && !port::ProcessExists(pid);
}

// Empties the slot if it holds `owner`'s claim (and nothing newer).
void EmptyIfHeldBy(void *view, const std::u16string &mine)
{
    volatile SlotChar *text = static_cast<volatile SlotChar *>(view);
    const uint64_t head = LoadHead(text);
    const std::u16string owner = ReadSlot(text);
    // Only our own claim, or one whose process has ended, is emptied: after a
    // timed-out take the slot may belong to a live owner that is merely slow.
    if (!owner.empty() && (owner == mine || OwnerIsGone(owner))) {
        CasHead(text, head, 0);
        port::ShmFlushView(view, CKiroDev::kLockMappingSize);
    }
}

}  // namespace

BOOL CKiroDev::LockDeviceControl(BOOL xLock)
{
    return xLock ? LockSlotTake(m_DevLock) : LockSlotRelease(m_DevLock);
}

BOOL CKiroDev::LockDevComboCmd(BOOL xLock)
{
    return xLock ? LockSlotTake(m_DevApLock) : LockSlotRelease(m_DevApLock);
}

BOOL CKiroDev::LockSlotTake(LockSlot &slot)
{
    XTRACE_ENTER(3, slot.qualified);
    const std::u16string me = Identity();
    if (!*slot.phMapping)
        *slot.phMapping = port::ShmCreateOrOpen(*slot.mappingName, kLockMappingSize);
    XTRACE3("xLock = 0x%x", 1u);
    if (!*slot.phMapping) {
        XTRACE_LEAVE(3, slot.qualified);
        return TRUE;  // no slot: the operation runs unlocked
    }
    void *view = nullptr;
    {
        std::lock_guard<std::mutex> g(slot.viewsMutex);
        if (slot.keepView) {
            if (!slot.view)
                slot.view = port::ShmMapView(*slot.phMapping);
            view = slot.view;
        } else {
            view = port::ShmMapView(*slot.phMapping);
        }
        if (view) {
            void *&mine = slot.views[port::CurrentThreadId()];
            if (mine && mine != view)
                port::ShmUnmapView(mine, kLockMappingSize);
            mine = view;
        }
    }
    if (!view) {
        XTRACE_LEAVE(3, slot.qualified);
        return TRUE;
    }
    volatile SlotChar *text = static_cast<volatile SlotChar *>(view);
    int polls = 0;
    for (;;) {
        const uint64_t head = LoadHead(text);
        const std::u16string owner = ReadSlot(text);
        bool free = owner.empty();
        if (!free && OwnerIsGone(owner)) {
            // Nobody is left to release it; waiting out the time-out would
            // only delay every user of the camera.
            XTRACE3("slot of an ended owner taken over");
            free = true;
        }
        if (free && Claim(text, head, me)) {
            port::ShmFlushView(view, kLockMappingSize);
            if (ReadSlot(text) == me) {
                XTRACE_LEAVE(3, slot.qualified);
                return TRUE;
            }
        }
        if (free)
            continue;  // another claim landed first; look again at once
        port::SleepMs(1);
        if (++polls > kLockPolls) {
            XTRACEX("%s:%x", slot.name, port::ShmTraceValue(*slot.phMapping));
            XTRACEX("%s Time Out XXXXXXXXXX", slot.name);
            XTRACE_LEAVE(3, slot.qualified);
            return FALSE;
        }
    }
}

BOOL CKiroDev::LockSlotRelease(LockSlot &slot)
{
    XTRACE_ENTER(3, slot.qualified);
    XTRACE3("xLock = 0x%x", 0u);
    void *view = nullptr;
    {
        std::lock_guard<std::mutex> g(slot.viewsMutex);
        auto it = slot.views.find(port::CurrentThreadId());
        if (it != slot.views.end()) {
            view = it->second;
            slot.views.erase(it);
        }
    }
    if (view) {
        if (*slot.phMapping)
            EmptyIfHeldBy(view, Identity());
        if (!slot.keepView)
            port::ShmUnmapView(view, kLockMappingSize);
    }
    XTRACE_LEAVE(3, slot.qualified);
    return TRUE;
}

void CKiroDev::ReleaseBothLocks()
{
    // Every view this device still has mapped, whichever thread claimed.
    for (LockSlot *slot : {&m_DevLock, &m_DevApLock}) {
        std::lock_guard<std::mutex> g(slot->viewsMutex);
        for (auto &tv : slot->views) {
            EmptyIfHeldBy(tv.second, IdentityOf(port::CurrentProcessId(), tv.first));
            if (!slot->keepView)
                port::ShmUnmapView(tv.second, kLockMappingSize);
        }
        slot->views.clear();
        port::ShmUnmapView(slot->view, kLockMappingSize);
        slot->view = nullptr;
    }
}
