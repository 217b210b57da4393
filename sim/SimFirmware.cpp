#include "sim/SimFirmware.h"

#include "dev/FlashTable.h"

#include <algorithm>
#include <cstring>

namespace kiro::sim {

namespace {
constexpr uint8_t GS = UVC_INFO_GET | UVC_INFO_SET;
constexpr uint8_t G = UVC_INFO_GET;
using F = CSimFirmware;

// Controller registers of the external-ROM paths.
constexpr uint16_t kRegSpiData = 0x0100;       // SPI data window, 255 bytes
constexpr uint16_t kRegSpiReadLen = 0x0046;
constexpr uint16_t kRegI2cStatus = 0x0048;     // bit 0: a read no EEPROM answered; write 1s to clear
constexpr uint16_t kRegSpiControl = 0x0049;    // bit 0 busy; 0x37 command + read, 0x35 command only
constexpr uint16_t kRegSpiCmdLen = 0x004A;
constexpr uint16_t kRegGpioLevel = 0x0020;     // bit 0: GPIO line 0, the ROM's write-protect pin
constexpr uint16_t kRegGpioEnable2 = 0x0022;   // bit 0
constexpr uint16_t kRegGpioEnable1 = 0x0029;   // bit 7
constexpr uint16_t kRegFlashRecord = 0x0A27;   // generation A: the 11-byte flash record
constexpr uint8_t kSpiBusy = 0x01;
constexpr uint8_t kSpiRead = 0x02;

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
    {UNIT_VENDOR, XU_CTRL_EXT_ROM_TYPE,      "XU_CTRL_EXT_ROM_TYPE",       1, GS, false, &F::GetExtRomType,  &F::SetExtRomType},
    {UNIT_VENDOR, XU_CTRL_SETFILE_VER,       "XU_CTRL_SETFILE_VER",       12, G,  false, &F::GetSetfileVer,  nullptr},
    {UNIT_VENDOR, XU_CTRL_INT_FW_VER,        "XU_CTRL_INT_FW_VER",        11, G,  false, &F::GetIntFwVer,    nullptr},
    {UNIT_VENDOR, XU_CTRL_WRITE_PROTECT,     "XU_CTRL_WRITE_PROTECT",      1, GS, false, &F::GetWriteProtect, &F::SetWriteProtect},
    {UNIT_VENDOR, XU_CTRL_SPI_STATUS,        "XU_CTRL_SPI_STATUS",        35, GS, true,  &F::GetSpiStatus,   &F::SetSpiStatus},
    {UNIT_VENDOR, XU_CTRL_OSD,               "XU_CTRL_OSD",               18, GS, true,  &F::GetOsd,         &F::SetOsd},
    {UNIT_VENDOR, XU_CTRL_CTRL_VER,          "XU_CTRL_CTRL_VER",          11, G,  false, &F::GetCtrlVer,     nullptr},
    {UNIT_VENDOR, XU_CTRL_EXT_ROM_WRITE_512, "XU_CTRL_EXT_ROM_WRITE_512", 516, GS, false, &F::GetStored,     &F::SetWrite512},
    {UNIT_VENDOR, XU_CTRL_EXT_ROM_READ_512,  "XU_CTRL_EXT_ROM_READ_512",  516, GS, true,  &F::GetRead512,    &F::SetRead512},
    {UNIT_VENDOR, XU_CTRL_DEV_STATUS,        "XU_CTRL_DEV_STATUS",        11, G,  false, &F::GetDevStatus,   nullptr},
    {UNIT_VENDOR, XU_CTRL_EEPROM_DETECT,     "XU_CTRL_EEPROM_DETECT",     11, GS, true,  &F::GetEepromDetect, &F::SetEepromDetect},
    {UNIT_VENDOR, XU_CTRL_FLASH_INFO,        "XU_CTRL_FLASH_INFO",        11, GS, false, &F::GetFlashInfo,   &F::SetFlashInfo},
    {UNIT_VENDOR, XU_CTRL_FLASH_ID,          "XU_CTRL_FLASH_ID",          11, GS, true,  &F::GetFlashId,     &F::SetFlashId},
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
    // The external ROM is the one space a restart keeps.
    m_Spaces[SPACE_EXT_ROM] = CSimMemory(0xFF, persona.extRomSize);
    std::vector<uint8_t> image;
    std::string err;
    if (PersonaRomImage(persona, image, err))
        for (uint32_t a = 0; a < image.size(); a += 4096)
            if (std::any_of(image.begin() + a, image.begin() + std::min<size_t>(a + 4096, image.size()),
                            [](uint8_t b) { return b != 0xFF; }))
                m_Spaces[SPACE_EXT_ROM].Write(a, image.data() + a, std::min<size_t>(4096, image.size() - a));
    for (const SimMemInit &m : persona.memory)
        if (m.space == SPACE_EXT_ROM)
            m_Spaces[m.space].Write(m.addr, m.bytes.data(), m.bytes.size());

