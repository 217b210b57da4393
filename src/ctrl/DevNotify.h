// Device-change delivery: gathers arrivals and removals from the system's
// own watch and from the virtual camera, and hands each to every recipient
// (host windows or descriptors registered with TIVEX_DeviceChangeRegister,
// the host callback of TIVEX_ExDeviceChangeRegisterCallback) on one thread of
// its own.
#pragma once

#include "KiroSDKEx.h"
#include "port/event.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kiro {
class SimWatch;
namespace uvcwatch {
class CSysWatch;
}
}  // namespace kiro

class CDevNotify {
public:
    CDevNotify();
    ~CDevNotify();
    CDevNotify(const CDevNotify &) = delete;
    CDevNotify &operator=(const CDevNotify &) = delete;

    // A registration of the system (hDevNotify) for this recipient.
    void AddRecipient(HANDLE hDevNotify, HANDLE hRecipient);
    // Returns once no delivery through the registration is running.
    void RemoveRecipient(HANDLE hDevNotify);
    // Null pfn removes the callback; see KiroSDKEx.h for the contract.
    void SetCallback(TIVEX_EX_DEVICE_CHANGE_CALLBACK pfn, void *pCtx);

    // A change seen by one of the watches.
    void Post(DWORD dwEvent, const std::wstring &path);

private:
    struct Recipient {
        HANDLE hDevNotify;
        HANDLE hRecipient;
    };
    void Update();
    void Dispatch(uint64_t generation);
    // On the running dispatch thread, or on one stopped from inside its own
    // delivery that has not yet returned from it.
    bool OnDispatchThread() const;

    std::mutex m_UpdateLock;   // starting and stopping the watches
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<TIVEX_EX_DEVICE_CHANGE> m_Queue;
    std::vector<Recipient> m_Recipients;
    TIVEX_EX_DEVICE_CHANGE_CALLBACK m_pfnCallback = nullptr;
    void *m_pCallbackCtx = nullptr;
    bool m_bCalling = false;  // a record is being delivered or the callback runs
    // A dispatch thread runs while its generation is the current one; a new
    // generation stops it (nobody listens, or the object goes).
    uint64_t m_qwGeneration = 0;
    kiro::port::LibraryThread m_Thread;
    uint64_t m_DispatchId = 0;  // kiro::port::CurrentThreadToken() of the dispatch thread
    // A dispatch thread stopped from inside its own delivery, joined later
    // by another thread (Windows: detached at once).
    kiro::port::LibraryThread m_Stopped;
    uint64_t m_StoppedId = 0;
    std::unique_ptr<kiro::SimWatch> m_pSimWatch;
    std::unique_ptr<kiro::uvcwatch::CSysWatch> m_pSysWatch;
};
