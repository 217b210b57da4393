#include "uvc/UvcDescriptors.h"

#include "DescriptorFixture.h"

#include <gtest/gtest.h>

using kirotest::LoadHexFixture;

namespace {

struct FixtureCase {
    const char *file;
    size_t size;
    uint16_t vid, pid, bcd;
    uint8_t vcInterface;
    bool vendor;
    uint8_t vendorId;
    bool h264;
    uint8_t h264Id;
};

const FixtureCase kFixtures[] = {
    {"camera_inbox.txt", 199, 0x0C45, 0x64AB, 0x0100, 0, true, 6, true, 12},
    {"camera_composite.txt", 211, 0x1B3F, 0x2247, 0x0213, 2, true, 4, false, 0},
    {"camera_generic.txt", 120, 0x046D, 0x085A, 0x0019, 0, false, 0, false, 0},
};

TEST(UvcDescriptors, FindsTheVideoControlInterfaceAndItsUnits)
{
    for (const auto &c : kFixtures) {
        auto bytes = LoadHexFixture(c.file);
        ASSERT_EQ(bytes.size(), c.size) << c.file;
        kiro::UvcDescriptorInfo info;
        ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info)) << c.file;
        EXPECT_TRUE(info.hasDeviceDescriptor) << c.file;
        EXPECT_EQ(info.idVendor, c.vid) << c.file;
        EXPECT_EQ(info.idProduct, c.pid) << c.file;
        EXPECT_EQ(info.bcdDevice, c.bcd) << c.file;
        EXPECT_EQ(info.bVcInterface, c.vcInterface) << c.file;
        EXPECT_EQ(info.hasVendorXu, c.vendor) << c.file;
        EXPECT_EQ(info.bVendorXuUnitId, c.vendorId) << c.file;
        EXPECT_EQ(info.hasH264Xu, c.h264) << c.file;
        EXPECT_EQ(info.bH264XuUnitId, c.h264Id) << c.file;
    }
}

TEST(UvcDescriptors, ConfigurationWithoutDeviceDescriptor)
{
    auto bytes = LoadHexFixture("camera_inbox.txt");
    kiro::UvcDescriptorInfo info;
    ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data() + 18, bytes.size() - 18, info));
    EXPECT_FALSE(info.hasDeviceDescriptor);
    EXPECT_EQ(info.bVendorXuUnitId, 6);
}

// Every cut of the dump parses within its length, and a unit counts only when
// its whole descriptor lies inside the cut.
TEST(UvcDescriptors, EveryTruncationStaysInBounds)
{
    auto bytes = LoadHexFixture("camera_inbox.txt");
    // End offsets of the vendor and H.264 extension-unit descriptors.
    const size_t vendorEnd = 18 + 9 + 8 + 9 + 13 + 18 + 12 + 29;
    const size_t h264End = vendorEnd + 28;
    for (size_t len = 0; len <= bytes.size(); ++len) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(len));
        kiro::UvcDescriptorInfo info;
        kiro::ParseUvcDescriptors(cut.data(), cut.size(), info);
        EXPECT_EQ(info.hasVendorXu, len >= vendorEnd) << len;
        EXPECT_EQ(info.hasH264Xu, len >= h264End) << len;
    }
}

TEST(UvcDescriptors, MalformedLengthsEndTheWalk)
{
    auto bytes = LoadHexFixture("camera_inbox.txt");
    struct Case {
        size_t at;
        uint8_t bLength;
    } cases[] = {
        {18 + 9 + 8 + 9, 0},      // zero length on the VC header: no progress possible
        {18 + 9 + 8 + 9, 1},      // shorter than its own header
        {18 + 9 + 8 + 9, 0xFF},   // past the end
    };
    for (const auto &c : cases) {
        auto bad = bytes;
        bad[c.at] = c.bLength;
        kiro::UvcDescriptorInfo info;
        EXPECT_TRUE(kiro::ParseUvcDescriptors(bad.data(), bad.size(), info));
        EXPECT_FALSE(info.hasVendorXu) << int(c.bLength);
    }
    // An extension unit too short to hold its GUID is not read.
    auto shortXu = bytes;
    const size_t xuAt = 18 + 9 + 8 + 9 + 13 + 18 + 12;
    shortXu[xuAt] = 19;
    kiro::UvcDescriptorInfo info;
    kiro::ParseUvcDescriptors(shortXu.data(), shortXu.size(), info);
    EXPECT_FALSE(info.hasVendorXu);
    EXPECT_FALSE(kiro::ParseUvcDescriptors(nullptr, 100, info));
}

}  // namespace
