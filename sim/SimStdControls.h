// The camera's standard processing-unit and camera-terminal controls
// (brightness, gain, exposure, focus, ...), as a host's video-processing and
// camera-control interfaces see them: one integer value with auto/manual
// flags and a range per property. Properties are numbered as those
// interfaces number them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kiro::sim {

struct SimStdControlDef {
    uint8_t table;      // STD_TABLE_PU or STD_TABLE_CT
    uint8_t property;   // the interface's property number
    const char *name;   // persona key
    int32_t min, max, step, def;
    int32_t caps;       // STD_FLAGS_AUTO | STD_FLAGS_MANUAL the control accepts
};

// Every control the virtual camera knows, by name, in table order.
std::vector<std::string> SimStdControlNames();

class CSimStdControls {
public:
    // `offered`: names of the controls this camera has; the others are absent.
    explicit CSimStdControls(const std::vector<std::string> &offered);

    static const SimStdControlDef *Find(uint8_t table, uint8_t property);
    static const SimStdControlDef *FindByName(const std::string &name);

    // Each answers ST_OK, or ST_STALL for an absent control and for a set
    // the control refuses (flags it does not accept, no flag at all, a
    // value off its range or its steps).
    uint8_t Range(uint8_t table, uint8_t property, int32_t out[5]) const;  // min, max, step, default, caps
    uint8_t Get(uint8_t table, uint8_t property, int32_t out[2]) const;    // value, flags
    uint8_t Set(uint8_t table, uint8_t property, int32_t value, int32_t flags);
    // Every offered control back to its default value and flags (a restart);
    // the record of sets stays.
    void PowerOn();

    // The sets the camera accepted, in order.
    struct SetRecord {
        uint8_t table, property;
        int32_t value, flags;
    };
    const std::vector<SetRecord> &Sets() const { return m_Sets; }

private:
    struct State {
        int32_t value, flags;
    };
    std::map<uint16_t, State> m_State;   // offered controls, by table << 8 | property
    std::vector<SetRecord> m_Sets;
};

}  // namespace kiro::sim
