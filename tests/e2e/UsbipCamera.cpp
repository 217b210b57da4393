/*
 * Plays a USB video camera to the Linux kernel, serving the vhci_hcd driver's USB/IP requests over
 * a socket pair from a simulated camera model. The constructor builds the descriptors, Attach
 * hands one socket end to the kernel and starts the Serve thread, and Detach or Join waits for its
 * end. Serve passes control transfers down to the request handlers, where false becomes a STALL.
 * Status transfers wait in m_Held until RaiseStatus answers them or the kernel unlinks them. Where
 * locks nest, m_HeldLock comes before m_WriteLock.
 */
#include "tests/e2e/UsbipCamera.h"

#include "sim/SimFirmware.h"
#include "sim/SimProtocol.h"
#include "uvc/UvcDescriptors.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace kiro::e2e {

using namespace kiro::sim;

namespace {

// ---- USB/IP (linux/drivers/usb/usbip/usbip_common.h): big-endian words ------
constexpr uint32_t USBIP_CMD_SUBMIT = 1, USBIP_CMD_UNLINK = 2, USBIP_RET_SUBMIT = 3, USBIP_RET_UNLINK = 4;
constexpr uint32_t USBIP_DIR_IN = 1;
// The eight setup bytes of a control request are the last of these, at offset 40.
constexpr size_t kUsbipHeaderLen = 48;
constexpr const char *kVhciDir = "/sys/devices/platform/vhci_hcd.0";
// vhci_hcd's speed code for a high-speed device.
constexpr int kHighSpeed = 3;

// ---- UVC 1.0 -----------------------------------------------------------------
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t VC_HEADER = 1, VC_INPUT_TERMINAL = 2, VC_OUTPUT_TERMINAL = 3, VC_PROCESSING_UNIT = 5,
                  VC_EXTENSION_UNIT = 6;
constexpr uint8_t VS_INPUT_HEADER = 1, VS_FORMAT_UNCOMPRESSED = 4, VS_FRAME_UNCOMPRESSED = 5;
constexpr uint8_t VC_REQUEST_ERROR_CODE_CONTROL = 0x02;
// The Video Control interface's status interrupt endpoint number.
constexpr uint32_t kStatusEndpoint = 3;
constexpr uint8_t VS_PROBE_CONTROL = 0x01, VS_COMMIT_CONTROL = 0x02;
constexpr size_t kProbeLen = 26;   // UVC 1.0
// Request error codes the camera reports after a STALL.
constexpr uint8_t ERR_WRONG_STATE = 2, ERR_OUT_OF_RANGE = 4, ERR_INVALID_UNIT = 5, ERR_INVALID_CONTROL = 6,
                  ERR_INVALID_REQUEST = 7;
constexpr uint16_t kWidth = 160, kHeight = 120;
constexpr uint32_t kFrameInterval = 333333;   // 30 frames per second, in 100 ns
// 160 x 120 pixels at two bytes each make 38400 bytes.
constexpr uint32_t kFrameBytes = kWidth * kHeight * 2;
constexpr uint8_t kYuy2Guid[16] = {'Y', 'U', 'Y', '2', 0x00, 0x00, 0x10, 0x00,
                                   0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// A standard control as UVC puts it on the wire and the model's property
// it stands for. Auto: the control is the property's automatic switch.
enum class StdKind { Value, Auto, AeMode, PanTilt };
// Several rows may name one property: exposure time and auto-exposure mode both lead to camera
// property 4, one to its value and the other to its automatic flag.
struct StdMap {
    uint8_t table;      // STD_TABLE_PU / STD_TABLE_CT
    uint8_t selector;
    // Counted from the first bitmap byte, so bit 17 is bit 1 of the third byte.
    uint8_t bit;        // in the unit's bmControls
    // In bytes; a SET_CUR must have exactly this length.
    uint8_t size;
    // Decides whether a received value shorter than four bytes is sign-extended.
    bool isSigned;
    uint8_t property;
    StdKind kind;
};
// clang-format off
constexpr StdMap kStdMap[] = {
    {STD_TABLE_PU, 0x02,  0, 2, true,   0, StdKind::Value},   // brightness
    {STD_TABLE_PU, 0x03,  1, 2, false,  1, StdKind::Value},   // contrast
    {STD_TABLE_PU, 0x06,  2, 2, true,   2, StdKind::Value},   // hue
    {STD_TABLE_PU, 0x07,  3, 2, false,  3, StdKind::Value},   // saturation
    {STD_TABLE_PU, 0x08,  4, 2, false,  4, StdKind::Value},   // sharpness
    {STD_TABLE_PU, 0x09,  5, 2, false,  5, StdKind::Value},   // gamma
    {STD_TABLE_PU, 0x0A,  6, 2, false,  7, StdKind::Value},   // white balance temperature
    {STD_TABLE_PU, 0x01,  8, 2, false,  8, StdKind::Value},   // backlight compensation
    {STD_TABLE_PU, 0x04,  9, 2, false,  9, StdKind::Value},   // gain
    {STD_TABLE_PU, 0x05, 10, 1, false, 13, StdKind::Value},   // power line frequency
    {STD_TABLE_PU, 0x10, 11, 1, false,  2, StdKind::Auto},    // hue, auto
    {STD_TABLE_PU, 0x0B, 12, 1, false,  7, StdKind::Auto},    // white balance temperature, auto
    {STD_TABLE_CT, 0x02,  1, 1, false,  4, StdKind::AeMode},  // auto-exposure mode
    {STD_TABLE_CT, 0x03,  2, 1, false, 19, StdKind::Value},   // auto-exposure priority
    {STD_TABLE_CT, 0x04,  3, 4, false,  4, StdKind::Value},   // exposure time, absolute
    {STD_TABLE_CT, 0x06,  5, 2, false,  6, StdKind::Value},   // focus, absolute
    {STD_TABLE_CT, 0x0B,  9, 2, false,  3, StdKind::Value},   // zoom, absolute
    {STD_TABLE_CT, 0x08, 17, 1, false,  6, StdKind::Auto},    // focus, auto
    {STD_TABLE_CT, 0x0D, 11, 8, true,   0, StdKind::PanTilt}, // pan (property 0) and tilt (1), absolute
};
// clang-format on
// The auto-exposure modes offered: manual and aperture priority.
constexpr uint8_t AE_MANUAL = 0x01, AE_APERTURE_PRIORITY = 0x08;

// Returns null for a selector the table does not list, which StdControl answers as an invalid
// control.
const StdMap *FindStd(uint8_t table, uint8_t selector)
{
    for (const StdMap &m : kStdMap)
        if (m.table == table && m.selector == selector)
            return &m;
    return nullptr;
}

// Descriptors and UVC values are little-endian, unlike the USB/IP header words, which go through
// Be32 and PutBe32.
void Put16(std::vector<uint8_t> &v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
void Put32(std::vector<uint8_t> &v, uint32_t x)
{
    Put16(v, static_cast<uint16_t>(x));
    Put16(v, static_cast<uint16_t>(x >> 16));
}
// Overwrites bytes that already exist and does not grow the vector, so at + 1 must lie inside it.
// It serves to patch total lengths that are known only after the parts are built.
void Set16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}
void Set32(std::vector<uint8_t> &v, size_t at, uint32_t x)
{
    Set16(v, at, static_cast<uint16_t>(x));
    Set16(v, at + 2, static_cast<uint16_t>(x >> 16));
}

// The bytes are widened to unsigned before the shift, as a promoted int could overflow when
// shifted by 24.
uint32_t Be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void PutBe32(uint8_t *p, uint32_t x)
{
    p[0] = uint8_t(x >> 24);
    p[1] = uint8_t(x >> 16);
    p[2] = uint8_t(x >> 8);
    p[3] = uint8_t(x);
}

// A stream socket may deliver a message in pieces, so this loops until all n bytes are there. An
// interrupted call is repeated; false means an error or a closed peer, possibly after part of the
// data.
bool ReadAll(int fd, uint8_t *p, size_t n)
{
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Loops over partial sends in the same way. MSG_NOSIGNAL turns a vanished peer into an error
// return; without it SIGPIPE would end the test program.
bool WriteAll(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        // The kernel may drop its end at any time (a detach).
        ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool WriteSysfs(const std::string &path, const std::string &text, std::string &err)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    // The text goes out in a single write, because a sysfs attribute takes each write as a
    // complete value.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The message is built before the close, which could overwrite errno.
    if (!ok)
        err = path + " <- \"" + text + "\": " + std::strerror(errno);
    ::close(fd);
    return ok;
}

// Gives the low size bytes of the value, lowest first: -2 in two bytes is FE FF. The cast makes
// the shift work on the unsigned bit pattern.
std::vector<uint8_t> Le(int32_t value, uint8_t size)
{
    std::vector<uint8_t> v(size);
    for (uint8_t i = 0; i < size; ++i)
        v[i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
    return v;
}

// The inverse of Le, for sizes of one to four bytes.
int32_t FromLe(const uint8_t *p, uint8_t size, bool isSigned)
{
    uint32_t v = 0;
    for (uint8_t i = 0; i < size; ++i)
        v |= uint32_t(p[i]) << (8 * i);
    // FE FF read as signed gives 0xFFFE with bit 15 set, so the upper 16 bits are filled and the
    // result is -2. Four bytes are left out because they need no filling and a shift by 32 would
    // be undefined.
    if (isSigned && size < 4 && (v & (1u << (8 * size - 1))))
        v |= ~0u << (8 * size);
    return static_cast<int32_t>(v);
}

}  // namespace

CUsbipCamera::CUsbipCamera(const SimPersona &persona, const UsbipUnitIds &ids)
    : m_Persona(persona), m_Ids(ids), m_pCam(std::make_unique<CSimCamera>(1, persona, std::string()))
{
    // The model has to exist by now, as the descriptors are built from the controls it reports.
    BuildDescriptors();
    // The probe block starts out as the one setting the camera offers. The frame size is at offset
    // 18 and the payload size at 22, whose four bytes end the 26-byte block.
    m_Probe.assign(kProbeLen, 0);
    m_Probe[2] = 1;   // bFormatIndex
    m_Probe[3] = 1;   // bFrameIndex
    Set32(m_Probe, 4, kFrameInterval);
    Set32(m_Probe, 18, kFrameBytes);
    Set32(m_Probe, 22, 512);
}

CUsbipCamera::~CUsbipCamera()
{
    // The thread works on this object's members, so it has to be joined before they are destroyed.
    Detach();
}

// Fills m_Device and m_Config either from a recorded descriptor set or from the persona, the unit
// ids and the controls the model reports.
void CUsbipCamera::BuildDescriptors()
{
    // A recorded set is an 18-byte device descriptor, recognised by its length and type bytes,
    // followed by the configuration.
    if (m_Ids.replay.size() > 18 && m_Ids.replay[0] == 18 && m_Ids.replay[1] == 0x01) {
        m_Device.assign(m_Ids.replay.begin(), m_Ids.replay.begin() + 18);
        // The vendor and product ids at offsets 8 and 10 are replaced, so the host still sees the
        // persona's.
        Set16(m_Device, 8, m_Persona.vid);
        Set16(m_Device, 10, m_Persona.pid);
        m_Config.assign(m_Ids.replay.begin() + 18, m_Ids.replay.end());
        // Steps from descriptor to descriptor by the length byte and notes the interfaces (type 4)
        // of video class 0x0E, subclass 2. Alternate settings repeat an interface number, so a
        // known one is skipped. Lengths below 2 end the walk, as a zero would keep it on the same
        // spot, and the 9-byte margin keeps the fields it reads inside the vector.
        for (size_t pos = 0; pos + 9 <= m_Config.size() && m_Config[pos] >= 2; pos += m_Config[pos])
            if (m_Config[pos + 1] == 0x04 && m_Config[pos + 5] == 0x0E && m_Config[pos + 6] == 0x02 &&
                std::find(m_abStreaming.begin(), m_abStreaming.end(), m_Config[pos + 2]) == m_abStreaming.end())
                m_abStreaming.push_back(m_Config[pos + 2]);
        return;
    }
    m_Device = {18, 0x01, 0x00, 0x02,
                0xEF, 0x02, 0x01,   // miscellaneous class: interface association
                64};
    Put16(m_Device, m_Persona.vid);
    Put16(m_Device, m_Persona.pid);
    Put16(m_Device, m_Persona.bcdDevice);
    // Strings 1 and 2 are the ones StringDescriptor provides; 0 stands for no serial number, and
    // the last byte says there is one configuration.
    m_Device.insert(m_Device.end(), {1, 2, 0, 1});

    // bmControls as the persona advertises them (the cameras in the field:
    // FF FF FF), which is all uvcvideo lets through.
    auto xu = [&](uint8_t id, uint8_t source, uint8_t unit, const uint8_t guid[16]) {
        const std::vector<uint8_t> bits = m_pCam->AdvertisedControls(unit);
        uint8_t count = 0;
        // Each round clears the lowest set bit, so the rounds count the controls: three bytes of
        // FF give 24.
        for (uint8_t b : bits)
            for (; b; b &= static_cast<uint8_t>(b - 1))
                ++count;
        std::vector<uint8_t> d = {0, CS_INTERFACE, VC_EXTENSION_UNIT, id};
        d.insert(d.end(), guid, guid + 16);
        d.insert(d.end(), {count, 1, source, static_cast<uint8_t>(bits.size())});
        d.insert(d.end(), bits.begin(), bits.end());
        d.push_back(0);
        // The length depends on the bitmap and is filled in last; with three bitmap bytes it is 4
        // + 16 + 4 + 3 + 1 = 28.
        d[0] = static_cast<uint8_t>(d.size());
        return d;
    };
    // Collects the bits of the controls the model can serve. A range query must succeed, an
    // automatic switch needs the automatic flag in the range, and pan and tilt need both
    // properties. StdControl and PanTilt check the same when a request comes, so a change here has
    // to be matched there.
    auto stdBits = [&](uint8_t table) {
        uint32_t bits = 0;
        for (const StdMap &m : kStdMap) {
            int32_t range[5] = {};
            if (m.table != table || m_pCam->StdControl(MSG_STD_RANGE, table, m.property, range) != ST_OK)
                continue;
            if ((m.kind == StdKind::Auto || m.kind == StdKind::AeMode) && !(range[4] & STD_FLAGS_AUTO))
                continue;
            if (m.kind == StdKind::PanTilt && m_pCam->StdControl(MSG_STD_RANGE, table, 1, range) != ST_OK)
                continue;
            bits |= 1u << m.bit;
        }
        return bits;
    };

    std::vector<uint8_t> vc;
    // The units in chain order: camera terminal, processing unit, the two
    // extension units, output terminal; uvcvideo reaches a unit only through
    // the chain that ends in the output terminal.
    std::vector<uint8_t> ct = {18, CS_INTERFACE, VC_INPUT_TERMINAL, m_Ids.cameraTerminal, 0x01, 0x02, 0, 0, 0, 0, 0, 0,
                               0, 0, 3};
    const uint32_t ctBits = stdBits(STD_TABLE_CT);
    // These three bitmap bytes complete the 18 bytes announced at the front of the descriptor.
    ct.insert(ct.end(), {uint8_t(ctBits), uint8_t(ctBits >> 8), uint8_t(ctBits >> 16)});
    const uint32_t puBits = stdBits(STD_TABLE_PU);
    // Two bitmap bytes are enough, since the highest processing unit bit in kStdMap is 12.
    std::vector<uint8_t> pu = {11, CS_INTERFACE, VC_PROCESSING_UNIT, m_Ids.processingUnit, m_Ids.cameraTerminal, 0, 0, 2,
                               uint8_t(puBits), uint8_t(puBits >> 8), 0};
    // Holds the id of the unit that feeds the next one. An extension unit the persona lacks is
    // skipped, and the output terminal connects to whichever unit came last.
    uint8_t last = m_Ids.processingUnit;
    std::vector<uint8_t> units;
    if (m_Persona.hasVendorXu) {
        auto d = xu(m_Ids.vendorXu, last, UNIT_VENDOR, kVendorXuGuidBytes);
        units.insert(units.end(), d.begin(), d.end());
        last = m_Ids.vendorXu;
    }
    if (m_Persona.hasH264Xu) {
        auto d = xu(m_Ids.h264Xu, last, UNIT_H264, kH264XuGuidBytes);
        units.insert(units.end(), d.begin(), d.end());
        last = m_Ids.h264Xu;
    }
    std::vector<uint8_t> ot = {9, CS_INTERFACE, VC_OUTPUT_TERMINAL, m_Ids.outputTerminal, 0x01, 0x01, 0, last, 0};
    std::vector<uint8_t> header = {13, CS_INTERFACE, VC_HEADER, 0x00, 0x01, 0, 0};
    Put32(header, 48000000);
    header.insert(header.end(), {1, kVsInterface});
    // The total covers the header, terminals and units, so it can be set only now. Without
    // extension units it is 13 + 18 + 11 + 9 = 51.
    Set16(header, 5, static_cast<uint16_t>(header.size() + ct.size() + pu.size() + units.size() + ot.size()));
    for (auto *part : {&header, &ct, &pu, &units, &ot})
        vc.insert(vc.end(), part->begin(), part->end());

    std::vector<uint8_t> vs;
    // The format has 5 + 16 + 6 = 27 bytes and announces one frame size, the descriptor that
    // follows it.
    std::vector<uint8_t> fmt = {27, CS_INTERFACE, VS_FORMAT_UNCOMPRESSED, 1, 1};
    fmt.insert(fmt.end(), kYuy2Guid, kYuy2Guid + 16);
    fmt.insert(fmt.end(), {16, 1, 0, 0, 0, 0});
    std::vector<uint8_t> frame = {30, CS_INTERFACE, VS_FRAME_UNCOMPRESSED, 1, 0};
    Put16(frame, kWidth);
    Put16(frame, kHeight);
    // Lowest and highest bit rate are equal because there is one interval: 38400 x 8 x 30 =
    // 9216000 bits per second.
    Put32(frame, kFrameBytes * 8 * 30);
    Put32(frame, kFrameBytes * 8 * 30);
    Put32(frame, kFrameBytes);
    Put32(frame, kFrameInterval);
    frame.push_back(1);
    Put32(frame, kFrameInterval);
    // The 0x81 names the bulk endpoint declared at the end of the configuration, so the two must
    // agree.
    std::vector<uint8_t> vsHeader = {14, CS_INTERFACE, VS_INPUT_HEADER, 1, 0, 0, 0x81, 0, m_Ids.outputTerminal, 0, 0, 0,
                                     1, 0};
    // The streaming total is 14 + 27 + 30 = 71 bytes.
    Set16(vsHeader, 4, static_cast<uint16_t>(vsHeader.size() + fmt.size() + frame.size()));
    for (auto *part : {&vsHeader, &fmt, &frame})
        vs.insert(vs.end(), part->begin(), part->end());

    std::vector<uint8_t> &c = m_Config;
    // The two zeros at offset 2 hold the place of the total length, which is set after the last
    // descriptor has been appended.
    c = {9, 0x02, 0, 0, 2, 1, 0, 0x80, 250};
    c.insert(c.end(), {8, 0x0B, kVcInterface, 2, 0x0E, 0x03, 0, 2});          // interface association
    c.insert(c.end(), {9, 0x04, kVcInterface, 0, 1, 0x0E, 0x01, 0, 2});        // Video Control
    c.insert(c.end(), vc.begin(), vc.end());
    // The kernel's requests to this endpoint are the ones Serve holds for RaiseStatus.
    c.insert(c.end(), {7, 0x05, 0x80 | kStatusEndpoint, 0x03, 16, 0, 8});    // status interrupt IN
    c.insert(c.end(), {5, 0x25, 0x03, 16, 0});                                // its wMaxTransferSize
    c.insert(c.end(), {9, 0x04, kVsInterface, 0, 1, 0x0E, 0x02, 0, 0});        // Video Streaming
    c.insert(c.end(), vs.begin(), vs.end());
    // The endpoint completes the streaming interface, but Serve answers transfers to it with a
    // STALL.
    c.insert(c.end(), {7, 0x05, 0x81, 0x02, 0x00, 0x02, 0});                  // bulk IN, 512 bytes
    Set16(c, 2, static_cast<uint16_t>(c.size()));
}

// Index 0 lists the languages, here US English (0x0409). Text bytes become UTF-16 units one for
// one, so "Kiro" takes 2 + 4 x 2 = 10 bytes. An unknown index gives an empty result, which
// Standard turns into a STALL.
std::vector<uint8_t> CUsbipCamera::StringDescriptor(uint8_t index) const
{
    if (index == 0)
        return {4, 0x03, 0x09, 0x04};
    std::string text;
    if (index == 1)
        text = "Kiro";
    else if (index == 2)
        text = m_Persona.friendlyName;
    else
        return {};
    std::vector<uint8_t> d = {0, 0x03};
    for (char ch : text)
        Put16(d, static_cast<uint8_t>(ch));
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}

// On failure err is filled, both socket ends are closed and no thread is left running.
bool CUsbipCamera::Attach(int port, std::string &err)
{
    // An earlier attachment ends first, so the camera has at most one Serve thread.
    Detach();
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        err = std::string("socketpair: ") + std::strerror(errno);
        return false;
    }
    // Bus 1, device 2: vhci_hcd only hands the id back in its requests.
    const unsigned devid = (1u << 16) | 2u;
    char line[64];
    // The attach file expects port, socket descriptor, device id and speed in this order. The
    // kernel looks the descriptor up in this process, so it has to be open during the write.
    std::snprintf(line, sizeof line, "%d %d %u %d", port, sv[0], devid, kHighSpeed);
    if (!WriteSysfs(std::string(kVhciDir) + "/attach", line, err)) {
        ::close(sv[0]);
        ::close(sv[1]);
        return false;
    }
    // The kernel holds its own reference to its end.
    ::close(sv[0]);
    // Each plug-in is a new host connection to the model: after a restart,
    // a connection from before it finds the camera gone.
    ++m_dwClient;
    m_nPort = port;
    // Set before the thread starts, because Serve clears it when it ends; setting it afterwards
    // could undo that.
    m_bServing = true;
    m_Thread = std::thread([this, fd = sv[1]] { Serve(fd); });
    return true;
}

void CUsbipCamera::Detach()
{
    // Without a thread to collect there is nothing to do, so repeated calls return here.
    if (!m_Thread.joinable())
        return;
    // The detach makes the kernel drop its socket end, ReadAll in Serve then fails and the thread
    // finishes. If Serve has already ended, the port is no longer attached through it and the
    // write is left out.
    if (m_bServing) {
        std::string err;
        WriteSysfs(std::string(kVhciDir) + "/detach", std::to_string(m_nPort), err);
    }
    m_Thread.join();
}

// Waits for Serve to end without asking for a detach, for a test in which the kernel side lets go
// by itself.
void CUsbipCamera::Join()
{
    if (m_Thread.joinable())
        m_Thread.join();
}

// Serve answers this many class requests and holds the ones after them: with 3, the fourth is the
// first left waiting. Zero switches holding off. The count belongs to one run of Serve and starts
// again with the next Attach.
void CUsbipCamera::HoldAfter(uint64_t requests)
{
    m_qwHoldAfter = requests;
}

UsbipCameraStats CUsbipCamera::Stats()
{
    // The Serve thread updates the counters while tests read them, so a copy is made under the
    // lock.
    std::lock_guard<std::mutex> g(m_StatsLock);
    return m_Stats;
}

void CUsbipCamera::ResetStats()
{
    std::lock_guard<std::mutex> g(m_StatsLock);
    m_Stats = UsbipCameraStats{};
}

bool CUsbipCamera::Reply(uint32_t seqnum, int32_t status, const std::vector<uint8_t> &answer, uint32_t outLength,
                         bool in)
{
    uint8_t reply[kUsbipHeaderLen] = {};
    PutBe32(reply, USBIP_RET_SUBMIT);
    PutBe32(reply + 4, seqnum);
    PutBe32(reply + 20, static_cast<uint32_t>(status));
    // The kernel reads exactly as many data bytes as this field announces. For an IN transfer that
    // is the answer's size, for OUT the length received, with no data following. A failed request
    // reports 0 and sends none.
    const uint32_t actual = status == 0 ? (in ? static_cast<uint32_t>(answer.size()) : outLength) : 0;
    PutBe32(reply + 24, actual);
    // Header and data go out together: the status thread writes too.
    std::lock_guard<std::mutex> g(m_WriteLock);
    return WriteAll(m_fd, reply, sizeof reply) && (!in || !actual || WriteAll(m_fd, answer.data(), actual));
}

// Answers the longest waiting status transfer with a six-byte message saying that a vendor unit
// control changed. Returns false when the kernel has no transfer waiting or the write fails. Each
// transfer serves one message, so the next needs a new one from the kernel.
bool CUsbipCamera::RaiseStatus(uint8_t selector, uint8_t value)
{
    Held urb;
    {
        std::lock_guard<std::mutex> g(m_HeldLock);
        // Control requests held by HoldAfter are in the same list under endpoint 0 and must not be
        // taken here.
        auto it = std::find_if(m_Held.begin(), m_Held.end(), [](const Held &h) { return h.ep == kStatusEndpoint; });
        if (it == m_Held.end())
            return false;
        urb = *it;
        m_Held.erase(it);
        // Still under the lock: an unlink that comes now finds nothing held
        // and is answered as too late, after this answer.
        std::vector<uint8_t> status = {0x01, m_Ids.vendorXu, 0x00, selector, 0x00, value};
        // An answer must not be longer than the transfer asked for.
        if (status.size() > urb.length)
            status.resize(urb.length);
        return Reply(urb.seqnum, 0, status, 0, true);
    }
}

// The thread's body and the owner of fd. It reads one header at a time, with its data if there is
// any, and ends when the socket closes or the stream can no longer be followed.
void CUsbipCamera::Serve(int fd)
{
    m_fd = fd;
    uint64_t answeredSinceHold = 0;
    for (;;) {
        uint8_t h[kUsbipHeaderLen];
        if (!ReadAll(fd, h, sizeof h))
            break;
        // The word at offset 8 is the device id, which is not needed with a single device.
        const uint32_t command = Be32(h), seqnum = Be32(h + 4), direction = Be32(h + 12), ep = Be32(h + 16);
        if (command == USBIP_CMD_UNLINK) {
            // An unlink names the submit to cancel in the word at offset 20.
            const uint32_t victim = Be32(h + 20);
            {
                std::lock_guard<std::mutex> g(m_StatsLock);
                ++m_Stats.unlinks;
            }
            // A submit still held is cancelled here and never answered; one
            // answered already cannot be, which the status 0 says. The unlink
            // answer carries the unlink's own sequence number.
            std::lock_guard<std::mutex> g(m_HeldLock);
            int32_t status = 0;
            for (auto it = m_Held.begin(); it != m_Held.end(); ++it)
                if (it->seqnum == victim) {
                    m_Held.erase(it);
                    // Tells the kernel that the request was cancelled before it was answered.
                    status = -ECONNRESET;
                    break;
                }
            uint8_t reply[kUsbipHeaderLen] = {};
            PutBe32(reply, USBIP_RET_UNLINK);
            PutBe32(reply + 4, seqnum);
            PutBe32(reply + 20, static_cast<uint32_t>(status));
            // m_HeldLock is still held here. RaiseStatus takes the two locks in the same order, so
            // the threads cannot block each other and this answer cannot overtake a status answer
            // being sent.
            std::lock_guard<std::mutex> w(m_WriteLock);
            if (!WriteAll(fd, reply, sizeof reply))
                break;
            continue;
        }
        // With an unknown command the length of what follows is unknown too, so the next header
        // could not be found.
        if (command != USBIP_CMD_SUBMIT)
            break;
        const uint32_t length = Be32(h + 24);
        const bool in = direction == USBIP_DIR_IN;
        std::vector<uint8_t> out;
        // The data is read even if the request will be refused; otherwise its bytes would be taken
        // for the next header.
        if (!in && length) {
            out.resize(length);
            if (!ReadAll(fd, out.data(), out.size()))
                break;
        }
        {
            std::lock_guard<std::mutex> g(m_StatsLock);
            ++m_Stats.submits;
        }
        std::vector<uint8_t> answer;
        // USB/IP reports a STALL as -EPIPE, which stands unless a handler accepts the request.
        int32_t status = -EPIPE;
        if (ep == 0) {
            const uint8_t *setup = h + 40;
            // Bits 5 and 6 of the first setup byte give the request type, so both 0x21 and 0xA1
            // count as class requests.
            const bool classRequest = (setup[0] & 0x60) == 0x20;
            // Standard requests are not counted or held, so the host can still enumerate the
            // camera.
            if (classRequest && m_qwHoldAfter && ++answeredSinceHold > m_qwHoldAfter) {
                // A camera that stopped answering: the kernel gives up on the
                // request and unlinks it.
                std::lock_guard<std::mutex> g(m_HeldLock);
                m_Held.push_back({seqnum, 0, length});
                continue;
            }
            if (Control(setup, out.data(), static_cast<uint32_t>(out.size()), answer))
                status = 0;
            // A host often asks for just the start, such as nine bytes of the configuration to
            // learn its full length, and must not get more than it asked for.
            if (answer.size() > length)
                answer.resize(length);
        } else if (ep == kStatusEndpoint && in) {
            // The status interrupt: answered when the camera has something
            // to say (RaiseStatus), or unlinked.
            std::lock_guard<std::mutex> g(m_HeldLock);
            m_Held.push_back({seqnum, ep, length});
            continue;
        } else {
            // No streaming transfers are offered.
            status = -EPIPE;
        }
        if (!Reply(seqnum, status, answer, length, in))
            break;
    }
    {
        // Both locks are held while the socket closes, so a RaiseStatus call either finishes its
        // write first or finds no transfer waiting.
        std::lock_guard<std::mutex> g(m_HeldLock);
        m_Held.clear();
        std::lock_guard<std::mutex> w(m_WriteLock);
        ::close(fd);
        m_fd = -1;
    }
    // Tells Detach that the connection is gone and that joining the thread is enough.
    m_bServing = false;
}

bool CUsbipCamera::Control(const uint8_t setup[8], const uint8_t *out, uint32_t outLen, std::vector<uint8_t> &in)
{
    const uint8_t type = setup[0] & 0x60;
    if (type == 0x00)
        return Standard(setup, in);
    // The low five bits are the recipient, and 1 is an interface.
    if (type != 0x20 || (setup[0] & 0x1F) != 0x01)   // class requests to an interface only
        return false;
    const uint16_t wLength = static_cast<uint16_t>(setup[6] | (setup[7] << 8));
    // The handlers read out according to wLength, so the data that arrived must have that length.
    if (!(setup[0] & 0x80) && outLen != wLength)
        return false;
    // The selector is the high byte of wValue; the entity and the interface are the high and low
    // bytes of wIndex.
    return ClassRequest(setup[1], setup[3], setup[5], setup[4], wLength, out, in);
}

bool CUsbipCamera::Standard(const uint8_t setup[8], std::vector<uint8_t> &in)
{
    const uint8_t bRequest = setup[1];
    switch (bRequest) {
    case 0x06: {   // GET_DESCRIPTOR
        const uint8_t dtype = setup[3], index = setup[2];
        if (dtype == 0x01)
            in = m_Device;
        else if (dtype == 0x02)
            in = m_Config;
        else if (dtype == 0x03)
            in = StringDescriptor(index);
        // An unknown descriptor type or string index leaves the answer empty and is refused.
        return !in.empty();
    }
    case 0x00:   // GET_STATUS
        in = {0, 0};
        return true;
    case 0x08:   // GET_CONFIGURATION
        in = {1};
        return true;
    case 0x0A:   // GET_INTERFACE
        in = {0};
        return true;
    // These requests are accepted but not stored, so the configuration and interface answers above
    // stay constant.
    case 0x01:   // CLEAR_FEATURE
    case 0x03:   // SET_FEATURE
    case 0x05:   // SET_ADDRESS
    case 0x09:   // SET_CONFIGURATION
    case 0x0B:   // SET_INTERFACE
        return true;
    default:
        return false;
    }
}

// Picks the handler by interface first and then by entity. The unit handlers leave the reason for
// a refusal in m_bErrorCode, and the STALL is counted here for them.
bool CUsbipCamera::ClassRequest(uint8_t bRequest, uint8_t selector, uint8_t entity, uint8_t interface,
                                uint16_t wLength, const uint8_t *out, std::vector<uint8_t> &in)
{
    bool ok = false;
    // A recorded set may number its streaming interfaces differently or have several, so the list
    // gathered by BuildDescriptors decides in that case.
    const bool streaming = m_Ids.replay.empty()
                               ? interface == kVsInterface
                               : std::find(m_abStreaming.begin(), m_abStreaming.end(), interface) != m_abStreaming.end();
    if (streaming) {
        return Streaming(bRequest, selector, wLength, out, in);
    } else if (interface != m_Ids.vcInterface) {
        std::lock_guard<std::mutex> g(m_StatsLock);
        ++m_Stats.unknownEntityRequests;
        ++m_Stats.stalls;
        return false;
    }
    // This comes before the error code is reset below; otherwise the host's question about the
    // last error would erase the answer.
    if (entity == 0) {
        // The interface itself: the error code of the last request.
        if (selector == VC_REQUEST_ERROR_CODE_CONTROL && bRequest == UVC_GET_CUR) {
            in = {m_bErrorCode};
            return true;
        }
        if (selector == VC_REQUEST_ERROR_CODE_CONTROL && bRequest == UVC_GET_INFO) {
            in = {UVC_INFO_GET};
            return true;
        }
        m_bErrorCode = ERR_INVALID_CONTROL;
        return false;
    }
    m_bErrorCode = 0;
    if (entity == m_Ids.vendorXu && m_Persona.hasVendorXu) {
        ok = VendorUnit(UNIT_VENDOR, bRequest, selector, wLength, out, in);
    } else if (entity == m_Ids.h264Xu && m_Persona.hasH264Xu) {
        ok = VendorUnit(UNIT_H264, bRequest, selector, wLength, out, in);
    } else if (entity == m_Ids.processingUnit) {
        ok = StdControl(STD_TABLE_PU, bRequest, selector, wLength, out, in);
    } else if (entity == m_Ids.cameraTerminal) {
        ok = StdControl(STD_TABLE_CT, bRequest, selector, wLength, out, in);
    } else {
        // A request for an extension unit that the persona lacks also ends up here.
        std::lock_guard<std::mutex> g(m_StatsLock);
        ++m_Stats.unknownEntityRequests;
        m_bErrorCode = ERR_INVALID_UNIT;
        ok = false;
    }
    if (!ok) {
        // The guard in the branch above has been released by now, which matters because std::mutex
        // cannot be locked twice by one thread.
        std::lock_guard<std::mutex> g(m_StatsLock);
        ++m_Stats.stalls;
    }
    return ok;
}

bool CUsbipCamera::VendorUnit(uint8_t unit, uint8_t bRequest, uint8_t selector, uint16_t wLength,
                              const uint8_t *out, std::vector<uint8_t> &in)
{
    {
        std::lock_guard<std::mutex> g(m_StatsLock);
        ++(unit == UNIT_VENDOR ? m_Stats.vendorRequests : m_Stats.h264Requests);
        // The unit is the high byte and the selector the low one: unit 3 with selector 0x0A gives
        // 0x030A.
        const uint16_t key = static_cast<uint16_t>(unit << 8 | selector);
        if (bRequest == UVC_GET_LEN)
            ++m_Stats.lenQueries[key];
        if (bRequest == UVC_GET_INFO)
            ++m_Stats.infoQueries[key];
    }
    const SimControlDef *c = CSimFirmware::FindControl(unit, selector);
    const uint16_t ctrlLen = m_pCam->ControlLength(unit, selector);
    // The control has to be in the firmware's table and have a length on this camera; zero is
    // refused like an unknown selector.
    if (!c || !ctrlLen) {
        m_bErrorCode = ERR_INVALID_CONTROL;
        return false;
    }
    const bool isSet = bRequest == UVC_SET_CUR;
    // A read takes two steps, a SET_CUR that asks for something and a GET_CUR on the same control
    // that fetches it; m_bReadOpen marks the time between. Another asking SET_CUR in that time
    // counts as a broken read, while a plain one is counted as a set inside a read.
    if (isSet) {
        std::lock_guard<std::mutex> g(m_StatsLock);
        const bool request = CSimFirmware::OpensReadExchange(*c, out, wLength);
        if (m_bReadOpen && request) {
            ++m_Stats.brokenReads;
            char key[32];
            // "1:0A -> 1:0B" means that a read on selector 0A of unit 1 was cut off by one on 0B.
            std::snprintf(key, sizeof key, "%u:%02X -> %u:%02X", m_bReadUnit, m_bReadSelector, unit, selector);
            ++m_Stats.brokenBy[key];
        } else if (m_bReadOpen) {
            ++m_Stats.setsInsideReads;
        }
        // A plain set during an open read leaves the record alone, so the GET_CUR that belongs to
        // the read can still close it.
        if (request || !m_bReadOpen) {
            m_bReadOpen = request;
            m_bReadUnit = unit;
            m_bReadSelector = selector;
        }
    } else if (bRequest == UVC_GET_CUR && m_bReadOpen && m_bReadUnit == unit && m_bReadSelector == selector) {
        std::lock_guard<std::mutex> g(m_StatsLock);
        m_bReadOpen = false;
    }
    const uint8_t st = m_pCam->Exchange(m_dwClient, unit, bRequest, selector, isSet ? out : nullptr, wLength, in);
    if (st == ST_OK)
        return true;
    // A request code that UVC defines for controls was refused for its content; with another code
    // the request itself is reported as invalid.
    const bool known = bRequest == UVC_SET_CUR || (bRequest >= UVC_GET_CUR && bRequest <= UVC_GET_DEF);
    m_bErrorCode = known ? ERR_OUT_OF_RANGE : ERR_INVALID_REQUEST;
    return false;
}

// Translates a standard UVC request into calls on the model. Range and current state are fetched
// afresh for each request, so the answers follow the model's state.
bool CUsbipCamera::StdControl(uint8_t table, uint8_t bRequest, uint8_t selector, uint16_t wLength,
                              const uint8_t *out, std::vector<uint8_t> &in)
{
    {
        std::lock_guard<std::mutex> g(m_StatsLock);
        ++(table == STD_TABLE_PU ? m_Stats.puRequests : m_Stats.ctRequests);
    }
    const StdMap *m = FindStd(table, selector);
    if (m && m->kind == StdKind::PanTilt)
        return PanTilt(bRequest, wLength, out, in);
    // Holds minimum, maximum, step, default and capability flags, in this order.
    int32_t range[5] = {};
    if (!m || m_pCam->StdControl(MSG_STD_RANGE, table, m->property, range) != ST_OK ||
        (m->kind != StdKind::Value && !(range[4] & STD_FLAGS_AUTO))) {
        m_bErrorCode = ERR_INVALID_CONTROL;
        return false;
    }
    // Holds the current value and then the flags, which say whether the property is under
    // automatic control.
    int32_t cur[2] = {};
    if (m_pCam->StdControl(MSG_STD_GET, table, m->property, cur) != ST_OK) {
        m_bErrorCode = ERR_WRONG_STATE;
        return false;
    }
    const bool automatic = (cur[1] & STD_FLAGS_AUTO) != 0;
    // Encodes the value in the control's own size; returning true lets the cases below return the
    // call directly.
    auto answer = [&](int32_t v) {
        in = Le(v, m->size);
        return true;
    };
    switch (bRequest) {
    case UVC_GET_LEN:
        in = {m->size, 0};
        return true;
    case UVC_GET_INFO:
        // Get and set; a value under automatic control may change by itself.
        in = {static_cast<uint8_t>(UVC_INFO_GET | UVC_INFO_SET | (m->kind == StdKind::Value && (range[4] & STD_FLAGS_AUTO) ? 0x08 : 0))};
        return true;
    case UVC_GET_CUR:
        if (m->kind == StdKind::Value)
            return answer(cur[0]);
        if (m->kind == StdKind::Auto)
            return answer(automatic ? 1 : 0);
        // The mode control has no plain on and off: automatic reads as 8 and manual as 1.
        return answer(automatic ? AE_APERTURE_PRIORITY : AE_MANUAL);
    case UVC_GET_MIN:
        return answer(m->kind == StdKind::Value ? range[0] : 0);
    case UVC_GET_MAX:
        return answer(m->kind == StdKind::Value ? range[1] : 1);
    case UVC_GET_RES:
        // For the mode control this request returns the set of supported modes rather than a step,
        // here 0x01 | 0x08 = 0x09.
        if (m->kind == StdKind::AeMode)
            return answer(AE_MANUAL | AE_APERTURE_PRIORITY);
        return answer(m->kind == StdKind::Value ? range[2] : 1);
    case UVC_GET_DEF:
        if (m->kind == StdKind::Value)
            return answer(range[3]);
        if (m->kind == StdKind::Auto)
            return answer(1);
        return answer(AE_APERTURE_PRIORITY);
    case UVC_SET_CUR: {
        // FromLe reads m->size bytes, so the length is checked first.
        if (wLength != m->size || !out) {
            m_bErrorCode = ERR_OUT_OF_RANGE;
            return false;
        }
        const int32_t v = FromLe(out, m->size, m->isSigned);
        uint8_t st;
        if (m->kind == StdKind::Value) {
            // A value cannot be set while the camera controls it; the host has to turn the
            // automatic switch off first.
            if (automatic) {
                m_bErrorCode = ERR_WRONG_STATE;
                return false;
            }
            int32_t set[2] = {v, STD_FLAGS_MANUAL};
            st = m_pCam->StdControl(MSG_STD_SET, table, m->property, set);
        } else {
            bool on;
            if (m->kind == StdKind::Auto && (v == 0 || v == 1))
                on = v == 1;
            else if (m->kind == StdKind::AeMode && (v == AE_MANUAL || v == AE_APERTURE_PRIORITY))
                on = v == AE_APERTURE_PRIORITY;
            else {
                m_bErrorCode = ERR_OUT_OF_RANGE;
                return false;
            }
            // The model takes value and flag in one call, so the current value goes along when
            // only the mode is switched.
            int32_t set[2] = {cur[0], on ? STD_FLAGS_AUTO : STD_FLAGS_MANUAL};
            st = m_pCam->StdControl(MSG_STD_SET, table, m->property, set);
        }
        if (st != ST_OK) {
            m_bErrorCode = ERR_OUT_OF_RANGE;
            return false;
        }
        return true;
    }
    default:
        m_bErrorCode = ERR_INVALID_REQUEST;
        return false;
    }
}

// Pan and tilt travel together: two signed 32-bit values in one control.
bool CUsbipCamera::PanTilt(uint8_t bRequest, uint16_t wLength, const uint8_t *out, std::vector<uint8_t> &in)
{
    int32_t range[2][5] = {}, cur[2][2] = {};
    // Property 0 is pan and 1 is tilt. If the model refuses either, the whole control counts as
    // missing.
    for (uint8_t p = 0; p < 2; ++p)
        if (m_pCam->StdControl(MSG_STD_RANGE, STD_TABLE_CT, p, range[p]) != ST_OK ||
            m_pCam->StdControl(MSG_STD_GET, STD_TABLE_CT, p, cur[p]) != ST_OK) {
            m_bErrorCode = ERR_INVALID_CONTROL;
            return false;
        }
    // Pan comes first, four bytes each: pan 3600 and tilt 0 give 10 0E 00 00 00 00 00 00.
    auto pair = [&](int32_t a, int32_t b) {
        in = Le(a, 4);
        std::vector<uint8_t> t = Le(b, 4);
        in.insert(in.end(), t.begin(), t.end());
        return true;
    };
    switch (bRequest) {
    case UVC_GET_LEN:
        in = {8, 0};
        return true;
    case UVC_GET_INFO:
        in = {UVC_INFO_GET | UVC_INFO_SET};
        return true;
    case UVC_GET_CUR:
        return pair(cur[0][0], cur[1][0]);
    case UVC_GET_MIN:
        return pair(range[0][0], range[1][0]);
    case UVC_GET_MAX:
        return pair(range[0][1], range[1][1]);
    case UVC_GET_RES:
        return pair(range[0][2], range[1][2]);
    case UVC_GET_DEF:
        return pair(range[0][3], range[1][3]);
    case UVC_SET_CUR: {
        // The loop below reads four bytes at offset 0 and four at offset 4.
        if (wLength != 8 || !out) {
            m_bErrorCode = ERR_OUT_OF_RANGE;
            return false;
        }
        for (uint8_t p = 0; p < 2; ++p) {
            int32_t set[2] = {FromLe(out + 4 * p, 4, true), STD_FLAGS_MANUAL};
            if (m_pCam->StdControl(MSG_STD_SET, STD_TABLE_CT, p, set) != ST_OK) {
                m_bErrorCode = ERR_OUT_OF_RANGE;
                return false;
            }
        }
        return true;
    }
    default:
        m_bErrorCode = ERR_INVALID_REQUEST;
        return false;
    }
}

// Covers just the negotiation of the stream. Probe and commit share m_Probe, so reading either one
// returns what was settled last.
bool CUsbipCamera::Streaming(uint8_t bRequest, uint8_t selector, uint16_t wLength, const uint8_t *out,
                             std::vector<uint8_t> &in)
{
    if (selector != VS_PROBE_CONTROL && selector != VS_COMMIT_CONTROL)
        return false;
    switch (bRequest) {
    case UVC_GET_CUR:
    case UVC_GET_DEF:
    case UVC_GET_MIN:
    case UVC_GET_MAX:
        in = m_Probe;
        return true;
    case UVC_GET_LEN:
        in = {static_cast<uint8_t>(kProbeLen), 0};
        return true;
    case UVC_GET_INFO:
        in = {UVC_INFO_GET | UVC_INFO_SET};
        return true;
    case UVC_SET_CUR:
        // A longer block is accepted, and its first 26 bytes are used.
        if (wLength < kProbeLen || !out)
            return false;
        // One format and one frame: whatever the host asks, the camera
        // settles on them.
        m_Probe.assign(out, out + kProbeLen);
        // The fields not overwritten here keep what the host sent and are returned to it by the
        // next GET_CUR.
        m_Probe[2] = 1;
        m_Probe[3] = 1;
        Set32(m_Probe, 4, kFrameInterval);
        Set32(m_Probe, 18, kFrameBytes);
        Set32(m_Probe, 22, 512);
        return true;
    default:
        return false;
    }
}

}  // namespace kiro::e2e