    m_bGenB = persona.wXuVer >= 0x300;
    m_bEm = persona.exMemPrefix.find("EM") != std::string::npos;
    const SimRom &rom = persona.rom;
    const SimTiming &timing = persona.timing.on ? persona.timing : SimTimingFromEnv();
    if (rom.eeprom) {
        m_pEeprom = std::make_unique<CSimEeprom>(m_Spaces[SPACE_EXT_ROM], rom.eepromDevAddr,
                                                 timing.on ? timing.eepromWriteCycleUs : rom.eepromWriteCycleUs);
        m_pEeprom->SetRealTimeWait(timing.on);
    } else {
        const FlashInfo &row = SupportedFlashTable[rom.flashRow];
        SimFlashPart part;
        part.idOpcode = row.SpiReadID;
        part.idLen = static_cast<uint8_t>(FlashIdLen(row) ? FlashIdLen(row) : 3);
        const uint8_t rowId[3] = {row.SpiDeviceID0, row.SpiDeviceID1, row.SpiDeviceID2};
        for (int i = 0; i < 3; ++i)
            part.id[i] = i < static_cast<int>(rom.flashId.size()) ? rom.flashId[i] : rom.flashId.empty() ? rowId[i] : 0;
        if (!rom.flashId.empty())
            part.idLen = static_cast<uint8_t>(rom.flashId.size());
        part.ceOpcode = row.SpiCEcmd;
        part.beOpcode = row.SpiBEcmd;
        part.seOpcode = row.SpiSEcmd;
        part.programPolls = rom.programPolls;
        part.erasePolls = rom.erasePolls;
        part.timing = timing;
        m_pFlash = std::make_unique<CSimSpiFlash>(part, m_Spaces[SPACE_EXT_ROM]);
    }
    Reboot();
}

void CSimFirmware::Reboot()
{
    for (int i = 0; i < SPACE_COUNT; ++i)
        if (i != SPACE_EXT_ROM)
            m_Spaces[i] = CSimMemory();
    m_Spaces[SPACE_INT_ROM] = CSimMemory(0xFF);
    BoardPowerOn();
    for (const SimMemInit &m : m_Persona.memory)
        if (m.space < SPACE_COUNT && m.space != SPACE_EXT_ROM)
            m_Spaces[m.space].Write(m.addr, m.bytes.data(), m.bytes.size());
    m_wWindow = 0;
    m_SeqReq.clear();
    m_Read512 = Seq512Request{};
    m_Stored.clear();
    m_bResetRequested = false;
    // What the firmware keeps in RAM is gone after a restart: the pending
    // requests of the request/reply controls, the OSD and encoder settings
    // and the standard controls' values.
    std::memset(m_abEepromDetect, 0, sizeof m_abEepromDetect);
    std::memset(m_abFlashIdReq, 0, sizeof m_abFlashIdReq);
    std::memset(m_abFlashRecord, 0, sizeof m_abFlashRecord);
    const uint32_t osdResets = m_Osd.resets, osdHdrWrites = m_Osd.hdrWrites;
    m_Osd = OsdState{};
    m_Osd.resets = osdResets;
    m_Osd.hdrWrites = osdHdrWrites;
    m_QpSteps.clear();
    m_bQpFrameType = 0;
    m_Std.PowerOn();

    // The firmware's view of its ROM at power-up.
    m_bWriteProtect = 0;
    m_Pieces.clear();
    if (m_pEeprom) {
        m_bRomType = static_cast<uint8_t>(m_Persona.extRomSize / 128);
        m_pEeprom->SetWpPin(false);
    } else {
        const FlashInfo &row = SupportedFlashTable[m_Persona.rom.flashRow];
        m_bRomType = 0xFF;
        uint8_t rec[kFlashRecordLen];
        std::memcpy(rec, &row, kFlashRecordLen);
        if (m_Persona.rom.flashRecord.size() == kFlashRecordLen)
            std::memcpy(rec, m_Persona.rom.flashRecord.data(), kFlashRecordLen);
        std::memcpy(m_abFlashRecord, rec, kFlashRecordLen);
        if (!m_bGenB)
            m_Spaces[SPACE_REG].Write(kRegFlashRecord, rec, kFlashRecordLen);
        m_pFlash->SetWpPin(true);
    }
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
        if (c.selector == XU_CTRL_EXT_ROM)
            RomWrite(head, addr, in + SEQ_HEADER_LEN, n);
        else if (c.selector == XU_CTRL_REG)
            RegWrite(addr, in + SEQ_HEADER_LEN, n);
        else if (c.selector == XU_CTRL_SENSOR_REG)
            SensorPathWrite(addr, in + SEQ_HEADER_LEN, n);
        else
            WriteWindowed(space, addr, in + SEQ_HEADER_LEN, n);
        // Writing the reset bit restarts the controller.
        const uint32_t first = Linear(addr);
        if (space == SPACE_REG && first <= kRegReset && kRegResetBit & m_Spaces[SPACE_REG].At(kRegReset) &&
            kRegReset < first + n && addr + n <= 0x10000)
            m_bResetRequested = true;
        return;
    }
    if (c.selector == XU_CTRL_EXT_ROM && (head & SEQ_EXT_ROM_CMD))
        RomCommand(head, addr);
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
    if (c.selector == XU_CTRL_EXT_ROM)
        RomRead(r.addr, out + SEQ_HEADER_LEN, n);
    else if (c.selector == XU_CTRL_SENSOR_REG)
        SensorPathRead(r.addr, out + SEQ_HEADER_LEN, n);
    else
        ReadWindowed(space, r.addr, out + SEQ_HEADER_LEN, n);
    if (space == SPACE_SENSOR && SensorPathTarget() == I2cTarget::Sensor && r.addr == kSensorExtId &&
        m_wWindow == 0) {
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
    if (m_bWriteProtect) {
        ++m_nRefusedRomWrites;
        return;
    }
    // The firmware cuts the piece at the part's pages and waits for each
    // page itself.
    const uint16_t addr = BE16(in + 2);
    const uint32_t page = m_pEeprom ? CSimEeprom::kPage : CSimSpiFlash::kPage;
    for (uint16_t done = 0; done < n;) {
        const uint32_t at = Linear(static_cast<uint16_t>(addr + done));
        const uint16_t k = static_cast<uint16_t>(std::min<uint32_t>(n - done, page - at % page));
        if (m_pFlash && m_bRomType == 0xFF)
            m_pFlash->WaitReady();
        if (m_pEeprom && m_bRomType != 0xFF)
            m_pEeprom->WaitReady();
        if (!RomProgram(at, in + SEQ512_HEADER_LEN + done, k))
            ++m_nRefusedRomWrites;
        done = static_cast<uint16_t>(done + k);
    }
    // The firmware programs from the one buffer the request's data stage
    // fills, so the next request's data cannot arrive while the last page
    // is still programming: in real time the request ends with that page.
    if (m_Persona.timing.on || SimTimingFromEnv().on) {
        if (m_pFlash && m_bRomType == 0xFF)
            m_pFlash->WaitReady();
        if (m_pEeprom && m_bRomType != 0xFF)
            m_pEeprom->WaitReady();
    }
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
    RomRead(m_Read512.addr, out + SEQ512_HEADER_LEN, n);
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

// ---- external ROM ---------------------------------------------------------

uint16_t CSimFirmware::ReadCacheReg() const
{
    const std::string v(m_Persona.intFwVer.begin(), m_Persona.intFwVer.end());
    if (v.find("CK") != std::string::npos || v.find("K2") != std::string::npos)
        return 0x084C;
    if (v.find("ED") != std::string::npos || v.find("AS") != std::string::npos)
        return 0x084B;
    return 0x08C0;
}

const uint8_t *CSimFirmware::FlashRecord()
{
    if (m_bGenB)
        return m_abFlashRecord;
    m_Spaces[SPACE_REG].Read(kRegFlashRecord, m_abFlashRecord, sizeof m_abFlashRecord);
    return m_abFlashRecord;
}

// The firmware reads the part its type names: the SPI flash for 0xFF,
// otherwise the I2C bus with that size's addressing. A read no EEPROM
// acknowledged answers the controller's read cache and flags the bus status.
void CSimFirmware::RomRead(uint16_t addr, uint8_t *dst, size_t n)
{
    const uint32_t at = Linear(addr);
    if (m_bRomType == 0xFF) {
        // A flash in its cycle answers only its status, so the firmware
        // waits for it first, as before each page of a long write; a part
        // that never gets ready leaves the read undriven.
        if (m_pFlash)
            m_pFlash->WaitReady();
        if (m_pFlash && !m_pFlash->Busy())
            m_pFlash->Read(at, dst, n);
        else
            std::memset(dst, 0xFF, n);
        return;
    }
    CSimMemory &reg = m_Spaces[SPACE_REG];
    const uint16_t cache = ReadCacheReg();
    if (m_pEeprom && m_pEeprom->Read(TwoByteEeprom(), at, dst, n)) {
        reg.Write(cache, dst, std::min<size_t>(n, 8));
        return;
    }
    for (size_t i = 0; i < n; ++i)
        dst[i] = reg.At(static_cast<uint32_t>(cache + i % 8));
    const uint8_t st = static_cast<uint8_t>(reg.At(kRegI2cStatus) | 0x01);
    reg.Write(kRegI2cStatus, &st, 1);
}

bool CSimFirmware::RomProgram(uint32_t addr, const uint8_t *src, size_t n)
{
    if (m_bRomType == 0xFF)
        return m_pFlash && m_pFlash->Program(addr, src, n);
    return m_pEeprom && m_pEeprom->Write(TwoByteEeprom(), addr, src, n);
}

// With "EM" each packet is programmed as it comes. Without it the pieces of
// a page gather in the firmware's buffer, addressed to the page's start,
// until the piece with the program flag; a whole 32-byte packet (0xA0) is
// programmed at once.
void CSimFirmware::RomWrite(uint8_t head, uint16_t addr, const uint8_t *src, size_t n)
{
    // A firmware with "EM" guards an SPI flash through the part's own
    // protect bits (the SPI status the host sets), not through this switch:
    // the host never lowers it for such writes.
    const bool guardedBySwitch = !(m_bEm && m_bRomType == 0xFF);
    if (m_bWriteProtect && guardedBySwitch) {
        ++m_nRefusedRomWrites;
        m_Pieces.clear();
        return;
    }
    const bool whole = (head & SEQ_COUNT_MASK) == SEQ_FLAG_PROGRAM;
    if (m_bEm || whole) {
        if (!RomProgram(Linear(addr), src, n))
            ++m_nRefusedRomWrites;
        return;
    }
    if (m_Pieces.empty() || m_wPiecesAddr != addr) {
        m_Pieces.clear();
        m_wPiecesAddr = addr;
    }
    m_Pieces.insert(m_Pieces.end(), src, src + n);
    if (head & SEQ_FLAG_PROGRAM) {
        if (!RomProgram(Linear(addr), m_Pieces.data(), m_Pieces.size()))
            ++m_nRefusedRomWrites;
        m_Pieces.clear();
    }
}

// Erase commands: 0x40 the whole chip, 0x41 the block, 0x42 the sector at
// the address, with the opcodes of the firmware's flash record.
void CSimFirmware::RomCommand(uint8_t head, uint16_t addr)
{
    if (head != 0x40 && head != 0x41 && head != 0x42)
        return;
    if (m_bWriteProtect || !m_pFlash || m_bRomType != 0xFF) {
        ++m_nRefusedRomWrites;
        return;
    }
    const uint8_t *rec = FlashRecord();
    const uint8_t op = head == 0x40 ? rec[1] : head == 0x41 ? rec[2] : rec[3];
    if (op == 0xFF || !m_pFlash->Erase(op, head == 0x40 ? 0 : Linear(addr)))
        ++m_nRefusedRomWrites;
}

void CSimFirmware::RegWrite(uint16_t addr, const uint8_t *src, size_t n)
{
    CSimMemory &reg = m_Spaces[SPACE_REG];
    const uint8_t busStatus = reg.At(kRegI2cStatus);
    WriteWindowed(SPACE_REG, addr, src, n);
    const auto covers = [&](uint16_t r) { return static_cast<uint16_t>(r - addr) < n; };
    if (covers(kRegI2cStatus)) {
        const uint8_t v = static_cast<uint8_t>(busStatus & ~src[kRegI2cStatus - addr]);
        reg.Write(kRegI2cStatus, &v, 1);
    }
    if (covers(kRegGpioLevel) || covers(kRegGpioEnable1) || covers(kRegGpioEnable2))
        DriveWpPin();
    if (covers(kRegSpiControl)) {
        const uint8_t control = src[kRegSpiControl - addr];
        if ((control & kSpiBusy) && control != 0x14)
            SpiChannelRun(control);
    }
}

// GPIO line 0 drives the ROM's write-protect pin once both enables are set;
// undriven, the board pulls it to the writable level.
void CSimFirmware::DriveWpPin()
{
    CSimMemory &reg = m_Spaces[SPACE_REG];
    const bool driven = (reg.At(kRegGpioEnable1) & 0x80) && (reg.At(kRegGpioEnable2) & 0x01);
    const bool high = (reg.At(kRegGpioLevel) & 0x01) != 0;
    if (m_pFlash)
        m_pFlash->SetWpPin(driven ? high : true);
    if (m_pEeprom)
        m_pEeprom->SetWpPin(driven ? high : false);
}

// One raw SPI transaction: the command bytes from the data window, the bytes
// clocked in back into it, then the busy bit clears.
void CSimFirmware::SpiChannelRun(uint8_t control)
{
    CSimMemory &reg = m_Spaces[SPACE_REG];
    const uint8_t cmdLen = reg.At(kRegSpiCmdLen);
    const uint8_t inLen = (control & kSpiRead) ? reg.At(kRegSpiReadLen) : 0;
    std::vector<uint8_t> cmd(cmdLen);
    reg.Read(kRegSpiData, cmd.data(), cmd.size());
    std::vector<uint8_t> in = m_pFlash ? m_pFlash->Transact(cmd.data(), cmd.size(), inLen)
                                       : std::vector<uint8_t>(inLen, 0xFF);
    reg.Write(kRegSpiData, in.data(), in.size());
    if (!m_bSpiChannelStuck) {
        const uint8_t idle = static_cast<uint8_t>(control & ~kSpiBusy);
        reg.Write(kRegSpiControl, &idle, 1);
    }
}

void CSimFirmware::SetExtRomType(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    if (len >= 1)
        m_bRomType = in[0];
}

void CSimFirmware::GetExtRomType(const SimControlDef &, uint8_t *out, uint16_t len)
{
    if (len >= 1)
        out[0] = m_bRomType;
}

// Lifting the protection also sets the flash's write-enable latch, so that
// a raw erase command that follows is carried out.
void CSimFirmware::SetWriteProtect(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    if (len < 1)
        return;
    m_bWriteProtect = in[0];
    if (m_pFlash)
        m_pFlash->WriteEnable(in[0] == 0);
}

void CSimFirmware::GetWriteProtect(const SimControlDef &, uint8_t *out, uint16_t len)
{
    if (len >= 1)
        out[0] = m_bWriteProtect;
}

void CSimFirmware::SetSpiStatus(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    if (len >= 4 && (in[0] & SEQ_FLAG_WRITE) && m_pFlash)
        m_pFlash->WriteStatus(in[3]);
}

void CSimFirmware::GetSpiStatus(const SimControlDef &, uint8_t *out, uint16_t len)
{
    if (len >= 4)
        out[3] = m_pFlash ? m_pFlash->ReadStatus() : 0xFF;
}

// The firmware's own EEPROM probe: byte 0-1 the type code to try, byte 2
// the device address. The answer's byte 0 is 0x00 when an EEPROM of that
// size answers there (a part of 32 KiB or more for the 32 KiB code), and
// the firmware then keeps that type.
void CSimFirmware::SetEepromDetect(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    std::memcpy(m_abEepromDetect, in, std::min<size_t>(len, sizeof m_abEepromDetect));
}

void CSimFirmware::GetEepromDetect(const SimControlDef &, uint8_t *out, uint16_t len)
{
    uint8_t rep[sizeof m_abEepromDetect];
    std::memcpy(rep, m_abEepromDetect, sizeof rep);
    const uint16_t code = static_cast<uint16_t>(rep[0] | (rep[1] << 8));
    const uint32_t size = static_cast<uint32_t>(code) * 128;
    bool found = false;
    if (m_pEeprom && rep[2] == m_pEeprom->DevAddr() && size)
        found = m_pEeprom->Size() == size || (size == 0x8000 && m_pEeprom->Size() > 0x8000);
    rep[0] = found ? 0x00 : 0x01;
    if (found)
        m_bRomType = static_cast<uint8_t>(code);
    std::memcpy(out, rep, std::min<size_t>(len, sizeof rep));
}

// Generation A keeps the record in registers 0x0A27..: the control reaches
// the same bytes the register path does.
void CSimFirmware::SetFlashInfo(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    const size_t n = std::min<size_t>(len, sizeof m_abFlashRecord);
    std::memcpy(m_abFlashRecord, in, n);
    if (!m_bGenB)
        m_Spaces[SPACE_REG].Write(kRegFlashRecord, in, n);
}

void CSimFirmware::GetFlashInfo(const SimControlDef &, uint8_t *out, uint16_t len)
{
    std::memcpy(out, FlashRecord(), std::min<size_t>(len, sizeof m_abFlashRecord));
}

// Byte 0 the read-ID opcode, byte 1 the command length, byte 2 the ID bytes
// to read; the answer carries them from byte 0.
void CSimFirmware::SetFlashId(const SimControlDef &, const uint8_t *in, uint16_t len)
{
    std::memcpy(m_abFlashIdReq, in, std::min<size_t>(len, sizeof m_abFlashIdReq));
}

void CSimFirmware::GetFlashId(const SimControlDef &, uint8_t *out, uint16_t len)
{
    std::vector<uint8_t> cmd(std::max<uint8_t>(1, std::min<uint8_t>(m_abFlashIdReq[1], 8)), 0x00);
    cmd[0] = m_abFlashIdReq[0];
    const size_t n = std::min<size_t>(m_abFlashIdReq[2], len);
    std::vector<uint8_t> id = m_pFlash ? m_pFlash->Transact(cmd.data(), cmd.size(), n) : std::vector<uint8_t>(n, 0xFF);
    if (!id.empty())
        std::memcpy(out, id.data(), id.size());
}

}  // namespace kiro::sim
