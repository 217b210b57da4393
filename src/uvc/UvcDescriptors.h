// Reading a camera's USB descriptors: its Video Control functions, and in
// each the unit ids and advertised controls of the vendor and H.264
// extension units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kiro {

// guidExtensionCode of the two units as they lie in a descriptor: the first
// three GUID fields little-endian, the last eight bytes as written.
// {68BBD0B0-61A4-4B83-90B7-A6215F3C4F70}
constexpr uint8_t kVendorXuGuidBytes[16] = {0xB0, 0xD0, 0xBB, 0x68, 0xA4, 0x61, 0x83, 0x4B,
                                            0x90, 0xB7, 0xA6, 0x21, 0x5F, 0x3C, 0x4F, 0x70};
// {A29E7641-DE04-47E3-8B2B-F4341AFF003B}
constexpr uint8_t kH264XuGuidBytes[16] = {0x41, 0x76, 0x9E, 0xA2, 0x04, 0xDE, 0xE3, 0x47,
                                          0x8B, 0x2B, 0xF4, 0x34, 0x1A, 0xFF, 0x00, 0x3B};

// One extension unit as its descriptor states it.
struct UvcExtensionUnit {
    uint8_t bUnitId = 0;
    uint8_t guid[16] = {};
    std::vector<uint8_t> sources;     // baSourceID
    std::vector<uint8_t> bmControls;  // bControlSize bytes; bit n of the whole is selector n + 1
};

// One Video Control interface (one camera function) and the units it holds.
struct UvcVideoFunction {
    uint8_t bVcInterface = 0;
    std::vector<UvcExtensionUnit> units;
    bool hasVendorXu = false;
    uint8_t bVendorXuUnitId = 0;
    std::vector<uint8_t> vendorControls;
    bool hasH264Xu = false;
    // Some firmware stores the H.264 unit's GUID with its first three fields
    // big-endian; the class drivers match it byte for byte, so such a unit is
    // found but only the id path (uvcvideo, control transfers) reaches it.
    bool h264GuidSwapped = false;
    uint8_t bH264XuUnitId = 0;
    std::vector<uint8_t> h264Controls;
};

struct UvcDescriptorInfo {
    bool hasDeviceDescriptor = false;
    uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    // Every Video Control interface (class 0x0E, subclass 1), in descriptor order.
    std::vector<UvcVideoFunction> functions;
    // The chosen function (the one asked for, else the first) as single fields.
    bool hasVideoControl = false;
    uint8_t bVcInterface = 0;
    bool hasVendorXu = false;
    uint8_t bVendorXuUnitId = 0;
    bool hasH264Xu = false;
    uint8_t bH264XuUnitId = 0;
};

// Any interface: the first Video Control interface is chosen.
constexpr int kAnyVcInterface = -1;

// Parses what sysfs "descriptors" holds (the device descriptor followed by the
// configuration descriptors) or a bare run of configuration descriptors.
// Every descriptor is checked against the remaining length; a truncated or
// malformed descriptor ends the walk and what was found before it stands.
// Returns true when the Video Control interface asked for (any: at least
// one) was found.
bool ParseUvcDescriptors(const uint8_t *data, size_t len, UvcDescriptorInfo &info,
                         int vcInterface = kAnyVcInterface);

// Whether bmControls advertises selector (1..8 * size); selector 0 never is.
bool UvcControlAdvertised(const std::vector<uint8_t> &bmControls, uint8_t selector);

}  // namespace kiro
