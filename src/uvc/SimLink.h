// The library's side of the virtual-camera wire: how a CUvcDev of kind
// DRV_VIRTUAL reaches a camera served by the virtual camera, exactly as a
// real camera is reached through its driver.
//
// Virtual cameras exist only when the environment variable KIRO_SIM names an
// endpoint ("unix:/path", "tcp:127.0.0.1:port") or "builtin[:persona]" (an
// in-process virtual camera); without it List() is empty and nothing here
// touches the system.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kiro {

namespace sim {
class CSimHost;
}

// What the virtual camera says about one of its cameras; the fields mirror
// what a real camera's driver and USB descriptors give the library.
struct SimCameraInfo {
    std::wstring friendlyName;
    std::wstring clsid;
    std::wstring devicePath;   // Windows form: \\?\USB#VID_vvvv&PID_pppp&MI_00#<port id>#{guid}\GLOBAL
    uint16_t vid = 0, pid = 0, bcdDevice = 0;
    uint16_t hub = 0, port = 0;
    uint32_t driverKind = 6;   // DRV_VIRTUAL unless the persona models another kind
    bool hasVendorXu = true, hasH264Xu = true;
};

// Counters the virtual camera keeps for one camera (docs/virtual-camera.md).
struct SimStats {
    uint32_t interleaved = 0;             // read exchanges another client broke into
    uint32_t interleavedSameControl = 0;  // ... with a SET on the reader's own control
    uint32_t requests = 0;                // control requests the camera received
    uint32_t stalls = 0;                  // of which it refused
    uint32_t malformed = 0;               // messages the server refused (server-wide)
    uint32_t extraGets = 0;               // read exchanges whose reply another client's GET took
    uint32_t windowIntrusions = 0;        // window selections or sequence exchanges inside another's window
    uint32_t windowsLeft = 0;             // sequence exchanges on a window a gone client left selected
};

// Extension units a request addresses.
enum SimUnit : uint8_t { SIM_UNIT_VENDOR = 0, SIM_UNIT_H264 = 1 };

// Requests on a standard processing-unit (table 0) or camera-terminal (table
// 1) control, numbered as their wire messages.
enum SimStdOp : uint8_t { SIM_STD_RANGE = 0x08, SIM_STD_GET = 0x09, SIM_STD_SET = 0x0A };
// A camera of the virtual camera arrived, left, or raised its status interrupt.
struct SimNotice {
    enum Kind : uint8_t { Arrival = 1, Removal = 2, Interrupt = 3 };
    Kind kind = Arrival;
    std::wstring devicePath;   // as List gives it
};

// Watches the cameras KIRO_SIM names. Over a socket it keeps one connection
// subscribed (WATCH); when the server goes away every camera it had is
// reported removed, and when a server answers again its cameras are reported
// arrived. The cameras present when the watch starts are not reported.
class SimWatch {
public:
    using Handler = std::function<void(const SimNotice &)>;
    // Null when KIRO_SIM names no cameras. The handler runs on a thread of
    // the watch, one notice at a time; once the watch is destroyed it is
    // neither running nor called again. It must not destroy its own watch.
    static std::unique_ptr<SimWatch> Start(Handler handler);
    virtual ~SimWatch() = default;
};

class SimLink {
public:
    // Cameras offered by the endpoint KIRO_SIM names; empty when unset or the
    // endpoint cannot be reached.
    static std::vector<SimCameraInfo> List();

    // A connection to the camera with this device path (as List gave it,
    // compared case-insensitively); null when there is none.
    static std::unique_ptr<SimLink> Open(const std::wstring &devicePath);

    virtual ~SimLink() = default;

    // The counters of the camera with this device path, from the endpoint
    // KIRO_SIM names; with `reset` they start again from zero afterwards.
    static bool QueryStats(const std::wstring &devicePath, SimStats &out, bool reset = false);

    // The in-process virtual cameras when KIRO_SIM is "builtin[:persona]"
    // (created on first use), else null. Tests inspect the firmware and the
    // recorded exchanges through it.
    static std::shared_ptr<sim::CSimHost> Builtin();

    // One UVC class request on one control. request is the bRequest code
    // (SET_CUR 0x01, GET_CUR 0x81, GET_LEN 0x85, GET_INFO 0x86, ...).
    // Like a USB control transfer: a SET sends len bytes; a GET returns at
    // most len bytes into data. *transferred receives the bytes moved.
    // Fails when the camera stalls the request, the camera is gone or no
    // answer arrives within timeoutMs. Thread-safe; exchanges of several
    // threads on one link are serialised.
    virtual bool Exchange(SimUnit unit, uint8_t request, uint8_t selector,
                          uint8_t *data, uint32_t len, uint32_t *transferred,
                          uint32_t timeoutMs) = 0;

    // One request on a standard control, by the interface's property number.
    // values: out minimum, maximum, step, default, capability flags (RANGE);
    // out value, flags (GET); in value, flags (SET). Fails when the camera
    // has no such control, refuses the set, is gone or does not answer.
    // A link without standard controls has none of them.
    virtual bool StdControl(SimStdOp, uint8_t, uint8_t, int32_t *, uint32_t) { return false; }

    // The unit's bmControls as the camera advertises them (bit n = selector
    // n + 1; empty for an absent unit). False when the camera does not say
    // (a server that predates the question), and nothing is known.
    virtual bool AdvertisedControls(SimUnit, std::vector<uint8_t> &, uint32_t) { return false; }
};

// The library's reading of the server's answers, on their own for tests and
// fuzzing: an answer payload (header and body, after the length prefix) to
// a request of `type` with `tag`, giving its status and body; and the body of
// a LIST answer, the cameras it describes. False for anything that does not
// fit, without reading past `n` bytes.
bool SimDecodeAnswer(const uint8_t *payload, size_t n, uint8_t type, uint32_t tag, uint8_t &status,
                     std::vector<uint8_t> &body);
bool SimDecodeCameraList(const uint8_t *body, size_t n, std::vector<SimCameraInfo> &out);

}  // namespace kiro
