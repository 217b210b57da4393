/*
 * Walks a raw block of USB descriptors and collects the video functions in it, with the extension
 * units each one declares. A video-control interface opens a function, the class-specific
 * descriptors after it are credited to that function, and another interface or association closes
 * it. Recognised units also set the function's vendor or H.264 fields. At the end one function is
 * chosen and its main fields are copied to the top level of the result.
 */
#include "uvc/UvcDescriptors.h"

#include <cstring>

namespace kiro {

namespace {

constexpr uint8_t USB_DT_DEVICE = 0x01;
constexpr uint8_t USB_DT_INTERFACE = 0x04;
constexpr uint8_t USB_DT_INTERFACE_ASSOCIATION = 0x0B;
constexpr uint8_t CS_INTERFACE = 0x24;
constexpr uint8_t CC_VIDEO = 0x0E;
constexpr uint8_t SC_VIDEOCONTROL = 0x01;
constexpr uint8_t VC_EXTENSION_UNIT = 0x06;

constexpr size_t kDeviceDescriptorLength = 18;
constexpr size_t kInterfaceDescriptorMin = 9;
// bLength, bDescriptorType, bDescriptorSubtype, bUnitID, guidExtensionCode[16]
constexpr size_t kExtensionUnitMin = 20;
// ... bNumControls, bNrInPins
constexpr size_t kExtensionUnitPins = 21;

uint16_t Le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The GUID with its first three fields in the other byte order.
void SwapGuidFields(const uint8_t *in, uint8_t *out)
{
    // Reverses one 4-byte and two 2-byte fields; the last eight bytes keep their order.
    const uint8_t order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
    for (int i = 0; i < 8; ++i)
        out[i] = in[order[i]];
    std::memcpy(out + 8, in + 8, 8);
}

// The unit's descriptor; sources and bmControls only when the descriptor
// holds them whole (a unit without them advertises nothing).
UvcExtensionUnit ReadUnit(const uint8_t *d, size_t dlen)
{
    // The caller has checked that dlen is at least kExtensionUnitMin, so the id and GUID can be
    // read unchecked.
    UvcExtensionUnit u;
    u.bUnitId = d[3];
    std::memcpy(u.guid, d + 4, 16);
    if (dlen < kExtensionUnitPins + 1)
        return u;
    const size_t pins = d[kExtensionUnitPins];
    // With one pin, the source is d[22], the control size d[23], and bmControls starts at d[24]; a
    // size of 3 then needs dlen of at least 27.
    const size_t sizeAt = kExtensionUnitPins + 1 + pins;
    if (sizeAt >= dlen)
        return u;
    u.sources.assign(d + kExtensionUnitPins + 1, d + sizeAt);
    const size_t controlSize = d[sizeAt];
    if (sizeAt + 1 + controlSize <= dlen)
        u.bmControls.assign(d + sizeAt + 1, d + sizeAt + 1 + controlSize);
    return u;
}

void NoteUnit(UvcVideoFunction &f, const UvcExtensionUnit &u)
{
    uint8_t swapped[16];
    SwapGuidFields(kH264XuGuidBytes, swapped);
    // The first matching unit wins; a later duplicate leaves these fields alone but is still
    // listed in units.
    if (!f.hasVendorXu && std::memcmp(u.guid, kVendorXuGuidBytes, 16) == 0) {
        f.hasVendorXu = true;
        f.bVendorXuUnitId = u.bUnitId;
        f.vendorControls = u.bmControls;
    } else if (!f.hasH264Xu && (std::memcmp(u.guid, kH264XuGuidBytes, 16) == 0 ||
                                std::memcmp(u.guid, swapped, 16) == 0)) {
        f.hasH264Xu = true;
        f.h264GuidSwapped = std::memcmp(u.guid, swapped, 16) == 0;
        f.bH264XuUnitId = u.bUnitId;
        f.h264Controls = u.bmControls;
    }
    f.units.push_back(u);
}

}  // namespace

bool UvcControlAdvertised(const std::vector<uint8_t> &bmControls, uint8_t selector)
{
    if (selector == 0)
        return false;
    // Selector 10 is bit 9, which is bit 1 of byte 1. A selector beyond the end of the bitmap
    // counts as not advertised.
    const size_t bit = selector - 1u;
    return bit / 8 < bmControls.size() && (bmControls[bit / 8] >> (bit % 8)) & 1;
}

bool ParseUvcDescriptors(const uint8_t *data, size_t len, UvcDescriptorInfo &info, int vcInterface)
{
    info = UvcDescriptorInfo{};
    if (!data)
        return false;
    size_t pos = 0;
    // The function whose class-specific descriptors follow, if any.
    UvcVideoFunction *current = nullptr;
    while (pos + 2 <= len) {
        const size_t dlen = data[pos];
        const uint8_t type = data[pos + 1];
        // A length below 2 could keep the walk from advancing, and one past the end would read
        // outside the block. Either ends the walk, but what was found before it still counts.
        if (dlen < 2 || dlen > len - pos)
            break;
        const uint8_t *d = data + pos;
        if (type == USB_DT_DEVICE && pos == 0 && dlen >= kDeviceDescriptorLength) {
            info.hasDeviceDescriptor = true;
            info.idVendor = Le16(d + 8);
            info.idProduct = Le16(d + 10);
            info.bcdDevice = Le16(d + 12);
        } else if (type == USB_DT_INTERFACE) {
            // Class-specific descriptors belong to the interface before them, so those of a
            // non-control interface must not be taken for units of the last function.
            current = nullptr;
            if (dlen >= kInterfaceDescriptorMin && d[5] == CC_VIDEO && d[6] == SC_VIDEOCONTROL) {
                // Alternate settings of an interface already found stay part of it.
                const uint8_t number = d[2];
                for (auto &f : info.functions)
                    if (f.bVcInterface == number)
                        current = &f;
                if (!current) {
                    info.functions.emplace_back();
                    // Growing the vector may move its elements, so the pointer is taken after the
                    // insertion.
                    current = &info.functions.back();
                    current->bVcInterface = number;
                }
            }
        } else if (type == USB_DT_INTERFACE_ASSOCIATION) {
            current = nullptr;
        } else if (type == CS_INTERFACE && current && dlen >= kExtensionUnitMin && d[2] == VC_EXTENSION_UNIT) {
            NoteUnit(*current, ReadUnit(d, dlen));
        }
        pos += dlen;
    }
    const UvcVideoFunction *chosen = nullptr;
    for (const auto &f : info.functions)
        if (!chosen && (vcInterface == kAnyVcInterface || f.bVcInterface == vcInterface))
            chosen = &f;
    // On failure the device ids and any functions found stay in info; only the chosen function's
    // fields remain at their defaults.
    if (!chosen)
        return false;
    info.hasVideoControl = true;
    info.bVcInterface = chosen->bVcInterface;
    info.hasVendorXu = chosen->hasVendorXu;
    info.bVendorXuUnitId = chosen->bVendorXuUnitId;
    info.hasH264Xu = chosen->hasH264Xu;
    info.bH264XuUnitId = chosen->bH264XuUnitId;
    return true;
}

}  // namespace kiro
