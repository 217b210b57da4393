// The camera firmware behind the vendor extension unit and the H.264 unit, as
// far as the host can see it: what each control answers to GET_CUR and does
// on SET_CUR. Lengths, request codes and stalls are the camera's business
// (CSimCamera); here every handler gets a buffer of exactly the control's
// length.
//
// Each control is one row of the table in SimFirmware.cpp: selector, name,
// length, GET_INFO bits and its two handlers. A new firmware feature is a new
// row (or new handlers on an existing one).
#pragma once

#include "sim/SimEeprom.h"
#include "sim/SimFlash.h"
#include "sim/SimMemory.h"
#include "sim/SimPersona.h"
#include "sim/SimStdControls.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kiro::sim {

class CSimFirmware;

struct SimControlDef {
    uint8_t unit;
    uint8_t selector;
    const char *name;
    uint16_t length;     // the firmware's own length; a persona may change it
    uint8_t info;        // UVC_INFO_GET | UVC_INFO_SET
    // The GET answers the request carried by the previous SET on this control
    // (a read exchange: SET request, then one or more GETs).
    bool requestReply;
    void (CSimFirmware::*get)(const SimControlDef &c, uint8_t *out, uint16_t len);
    void (CSimFirmware::*set)(const SimControlDef &c, const uint8_t *in, uint16_t len);
};

class CSimFirmware {
public:
    explicit CSimFirmware(const SimPersona &persona);

    static const SimControlDef *FindControl(uint8_t unit, uint8_t selector);
    static const SimControlDef *FindControlByName(const std::string &name);
    static std::vector<const SimControlDef *> Controls();

    // The handlers; len is the control's length. Answers are zero-filled
    // before the handler runs.
    void Get(const SimControlDef &c, uint8_t *out, uint16_t len);
    void Set(const SimControlDef &c, const uint8_t *in, uint16_t len);

    // Whether this SET opens a read exchange (a request whose answer the
    // following GETs fetch): a read request on a sequence control, a SET on
    // the other request/reply controls.
    static bool OpensReadExchange(const SimControlDef &c, const uint8_t *in, uint16_t len);

    CSimMemory &Space(SimSpace s) { return m_Spaces[s]; }
    uint16_t Window() const { return m_wWindow; }

    // The ROM part (one of the two is present) and the firmware's view of it.
    CSimSpiFlash *Flash() { return m_pFlash.get(); }
    CSimEeprom *Eeprom() { return m_pEeprom.get(); }
    uint8_t ExtRomType() const { return m_bRomType; }
    bool WriteProtected() const { return m_bWriteProtect != 0; }
    // Fault injection: the SPI command channel never clears its busy bit.
    void SetSpiChannelStuck(bool stuck) { m_bSpiChannelStuck = stuck; }
    // Window selections acknowledged and dropped: every transfer lands in
    // window 0, and a GET of the window answers 0.
    void SetWindowStuck(bool stuck) { m_bWindowStuck = stuck; }
    // ROM writes the firmware refused (write protection, busy flash).
    unsigned RefusedRomWrites() const { return m_nRefusedRomWrites; }
    // Whether the host asked the controller to restart (register 0x26 bit 4,
    // or the XU reset command); taking it clears the request.
    bool TakeResetRequest();
    // Power-on state again: spaces from the persona, window 0, no requests.
    void Reboot();

    // The board around the controller (SimBoard.cpp).
    // Whether a request on this control finds no device to answer it: the
    // sensor-register path pointed at an I2C address nobody acknowledges.
    bool Unanswered(const SimControlDef &c) const;
    // LED 0..2: bits 2, 4 and 6 of register 0x20.
    bool LedOn(int led) const;
    // The DAC's registers, by the address the sensor-register path sends.
    CSimMemory &Dac() { return m_Dac; }

private:
    // A 35-byte (or oddly sized) sequence control's pending read request.
    struct SeqRequest {
        uint8_t head = 0;
        uint16_t addr = 0;
    };
    // The streamed 512 read: the request and where the next GET continues.
    struct Seq512Request {
        uint16_t count = 0;
        uint16_t addr = 0;
    };

    SimSpace SpaceOf(uint8_t selector, uint8_t head) const;
    uint32_t Linear(uint16_t addr) const { return (static_cast<uint32_t>(m_wWindow) << 16) | addr; }
    void ReadWindowed(SimSpace s, uint16_t addr, uint8_t *dst, size_t n) const;
    void WriteWindowed(SimSpace s, uint16_t addr, const uint8_t *src, size_t n);

