// Reading a camera's USB descriptors: which interface is its Video Control
// interface and which unit ids the vendor and H.264 extension units carry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiro {

// guidExtensionCode of the two units as they lie in a descriptor: the first
// three GUID fields little-endian, the last eight bytes as written.
// {68BBD0B0-61A4-4B83-90B7-A6215F3C4F70}
constexpr uint8_t kVendorXuGuidBytes[16] = {0xB0, 0xD0, 0xBB, 0x68, 0xA4, 0x61, 0x83, 0x4B,
                                            0x90, 0xB7, 0xA6, 0x21, 0x5F, 0x3C, 0x4F, 0x70};
// {A29E7641-DE04-47E3-8B2B-F4341AFF003B}
constexpr uint8_t kH264XuGuidBytes[16] = {0x41, 0x76, 0x9E, 0xA2, 0x04, 0xDE, 0xE3, 0x47,
                                          0x8B, 0x2B, 0xF4, 0x34, 0x1A, 0xFF, 0x00, 0x3B};

struct UvcDescriptorInfo {
    bool hasDeviceDescriptor = false;
    uint16_t idVendor = 0, idProduct = 0, bcdDevice = 0;
    // The first Video Control interface (class 0x0E, subclass 1).
    bool hasVideoControl = false;
    uint8_t bVcInterface = 0;
    // Extension units of that interface.
    bool hasVendorXu = false;
    uint8_t bVendorXuUnitId = 0;
    bool hasH264Xu = false;
    uint8_t bH264XuUnitId = 0;
};

// Parses what sysfs "descriptors" holds (the device descriptor followed by the
// configuration descriptors) or a bare run of configuration descriptors.
// Every descriptor is checked against the remaining length; a truncated or
// malformed descriptor ends the walk and what was found before it stands.
// Returns true when a Video Control interface was found.
bool ParseUvcDescriptors(const uint8_t *data, size_t len, UvcDescriptorInfo &info);

}  // namespace kiro
