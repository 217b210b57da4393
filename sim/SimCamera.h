// One virtual camera on the bus: a persona, its firmware, and the USB-side
// rules every control request obeys (lengths, request codes, stalls). It
// records every exchange and watches for read exchanges that another client
// broke into.
#pragma once

#include "sim/SimFault.h"
#include "sim/SimFirmware.h"
#include "sim/SimPersona.h"

#include <cstdint>
#include <deque>
#include <map>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace kiro::sim {

// One control request as the camera saw it.
struct SimExchange {
    uint64_t seq = 0;       // order of arrival on this camera, from 1
    uint32_t client = 0;    // who sent it (CSimHost client id)
    uint8_t unit = 0, request = 0, selector = 0;
    uint8_t status = ST_OK; // ST_OK, ST_STALL or ST_GONE
    uint32_t length = 0;    // the request's length (a GET: the host's buffer)
    std::vector<uint8_t> data;   // SET: the bytes sent; GET: the bytes answered
};

// A read exchange of `reader` (its request SET, then its GETs) into which
// `intruder` sent a SET before the reader's GET.
struct SimViolation {
    uint32_t reader = 0, intruder = 0;
    uint8_t unit = 0, selector = 0;                  // the reader's control
    uint8_t intruderUnit = 0, intruderSelector = 0;  // the first foreign SET
    uint64_t requestSeq = 0, intruderSeq = 0, getSeq = 0;
};

struct SimCameraStats {
    uint32_t interleaved = 0;             // read exchanges broken into
    uint32_t interleavedSameControl = 0;  // ... by a SET on the reader's own control
    uint32_t requests = 0;                // control requests received
    uint32_t stalls = 0;                  // of which stalled
    // Streamed reads whose next chunk another client's GET took before the
    // reader's own GET; also counted above.
    uint32_t extraGets = 0;
    // A window selection or a sequence exchange by one client while another
    // client, still connected, has a window other than 0 selected: it is
    // inside a windowed operation, and the intruder moves or uses its window.
    uint32_t windowIntrusions = 0;
    // A sequence exchange on a window other than 0 that a client which has
    // since gone selected: the window outlived the operation that chose it.
    uint32_t windowsLeft = 0;
};

class CSimCamera {
public:
    // The most recent exchanges kept for Records(); older ones are dropped
    // so that a long-running server does not grow without bound.
    static constexpr size_t kMaxRecords = 100000;

    CSimCamera(uint32_t id, const SimPersona &persona, const std::string &devicePath);

    uint32_t Id() const { return m_dwId; }
    const SimPersona &Persona() const { return m_Persona; }
    const std::string &DevicePath() const { return m_szDevPath; }

    // The control's length as GET_LEN answers it; 0 when the control (or its
    // unit) is absent.
    uint16_t ControlLength(uint8_t unit, uint8_t selector) const;
    // The unit's bmControls as its descriptor advertises them: the persona's
    // for the vendor unit, else every selector of the map with a length.
    // Empty for an absent unit.
    std::vector<uint8_t> AdvertisedControls(uint8_t unit) const;

    // One class request, as a USB control transfer to the device:
    //  GET_LEN: 2 bytes; GET_INFO: 1 byte; GET_CUR/MIN/MAX/RES/DEF: the
    //  control's bytes, cut to `len`; SET_CUR: exactly the control's length.
    // An absent control, an unknown request, a SET of another length or on a
    // control without SET, a GET on a control without GET: ST_STALL.
    // A detached camera: ST_GONE. The answer of a GET lands in `answer`.
    // waitMs: how long the caller waits for the answer (in-process links);
    // a request the camera would answer later than that is lost: the camera
    // holds it for waitMs, serves nothing and sets *late.
    uint8_t Exchange(uint32_t client, uint8_t unit, uint8_t request, uint8_t selector, const uint8_t *data,
                     uint32_t len, std::vector<uint8_t> &answer, uint32_t waitMs = UINT32_MAX,
                     bool *late = nullptr);

    // A client's connection ended: its open read exchange ends with it.
    void ClientGone(uint32_t client);

