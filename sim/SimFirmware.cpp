#include "sim/SimFirmware.h"

#include <algorithm>
#include <cstring>

namespace kiro::sim {

namespace {
constexpr uint8_t GS = UVC_INFO_GET | UVC_INFO_SET;
constexpr uint8_t G = UVC_INFO_GET;
using F = CSimFirmware;

}  // namespace

// clang-format off
// unit, selector, name, length, GET_INFO, request/reply, GET, SET
const SimControlDef CSimFirmware::s_aControls[] = {
    {UNIT_VENDOR, XU_CTRL_EXT_ADDR,          "XU_CTRL_EXT_ADDR",           2, GS, false, &F::GetExtAddr,     &F::SetExtAddr},
    {UNIT_VENDOR, XU_CTRL_EXT_ROM,           "XU_CTRL_EXT_ROM",           35, GS, true,  &F::GetSeq,         &F::SetSeq},
    {UNIT_VENDOR, XU_CTRL_REG,               "XU_CTRL_REG",               35, GS, true,  &F::GetSeq,         &F::SetSeq},
    {UNIT_VENDOR, XU_CTRL_SENSOR_REG,        "XU_CTRL_SENSOR_REG",        35, GS, true,  &F::GetSeq,         &F::SetSeq},
    {UNIT_VENDOR, XU_CTRL_MCU_DATA,          "XU_CTRL_MCU_DATA",          35, GS, true,  &F::GetSeq,         &F::SetSeq},
    {UNIT_VENDOR, XU_CTRL_INT_ROM,           "XU_CTRL_INT_ROM",           35, GS, true,  &F::GetSeq,         &F::SetSeq},
    {UNIT_VENDOR, XU_CTRL_HW_VER,            "XU_CTRL_HW_VER",             8, G,  false, &F::GetHwVer,       nullptr},
    {UNIT_VENDOR, XU_CTRL_EXT_ROM_TYPE,      "XU_CTRL_EXT_ROM_TYPE",       1, GS, false, &F::GetStored,      &F::SetStored},
    {UNIT_VENDOR, XU_CTRL_SETFILE_VER,       "XU_CTRL_SETFILE_VER",       12, G,  false, &F::GetSetfileVer,  nullptr},
    {UNIT_VENDOR, XU_CTRL_INT_FW_VER,        "XU_CTRL_INT_FW_VER",        11, G,  false, &F::GetIntFwVer,    nullptr},
    {UNIT_VENDOR, XU_CTRL_WRITE_PROTECT,     "XU_CTRL_WRITE_PROTECT",      1, GS, false, &F::GetStored,      &F::SetStored},
    {UNIT_VENDOR, XU_CTRL_SPI_STATUS,        "XU_CTRL_SPI_STATUS",        35, GS, true,  &F::GetStored,      &F::SetStored},
    {UNIT_VENDOR, XU_CTRL_OSD,               "XU_CTRL_OSD",               18, GS, true,  &F::GetOsd,         &F::SetOsd},
    {UNIT_VENDOR, XU_CTRL_CTRL_VER,          "XU_CTRL_CTRL_VER",          11, G,  false, &F::GetCtrlVer,     nullptr},
    {UNIT_VENDOR, XU_CTRL_EXT_ROM_WRITE_512, "XU_CTRL_EXT_ROM_WRITE_512", 516, GS, false, &F::GetStored,     &F::SetWrite512},
    {UNIT_VENDOR, XU_CTRL_EXT_ROM_READ_512,  "XU_CTRL_EXT_ROM_READ_512",  516, GS, true,  &F::GetRead512,    &F::SetRead512},
    {UNIT_VENDOR, XU_CTRL_DEV_STATUS,        "XU_CTRL_DEV_STATUS",        11, G,  false, &F::GetDevStatus,   nullptr},
    {UNIT_VENDOR, XU_CTRL_EEPROM_DETECT,     "XU_CTRL_EEPROM_DETECT",     11, GS, true,  &F::GetStored,      &F::SetStored},
    {UNIT_VENDOR, XU_CTRL_FLASH_INFO,        "XU_CTRL_FLASH_INFO",        11, GS, false, &F::GetStored,      &F::SetStored},
    {UNIT_VENDOR, XU_CTRL_FLASH_ID,          "XU_CTRL_FLASH_ID",          11, GS, true,  &F::GetStored,      &F::SetStored},
    {UNIT_VENDOR, XU_CTRL_DEV_RESET,         "XU_CTRL_DEV_RESET",         11, GS, false, &F::GetStored,      &F::SetDevReset},
    {UNIT_VENDOR, XU_CTRL_CODEC_REG,         "XU_CTRL_CODEC_REG",         35, GS, true,  &F::GetSeq,         &F::SetSeq},

    {UNIT_H264,   H264_CTRL_RATE_CONTROL_MODE, "H264_CTRL_RATE_CONTROL_MODE", 4, GS, false, &F::GetStored,      &F::SetStored},
    {UNIT_H264,   H264_CTRL_PICTURE_TYPE,      "H264_CTRL_PICTURE_TYPE",      4, GS, false, &F::GetStored,      &F::SetStored},
    {UNIT_H264,   H264_CTRL_VERSION,           "H264_CTRL_VERSION",           2, G,  false, &F::GetH264Version, nullptr},
    {UNIT_H264,   H264_CTRL_ENCODER_RESET,     "H264_CTRL_ENCODER_RESET",     2, GS, false, &F::GetStored,      &F::SetStored},
    {UNIT_H264,   H264_CTRL_BITRATE_LAYERS,    "H264_CTRL_BITRATE_LAYERS",   10, GS, false, &F::GetStored,      &F::SetStored},
    {UNIT_H264,   H264_CTRL_QP_STEPS_LAYERS,   "H264_CTRL_QP_STEPS_LAYERS",   6, GS, true,  &F::GetQpSteps,     &F::SetQpSteps},
};
// clang-format on
const size_t CSimFirmware::s_nControls = sizeof s_aControls / sizeof s_aControls[0];

namespace {
uint16_t BE16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void PutBE16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Copies a persona record into an answer, cut to the control's length.
void PutRecord(const std::vector<uint8_t> &rec, uint8_t *out, uint16_t len)
{
    std::memcpy(out, rec.data(), std::min<size_t>(rec.size(), len));
}

// Data count of a 35-byte packet's byte 0, limited to what the control carries.
uint16_t SeqCount(uint8_t head, uint16_t payload)
{
    return std::min<uint16_t>(head & SEQ_COUNT_MASK, payload);
}

// Chip registers with a side effect.
constexpr uint32_t kRegReset = 0x26;
constexpr uint8_t kRegResetBit = 0x10;
// Sensor register that answers the external sensor id and firmware version.
constexpr uint16_t kSensorExtId = 0xFFFF;
}  // namespace

CSimFirmware::CSimFirmware(const SimPersona &persona) : m_Persona(persona), m_Std(persona.stdControls)
{
    Reboot();
}

void CSimFirmware::Reboot()
{
    for (CSimMemory &m : m_Spaces)
        m = CSimMemory();
    m_Spaces[SPACE_EXT_ROM] = CSimMemory(0xFF, m_Persona.extRomSize);
    m_Spaces[SPACE_INT_ROM] = CSimMemory(0xFF);
    for (const SimMemInit &m : m_Persona.memory)
        if (m.space < SPACE_COUNT)
            m_Spaces[m.space].Write(m.addr, m.bytes.data(), m.bytes.size());
    m_wWindow = 0;
    m_SeqReq.clear();
    m_Read512 = Seq512Request{};
    m_Stored.clear();
    m_bResetRequested = false;
}

bool CSimFirmware::TakeResetRequest()
{
    const bool r = m_bResetRequested;
    m_bResetRequested = false;
    return r;
}

void CSimFirmware::SetDevReset(const SimControlDef &c, const uint8_t *in, uint16_t len)
{
    SetStored(c, in, len);
    if (len >= 1 && in[0] == 1)
        m_bResetRequested = true;
}

const SimControlDef *CSimFirmware::FindControl(uint8_t unit, uint8_t selector)
{
    for (const SimControlDef *c = s_aControls; c != s_aControls + s_nControls; ++c)
        if (c->unit == unit && c->selector == selector)
            return c;
    return nullptr;
}

const SimControlDef *CSimFirmware::FindControlByName(const std::string &name)
{
    for (const SimControlDef *c = s_aControls; c != s_aControls + s_nControls; ++c)
        if (name == c->name)
            return c;
    return nullptr;
}

std::vector<const SimControlDef *> CSimFirmware::Controls()
{
    std::vector<const SimControlDef *> all;
    for (const SimControlDef *c = s_aControls; c != s_aControls + s_nControls; ++c)
        all.push_back(c);
    return all;
}

void CSimFirmware::Get(const SimControlDef &c, uint8_t *out, uint16_t len)
{
    std::memset(out, 0, len);
    if (c.get)
        (this->*c.get)(c, out, len);
}

void CSimFirmware::Set(const SimControlDef &c, const uint8_t *in, uint16_t len)
{
    if (c.set)
        (this->*c.set)(c, in, len);
}

bool CSimFirmware::OpensReadExchange(const SimControlDef &c, const uint8_t *in, uint16_t len)
{
    if (!c.requestReply)
        return false;
    if (c.get == &F::GetSeq)
        return len > 0 && !(in[0] & SEQ_FLAG_WRITE);
    return true;
}

SimSpace CSimFirmware::SpaceOf(uint8_t selector, uint8_t head) const
{
    switch (selector) {
    case XU_CTRL_EXT_ROM:
    case XU_CTRL_EXT_ROM_WRITE_512:
    case XU_CTRL_EXT_ROM_READ_512:
        return SPACE_EXT_ROM;
    case XU_CTRL_SENSOR_REG:
        return SPACE_SENSOR;
    case XU_CTRL_MCU_DATA:
        return (head & SEQ_FLAG_MCU_CODE) ? SPACE_MCU_CODE : SPACE_MCU_DATA;
    case XU_CTRL_INT_ROM:
        return SPACE_INT_ROM;
    case XU_CTRL_CODEC_REG:
        return SPACE_CODEC;
    default:
        return SPACE_REG;
    }
}

// The 16-bit packet address wraps inside the current window.
void CSimFirmware::ReadWindowed(SimSpace s, uint16_t addr, uint8_t *dst, size_t n) const
{
    for (size_t i = 0; i < n; ++i)
        dst[i] = m_Spaces[s].At(Linear(static_cast<uint16_t>(addr + i)));
}

void CSimFirmware::WriteWindowed(SimSpace s, uint16_t addr, const uint8_t *src, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        m_Spaces[s].Write(Linear(static_cast<uint16_t>(addr + i)), src + i, 1);
}

void CSimFirmware::GetExtAddr(const SimControlDef &, uint8_t *out, uint16_t len)
{
    uint8_t le[2] = {static_cast<uint8_t>(m_wWindow), static_cast<uint8_t>(m_wWindow >> 8)};
    std::memcpy(out, le, std::min<uint16_t>(len, 2));
}

void CSimFirmware::SetExtAddr(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    if (len >= 2)
        m_wWindow = static_cast<uint16_t>(in[0] | (in[1] << 8));
}

void CSimFirmware::SetSeq(const SimControlDef &c, const uint8_t *in, uint16_t len)
{
    if (len < SEQ_HEADER_LEN)
        return;
    const uint16_t payload = static_cast<uint16_t>(len - SEQ_HEADER_LEN);
    const uint8_t head = in[0];
    const uint16_t addr = BE16(in + 1);
    if (head & SEQ_FLAG_WRITE) {
        uint16_t n = SeqCount(head, payload);
        // A program piece (1..8 bytes with the program flag) counts only its
        // low five bits; 0x20 alone is a 32-byte write.
        if (c.selector == XU_CTRL_EXT_ROM && (head & SEQ_FLAG_PROGRAM) && (head & 0x1F))
            n = std::min<uint16_t>(head & 0x1F, payload);
        const SimSpace space = SpaceOf(c.selector, head);
        WriteWindowed(space, addr, in + SEQ_HEADER_LEN, n);
        // Writing the reset bit restarts the controller.
        const uint32_t first = Linear(addr);
        if (space == SPACE_REG && first <= kRegReset && kRegResetBit & m_Spaces[SPACE_REG].At(kRegReset) &&
            kRegReset < first + n && addr + n <= 0x10000)
            m_bResetRequested = true;
        return;
    }
    // External-ROM erase commands (SEQ_EXT_ROM_CMD) arrive with the flash
    // model; until then they are taken as requests that read nothing new.
    m_SeqReq[c.selector] = SeqRequest{head, addr};
}

void CSimFirmware::GetSeq(const SimControlDef &c, uint8_t *out, uint16_t len)
{
    if (len < SEQ_HEADER_LEN)
        return;
    const SeqRequest r = m_SeqReq[c.selector];
    const uint16_t n = SeqCount(r.head, static_cast<uint16_t>(len - SEQ_HEADER_LEN));
    out[0] = r.head;
    PutBE16(out + 1, r.addr);
    const SimSpace space = SpaceOf(c.selector, r.head);
    ReadWindowed(space, r.addr, out + SEQ_HEADER_LEN, n);
    if (space == SPACE_SENSOR && r.addr == kSensorExtId && m_wWindow == 0) {
        const uint8_t id[4] = {static_cast<uint8_t>(m_Persona.extSensorApId),
                               static_cast<uint8_t>(m_Persona.extSensorApId >> 8),
                               static_cast<uint8_t>(m_Persona.extFwVer), static_cast<uint8_t>(m_Persona.extFwVer >> 8)};
        std::memcpy(out + SEQ_HEADER_LEN, id, std::min<uint16_t>(n, 4));
    }
}

void CSimFirmware::SetWrite512(const SimControlDef &c, const uint8_t *in, uint16_t len)
{
    SetStored(c, in, len);
    if (len < SEQ512_HEADER_LEN)
        return;
    uint16_t n = std::min<uint16_t>(BE16(in), static_cast<uint16_t>(len - SEQ512_HEADER_LEN));
    WriteWindowed(SPACE_EXT_ROM, BE16(in + 2), in + SEQ512_HEADER_LEN, n);
}

void CSimFirmware::SetRead512(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    if (len < SEQ512_HEADER_LEN)
        return;
    m_Read512 = Seq512Request{BE16(in), BE16(in + 2)};
}

// Each GET answers the next chunk of the one request: the stream continues
// where the previous GET left off.
void CSimFirmware::GetRead512(const SimControlDef &, uint8_t *out, uint16_t len)
{
    if (len < SEQ512_HEADER_LEN)
        return;
    uint16_t n = std::min<uint16_t>(m_Read512.count, static_cast<uint16_t>(len - SEQ512_HEADER_LEN));
    PutBE16(out, m_Read512.count);
    PutBE16(out + 2, m_Read512.addr);
    ReadWindowed(SPACE_EXT_ROM, m_Read512.addr, out + SEQ512_HEADER_LEN, n);
    m_Read512.addr = static_cast<uint16_t>(m_Read512.addr + m_Read512.count);
}

void CSimFirmware::GetCtrlVer(const SimControlDef &, uint8_t *out, uint16_t len)
{
    uint8_t rec[11] = {};
    std::memcpy(rec, m_Persona.xuPrefix.data(), std::min<size_t>(m_Persona.xuPrefix.size(), 2));
    PutBE16(rec + 2, m_Persona.wXuVer);
    std::memcpy(rec + 4, m_Persona.exMemPrefix.data(), std::min<size_t>(m_Persona.exMemPrefix.size(), 2));
    PutBE16(rec + 6, m_Persona.wExMemVer);
    std::memcpy(rec + 8, m_Persona.ctrlVerTail.data(), std::min<size_t>(m_Persona.ctrlVerTail.size(), 3));
    std::memcpy(out, rec, std::min<size_t>(sizeof rec, len));
}

void CSimFirmware::GetIntFwVer(const SimControlDef &, uint8_t *out, uint16_t len) { PutRecord(m_Persona.intFwVer, out, len); }
void CSimFirmware::GetSetfileVer(const SimControlDef &, uint8_t *out, uint16_t len) { PutRecord(m_Persona.setfileVer, out, len); }
void CSimFirmware::GetHwVer(const SimControlDef &, uint8_t *out, uint16_t len) { PutRecord(m_Persona.hwVer, out, len); }
void CSimFirmware::GetDevStatus(const SimControlDef &, uint8_t *out, uint16_t len) { PutRecord(m_Persona.devStatus, out, len); }

void CSimFirmware::GetH264Version(const SimControlDef &, uint8_t *out, uint16_t len)
{
    uint8_t be[2];
    PutBE16(be, m_Persona.h264Version);
    std::memcpy(out, be, std::min<uint16_t>(len, 2));
}

void CSimFirmware::GetStored(const SimControlDef &c, uint8_t *out, uint16_t len)
{
    auto it = m_Stored.find(static_cast<uint16_t>(c.unit << 8 | c.selector));
    if (it != m_Stored.end())
        PutRecord(it->second, out, len);
}

void CSimFirmware::SetStored(const SimControlDef &c, const uint8_t *in, uint16_t len)
{
    m_Stored[static_cast<uint16_t>(c.unit << 8 | c.selector)].assign(in, in + len);
}

}  // namespace kiro::sim
