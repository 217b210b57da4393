// The board peripheral exports on a virtual camera with a 2 MiB flash: what
// reaches the camera's registers, its ROM, its sensor and its DAC.
#include "SimDevice.h"

#include "KiroSDK.h"
#include "sim/SimFault.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;

namespace {

constexpr int kRowMX25L1606E = 27;   // 2 MiB
constexpr uint8_t kDacAddr = 0x4C;
constexpr WORD kRegLed = 0x0020, kRegI2cAddr = 0x0B51, kRegUserArea = 0x0BF8, kRegWindow = 0x0BF9;

struct RegWrite {
    int addr;
    std::vector<uint8_t> bytes;
    bool operator==(const RegWrite &o) const { return addr == o.addr && bytes == o.bytes; }
};

std::ostream &operator<<(std::ostream &os, const RegWrite &w)
{
    os << std::hex << "0x" << w.addr << ":";
    for (auto b : w.bytes)
        os << " " << int(b);
    return os;
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona("default", p));
        p.rom.flashRow = kRowMX25L1606E;
        p.extRomSize = 0x200000;
        p.rom.chosen = true;
        p.dacAddr = kDacAddr;
        ASSERT_TRUE(s.Open(p));
        ASSERT_TRUE(s.dev->DevQueryBackendInfo() && s.dev->DevQueryKiroParams() && s.dev->QueryExtRomType() &&
                    s.dev->SetExtRomType());
        s.List();
        idx = static_cast<BYTE>(Ctrl().m_nDevCount - 1);
        ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, idx));
        s.camera->ClearRecords();
    }

    // Every register write the camera received, in order.
    std::vector<RegWrite> RegWrites() const
    {
        std::vector<RegWrite> out;
        for (const auto &set : s.Sets(XU_CTRL_REG))
            if (set[0] & 0x80)
                out.push_back({(set[1] << 8) | set[2], {set.begin() + 3, set.begin() + 3 + (set[0] & 0x3F)}});
        return out;
    }

    uint8_t Reg(WORD addr) { return s.Peek(sim::SPACE_REG, addr, 1)[0]; }

    SimDevice s;
    BYTE idx = 0;
};

TEST_F(BoardTest, LedSetsOrClearsItsBitOnly)
{
    struct {
        uint8_t before;
        BOOL on;
        BYTE led;
        uint8_t after;
    } cases[] = {
        {0x01, TRUE, 1, 0x11}, {0x01, TRUE, 3, 0x01}, {0x00, TRUE, 0, 0x04},
        {0xFF, FALSE, 2, 0xBF}, {0x55, FALSE, 0, 0x51}, {0x40, TRUE, 2, 0x40},
    };
    for (const auto &c : cases) {
        s.Poke(sim::SPACE_REG, kRegLed, {c.before});
        s.camera->ClearRecords();
        EXPECT_TRUE(TIVEX_ZtLedControl(c.on, c.led, idx)) << int(c.led);
        // Written back even when nothing changed.
        EXPECT_EQ(RegWrites(), (std::vector<RegWrite>{{kRegLed, {c.after}}})) << int(c.led);
        EXPECT_EQ(Reg(kRegLed), c.after);
    }
    s.Poke(sim::SPACE_REG, kRegLed, {0x00});
    ASSERT_TRUE(TIVEX_ZtLedControl(TRUE, 1, idx));
    s.camera->WithFirmware([](sim::CSimFirmware &fw) {
        EXPECT_FALSE(fw.LedOn(0));
        EXPECT_TRUE(fw.LedOn(1));
        EXPECT_FALSE(fw.LedOn(2));
        return 0;
    });
}

TEST_F(BoardTest, UserAreaRangeIsCheckedBeforeAnyTransfer)
{
    struct {
        DWORD addr, len;
        bool accepted;
    } cases[] = {
        {0xFFFF, 1, false},        {0x1FFFFF, 2, false},  {0x200000, 1, false},
        {0xFFFFFFF0u, 0x20, false},  // would wrap past 4 GiB into the area
        {0x1FFF00, 0x100, true},   {0x10000, 0x10, true}, {0x1FFFFF, 1, true},
    };
    std::vector<uint8_t> buf(0x100);
    for (const auto &c : cases) {
        s.camera->ClearRecords();
        EXPECT_EQ(TIVEX_ZtExtRomRead(c.addr, c.len, buf.data(), idx), c.accepted ? TRUE : FALSE) << std::hex << c.addr;
        EXPECT_EQ(TIVEX_ZtExtRomWrite(c.addr, c.len, buf.data(), idx), c.accepted ? TRUE : FALSE) << std::hex << c.addr;
        if (!c.accepted) {
            EXPECT_TRUE(s.camera->Records().empty()) << std::hex << c.addr;
        }
    }
}

