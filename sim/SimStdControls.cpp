/*
 * Models the standard camera controls as a fixed table of limits and defaults plus a map holding
 * the current value and mode of those the persona offers. Requests look a control up by table and
 * property number, and one that is not offered stalls. An accepted set replaces the stored state
 * and is also appended to a record of sets.
 */
#include "sim/SimStdControls.h"

#include "sim/SimProtocol.h"

namespace kiro::sim {

namespace {

constexpr uint8_t PU = STD_TABLE_PU, CT = STD_TABLE_CT;
constexpr int32_t A = STD_FLAGS_AUTO, M = STD_FLAGS_MANUAL;

// clang-format off
// table, property, name, min, max, step, default, caps
constexpr SimStdControlDef kControls[] = {
    {PU,  0, "brightness",             -64,    64,  1,     0, M},
    {PU,  1, "contrast",                 0,    95,  1,    32, M},
    {PU,  2, "hue",                   -180,   180,  1,     0, A | M},
    {PU,  3, "saturation",               0,   100,  1,    64, M},
    {PU,  4, "sharpness",                0,     7,  1,     3, M},
    {PU,  5, "gamma",                  100,   300,  1,   100, M},
    {PU,  7, "whiteBalance",          2800,  6500, 10,  4600, A | M},
    {PU,  8, "backlightCompensation",    0,     2,  1,     1, M},
    {PU,  9, "gain",                     0,   255,  1,     0, M},
    {PU, 13, "powerLineFrequency",       0,     2,  1,     1, M},
    {CT,  0, "pan",                -36000, 36000, 3600,    0, M},
    {CT,  1, "tilt",               -36000, 36000, 3600,    0, M},
    {CT,  3, "zoom",                     0,    10,  1,     0, M},
    {CT,  4, "exposure",               -13,    -1,  1,    -6, A | M},
    {CT,  6, "focus",                    0,   250,  5,    60, A | M},
    {CT, 19, "autoExposurePriority",     0,     1,  1,     0, M},
};
// clang-format on

uint16_t Key(uint8_t table, uint8_t property)
{
    // Table in the high byte, property in the low one: zoom, table 1 and property 3, gets 0x0103.
    // PowerOn splits the key the same way.
    return static_cast<uint16_t>(table << 8 | property);
}

}  // namespace

std::vector<std::string> SimStdControlNames()
{
    std::vector<std::string> names;
    for (const SimStdControlDef &c : kControls)
        names.push_back(c.name);
    return names;
}

// Property numbers have gaps, so rows are searched rather than indexed. The result points into the
// constant table and stays valid.
const SimStdControlDef *CSimStdControls::Find(uint8_t table, uint8_t property)
{
    for (const SimStdControlDef &c : kControls)
        if (c.table == table && c.property == property)
            return &c;
    return nullptr;
}

const SimStdControlDef *CSimStdControls::FindByName(const std::string &name)
{
    for (const SimStdControlDef &c : kControls)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Names not in the table are skipped, and a repeated name just rewrites the same entry. Controls
// that support auto mode start in it.
CSimStdControls::CSimStdControls(const std::vector<std::string> &offered)
{
    for (const std::string &n : offered)
        if (const SimStdControlDef *c = FindByName(n))
            m_State[Key(c->table, c->property)] = State{c->def, (c->caps & A) ? A : M};
}

// Restores defaults for the controls already offered; the record of sets is kept.
void CSimStdControls::PowerOn()
{
    for (auto &[key, state] : m_State)
        if (const SimStdControlDef *c = Find(static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key)))
            state = State{c->def, (c->caps & A) ? A : M};
}

uint8_t CSimStdControls::Range(uint8_t table, uint8_t property, int32_t out[5]) const
{
    const SimStdControlDef *c = Find(table, property);
    if (!c || !m_State.count(Key(table, property)))
        return ST_STALL;
    out[0] = c->min;
    out[1] = c->max;
    out[2] = c->step;
    out[3] = c->def;
    out[4] = c->caps;
    return ST_OK;
}

uint8_t CSimStdControls::Get(uint8_t table, uint8_t property, int32_t out[2]) const
{
    auto it = m_State.find(Key(table, property));
    if (it == m_State.end())
        return ST_STALL;
    out[0] = it->second.value;
    out[1] = it->second.flags;
    return ST_OK;
}

uint8_t CSimStdControls::Set(uint8_t table, uint8_t property, int32_t value, int32_t flags)
{
    const SimStdControlDef *c = Find(table, property);
    auto it = m_State.find(Key(table, property));
    if (!c || it == m_State.end())
        return ST_STALL;
    // Exactly one mode must be given, and the control must support it: auto on brightness stalls,
    // as do both flags together on focus.
    if (flags == 0 || (flags & ~c->caps) != 0 || flags == (A | M))
        return ST_STALL;
    // Steps count from the minimum, not from zero. White balance starts at 2800 in steps of 10, so
    // 4600 passes and 4605 stalls. The value is checked in auto mode too.
    if (value < c->min || value > c->max || (c->step > 0 && (value - c->min) % c->step != 0))
        return ST_STALL;
    it->second = State{value, flags};
    m_Sets.push_back(SetRecord{table, property, value, flags});
    return ST_OK;
}

}  // namespace kiro::sim
