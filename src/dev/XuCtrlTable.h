// The vendor extension unit's selector map and the template of the eight
// sequence controls each device copies and fills from its own answers.
#pragma once

#include "KiroSDK.h"

namespace kiro {

enum : BYTE {
    XU_CTRL_EXT_ADDR = 0x02,           // 2: 64 KiB window index, little-endian WORD
    XU_CTRL_EXT_ROM = 0x03,            // 35: seq, also single command packets
    XU_CTRL_REG = 0x06,                // 35: seq, chip registers
    XU_CTRL_SENSOR_REG = 0x07,         // 35: seq, image-sensor registers
    XU_CTRL_MCU_DATA = 0x08,           // 35: seq, MCU data (code with flag 0x40)
    XU_CTRL_INT_ROM = 0x09,            // 35: seq, internal ROM
    XU_CTRL_HW_VER = 0x0A,             // 8: hardware version
    XU_CTRL_EXT_ROM_TYPE = 0x0B,       // 1: external ROM type
    XU_CTRL_SETFILE_VER = 0x0C,        // 12: setfile version text
    XU_CTRL_INT_FW_VER = 0x0D,         // 11: internal firmware version text
    XU_CTRL_WRITE_PROTECT = 0x0E,      // 1: write protect
    XU_CTRL_SPI_STATUS = 0x12,         // 35: SPI status packets
    XU_CTRL_OSD = 0x13,                // 18: OSD command block
    XU_CTRL_CTRL_VER = 0x16,           // 11: XU control version record
    XU_CTRL_EXT_ROM_WRITE_512 = 0x17,  // 516: 512 seq, write
    XU_CTRL_EXT_ROM_READ_512 = 0x18,   // 516: 512 seq, read
    XU_CTRL_DEV_STATUS = 0x19,         // 11: device status record
    XU_CTRL_EEPROM_DETECT = 0x1A,      // 11: SET then GET
    XU_CTRL_FLASH_INFO = 0x1B,         // 11: flash information
    XU_CTRL_FLASH_ID = 0x1C,           // 11: SET then GET flash identification
    XU_CTRL_DEV_RESET = 0x1D,          // 11: reset command
    XU_CTRL_CODEC_REG = 0x20,          // 35: seq, codec registers
};

// Packet sizes of the two sequence forms and their headers.
constexpr DWORD kXuSeqPacket = 35;
constexpr DWORD kXuSeqHeader = 3;
constexpr DWORD kXuSeqMaxPayload = 32;
constexpr DWORD kXuSeq512Packet = 516;
constexpr DWORD kXuSeq512Header = 4;
constexpr DWORD kXuSeq512MaxPayload = 512;

// Byte 0 flags of a 35-byte packet.
constexpr BYTE kXuSeqWrite = 0x80;
constexpr BYTE kXuSeqMcuCode = 0x40;  // with XU_CTRL_MCU_DATA

struct XU_CTRL {
    char szName[260];
    BYTE bIndex;
    BYTE bSelector;
    BYTE abReserved[2];
    WORD wXuCmdLength;
    DWORD Support;
};

constexpr int kXuCtrlCount = 8;
constexpr int kXuCtrlWrite512 = 5;
constexpr int kXuCtrlRead512 = 6;

// bIndex  szName                        bSelector                   abReserved
constexpr XU_CTRL kXuCtrlTemplate[kXuCtrlCount] = {
    {"XU_CTRL_EXT_ROM",           0, XU_CTRL_EXT_ROM,           {0x00, 0x00}, 0, 0},
    {"XU_CTRL_REG",               1, XU_CTRL_REG,               {0x00, 0x00}, 0, 0},
    {"XU_CTRL_SENSOR_REG",        2, XU_CTRL_SENSOR_REG,        {0x00, 0x00}, 0, 0},
    {"XU_CTRL_MCU_DATA",          3, XU_CTRL_MCU_DATA,          {0x00, 0x00}, 0, 0},
    {"XU_CTRL_INT_ROM",           4, XU_CTRL_INT_ROM,           {0x00, 0x00}, 0, 0},
    {"XU_CTRL_EXT_ROM_WRITE_512", 5, XU_CTRL_EXT_ROM_WRITE_512, {0x01, 0x01}, 0, 0},
    {"XU_CTRL_EXT_ROM_READ_512",  6, XU_CTRL_EXT_ROM_READ_512,  {0x01, 0x01}, 0, 0},
    {"XU_CTRL_CODEC_REG",         7, XU_CTRL_CODEC_REG,         {0x03, 0x00}, 0, 0},
};

inline constexpr bool IsXuCtrl512(int row)
{
    return row == kXuCtrlWrite512 || row == kXuCtrlRead512;
}

// The XU control version record as the device sends it (11 bytes); the two
// versions are big-endian on the wire and host order once read.
#pragma pack(push, 1)
struct XU_CTRL_VER {
    char sXuPrefix[2];
    WORD wXuVer;
    char sExMemPrefix[2];
    WORD wExMemVer;
    BYTE abRest[3];
};
#pragma pack(pop)
static_assert(sizeof(XU_CTRL_VER) == 11, "the record is 11 bytes on the wire");

}  // namespace kiro
