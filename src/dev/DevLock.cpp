// The two cross-process locks of a camera: a named 1024-byte block per lock,
// taken by polling. There is no kernel object behind them, so an owner that
// dies leaves its claim behind; a take looks at whether the owning process
// (its id and its start time) still runs before it takes such a slot over.
//
// Every decision is one compare-and-swap of the slot's word (see
// CKiroDev::LockSlotState): a claim swaps "free, generation g" for "mine,
// g + 1", a take-over swaps the dead owner's word it judged for its own, a
// release swaps its own word back to free. A swap against a word that
// anybody changed since it was read fails, and the caller looks again.
// The owner text at the start of the block ("%x_%x" of process and thread
// id) is written after the claim, for whoever reads the slot as text.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "port/shm.h"
#include "trace/XTrace.h"

#include <cstdio>
#include <cstring>

using namespace kiro;

void (*CKiroDev::s_pfnLockStep)(const char *step) = nullptr;

namespace {

// The slot's text is UTF-16 on every system, so that its bytes mean the same
// to every process whichever build wrote them.
using SlotChar = uint16_t;
constexpr size_t kTextChars = 24;  // "%x_%x" of two 32-bit ids and the NUL
static_assert(kTextChars * sizeof(SlotChar) <= CKiroDev::kLockStateOffset, "text and state overlap");

// The calling thread as a slot records it, with its text made once.
struct Me {
    DWORD pid = 0;
    DWORD tid = 0;
    uint64_t start = 0;
    SlotChar text[kTextChars] = {};
    size_t len = 0;
};

const Me &CurrentMe()
{
    thread_local Me me;
    const port::ThreadIdentity &id = port::CurrentThreadIdentity();
    if (me.pid != id.pid || me.tid != id.tid) {
        me.pid = id.pid;
        me.tid = id.tid;
        me.start = id.start;
        char t[kTextChars];
        const int n = std::snprintf(t, sizeof t, "%x_%x", static_cast<unsigned>(id.pid), static_cast<unsigned>(id.tid));
        me.len = n > 0 ? static_cast<size_t>(n) : 0;
        for (size_t i = 0; i <= me.len; ++i)
            me.text[i] = static_cast<unsigned char>(t[i]);
    }
    return me;
}

inline void Step(const char *name)
{
    if (void (*f)(const char *) = CKiroDev::s_pfnLockStep)
        f(name);
}

template <class T>
inline T Load(const T *p)
{
    return __atomic_load_n(p, __ATOMIC_SEQ_CST);
}

template <class T>
inline void Store(T *p, T v)
{
    __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

inline bool Swap(uint64_t *p, uint64_t expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

inline uint64_t WordOf(DWORD pid, uint32_t gen)
{
    return (static_cast<uint64_t>(pid) << 32) | gen;
}

inline DWORD OwnerOf(uint64_t word) { return static_cast<DWORD>(word >> 32); }
inline uint32_t GenOf(uint64_t word) { return static_cast<uint32_t>(word); }

// Whether the owner `word` names can never release: its process has ended,
// or the id now belongs to a later process (another start time), this one
// among them. A live owner, one whose start time cannot be read, and this
// process's own threads are never judged gone.
bool OwnerIsGone(CKiroDev::LockSlotState *st, uint64_t word, const Me &me)
{
    const DWORD pid = OwnerOf(word);
    Step("owner record");
    const uint32_t recordGen = Load(&st->ownerGen);
    const uint64_t recordStart = Load(&st->ownerStart);
    Step("owner record read");
    if (Load(&st->word) != word)
        return false;  // claimed or released meanwhile: the caller looks again
    if (pid == me.pid) {
        // Our own id: a thread of ours (which may not have written its
        // record yet), or an earlier process that had the id, whose record
        // carries its own start time.
        return recordGen == GenOf(word) && recordStart != 0 && me.start != 0 && recordStart != me.start;
    }
    uint64_t start = 0;
    switch (port::ProcessStartTime(pid, &start)) {
    case port::ProcessState::Gone:
        return true;
    case port::ProcessState::Unknown:
        return false;
    case port::ProcessState::Running:
        // A record of another generation is one its owner has not written
        // yet: the owner is between its swap and its record, so alive.
        return recordGen == GenOf(word) && recordStart != 0 && start != recordStart;
    }
    return false;
}

// A thread other than the caller polled the slot within the last two
// milliseconds: it waits for the slot, and gets it if the caller, which has
// just released, lets one poll go by before claiming again.
bool AnotherIsWaiting(CKiroDev::LockSlotState *st, const Me &me)
{
    const uint32_t pid = Load(&st->waitPid);
    if (!pid)
        return false;
    if (pid == me.pid && Load(&st->waitTid) == me.tid)
        return false;
    return static_cast<uint32_t>(port::TickCount() - Load(&st->waitTick)) <= 2;
}

void NoteWaiting(CKiroDev::LockSlotState *st, const Me &me)
{
    Store(&st->waitTick, static_cast<uint32_t>(port::TickCount()));
    Store(&st->waitTid, static_cast<uint32_t>(me.tid));
    Store(&st->waitPid, static_cast<uint32_t>(me.pid));
}

void NoteDoneWaiting(CKiroDev::LockSlotState *st, const Me &me)
{
    if (Load(&st->waitPid) == me.pid && Load(&st->waitTid) == me.tid)
        Store(&st->waitPid, 0u);
}

// Frees the slot if it still holds the claim of `pid` with generation `gen`.
void Free(void *view, DWORD pid, uint32_t gen)
{
    CKiroDev::LockSlotState *st = CKiroDev::SlotState(view);
    const uint64_t mine = WordOf(pid, gen);
    if (Load(&st->word) != mine)
        return;
    // Nobody else changes the word of a live owner: the text can go first.
    Store(static_cast<SlotChar *>(view), SlotChar(0));
    Swap(&st->word, mine, WordOf(0, gen));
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

namespace {

// Requests that change what another caller's multi-step operation runs with:
// the window its packets address, the ROM type and protection its transfers
// and erases rely on, the flash record its commands come from.
bool ChangesSharedState(BYTE bSelector)
{
    return bSelector == XU_CTRL_EXT_ADDR || bSelector == XU_CTRL_WRITE_PROTECT ||
           bSelector == XU_CTRL_EXT_ROM_TYPE || bSelector == XU_CTRL_FLASH_INFO;
}

}  // namespace

BOOL CKiroDev::SetAsOneRequest(BYTE bSelector, BYTE *pData, DWORD dwLen, DWORD *pdwCount)
{
    // Those go out under the lock such an operation holds (the outer lock,
    // so before the device mutex).
    const bool shared = ChangesSharedState(bSelector) && !ComboHeldHere();
    if (shared && !ComboEnter()) {
        XTRACEX("SetAsOneRequest(0x%02X): LockDevComboCmd not had, nothing sent.XXXXXXXXXX", bSelector);
        return FALSE;
    }
    BOOL ok = FALSE;
    {
        std::lock_guard<std::recursive_mutex> hold(m_Mutex);
        ok = LockDeviceControl(TRUE);
        if (ok)
            ok = SetExtensionProperty(bSelector, pData, dwLen, pdwCount);
        LockDeviceControl(FALSE);
    }
    if (shared)
        ComboLeave();
    return ok;
}

BOOL CKiroDev::LockSlotTake(LockSlot &slot, int lockPolls)
{
    XTRACE_ENTER(3, slot.qualified);
    const Me &me = CurrentMe();
    if (slot.heldTid.load(std::memory_order_relaxed) == me.tid) {
        // The holder again (a command inside a command): it holds already.
        ++slot.depth;
        XTRACE3("xLock = 0x%x", 1u);
        XTRACE_LEAVE(3, slot.qualified);
        return TRUE;
    }
    void *view = slot.view.load(std::memory_order_acquire);
    if (!view) {
        port::ShmOpenStatus status = port::ShmOpenStatus::Ok;
        {
            std::lock_guard<std::mutex> g(slot.viewsMutex);
            if (!*slot.phMapping)
                *slot.phMapping = port::ShmCreateOrOpen(*slot.mappingName, kLockMappingSize, &status);
            view = slot.view.load(std::memory_order_acquire);
            if (!view && *slot.phMapping) {
                view = port::ShmMapView(*slot.phMapping);
                slot.view.store(view, std::memory_order_release);
            }
        }
        const int err = port::ShmLastError();
        XTRACE3("xLock = 0x%x", 1u);
        if (!view && status == port::ShmOpenStatus::Untrusted) {
            // Somebody else's object under the slot's name: what it says
            // about owners means nothing, and running unlocked is not safe.
            XTRACEX("%s: the lock object %s is not ours to trust (owner, mode or type) XXXXXXXXXX", slot.name,
                    port::ShmObjectName(*slot.mappingName).c_str());
            XTRACE_LEAVE(3, slot.qualified);
            return FALSE;
        }
        if (!view) {
            // Without a slot nothing keeps another process out of this
            // operation: it does not run (no descriptor left, no room in the
            // shared memory, no mapping).
            XTRACEX("%s: the lock object %s cannot be %s (system error %d): the operation does not run "
                    "unlocked XXXXXXXXXX",
                    slot.name, port::ShmObjectName(*slot.mappingName).c_str(), *slot.phMapping ? "mapped" : "made",
                    err);
            XTRACE_LEAVE(3, slot.qualified);
            return FALSE;
        }
    } else {
        XTRACE3("xLock = 0x%x", 1u);
    }
    LockSlotState *st = SlotState(view);
    int polls = 0;
    bool yielded = false;
    for (;;) {
        const uint64_t word = Load(&st->word);
        Step("word read");
        bool free = OwnerOf(word) == 0;
        if (!free && OwnerIsGone(st, word, me)) {
            // Nobody is left to release it; waiting out the time-out would
            // only delay every user of the camera.
            XTRACE3("slot of an ended owner taken over");
            free = true;
        }
        if (free && !yielded && AnotherIsWaiting(st, me)) {
            yielded = true;
            port::SleepMs(1);
            continue;
        }
        if (free) {
            const uint32_t gen = GenOf(word) + 1;
            Step("claim");
            if (Swap(&st->word, word, WordOf(me.pid, gen))) {
                Step("claimed");
                Store(&st->ownerTid, static_cast<uint32_t>(me.tid));
                Store(&st->ownerStart, me.start);
                Store(&st->ownerGen, gen);
                SlotChar *text = static_cast<SlotChar *>(view);
                for (size_t i = 0; i <= me.len; ++i)
                    text[i] = me.text[i];
                NoteDoneWaiting(st, me);
                slot.heldGen.store(gen, std::memory_order_relaxed);
                slot.depth = 1;
                slot.heldTid.store(me.tid, std::memory_order_relaxed);
                // A slot nobody ever claimed is new: no process that used the
                // camera before (one killed inside its window among them)
                // holds it any more, and its mark went with the old object.
                const bool windowUnknown = GenOf(word) == 0 && HasAddressWindows();
                if (&slot == &m_DevApLock && (Load(&st->windowOut) || windowUnknown) &&
                    !RestoreWindowZero(windowUnknown && !Load(&st->windowOut))) {
                    // Whatever comes next would run in the wrong window.
                    LockSlotRelease(slot);
                    XTRACE_LEAVE(3, slot.qualified);
                    return FALSE;
                }
                XTRACE_LEAVE(3, slot.qualified);
                return TRUE;
            }
            continue;  // the word moved on: look again at once
        }
        NoteWaiting(st, me);
        port::SleepMs(1);
        if (++polls > lockPolls) {
            NoteDoneWaiting(st, me);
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
    const Me &me = CurrentMe();
    // Only the holder's own release frees the slot: after a timed-out take
    // it belongs to somebody else, who may merely be slow.
    if (slot.heldTid.load(std::memory_order_relaxed) == me.tid && --slot.depth <= 0) {
        slot.depth = 0;
        const uint32_t gen = slot.heldGen.load(std::memory_order_relaxed);
        slot.heldTid.store(0, std::memory_order_relaxed);
        if (void *view = slot.view.load(std::memory_order_acquire))
            Free(view, me.pid, gen);
    }
    XTRACE_LEAVE(3, slot.qualified);
    return TRUE;
}

bool CKiroDev::ComboHeldHere() const
{
    return m_DevApLock.heldTid.load(std::memory_order_relaxed) == CurrentMe().tid;
}

void CKiroDev::NoteWindowOut(bool out)
{
    if (void *view = m_DevApLock.view.load(std::memory_order_acquire))
        Store(&SlotState(view)->windowOut, out ? 1u : 0u);
}

BOOL CKiroDev::RestoreWindowZero(bool unknown)
{
    // An earlier holder selected another window and never put window 0 back:
    // it ended inside its transfer, or its restore failed. Every 16-bit
    // access, and the next transfer's first chunk, would land there.
    WORD window0 = 0;
    if (!XuExtendAddrWrite(&window0)) {
        XTRACEX("LockDevComboCmd: the camera was left outside window 0 and window 0 cannot be selected "
                "again XXXXXXXXXX");
        return FALSE;
    }
    if (unknown)
        XTRACE3("LockDevComboCmd: first holder of a new slot: window 0 selected");
    else
        XTRACE0("LockDevComboCmd: the camera was left outside window 0 (by a holder that ended, or a failed "
                "restore): window 0 selected again");
    return TRUE;
}

void CKiroDev::ReleaseBothLocks()
{
    // Whichever thread of this process claimed through this device.
    const DWORD pid = CurrentMe().pid;
    for (LockSlot *slot : {&m_DevLock, &m_DevApLock}) {
        std::lock_guard<std::mutex> g(slot->viewsMutex);
        void *view = slot->view.exchange(nullptr);
        if (view && slot->heldTid.load() != 0)
            Free(view, pid, slot->heldGen.load());
        slot->heldTid.store(0);
        slot->depth = 0;
        port::ShmUnmapView(view, kLockMappingSize);
    }
}