    // Handlers, by control.
    void GetExtAddr(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetExtAddr(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetSeq(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetSeq(const SimControlDef &, const uint8_t *in, uint16_t len);
    void SetWrite512(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetRead512(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetRead512(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetCtrlVer(const SimControlDef &, uint8_t *out, uint16_t len);
    void GetIntFwVer(const SimControlDef &, uint8_t *out, uint16_t len);
    void GetSetfileVer(const SimControlDef &, uint8_t *out, uint16_t len);
    void GetHwVer(const SimControlDef &, uint8_t *out, uint16_t len);
    void GetDevStatus(const SimControlDef &, uint8_t *out, uint16_t len);
    void GetH264Version(const SimControlDef &, uint8_t *out, uint16_t len);
    // The external ROM behind XU_CTRL_EXT_ROM and the 512-byte controls.
    void SetExtRomType(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetExtRomType(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetWriteProtect(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetWriteProtect(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetSpiStatus(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetSpiStatus(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetEepromDetect(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetEepromDetect(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetFlashInfo(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetFlashInfo(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetFlashId(const SimControlDef &, const uint8_t *in, uint16_t len);
    void GetFlashId(const SimControlDef &, uint8_t *out, uint16_t len);
    void RomRead(uint16_t addr, uint8_t *dst, size_t n);
    void RomWrite(uint8_t head, uint16_t addr, const uint8_t *src, size_t n);
    bool RomProgram(uint32_t addr, const uint8_t *src, size_t n);
    void RomCommand(uint8_t head, uint16_t addr);
    void RegWrite(uint16_t addr, const uint8_t *src, size_t n);
    // The sensor-register control reaches whichever I2C device register
    // 0x0B51 names (SimBoard.cpp).
    enum class I2cTarget { Sensor, Dac, None };
    I2cTarget SensorPathTarget() const;
    void BoardPowerOn();
    void SensorPathRead(uint16_t addr, uint8_t *dst, size_t n) const;
    void SensorPathWrite(uint16_t addr, const uint8_t *src, size_t n);
    void SpiChannelRun(uint8_t control);
    void DriveWpPin();
    const uint8_t *FlashRecord();
    bool TwoByteEeprom() const { return m_bRomType == 0x00 || (m_bRomType >= 0x20 && m_bRomType != 0xFF); }
    uint16_t ReadCacheReg() const;

    void SetDevReset(const SimControlDef &, const uint8_t *in, uint16_t len);
    // The OSD command block (SimFeatures.cpp).
    void GetOsd(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetOsd(const SimControlDef &, const uint8_t *in, uint16_t len);
    // H.264 QP limits per frame type (SimFeatures.cpp).
    void GetQpSteps(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetQpSteps(const SimControlDef &, const uint8_t *in, uint16_t len);
    // Controls whose firmware behaviour is not modelled yet keep what was
    // last set and answer it back.
    void GetStored(const SimControlDef &, uint8_t *out, uint16_t len);
    void SetStored(const SimControlDef &, const uint8_t *in, uint16_t len);

    static const SimControlDef s_aControls[];
    static const size_t s_nControls;

    const SimPersona m_Persona;
    CSimMemory m_Spaces[SPACE_COUNT];
    uint16_t m_wWindow = 0;
    std::map<uint8_t, SeqRequest> m_SeqReq;   // by selector
    Seq512Request m_Read512;
    std::map<uint16_t, std::vector<uint8_t>> m_Stored;   // by unit << 8 | selector

    std::unique_ptr<CSimSpiFlash> m_pFlash;
    std::unique_ptr<CSimEeprom> m_pEeprom;
    bool m_bGenB = false;           // XU control version 0x300 and above
    bool m_bEm = false;             // "EM": each write packet is programmed as it comes
    uint8_t m_bRomType = 0xFF;      // XU_CTRL_EXT_ROM_TYPE: 0xFF SPI flash, else EEPROM size / 128
    uint8_t m_bWriteProtect = 0;
    uint8_t m_abFlashRecord[11] = {};    // generation B; generation A keeps it in registers
    uint8_t m_abEepromDetect[11] = {};
    uint8_t m_abFlashIdReq[11] = {};
    // Pieces of a page without "EM": gathered until the program flag comes.
    std::vector<uint8_t> m_Pieces;
    uint16_t m_wPiecesAddr = 0;
    bool m_bSpiChannelStuck = false;
    bool m_bWindowStuck = false;
    unsigned m_nRefusedRomWrites = 0;
    bool m_bResetRequested = false;
    // A chip of its own: a controller restart leaves it as it was.
    CSimMemory m_Dac;

public:
    // What the OSD firmware holds; a read-mode SET picks what the next GET answers.
    struct OsdState {
        uint8_t enable = 0;
        uint8_t time[8] = {};
        std::map<uint8_t, std::vector<uint8_t>> strings;   // by string index, 16 bytes each
        uint8_t window[9] = {};
        uint8_t color[9] = {};
        uint32_t hdrWrites = 0;
        uint32_t resets = 0;
        uint8_t readCode = 0;    // the pending read mode, 0 for none
        uint8_t readParam = 0;   // its string index
    };
    const OsdState &Osd() const { return m_Osd; }
    // The standard processing-unit and camera-terminal controls.
    CSimStdControls &Std() { return m_Std; }

private:
    OsdState m_Osd;
    CSimStdControls m_Std;
    // The H.264 QP-steps records by frame type, and the frame type the last
    // SET named.
    std::map<uint8_t, std::vector<uint8_t>> m_QpSteps;
    uint8_t m_bQpFrameType = 0;
};

}  // namespace kiro::sim
