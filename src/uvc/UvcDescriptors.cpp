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

uint16_t Le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

bool ParseUvcDescriptors(const uint8_t *data, size_t len, UvcDescriptorInfo &info)
{
    info = UvcDescriptorInfo{};
    if (!data)
        return false;
    size_t pos = 0;
    bool inVideoControl = false;
    while (pos + 2 <= len) {
        const size_t dlen = data[pos];
        const uint8_t type = data[pos + 1];
        if (dlen < 2 || dlen > len - pos)
            break;
        const uint8_t *d = data + pos;
        if (type == USB_DT_DEVICE && pos == 0 && dlen >= kDeviceDescriptorLength) {
            info.hasDeviceDescriptor = true;
            info.idVendor = Le16(d + 8);
            info.idProduct = Le16(d + 10);
            info.bcdDevice = Le16(d + 12);
        } else if (type == USB_DT_INTERFACE) {
            if (dlen < kInterfaceDescriptorMin) {
                inVideoControl = false;
            } else {
                // Alternate settings of the interface already found stay part of it.
                const uint8_t number = d[2];
                const bool isVc = d[5] == CC_VIDEO && d[6] == SC_VIDEOCONTROL;
                if (isVc && !info.hasVideoControl) {
                    info.hasVideoControl = true;
                    info.bVcInterface = number;
                    inVideoControl = true;
                } else {
                    inVideoControl = isVc && info.bVcInterface == number;
                }
            }
        } else if (type == USB_DT_INTERFACE_ASSOCIATION) {
            inVideoControl = false;
        } else if (type == CS_INTERFACE && inVideoControl && dlen >= kExtensionUnitMin &&
                   d[2] == VC_EXTENSION_UNIT) {
            const uint8_t unitId = d[3];
            const uint8_t *guid = d + 4;
            if (!info.hasVendorXu && std::memcmp(guid, kVendorXuGuidBytes, 16) == 0) {
                info.hasVendorXu = true;
                info.bVendorXuUnitId = unitId;
            } else if (!info.hasH264Xu && std::memcmp(guid, kH264XuGuidBytes, 16) == 0) {
                info.hasH264Xu = true;
                info.bH264XuUnitId = unitId;
            }
        }
        pos += dlen;
    }
    return info.hasVideoControl;
}

}  // namespace kiro
