#include "uvc/UvcDescriptors.h"

#include "DescriptorFixture.h"

#include <gtest/gtest.h>

#include <cstring>

using kirotest::DualWithVendorUnitInSecondFunction;
using kirotest::LoadBinFixture;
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

// ---- real cameras' descriptors ----------------------------------------------------

using Bytes = std::vector<uint8_t>;

// One extension unit as the device-tree report of the camera decodes it.
struct Unit {
    uint8_t id;
    Bytes sources;
    Bytes bmControls;
};

struct RealCase {
    const char *file;
    size_t size;
    uint16_t vid, pid;
    std::vector<uint8_t> vcInterfaces;
    std::vector<std::vector<Unit>> units;  // per function
    bool h264Swapped;                      // every function has the byte-swapped H.264 unit
    uint8_t h264Id;
};

// clang-format off
const RealCase kReal[] = {
    {"anker_powerconf_c200.bin", 859, 0x291A, 0x3369, {0}, {{{6, {2}, {0x00, 0xF8, 0x27}}}}, true, 6},
    {"canyon_cne_cwc2.bin", 1313, 0x0C45, 0x6340, {0}, {{{4, {3}, {0x0F}}}}, false, 0},
    // The audio function's units share the extension unit's subtype number;
    // the last descriptor is cut short.
    {"customer.bin", 501, 0x349C, 0x3307, {0}, {{}}, false, 0},
    {"customer_dual.bin", 908, 0x2207, 0x0018, {0, 2}, {{{6, {2}, {0x07}}}, {{6, {2}, {0x07}}}}, true, 6},
    {"dual_tusb.bin", 311, 0x303A, 0x8000, {0, 2}, {{}, {}}, false, 0},
    {"elp_h264.bin", 1444, 0x32E4, 0x9422, {0}, {{{3, {2}, {0xFF, 0xFF, 0xFF}}, {4, {3}, {0xFF}}}}, false, 0},
    {"elp_h265.bin", 1474, 0x32E4, 0x9415, {0}, {{{3, {2}, {0x03}}, {4, {2}, {0x03}}}}, false, 0},
    {"logitech_c270.bin", 2484, 0x046D, 0x0825, {0},
     {{{3, {2}, {0x3F, 0x03}}, {4, {2}, {0x09, 0x01}}, {6, {4}, {0xFF, 0xFF, 0x03}}, {7, {4}, {0x00, 0x03}}}}, false, 0},
    {"logitech_streamcam.bin", 1819, 0x046D, 0x0893, {0},
     {{{14, {3}, {0x3F, 0x00}}, {6, {3}, {0xFF, 0x6F}}, {8, {3}, {0x3F, 0x0F}}, {9, {3}, {0xFF, 0xFF, 0x03}},
       {10, {3}, {0xFA, 0xFF, 0x01}}, {11, {3}, {0x00, 0x41, 0x01}}}}, false, 0},
    {"trust_webcam.bin", 719, 0x0C45, 0x6340, {0}, {{{4, {3}, {0x0F}}}}, false, 0},
};
// clang-format on

// None of them is a camera of ours; each function is found with its own
// interface and units, and an H.264 unit is recognised in either GUID order.
TEST(UvcDescriptors, RealCamerasFunctionsUnitsAndChains)
{
    for (const auto &c : kReal) {
        const Bytes bytes = LoadBinFixture(c.file);
        ASSERT_EQ(bytes.size(), c.size) << c.file;
        kiro::UvcDescriptorInfo info;
        ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info)) << c.file;
        EXPECT_TRUE(info.hasDeviceDescriptor) << c.file;
        EXPECT_EQ(info.idVendor, c.vid) << c.file;
        EXPECT_EQ(info.idProduct, c.pid) << c.file;
        EXPECT_FALSE(info.hasVendorXu) << c.file;
        ASSERT_EQ(info.functions.size(), c.vcInterfaces.size()) << c.file;
        for (size_t f = 0; f < info.functions.size(); ++f) {
            const kiro::UvcVideoFunction &fn = info.functions[f];
            EXPECT_EQ(fn.bVcInterface, c.vcInterfaces[f]) << c.file;
            EXPECT_FALSE(fn.hasVendorXu) << c.file;
            EXPECT_EQ(fn.hasH264Xu, c.h264Swapped) << c.file;
            EXPECT_EQ(fn.h264GuidSwapped, c.h264Swapped) << c.file;
            EXPECT_EQ(fn.bH264XuUnitId, c.h264Id) << c.file;
            ASSERT_EQ(fn.units.size(), c.units[f].size()) << c.file;
            for (size_t u = 0; u < fn.units.size(); ++u) {
                EXPECT_EQ(fn.units[u].bUnitId, c.units[f][u].id) << c.file << " unit " << u;
                EXPECT_EQ(fn.units[u].sources, c.units[f][u].sources) << c.file << " unit " << u;
                EXPECT_EQ(fn.units[u].bmControls, c.units[f][u].bmControls) << c.file << " unit " << u;
            }
        }
    }
}

TEST(UvcDescriptors, EachVideoControlFunctionKeepsItsOwnUnits)
{
    const Bytes bytes = DualWithVendorUnitInSecondFunction();
    kiro::UvcDescriptorInfo info;
    ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info, 2));
    EXPECT_EQ(info.bVcInterface, 2);
    EXPECT_TRUE(info.hasVendorXu);
    EXPECT_EQ(info.bVendorXuUnitId, 9);
    EXPECT_EQ(info.functions[1].vendorControls, Bytes({0x07}));
    // The first function is another camera: no vendor unit of its own.
    ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info, 0));
    EXPECT_EQ(info.bVcInterface, 0);
    EXPECT_FALSE(info.hasVendorXu);
    EXPECT_TRUE(info.hasH264Xu);
    // Interface 1 is the first function's streaming interface, not a camera.
    EXPECT_FALSE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info, 1));
    // Without a choice the first function stands.
    ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info));
    EXPECT_EQ(info.bVcInterface, 0);
    EXPECT_FALSE(info.hasVendorXu);
}

TEST(UvcDescriptors, AdvertisedSelectors)
{
    const Bytes real = {0xFF, 0xFF, 0xFF};
    struct Case {
        Bytes bits;
        uint8_t selector;
        bool advertised;
    } cases[] = {
        {real, 0x01, true}, {real, 0x18, true}, {real, 0x19, false}, {real, 0x20, false},
        {real, 0x00, false}, {{0x00, 0x00, 0x00, 0x80}, 0x20, true}, {{0x02}, 0x02, true},
        {{0x02}, 0x01, false}, {{}, 0x01, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kiro::UvcControlAdvertised(c.bits, c.selector), c.advertised) << int(c.selector);

    // A bControlSize running past the unit's descriptor advertises nothing.
    Bytes bytes = LoadHexFixture("camera_inbox.txt");
    const size_t xuAt = 18 + 9 + 8 + 9 + 13 + 18 + 12;
    ASSERT_EQ(bytes[xuAt + 2], 0x06);
    bytes[xuAt + 23] = 5;  // bControlSize: 5 bytes where 4 and iExtension follow
    kiro::UvcDescriptorInfo info;
    ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info));
    ASSERT_TRUE(info.hasVendorXu);
    EXPECT_EQ(info.functions[0].units[0].bmControls, Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00}));
    bytes[xuAt + 23] = 6;
    ASSERT_TRUE(kiro::ParseUvcDescriptors(bytes.data(), bytes.size(), info));
    ASSERT_TRUE(info.hasVendorXu);
    EXPECT_TRUE(info.functions[0].vendorControls.empty());
}

}  // namespace
