// A persona: everything that makes one virtual camera what it is — its USB
// identity, the driver it appears under, its control lengths and the texts
// and records its firmware answers with.
#pragma once

#include "sim/SimProtocol.h"
#include "sim/SimStdControls.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kiro::sim {

// The address spaces of the firmware model.
enum SimSpace : uint8_t {
    SPACE_EXT_ROM,    // external ROM behind XU_CTRL_EXT_ROM and the 512-byte controls
    SPACE_REG,        // chip registers
    SPACE_SENSOR,     // image-sensor registers
    SPACE_MCU_DATA,
    SPACE_MCU_CODE,   // XU_CTRL_MCU_DATA with SEQ_FLAG_MCU_CODE
    SPACE_INT_ROM,
    SPACE_CODEC,
    SPACE_COUNT
};

// Bytes placed into a space before the camera starts.
struct SimMemInit {
    SimSpace space = SPACE_REG;
    uint32_t addr = 0;
    std::vector<uint8_t> bytes;
};

struct SimPersona {
    std::string name = "default";

    // USB identity and presentation.
    uint16_t vid = 0x1209, pid = 0x0001, bcdDevice = 0x0100;
    uint16_t hub = 1, port = 1;
    std::string friendlyName = "Kiro Virtual Camera";
    std::string instanceId;   // the <stable id> part of the device path; empty: derived
    uint8_t driverKind = SIM_DRV_VIRTUAL;
    bool hasVendorXu = true, hasH264Xu = true;

    // Control lengths that differ from the firmware's own (0 = control absent),
    // by selector.
    std::map<uint8_t, uint16_t> vendorLengths, h264Lengths;

    // XU control version record (XU_CTRL_CTRL_VER).
    std::string xuPrefix = "XU";
    uint16_t wXuVer = 0x0300;
    std::string exMemPrefix = "EM";
    uint16_t wExMemVer = 0x0100;
    std::vector<uint8_t> ctrlVerTail = {0, 0, 0};   // bytes 8..10

    // Records and texts, sent as they stand (zero-padded or cut to the control).
    std::vector<uint8_t> intFwVer;     // XU_CTRL_INT_FW_VER
    std::vector<uint8_t> setfileVer;   // XU_CTRL_SETFILE_VER
    std::vector<uint8_t> hwVer;        // XU_CTRL_HW_VER
    std::vector<uint8_t> devStatus;    // XU_CTRL_DEV_STATUS
    uint16_t h264Version = 0x0100;     // H264_CTRL_VERSION, sent high byte first
    // What sensor register 0xFFFF answers: the external sensor application
    // id and the external firmware version, little-endian.
    uint16_t extSensorApId = 0, extFwVer = 0;
    // The first this many GETs of XU_CTRL_INT_FW_VER after start-up stall,
    // as on a camera still starting.
    uint32_t intFwVerFailures = 0;
    // How long a reset camera stays off the bus before it is listed again.
    uint32_t resetDelayMs = 200;

    // Names of the standard processing-unit and camera-terminal controls the
    // camera offers (SimStdControls.cpp lists them).
    std::vector<std::string> stdControls = SimStdControlNames();

    uint32_t extRomSize = 0x10000;     // bytes; external-ROM addresses wrap here
    std::vector<SimMemInit> memory;
};

// Names of the built-in personas ("default" first).
std::vector<std::string> BuiltinPersonaNames();
bool BuiltinPersona(const std::string &name, SimPersona &out);

// Parses a persona from JSON text (docs/virtual-camera.md lists the keys).
// Unknown keys and out-of-range values are errors; err says which.
bool ParsePersonaJson(const std::string &text, SimPersona &out, std::string &err);
bool LoadPersonaFile(const std::string &path, SimPersona &out, std::string &err);

// A built-in name, or a path to a JSON file (anything ending in ".json").
bool ResolvePersona(const std::string &choice, SimPersona &out, std::string &err);

}  // namespace kiro::sim
