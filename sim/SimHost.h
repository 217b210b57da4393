// The virtual cameras of one server (or of one process, in the built-in
// form), the clients that talk to them, and the wire protocol's requests.
// Transport-free: the socket server and tests hand it payloads.
#pragma once

#include "sim/SimCamera.h"
#include "sim/SimWire.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kiro::sim {

// The device interface class a camera's path ends in: KSCATEGORY_VIDEO, the
// class under which the library lists a real camera on every system.
constexpr const char *kVideoInterfaceGuid = "{6994AD05-93EF-11D0-A3CC-00A0C9223196}";
// The class id a capture device's property bag carries (the kernel-streaming proxy).
constexpr const char *kCaptureFilterClsid = "{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

// What a watcher is told: a camera arrived, left, or raised its status interrupt.
struct SimEvent {
    uint8_t kind = 0;        // EV_ARRIVAL, EV_REMOVAL, EV_INTERRUPT
    uint32_t camera = 0;
    std::string devicePath;
};
using SimWatcher = std::function<void(const SimEvent &)>;

struct SimClientInfo {
    uint32_t id = 0;
    uint32_t pid = 0;        // as the client said in HELLO
    std::string name;        // as the client said in HELLO
};

class CSimHost {
public:
    // A server lists at most WIRE_MAX_CAMERAS in one answer; in-process
    // cameras need no wire and may be more.
    explicit CSimHost(std::string serverName = "kiro-sim", size_t maxCameras = WIRE_MAX_CAMERAS);
    ~CSimHost();
    CSimHost(const CSimHost &) = delete;
    CSimHost &operator=(const CSimHost &) = delete;

    // Adds a camera; null when the host's maximum are already there. Its device
    // path is unique among this host's cameras.
    std::shared_ptr<CSimCamera> AddCamera(const SimPersona &persona);
    // The cameras of a host inside one process belong to that process: the
    // derived part of their paths (a persona's own instanceId is kept) names
    // it, so that cameras of two processes never share a path and with it
    // the device's lock slots. 0 (the default, a server's) leaves it out.
    void SetOwnerProcess(uint32_t pid) { m_dwOwnerProcess = pid; }
    // The cameras on the bus (a detached or restarting camera is not listed).
    std::vector<std::shared_ptr<CSimCamera>> Cameras() const;
    // Every camera added, on the bus or not.
    std::vector<std::shared_ptr<CSimCamera>> AllCameras() const;
    std::shared_ptr<CSimCamera> Camera(uint32_t id) const;
    // Device paths compare case-insensitively.
    std::shared_ptr<CSimCamera> FindByPath(const std::string &path) const;

    // Clients: one per connection (or per in-process link).
    uint32_t NewClient();
    void EndClient(uint32_t id);
    std::vector<SimClientInfo> Clients() const;

    // Watchers: every camera's arrivals and removals (noticed within
    // WIRE_BUS_POLL_MS) and status interrupts. `present` receives the cameras
    // on the bus at the moment the watch begins, so that nothing falls between
    // the snapshot and the first event. The watcher runs on a thread of the
    // host and must not call Watch or Unwatch; once Unwatch returns it is
    // neither running nor called again.
    uint64_t Watch(SimWatcher fn, std::vector<std::shared_ptr<CSimCamera>> *present = nullptr);
    void Unwatch(uint64_t id);
    // Whether the thread that looks for bus changes runs: only while there
    // are watchers.
    bool BusThreadRunning();
    // Raises the camera's status interrupt: one EV_INTERRUPT to every watcher.
    // False when there is no such camera or it is off the bus.
    bool Interrupt(uint32_t camera);

    // Per-connection protocol state.
    struct Session {
        uint32_t client = 0;
        std::set<uint32_t> open;   // camera ids opened on this connection
        // How the connection sends an unrequested frame (WATCH); null where
        // nothing can be pushed. Thread-safe against the answers.
        std::function<void(const std::vector<uint8_t> &)> push;
        uint64_t watch = 0;        // the connection's watch, 0 when none
    };
    // A connection ended: its watch ends, then the client.
    void EndSession(Session &s);
    // Handles one request payload (header + body, without the length prefix)
    // and returns the whole answer frame.
    std::vector<uint8_t> HandlePayload(Session &s, const uint8_t *p, size_t n);

    // Counts and logs a message refused before it could be parsed (a bad
    // length prefix, a truncated frame).
    void Refuse(uint32_t client, const std::string &why);
    uint32_t Malformed() const { return m_dwMalformed.load(); }

    // Counters of one camera, or summed over all with WIRE_ALL_CAMERAS;
    // `malformed` is server-wide. False when there is no such camera.
    bool Stats(uint32_t camera, WireStats &out) const;
    bool ResetStats(uint32_t camera);

    WireCamera Describe(const CSimCamera &c) const;

    // Where refusals and other server notes go (standard error by default).
    void SetLog(std::function<void(const std::string &)> log);
    void Log(const std::string &line) const;

private:
    uint8_t Dispatch(Session &s, const WireHeader &h, const uint8_t *body, size_t n, WireWriter &out);
    void Deliver(const SimEvent &e);
    void BusLoop(const std::atomic<bool> &stop);

    const std::string m_szName;
    const size_t m_nMaxCameras;
    uint32_t m_dwOwnerProcess = 0;
    mutable std::mutex m_Lock;
    std::vector<std::shared_ptr<CSimCamera>> m_Cameras;
    std::map<uint32_t, SimClientInfo> m_Clients;
    uint32_t m_dwNextClient = 1;
    std::atomic<uint32_t> m_dwMalformed{0};
    std::function<void(const std::string &)> m_Log;

    // Watchers are called under m_WatchLock, so Unwatch waits for a running call.
    std::mutex m_WatchLock;
    std::map<uint64_t, SimWatcher> m_Watchers;
    uint64_t m_qwNextWatch = 1;
    // Bus state as the watchers last heard it, by camera id.
    std::map<uint32_t, bool> m_BusState;
    std::thread m_BusThread;
    // The running bus thread's own stop flag: a thread started after it
    // never sees a stop meant for one that is ending.
    std::shared_ptr<std::atomic<bool>> m_pStopBus;
};

// The device path a camera gets: \\?\USB#VID_vvvv&PID_pppp&MI_00#<id>#{guid}\GLOBAL.
std::string SimDevicePath(uint16_t vid, uint16_t pid, const std::string &instanceId);

}  // namespace kiro::sim
