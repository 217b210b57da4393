// Address spaces and the windowed 32-bit transfers, as the camera sees them,
// through the exports and through the device.
#include "SimDevice.h"

#include "KiroSDK.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;

namespace {

std::vector<uint8_t> Pattern(size_t n, uint8_t start)
{
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

class AddrSpaceTest : public ::testing::Test {
protected:
    void Listed(const char *persona)
    {
        ASSERT_TRUE(s.OpenIdentified(persona));
        s.List();
    }

    // The window indexes selected, in order.
    std::vector<int> Windows() const
    {
        std::vector<int> w;
        for (const auto &set : s.Sets(XU_CTRL_EXT_ADDR))
            w.push_back(set[0] | (set[1] << 8));
        return w;
    }

    // The (address, count) of every request packet on a selector.
    std::vector<std::pair<int, int>> Packets(uint8_t selector) const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto &set : s.Sets(selector))
            out.emplace_back((set[1] << 8) | set[2], set[0] & 0x3F);
        return out;
    }

    SimDevice s;
};

TEST_F(AddrSpaceTest, SixteenBitExportsReachTheirSpaces)
{
    Listed("default");
    struct Case {
        BOOL (*read)(WORD, DWORD, BYTE *, BYTE);
        BOOL (*write)(WORD, DWORD, BYTE *, BYTE);
        sim::SimSpace space;
        uint8_t selector;
    };
    const Case cases[] = {
        {TIVEX_RegRead, TIVEX_RegWrite, sim::SPACE_REG, XU_CTRL_REG},
        {TIVEX_SensorRegRead, TIVEX_SensorRegWrite, sim::SPACE_SENSOR, XU_CTRL_SENSOR_REG},
        {TIVEX_McuDataRead, TIVEX_McuDataWrite, sim::SPACE_MCU_DATA, XU_CTRL_MCU_DATA},
        {TIVEX_CodecRegRead, TIVEX_CodecRegWrite, sim::SPACE_CODEC, XU_CTRL_CODEC_REG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.selector));
        auto data = Pattern(40, c.selector);
        ASSERT_TRUE(c.write(0x0120, 40, data.data(), 0));
        EXPECT_EQ(s.Peek(c.space, 0x0120, 40), data);
        std::vector<uint8_t> got(40);
        ASSERT_TRUE(c.read(0x0120, 40, got.data(), 0));
        EXPECT_EQ(got, data);
    }
    // MCU code is read with flag 0x40 in every packet and cannot be written.
    s.Poke(sim::SPACE_MCU_CODE, 0x0300, Pattern(40, 0x90));
    s.camera->ClearRecords();
    std::vector<uint8_t> code(40);
    ASSERT_TRUE(TIVEX_McuCodeRead(0x0300, 40, code.data(), 0));
    EXPECT_EQ(code, Pattern(40, 0x90));
    for (const auto &set : s.Sets(XU_CTRL_MCU_DATA))
        EXPECT_EQ(set[0] & 0xC0, 0x40);
    EXPECT_TRUE(Windows().empty());   // the 16-bit exports select no window
}

TEST_F(AddrSpaceTest, ExportChecksComeBeforeAnyIo)
{
    Listed("default");
    std::vector<uint8_t> buf(0x10001);
    EXPECT_FALSE(TIVEX_RegRead(0, 0, buf.data(), 0));             // no length
    EXPECT_FALSE(TIVEX_RegRead(0, 2, buf.data(), 1));             // index = count
    EXPECT_FALSE(TIVEX_RegRead(0, 2, buf.data(), 255));
    EXPECT_FALSE(TIVEX_DwRegRead(0, 0, buf.data(), 0));
    EXPECT_FALSE(TIVEX_DwAddrRead(0, 4, buf.data(), 1, SPACE_REG, 0));
    // More than one window through a 16-bit address.
    EXPECT_FALSE(TIVEX_RegRead(0, 0x10001, buf.data(), 0));
    EXPECT_FALSE(TIVEX_McuDataWrite(0, 0x10001, buf.data(), 0));
    // A range whose end passes 4 GiB.
    EXPECT_FALSE(TIVEX_DwRegRead(0xFFFFFFF0u, 0x11, buf.data(), 0));
    EXPECT_FALSE(TIVEX_DwAddrWrite(0x80000000u, 0x80000001u, buf.data(), 0, SPACE_REG));
    EXPECT_TRUE(s.camera->Records().empty());
    // Up to the very end is fine.
    EXPECT_TRUE(TIVEX_DwRegRead(0xFFFFFFF0u, 0x10, buf.data(), 0));
    EXPECT_EQ(Windows(), (std::vector<int>{0xFFFF, 0}));
    s.camera->ClearRecords();
    EXPECT_TRUE(TIVEX_RegRead(0, 0x10000, buf.data(), 0));
}