TEST_F(BoardTest, UserAreaReadRaisesTheFlagAroundTheTransfer)
{
    std::vector<uint8_t> data(0x100);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 3 + 1);
    s.Poke(sim::SPACE_EXT_ROM, 0x1FFF00, data);
    s.Poke(sim::SPACE_EXT_ROM, 0x00FF00, std::vector<uint8_t>(0x100, 0xEE));   // where a 64 KiB part would wrap
    std::vector<uint8_t> got(0x100);
    ASSERT_TRUE(TIVEX_ZtExtRomRead(0x1FFF00, 0x100, got.data(), idx));
    EXPECT_EQ(got, data);
    EXPECT_EQ(RegWrites(), (std::vector<RegWrite>{{kRegUserArea, {1}}, {kRegUserArea, {0}}}));
    // The flag is up while the ROM is read: first SET, then the reads, then the last.
    const auto rec = s.camera->Records();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.front().selector, XU_CTRL_REG);
    EXPECT_EQ(rec.back().selector, XU_CTRL_REG);
    EXPECT_FALSE(s.Sets(XU_CTRL_EXT_ROM_READ_512).empty());
}

TEST_F(BoardTest, UserAreaLengthZeroTogglesTheFlagAndFails)
{
    BYTE b = 0;
    EXPECT_FALSE(TIVEX_ZtExtRomRead(0x10000, 0, &b, idx));
    EXPECT_FALSE(TIVEX_ZtExtRomWrite(0x10000, 0, &b, idx));
    EXPECT_EQ(RegWrites(), (std::vector<RegWrite>{{kRegUserArea, {1}}, {kRegUserArea, {0}},
                                                  {kRegUserArea, {1}}, {kRegUserArea, {0}}}));
    EXPECT_TRUE(s.Sets(XU_CTRL_EXT_ROM_READ_512).empty());
    EXPECT_TRUE(s.Sets(XU_CTRL_EXT_ROM_WRITE_512).empty());
}

TEST_F(BoardTest, UserAreaWriteEraseReadBack)
{
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0x5A ^ i);
    s.Poke(sim::SPACE_EXT_ROM, 0x1F0000, std::vector<uint8_t>(0x1000, 0x00));
    ASSERT_TRUE(TIVEX_ZtSpiCmdSectorEraseDwById(0x1F0, idx));
    EXPECT_EQ(s.Peek(sim::SPACE_EXT_ROM, 0x1F0000, 0x1000), std::vector<uint8_t>(0x1000, 0xFF));
    // The erase closes the ROM again behind it.
    ASSERT_TRUE(TIVEX_ExtRomWriteEnable(TRUE, idx));
    ASSERT_TRUE(TIVEX_ZtExtRomWrite(0x1F0100, static_cast<DWORD>(data.size()), data.data(), idx));
    std::vector<uint8_t> got(data.size());
    ASSERT_TRUE(TIVEX_ZtExtRomRead(0x1F0100, static_cast<DWORD>(got.size()), got.data(), idx));
    EXPECT_EQ(got, data);
    EXPECT_EQ(Reg(kRegUserArea), 0);
}

