// Constants shared by the virtual camera and the library's virtual-camera
// link: the camera side of the vendor extension unit and the wire protocol
// between a host process and the virtual-camera server
// (docs/virtual-camera.md describes the protocol in full).
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiro::sim {

// ---- UVC class-specific request codes (bRequest) ---------------------------
enum : uint8_t {
    UVC_SET_CUR = 0x01,
    UVC_GET_CUR = 0x81,
    UVC_GET_MIN = 0x82,
    UVC_GET_MAX = 0x83,
    UVC_GET_RES = 0x84,
    UVC_GET_LEN = 0x85,
    UVC_GET_INFO = 0x86,
    UVC_GET_DEF = 0x87,
};

// GET_INFO bits of a control.
enum : uint8_t {
    UVC_INFO_GET = 0x01,
    UVC_INFO_SET = 0x02,
};

// Extension units a request can address (the values of SimUnit).
enum : uint8_t {
    UNIT_VENDOR = 0,  // the maker's vendor extension unit
    UNIT_H264 = 1,    // the USB Video Class H.264 extension unit
};

// ---- Vendor extension unit selectors ---------------------------------------
enum : uint8_t {
    XU_CTRL_EXT_ADDR = 0x02,
    XU_CTRL_EXT_ROM = 0x03,
    XU_CTRL_REG = 0x06,
    XU_CTRL_SENSOR_REG = 0x07,
    XU_CTRL_MCU_DATA = 0x08,
    XU_CTRL_INT_ROM = 0x09,
    XU_CTRL_HW_VER = 0x0A,
    XU_CTRL_EXT_ROM_TYPE = 0x0B,
    XU_CTRL_SETFILE_VER = 0x0C,
    XU_CTRL_INT_FW_VER = 0x0D,
    XU_CTRL_WRITE_PROTECT = 0x0E,
    XU_CTRL_SPI_STATUS = 0x12,
    XU_CTRL_OSD = 0x13,
    XU_CTRL_CTRL_VER = 0x16,
    XU_CTRL_EXT_ROM_WRITE_512 = 0x17,
    XU_CTRL_EXT_ROM_READ_512 = 0x18,
    XU_CTRL_DEV_STATUS = 0x19,
    XU_CTRL_EEPROM_DETECT = 0x1A,
    XU_CTRL_FLASH_INFO = 0x1B,
    XU_CTRL_FLASH_ID = 0x1C,
    XU_CTRL_DEV_RESET = 0x1D,
    XU_CTRL_CODEC_REG = 0x20,
};

// ---- H.264 extension unit selectors ----------------------------------------
enum : uint8_t {
    H264_CTRL_RATE_CONTROL_MODE = 0x03,
    H264_CTRL_PICTURE_TYPE = 0x09,
    H264_CTRL_VERSION = 0x0A,
    H264_CTRL_ENCODER_RESET = 0x0B,
    H264_CTRL_BITRATE_LAYERS = 0x0E,
    H264_CTRL_QP_STEPS_LAYERS = 0x0F,
};

// Sequence packets: 35 bytes = 3 header bytes + up to 32 data bytes;
// 516 bytes = 4 header bytes + up to 512 data bytes.
constexpr size_t SEQ_PACKET_LEN = 35;
constexpr size_t SEQ_HEADER_LEN = 3;
constexpr size_t SEQ512_PACKET_LEN = 516;
constexpr size_t SEQ512_HEADER_LEN = 4;

// Byte 0 of a 35-byte packet: flags OR'd with the data count (0..32).
enum : uint8_t {
    SEQ_FLAG_WRITE = 0x80,
    SEQ_FLAG_MCU_CODE = 0x40,   // with XU_CTRL_MCU_DATA: the MCU code space
    SEQ_COUNT_MASK = 0x3F,      // 32 itself needs bit 5
    SEQ_FLAG_PROGRAM = 0x20,    // with XU_CTRL_EXT_ROM writes of 1..8 bytes: program the buffered page
    SEQ_EXT_ROM_CMD = 0x40,     // with XU_CTRL_EXT_ROM, no write bit: an erase command
};

// The length of a control is what GET_LEN answers, a 16-bit value; a persona
// may give a control any length up to this one.
constexpr uint32_t XU_MAX_CONTROL_LEN = 4096;

// ---- Wire protocol ---------------------------------------------------------
// Every message is a frame: a 4-byte little-endian payload length, then the
// payload. A payload starts with the 8-byte message header
//   byte 0  message type            byte 1  protocol version (WIRE_VERSION)
//   bytes 2-3  reserved, zero       bytes 4-7  tag (LE), echoed in the answer
// and an answer's header carries the type with bit 7 set and the status in
// byte 2 (byte 3 zero).
constexpr uint8_t WIRE_VERSION = 1;
constexpr size_t WIRE_LEN_PREFIX = 4;
constexpr size_t WIRE_HEADER_LEN = 8;
// Payloads above this are refused and end the connection: nothing legitimate
// needs more (an XU request is at most 8 + 10 + XU_MAX_CONTROL_LEN bytes; a
// LIST answer of WIRE_MAX_CAMERAS cameras fits as well).
constexpr uint32_t WIRE_MAX_PAYLOAD = 16384;
constexpr size_t WIRE_MAX_CAMERAS = 16;
constexpr size_t WIRE_MAX_TEXT = 255;   // any text field on the wire (u8 length)
constexpr unsigned WIRE_MAX_CLIENTS = 64;
constexpr uint8_t WIRE_ANSWER_BIT = 0x80;
// Once a frame's length prefix has arrived, its payload must follow within
// this time; a peer that stalls mid-frame is disconnected.
constexpr uint32_t WIRE_FRAME_TIMEOUT_MS = 5000;

enum : uint8_t {
    MSG_HELLO = 0x01,        // body: u16 version, u32 pid, text name; answer: u16 version, u32 client id, text server name
    MSG_LIST = 0x02,         // body: none; answer: u8 count, camera records
    MSG_OPEN = 0x03,         // body: u32 camera id; answer: one camera record
    MSG_CLOSE = 0x04,        // body: u32 camera id; answer: empty
    MSG_XU = 0x05,           // body: XU request; answer: u16 count, data
    MSG_STATS = 0x06,        // body: u32 camera id; answer: counters
    MSG_RESET_STATS = 0x07,  // body: u32 camera id; answer: empty
    // The standard processing-unit and camera-terminal controls; body: u32
    // camera id, u8 table (STD_TABLE_*), u8 property (the interface's number).
    MSG_STD_RANGE = 0x08,    // answer: i32 minimum, maximum, step, default, capability flags
    MSG_STD_GET = 0x09,      // answer: i32 value, i32 flags
    MSG_STD_SET = 0x0A,      // body continues: i32 value, i32 flags; answer: empty
    MSG_WATCH = 0x0B,        // body: none; answer: u8 count, camera records; then MSG_EVENT pushes
    MSG_EVENT = 0x0C,        // server to client only, after WATCH: u8 event kind, u32 camera id, text device path
    MSG_INTERRUPT = 0x0D,    // body: u32 camera id; answer: empty
    MSG_ATTACH = 0x0E,       // body: u32 camera id, u8 attached (0 or 1); answer: empty
    // Replaces the camera's fault plan (sim/SimFault.h); no texts lift every
    // fault. A text that does not parse: ST_MALFORMED, the plan unchanged.
    MSG_FAULT = 0x0F,        // body: u32 camera id, u8 count, count texts (one fault each); answer: empty
    // The bmControls each extension unit advertises, as its descriptor would
    // (bit n = selector n + 1); size 0 for an absent unit. A server that
    // predates it answers ST_UNKNOWN_TYPE, and the client then refuses no
    // selector.
    MSG_CONTROLS = 0x10,     // body: u32 camera id (open); answer: u8 size, vendor bytes, u8 size, H.264 bytes
};

// Tables of MSG_STD_*, and the flags of their values.
enum : uint8_t {
    STD_TABLE_PU = 0,   // processing unit (video-processing amplifier)
    STD_TABLE_CT = 1,   // camera terminal (camera control)
};
enum : int32_t {
    STD_FLAGS_AUTO = 0x1,
    STD_FLAGS_MANUAL = 0x2,
};

// Kinds of MSG_EVENT. A push is framed like an answer: type MSG_EVENT with
// the answer bit, status OK, tag 0.
enum : uint8_t {
    EV_ARRIVAL = 1,     // the camera entered the bus (attached, back from a reset)
    EV_REMOVAL = 2,     // the camera left the bus (detached, reset)
    EV_INTERRUPT = 3,   // the camera's status interrupt fired
};
// A camera's arrival or departure reaches watchers within about this time.
constexpr uint32_t WIRE_BUS_POLL_MS = 20;

enum : uint8_t {
    ST_OK = 0,
    ST_MALFORMED = 1,     // the request's body does not have its type's layout
    ST_UNKNOWN_TYPE = 2,
    ST_BAD_VERSION = 3,
    ST_NO_CAMERA = 4,     // no camera with that id is listed
    ST_NOT_OPEN = 5,      // the camera was not opened on this connection
    ST_STALL = 6,         // the device refused the control request (absent
                          // control, unsupported request, wrong length)
    ST_GONE = 7,          // the camera left the bus since it was opened
    ST_LIMIT = 8,         // a server limit was reached (clients, open cameras)
};

// XU request body: u32 camera id, u8 unit, u8 request code, u8 selector,
// u8 reserved (0), u16 length (LE), then for SET_CUR `length` data bytes.
// For the GET requests `length` is the host's buffer size.
constexpr size_t WIRE_XU_BODY_LEN = 10;

// Camera record (LIST, OPEN): u32 id, u16 vid, u16 pid, u16 bcdDevice,
// u16 hub, u16 port, u8 driver kind, u8 units (bit 0 vendor unit, bit 1 H.264
// unit), then four texts each as u8 length + bytes (UTF-8): friendly name,
// device path, class id, persona name.
enum : uint8_t {
    CAM_UNIT_VENDOR = 0x01,
    CAM_UNIT_H264 = 0x02,
};

// STATS answer: u32 interleaved read exchanges, u32 of those interleaved on
// the same control, u32 requests served, u32 requests stalled, u32 malformed
// messages (server-wide), u32 read exchanges whose reply another client's GET
// took, u32 window intrusions, u32 exchanges on a window left behind.
constexpr size_t WIRE_STATS_LEN = 32;
constexpr uint32_t WIRE_ALL_CAMERAS = 0xFFFFFFFFu;

// Driver kinds a persona can present (the library's numbering).
enum : uint8_t {
    SIM_DRV_NA = 0,
    SIM_DRV_INBOXUVC = 1,
    SIM_DRV_NOTOPOLOGY = 2,
    SIM_DRV_AVSTREAM = 3,
    SIM_DRV_WINUSB = 4,
    SIM_DRV_BIO = 5,
    SIM_DRV_VIRTUAL = 6,
};

}  // namespace kiro::sim