// A missing buffer is an argument fault: refused before a window is
// selected, on every 32-bit path and whatever the space code.
TEST_F(AddrSpaceTest, NullBufferIsRefusedBeforeAnyIo)
{
    Listed("default");
    using Dw = BOOL (*)(DWORD, DWORD, BYTE *, BYTE);
    const std::pair<const char *, Dw> exports[] = {
        {"DwRegRead", TIVEX_DwRegRead},           {"DwRegWrite", TIVEX_DwRegWrite},
        {"DwSensorRegRead", TIVEX_DwSensorRegRead}, {"DwSensorRegWrite", TIVEX_DwSensorRegWrite},
        {"DwMcuDataRead", TIVEX_DwMcuDataRead},   {"DwMcuDataWrite", TIVEX_DwMcuDataWrite},
        {"DwMcuCodeRead", TIVEX_DwMcuCodeRead},   {"DwExtRomRead", TIVEX_DwExtRomRead},
        {"DwExtRomWrite", TIVEX_DwExtRomWrite},   {"DwExtRomRead512", TIVEX_DwExtRomRead512},
        {"DwExtRomRead512Fast", TIVEX_DwExtRomRead512Fast}, {"DwExtRomWrite512", TIVEX_DwExtRomWrite512},
        {"ZtExtRomRead", TIVEX_ZtExtRomRead},     {"ZtExtRomWrite", TIVEX_ZtExtRomWrite},
    };
    for (const auto &e : exports) {
        s.camera->ClearRecords();
        EXPECT_FALSE(e.second(0x10000, 16, nullptr, 0)) << e.first;
        EXPECT_TRUE(s.camera->Records().empty()) << e.first;
    }
    for (BYTE space : {3, 5, 6, 7, 8, 9, 0x17, 0x18, 0x42}) {
        s.camera->ClearRecords();
        EXPECT_FALSE(TIVEX_DwAddrRead(0x10000, 16, nullptr, 0, space, 0)) << int(space);
        EXPECT_FALSE(TIVEX_DwAddrWrite(0x10000, 16, nullptr, 0, space)) << int(space);
        EXPECT_TRUE(s.camera->Records().empty()) << int(space);
    }
}

TEST_F(AddrSpaceTest, OneWindowInTheMiddle)
{
    Listed("default");
    s.Poke(sim::SPACE_REG, 0x00012345, Pattern(16, 0xA0));
    std::vector<uint8_t> got(16);
    ASSERT_TRUE(TIVEX_DwRegRead(0x00012345, 16, got.data(), 0));
    EXPECT_EQ(got, Pattern(16, 0xA0));
    EXPECT_EQ(Windows(), (std::vector<int>{1, 0}));
    EXPECT_EQ(Packets(XU_CTRL_REG), (std::vector<std::pair<int, int>>{{0x2345, 16}}));
}