TEST_F(BoardTest, SectorEraseOnlyInsideTheUserArea)
{
    struct {
        WORD sector;
        bool accepted;
    } byId[] = {{15, false}, {512, false}, {0, false}, {0xFFFF, false}, {16, true}, {511, true}};
    for (const auto &c : byId) {
        const DWORD at = DWORD(c.sector) * 0x1000;
        if (at < 0x200000)
            s.Poke(sim::SPACE_EXT_ROM, at, {0x00});
        s.camera->ClearRecords();
        EXPECT_EQ(TIVEX_ZtSpiCmdSectorEraseDwById(c.sector, idx), c.accepted ? TRUE : FALSE) << c.sector;
        if (c.accepted)
            EXPECT_EQ(s.Peek(sim::SPACE_EXT_ROM, at, 1)[0], 0xFF) << c.sector;
        else
            EXPECT_TRUE(s.camera->Records().empty()) << c.sector;
    }
    struct {
        DWORD addr;
        bool accepted;
    } byAddr[] = {{0xFFFF, false}, {0x200000, false}, {0x10000, true}, {0x1FFFFF, true}};
    for (const auto &c : byAddr) {
        s.Poke(sim::SPACE_EXT_ROM, c.addr & ~0xFFFu, {0x00});
        s.camera->ClearRecords();
        EXPECT_EQ(TIVEX_ZtSpiCmdSectorEraseDwByAddr(c.addr, idx), c.accepted ? TRUE : FALSE) << std::hex << c.addr;
        if (c.accepted)
            EXPECT_EQ(s.Peek(sim::SPACE_EXT_ROM, c.addr & ~0xFFFu, 1)[0], 0xFF) << std::hex << c.addr;
        else
            EXPECT_TRUE(s.camera->Records().empty()) << std::hex << c.addr;
    }
}

TEST_F(BoardTest, WindowValuesHighByteFirst)
{
    ASSERT_TRUE(TIVEX_ZtConfigureWindow(0x0280, 0x01E0, idx));
    EXPECT_EQ(RegWrites(), (std::vector<RegWrite>{{kRegWindow, {0x02, 0x80, 0x01, 0xE0}}}));
    EXPECT_EQ(s.Peek(sim::SPACE_REG, kRegWindow, 4), (std::vector<uint8_t>{0x02, 0x80, 0x01, 0xE0}));
}

TEST_F(BoardTest, DacWriteReachesTheDacAndReturnsToTheSensor)
{
    BYTE data[] = {0x10, 0xAB, 0xCD};
    ASSERT_TRUE(TIVEX_ZtDacWrite(kDacAddr, 3, data, idx));
    EXPECT_EQ(RegWrites(), (std::vector<RegWrite>{{kRegI2cAddr, {kDacAddr}}, {kRegI2cAddr, {0x6E}}}));
    const auto sensor = s.Sets(XU_CTRL_SENSOR_REG);
    ASSERT_EQ(sensor.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(sensor[0].begin(), sensor[0].begin() + 5),
              (std::vector<uint8_t>{0x82, 0x00, 0x10, 0xAB, 0xCD}));
    s.camera->WithFirmware([](sim::CSimFirmware &fw) {
        EXPECT_EQ(fw.Dac().At(0x10), 0xAB);
        EXPECT_EQ(fw.Dac().At(0x11), 0xCD);
        return 0;
    });
    EXPECT_EQ(s.Peek(sim::SPACE_SENSOR, 0x10, 2), (std::vector<uint8_t>{0, 0}));
    EXPECT_EQ(Reg(kRegI2cAddr), 0x6E);
}

TEST_F(BoardTest, DacWriteWithoutValueSendsNothing)
{
    BYTE reg = 0x10;
    EXPECT_FALSE(TIVEX_ZtDacWrite(kDacAddr, 0, &reg, idx));
    EXPECT_FALSE(TIVEX_ZtDacWrite(kDacAddr, 1, &reg, idx));
    // A missing buffer is refused before anything is sent.
    EXPECT_FALSE(TIVEX_ZtDacWrite(kDacAddr, 3, nullptr, idx));
    EXPECT_TRUE(s.camera->Records().empty());
    EXPECT_EQ(Reg(kRegI2cAddr), 0x6E);
}

TEST_F(BoardTest, I2cReadAndWriteRouteByDeviceAddress)
{
    BYTE out[] = {0x12, 0x34, 0x56};
    ASSERT_TRUE(TIVEX_ZtI2CWrite(kDacAddr, 0x0020, 3, out, idx));
    BYTE in[3] = {};
    ASSERT_TRUE(TIVEX_ZtI2CRead(kDacAddr, 0x0020, 3, in, idx));
    EXPECT_EQ(std::vector<uint8_t>(in, in + 3), std::vector<uint8_t>(out, out + 3));
    EXPECT_EQ(s.Peek(sim::SPACE_SENSOR, 0x0020, 3), (std::vector<uint8_t>{0, 0, 0}));

    ASSERT_TRUE(TIVEX_ZtI2CWrite(0x6E, 0x3008, 3, out, idx));
    EXPECT_EQ(s.Peek(sim::SPACE_SENSOR, 0x3008, 3), std::vector<uint8_t>(out, out + 3));
    EXPECT_EQ(Reg(kRegI2cAddr), 0x6E);
    BYTE b = 0;
    EXPECT_FALSE(TIVEX_ZtI2CRead(kDacAddr, 0, 0, &b, idx));
}

