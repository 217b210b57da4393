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
#include <vector>

namespace kiro::sim {

// The device interface class of video capture devices, the last part of a
// camera's device path.
constexpr const char *kVideoInterfaceGuid = "{65E8773D-8F56-11D0-A3B9-00A0C9223196}";
// The class id a capture device's property bag carries (the kernel-streaming proxy).
constexpr const char *kCaptureFilterClsid = "{17CCA71B-ECD7-11D0-B908-00A0C9223196}";

struct SimClientInfo {
    uint32_t id = 0;
    uint32_t pid = 0;        // as the client said in HELLO
    std::string name;        // as the client said in HELLO
};

class CSimHost {
public:
    explicit CSimHost(std::string serverName = "kiro-sim");

    // Adds a camera; null when WIRE_MAX_CAMERAS are already there. Its device
    // path is unique among this host's cameras.
    std::shared_ptr<CSimCamera> AddCamera(const SimPersona &persona);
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

    // Per-connection protocol state.
    struct Session {
        uint32_t client = 0;
        std::set<uint32_t> open;   // camera ids opened on this connection
    };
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

    const std::string m_szName;
    mutable std::mutex m_Lock;
    std::vector<std::shared_ptr<CSimCamera>> m_Cameras;
    std::map<uint32_t, SimClientInfo> m_Clients;
    uint32_t m_dwNextClient = 1;
    std::atomic<uint32_t> m_dwMalformed{0};
    std::function<void(const std::string &)> m_Log;
};

// The device path a camera gets: \\?\USB#VID_vvvv&PID_pppp&MI_00#<id>#{guid}\GLOBAL.
std::string SimDevicePath(uint16_t vid, uint16_t pid, const std::string &instanceId);

}  // namespace kiro::sim