TEST_F(AddrSpaceTest, RangeAcrossABoundary)
{
    Listed("default");
    auto data = Pattern(32, 1);
    ASSERT_TRUE(TIVEX_DwSensorRegWrite(0x0001FFF0, 32, data.data(), 0));
    EXPECT_EQ(Windows(), (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(Packets(XU_CTRL_SENSOR_REG), (std::vector<std::pair<int, int>>{{0xFFF0, 16}, {0x0000, 16}}));
    EXPECT_EQ(s.Peek(sim::SPACE_SENSOR, 0x0001FFF0, 32), data);
}

TEST_F(AddrSpaceTest, WholeWindowsAndNoEmptyLastChunk)
{
    Listed("default");
    std::vector<uint8_t> buf(0x30000);
    s.Poke(sim::SPACE_MCU_DATA, 0x2FFFF, {0x5A});
    ASSERT_TRUE(TIVEX_DwMcuDataRead(0, 0x30000, buf.data(), 0));
    EXPECT_EQ(buf.back(), 0x5A);
    EXPECT_EQ(Windows(), (std::vector<int>{0, 1, 2, 0}));
    auto packets = Packets(XU_CTRL_MCU_DATA);
    EXPECT_EQ(packets.size(), 3u * 0x10000 / 32);
}

TEST_F(AddrSpaceTest, SpacesWithoutDataWalkWindowsOnly)
{
    Listed("default");
    std::vector<uint8_t> buf(0x20);
    for (BYTE space : {BYTE{32}, BYTE{5}}) {
        s.camera->ClearRecords();
        EXPECT_TRUE(TIVEX_DwAddrRead(0x0001FFF0, 0x20, buf.data(), 0, space, 0));
        EXPECT_TRUE(TIVEX_DwAddrWrite(0x0001FFF0, 0x20, buf.data(), 0, space));
        EXPECT_EQ(Windows(), (std::vector<int>{1, 2, 0, 1, 2, 0}));
        EXPECT_TRUE(Packets(XU_CTRL_CODEC_REG).empty());
        EXPECT_EQ(s.camera->Records().size(), 6u);
    }
}

TEST_F(AddrSpaceTest, InternalRomAndMcuCodeThroughTheGeneralTransfer)
{
    Listed("default");
    auto data = Pattern(48, 0x30);
    ASSERT_TRUE(TIVEX_DwAddrWrite(0x00040010, 48, data.data(), 0, SPACE_INT_ROM));
    EXPECT_EQ(s.Peek(sim::SPACE_INT_ROM, 0x00040010, 48), data);
    s.Poke(sim::SPACE_MCU_CODE, 0x00010000, Pattern(8, 0x70));
    std::vector<uint8_t> got(8);
    ASSERT_TRUE(TIVEX_DwMcuCodeRead(0x00010000, 8, got.data(), 0));
    EXPECT_EQ(got, Pattern(8, 0x70));
}

TEST_F(AddrSpaceTest, WithoutExtendedAddressingEverythingIsWindowZero)
{
    Listed("gen-a");
    s.Poke(sim::SPACE_REG, 0x2345, Pattern(16, 0x40));
    s.Poke(sim::SPACE_REG, 0x00012345, Pattern(16, 0xC0));
    std::vector<uint8_t> got(16);
    ASSERT_TRUE(TIVEX_DwRegRead(0x00012345, 16, got.data(), 0));
    EXPECT_EQ(got, Pattern(16, 0x40));
    EXPECT_TRUE(Windows().empty());
}

TEST_F(AddrSpaceTest, GenerationAWithExtendedAddressingSelectsWindows)
{
    Listed("gen-a-ext");
    s.Poke(sim::SPACE_REG, 0x00012345, Pattern(16, 0xC0));
    std::vector<uint8_t> got(16);
    ASSERT_TRUE(TIVEX_DwRegRead(0x00012345, 16, got.data(), 0));
    EXPECT_EQ(got, Pattern(16, 0xC0));
    EXPECT_EQ(Windows(), (std::vector<int>{1, 0}));
}

// A failing chunk ends the transfer, and the device is still put back on
// window 0 with the combo lock released.
TEST_F(AddrSpaceTest, FailureStillRestoresWindowZero)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    p.vendorLengths[XU_CTRL_SENSOR_REG] = 0;
    ASSERT_TRUE(s.Open(p));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    s.camera->ClearRecords();
    std::vector<uint8_t> buf(32);
    EXPECT_FALSE(s.dev->DwAddrRead(0x00030000, 32, buf.data(), SPACE_SENSOR_REG, 0));
    EXPECT_EQ(Windows(), (std::vector<int>{3, 0}));
    EXPECT_TRUE(s.dev->LockDevComboCmd(TRUE));
    EXPECT_TRUE(s.dev->LockDevComboCmd(FALSE));
}

TEST(AddrSpaceNoDevice, EveryTransferExportFailsWithoutAList)
{
    ASSERT_EQ(Ctrl().m_nDevCount, 0);
    BYTE buf[4] = {};
    EXPECT_FALSE(TIVEX_RegRead(0, 4, buf, 0));
    EXPECT_FALSE(TIVEX_CodecRegWrite(0, 4, buf, 0));
    EXPECT_FALSE(TIVEX_DwMcuCodeRead(0, 4, buf, 0));
    EXPECT_FALSE(TIVEX_DwAddrRead(0, 4, buf, 0, SPACE_REG, 0));
    EXPECT_FALSE(TIVEX_DwAddrWrite(0, 4, buf, 0, SPACE_REG));
}

}  // namespace