    std::vector<SimExchange> Records() const;
    void ClearRecords();
    std::vector<SimViolation> Violations() const;
    SimCameraStats Stats() const;
    void ResetStats();   // counters and violations, not the records

    // Leaving and re-entering the bus: while detached every request fails.
    void SetAttached(bool attached);
    // On the bus; a camera that was reset comes back here once its restart
    // time has passed, with its power-on state.
    bool Attached();
    // Restarts of this camera so far.
    uint32_t Restarts() const;

    // Fault injection: every request is answered only after this delay, as
    // by a device that hangs past the host's time-out (0: answer at once).
    void SetResponseDelayMs(uint32_t ms);
    uint32_t ResponseDelayMs() const;

    // The fault plan (sim/SimFault.h); replacing it lifts the faults of the
    // old one: a camera a fault removed comes back on the bus, the flash,
    // EEPROM and SPI channel work again. Request counts start from zero.
    void SetFaults(const SimFaultPlan &plan);
    SimFaultPlan Faults() const;
    // Requests a fault of the plan acted on so far.
    uint32_t FaultsHit() const;

    // One request on a standard processing-unit or camera-terminal control
    // (MSG_STD_RANGE / _GET / _SET): values are out (5 for a range, 2 for a
    // get) or in (value and flags for a set). ST_OK, ST_STALL or ST_GONE.
    uint8_t StdControl(uint8_t type, uint8_t table, uint8_t property, int32_t *values);

    // Direct access to the firmware model for test set-up and inspection.
    template <class Fn>
    auto WithFirmware(Fn fn)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return fn(m_Firmware);
    }

private:
    struct OpenRead {
        uint8_t unit = 0, selector = 0;
        uint64_t requestSeq = 0;
        bool broken = false, counted = false;
        bool brokenByGet = false;
        uint8_t intruderUnit = 0, intruderSelector = 0;
        uint32_t intruder = 0;
        uint64_t intruderSeq = 0;
    };

    uint8_t Serve(uint32_t client, uint8_t unit, uint8_t request, uint8_t selector, const uint8_t *data,
                  uint32_t len, std::vector<uint8_t> &answer, uint64_t seq);
    void NoteSet(uint32_t client, uint8_t unit, const SimControlDef &c, const uint8_t *data, uint16_t len,
                 uint64_t seq);
    void NoteGet(uint32_t client, uint8_t unit, uint8_t selector, uint64_t seq);
    // The window rules, before a request acts.
    void NoteWindowUse(uint32_t client, uint8_t unit, uint8_t request, uint8_t selector);

    const uint32_t m_dwId;
    const SimPersona m_Persona;
    const std::string m_szDevPath;
    mutable std::mutex m_Lock;
    CSimFirmware m_Firmware;
    bool m_bAttached = true;
    // A reset camera is off the bus until m_qwBackAtMs (steady clock).
    bool m_bRestarting = false;
    uint64_t m_qwBackAtMs = 0;
    uint32_t m_dwRestarts = 0;
    uint32_t m_dwIntFwVerFailures = 0;
    // The restart count each client first talked to the camera at: a client
    // from before a restart holds a handle of a device that is gone.
    std::map<uint32_t, uint32_t> m_ClientEpoch;
    void PollRestart();
    uint32_t m_dwDelayMs = 0;
    struct ActiveFault {
        SimFault f;
        uint32_t seen = 0;   // matching requests so far
    };
    std::vector<ActiveFault> m_Faults;
    bool m_bRemovedByFault = false;
    uint32_t m_dwFaultsHit = 0;
    void ApplyPartFaults();
    // The per-request faults that hit this request (counting it).
    std::vector<const SimFault *> FaultsFor(uint8_t unit, uint8_t request, uint8_t selector);
    const SimTiming m_Timing;
    uint64_t m_qwSeq = 0;
    std::deque<SimExchange> m_Records;
    std::map<uint32_t, OpenRead> m_Open;   // by client
    // The client that selected the current window when it is not 0 (0: none
    // known), and whether its connection has ended since.
    uint32_t m_dwWindowOwner = 0;
    bool m_bWindowOwnerGone = false;
    std::vector<SimViolation> m_Violations;
    SimCameraStats m_Stats;
};

}  // namespace kiro::sim