// Whatever fails, the sensor path points at the sensor again afterwards:
// a foreign address left behind would send identification's sensor reads
// elsewhere and the camera would no longer be listed.
TEST_F(BoardTest, FailedI2cOrDacTransferRestoresTheSensorAddress)
{
    constexpr BYTE kNobody = 0x42;
    const std::string sensorSet = "fail,sel=" + std::to_string(XU_CTRL_SENSOR_REG) + ",req=set";
    const std::string sensorGet = "fail,sel=" + std::to_string(XU_CTRL_SENSOR_REG) + ",req=get";
    struct {
        const char *what;
        std::string plan;
        std::function<BOOL(BYTE)> call;
    } cases[] = {
        {"write to nobody", "",
         [&](BYTE i) { BYTE d[2] = {1, 2}; return TIVEX_ZtI2CWrite(kNobody, 0x0010, 2, d, i); }},
        {"read from nobody", "",
         [&](BYTE i) { BYTE d[2] = {}; return TIVEX_ZtI2CRead(kNobody, 0x0010, 2, d, i); }},
        {"write refused by the camera", sensorSet,
         [&](BYTE i) { BYTE d[2] = {1, 2}; return TIVEX_ZtI2CWrite(kDacAddr, 0x0010, 2, d, i); }},
        {"read refused by the camera", sensorGet,
         [&](BYTE i) { BYTE d[2] = {}; return TIVEX_ZtI2CRead(kDacAddr, 0x0010, 2, d, i); }},
        {"DAC to nobody", "",
         [&](BYTE i) { BYTE d[3] = {0x10, 1, 2}; return TIVEX_ZtDacWrite(kNobody, 3, d, i); }},
        {"DAC write refused by the camera", sensorSet,
         [&](BYTE i) { BYTE d[3] = {0x10, 1, 2}; return TIVEX_ZtDacWrite(kDacAddr, 3, d, i); }},
    };
    for (const auto &c : cases) {
        sim::SimFaultPlan plan;
        std::string err;
        ASSERT_TRUE(sim::ParseFaultPlan(c.plan, plan, err)) << err;
        s.camera->SetFaults(plan);
        s.camera->ClearRecords();
        EXPECT_FALSE(c.call(idx)) << c.what;
        s.camera->SetFaults({});
        EXPECT_EQ(Reg(kRegI2cAddr), 0x6E) << c.what;
        const auto writes = RegWrites();
        ASSERT_FALSE(writes.empty()) << c.what;
        EXPECT_EQ(writes.back(), (RegWrite{kRegI2cAddr, {0x6E}})) << c.what;
        BYTE b[2] = {};
        EXPECT_TRUE(TIVEX_SensorRegRead(0x0010, 2, b, idx)) << c.what;
    }
}

TEST_F(BoardTest, IndexBeyondTheListIsRefusedWithoutIo)
{
    const BYTE bad = static_cast<BYTE>(Ctrl().m_nDevCount);
    BYTE buf[4] = {0x10, 1, 2, 3};
    EXPECT_FALSE(TIVEX_ZtLedControl(TRUE, 0, bad));
    EXPECT_FALSE(TIVEX_ZtExtRomRead(0x10000, 4, buf, bad));
    EXPECT_FALSE(TIVEX_ZtExtRomWrite(0x10000, 4, buf, bad));
    EXPECT_FALSE(TIVEX_ZtSpiCmdSectorEraseDwById(16, bad));
    EXPECT_FALSE(TIVEX_ZtSpiCmdSectorEraseDwByAddr(0x10000, bad));
    EXPECT_FALSE(TIVEX_ZtDacWrite(kDacAddr, 4, buf, bad));
    EXPECT_FALSE(TIVEX_ZtI2CWrite(kDacAddr, 0, 4, buf, bad));
    EXPECT_FALSE(TIVEX_ZtI2CRead(kDacAddr, 0, 4, buf, bad));
    EXPECT_FALSE(TIVEX_ZtConfigureWindow(1, 2, bad));
    EXPECT_TRUE(s.camera->Records().empty());
}

}  // namespace
