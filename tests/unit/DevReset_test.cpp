// Reset, GPIO line 0, and the settings and getter exports, on the virtual
// camera.
#include "SimDevice.h"

#include "common/TraceTail.h"
#include "port/port.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;

namespace {

// Exercises reset, GPIO, the settings and getter exports and the trace hooks, mostly on a virtual
// camera built from a persona. A test opens and identifies the device, then calls List so that the
// exports can find it at index 0; calls made directly on the device object do not need that step.
// Poke and Peek reach the camera's memory to prepare and check register values, while Sets and
// Records show the traffic. A reset takes the camera off the bus for a while, so the helper here
// looks it up by path among the host's cameras.
bool Listed(const std::shared_ptr<sim::CSimHost> &host, const std::string &path)
{
    for (auto &c : host->Cameras())
        if (c->DevicePath() == path)
            return true;
    return false;
}

TEST(DevReset, GenerationASetsTheResetBit)
{
    SimDevice s;
    ASSERT_TRUE(s.OpenIdentified("gen-a"));
    // The start value has other bits set, so the written 0x13 (0x03 with 0x10 added) shows that
    // the reset keeps what it read.
    s.Poke(sim::SPACE_REG, kRegReset, {0x03});
    s.List();
    TIVEX_DeviceReset(0);
    auto writes = s.Sets(XU_CTRL_REG);
    ASSERT_EQ(writes.size(), 2u);                      // read request, then the write
    // The top bit of the first byte marks a register write; the address follows, high byte first.
    EXPECT_EQ(writes[1][0], 0x81);
    EXPECT_EQ((writes[1][1] << 8) | writes[1][2], kRegReset);
    EXPECT_EQ(writes[1][3], 0x13);
    // The camera restarts: off the bus, then back with its power-on state.
    EXPECT_EQ(s.camera->Restarts(), 1u);
    EXPECT_FALSE(Listed(s.host, s.camera->DevicePath()));
    BYTE b = 0;
    EXPECT_FALSE(s.dev->XuRegRead(kRegReset, 1, &b));
    // The extra 50 ms leave room for the camera to return after its own delay.
    port::SleepMs(s.camera->Persona().resetDelayMs + 50);
    EXPECT_TRUE(Listed(s.host, s.camera->DevicePath()));
    // Peek does not use the old handle, so it can see the restarted camera. The register is back
    // to zero, neither the poked 0x03 nor the written 0x13.
    EXPECT_EQ(s.Peek(sim::SPACE_REG, kRegReset, 1)[0], 0x00);
    // The old object's handle belongs to the device that left.
    EXPECT_FALSE(s.dev->XuRegRead(kRegReset, 1, &b));
}

TEST(DevReset, GenerationBSendsOneCommand)
{
    SimDevice s;
    ASSERT_TRUE(s.OpenIdentified("default"));
    s.List();
    TIVEX_DeviceReset(0);
    // Beside the transport's length query of the control: one SET, no GET.
    std::vector<sim::SimExchange> cur;
    // The log also holds other request types, so only the transfers of current values are kept for
    // the count.
    for (const auto &e : s.camera->Records())
        if (e.request == kirotest::kSetCur || e.request == kirotest::kGetCur)
            cur.push_back(e);
    ASSERT_EQ(cur.size(), 1u);
    EXPECT_EQ(cur[0].request, kirotest::kSetCur);
    EXPECT_EQ(cur[0].selector, XU_CTRL_DEV_RESET);
    EXPECT_EQ(cur[0].data, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(s.camera->Restarts(), 1u);
}

// The extension says whether the request went out; a camera whose vendor
// unit leaves the reset control out is sent nothing and stays as it was.
TEST(DevReset, ExtensionSaysWhetherTheRequestWentOut)
{
    struct {
        const char *persona;
        BOOL sent;
    } cases[] = {{"default", TRUE}, {"gen-a", TRUE}, {"real", FALSE}, {"real-a", TRUE}, {"full", TRUE}};
    for (const auto &c : cases) {
        SimDevice s;
        ASSERT_TRUE(s.OpenIdentified(c.persona));
        s.List();
        ASSERT_TRUE(s.dev->LockDevComboCmd(TRUE)) << c.persona;
        s.dev->LockDevComboCmd(FALSE);
        EXPECT_EQ(TIVEX_ExDeviceReset(0), c.sent) << c.persona;
        EXPECT_EQ(s.camera->Restarts(), c.sent ? 1u : 0u) << c.persona;
        if (!c.sent) {
            EXPECT_TRUE(s.Sets(XU_CTRL_DEV_RESET).empty()) << c.persona;
            // Nothing happened to the camera, so this process keeps its mappings.
            EXPECT_NE(s.dev->m_hDevMapping, nullptr) << c.persona;
        }
    }
    EXPECT_FALSE(TIVEX_ExDeviceReset(0));   // nothing listed
}

TEST(DevReset, InvalidIndexDoesNothing)
{
    SimDevice s;
    ASSERT_TRUE(s.OpenIdentified("default"));
    // The same index 0 that works elsewhere is out of range here, as the table is still empty.
    // After List the count is 1, which makes index 1 the first invalid one.
    TIVEX_DeviceReset(0);   // nothing listed
    s.List();
    TIVEX_DeviceReset(1);
    // Not even a length query is logged, so the index is refused before the device is touched.
    EXPECT_TRUE(s.camera->Records().empty());
    EXPECT_EQ(s.camera->Restarts(), 0u);
}

// A reset gives up both lock slots and their mappings; later locks map anew.
TEST(DevReset, ReleasesBothLocks)
{
    SimDevice s;
    ASSERT_TRUE(s.OpenIdentified("default"));
    // This thread takes both locks and does not release them itself, so only the reset can have
    // freed them.
    ASSERT_TRUE(s.dev->LockDevComboCmd(TRUE));
    ASSERT_TRUE(s.dev->LockDeviceControl(TRUE));
    s.dev->DevResetEntry();
    EXPECT_EQ(s.dev->m_hDevMapping, nullptr);
    EXPECT_EQ(s.dev->m_hDevApMapping, nullptr);
    // Another device object of the same camera can take both at once.
    CKiroDev other;
    // The new object has opened no camera, so it borrows the mapping names. Equal names are what
    // make both objects compete for the same locks.
    other.m_szDevPathMapping = s.dev->m_szDevPathMapping;
    other.m_szDevApPathMapping = s.dev->m_szDevApPathMapping;
    bool took = false;
    // A Windows mutex can be taken again by the thread that owns it, so only a second thread can
    // prove the release. The locks are given back in reverse order, and the join makes the result
    // readable without further locking.
    std::thread t([&] { took = other.LockDevComboCmd(TRUE) && other.LockDeviceControl(TRUE);
                        other.LockDeviceControl(FALSE);
                        other.LockDevComboCmd(FALSE); });
    t.join();
    EXPECT_TRUE(took);
}

TEST(DevGpio, ReadModifyWriteOfThreeRegisters)
{
    for (BOOL high : {FALSE, TRUE}) {
        SimDevice s;
        ASSERT_TRUE(s.OpenIdentified("default"));
        // Each start value shows that the other bits survive: 0x01 gains bit 7 and becomes 0x81,
        // and 0xF0 gains bit 0 and becomes 0xF1. In 0x55 bit 0 is already set, so high leaves it
        // and low gives 0x54.
        s.Poke(sim::SPACE_REG, kRegGpioEnable1, {0x01});
        s.Poke(sim::SPACE_REG, kRegGpioEnable2, {0xF0});
        s.Poke(sim::SPACE_REG, kRegGpioLevel, {0x55});
        ASSERT_TRUE(s.dev->SetGpio(0, high));
        EXPECT_EQ(s.Peek(sim::SPACE_REG, kRegGpioEnable1, 1)[0], 0x81);
        EXPECT_EQ(s.Peek(sim::SPACE_REG, kRegGpioEnable2, 1)[0], 0xF1);
        EXPECT_EQ(s.Peek(sim::SPACE_REG, kRegGpioLevel, 1)[0], high ? 0x55 : 0x54);
        // Read, write, in register order.
        std::vector<int> order;
        // Each request is folded into one number, with the write mark moved from 0x80 to 0x8000
        // above the address. A read of 0x29 stays 0x29 and its write becomes 0x8029.
        for (const auto &set : s.Sets(XU_CTRL_REG))
            order.push_back(((set[1] << 8) | set[2]) | ((set[0] & 0x80) << 8));
        EXPECT_EQ(order, (std::vector<int>{0x29, 0x8029, 0x22, 0x8022, 0x20, 0x8020}));
    }
}

TEST(DevGpio, StopsAtTheFirstFailure)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    SimDevice s;
    ASSERT_TRUE(s.Open(p));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    s.dev->XuCtrl[1].wXuCmdLength = 0;   // the register control cannot move a byte
    kirotest::TraceTail trace;
    EXPECT_FALSE(s.dev->SetGpio(0, TRUE));
    EXPECT_TRUE(trace.Has("SetGpio FAILED.XXXXXXXXXX"));
}

class SettingsTest : public ::testing::Test {
protected:
    SimDevice s;
};

TEST_F(SettingsTest, UsbSpeedByGeneration)
{
    struct Case {
        const char *persona;
        uint8_t speed;   // devStatus[0] (B) or MCU data 0x20 (A)
        BYTE expect;
    };
    // For the default persona only the value 1 reads as high speed; 2 does not. For gen-a, 0xFE
    // has every bit but the lowest and still gives 0, so bit 0 decides.
    const Case cases[] = {{"default", 1, 1}, {"default", 2, 0}, {"default", 0, 0},
                          {"gen-a", 0x01, 1}, {"gen-a", 0xFE, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.persona) + " " + std::to_string(c.speed));
        sim::SimPersona p;
        ASSERT_TRUE(sim::BuiltinPersona(c.persona, p));
        // The value goes into both places, so one setup serves both generations and the query
        // picks its own source.
        p.devStatus[0] = c.speed;
        p.memory.push_back({sim::SPACE_MCU_DATA, 0x20, {c.speed}});
        ASSERT_TRUE(s.Open(p));
        ASSERT_TRUE(s.dev->DevQueryBackendInfo());
        s.List();
        BYTE hs = 0xEE;
        EXPECT_TRUE(TVIEX_GetUsbSpeed(&hs, 0));
        EXPECT_EQ(hs, c.expect);
        EXPECT_FALSE(TVIEX_GetUsbSpeed(&hs, 1));
        // The fixture's device is shared by all cases, so it is closed before the next persona is
        // opened.
        s.Close();
    }
}

TEST_F(SettingsTest, ExtMemModeUnderBothNames)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    // The persona must be changed before Open, which takes it to build the camera.
    p.devStatus[3] = 0x01;
    ASSERT_TRUE(s.Open(p));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    s.List();
    BYTE a = 0xEE, b = 0xEE;
    EXPECT_TRUE(TVIEX_GetAsicExtMemMode(&a, 0));
    EXPECT_EQ(a, 1);
#ifdef _WIN32
    // The second name exists in the DLL's export table only.
    b = a;
#else
    EXPECT_TRUE(TIVEX_GetExtRomInterface(&b, 0));
#endif
    EXPECT_EQ(a, b);
}

// A camera that does not advertise its status (0x19) has no run speed or
// memory kind to give: FALSE, not full speed and EEPROM. A ROM query decides
// the memory afterwards.
TEST_F(SettingsTest, UnknownSpeedAndMemoryAreNotAnswered)
{
    ASSERT_TRUE(s.Open("real"));
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    s.List();
    BYTE hs = 0xEE, mode = 0xEE;
    EXPECT_FALSE(TVIEX_GetUsbSpeed(&hs, 0));
    EXPECT_FALSE(TVIEX_GetAsicExtMemMode(&mode, 0));
    EXPECT_EQ(hs, 0xEE);
    EXPECT_EQ(mode, 0xEE);
    if (TIVEX_ExQueryExtRomType(0)) {
        EXPECT_TRUE(TVIEX_GetAsicExtMemMode(&mode, 0));
        EXPECT_EQ(mode, 1);   // the persona's SPI flash
    } else {
        EXPECT_FALSE(TVIEX_GetAsicExtMemMode(&mode, 0));
    }
    EXPECT_FALSE(TVIEX_GetUsbSpeed(&hs, 0));
}

TEST_F(SettingsTest, WriteCycleTimeAndRebinding)
{
    ASSERT_TRUE(s.OpenIdentified("default"));
    s.List();
    EXPECT_EQ(s.dev->m_wWriteCycleTime, 3000);
    EXPECT_TRUE(TVIEX_SetWriteCycleTime(5000, 0));
    EXPECT_EQ(s.dev->m_wWriteCycleTime, 5000);
    EXPECT_FALSE(TVIEX_SetWriteCycleTime(1, 1));
    // Rebinding follows the record as it stands now.
    std::memset(&s.dev->m_XuCtrlVer, 0, sizeof s.dev->m_XuCtrlVer);
    // The cleared record no longer matches the identified camera, so the pointers move to
    // GetPartNo and NoExtendAddr. Changing the record alone is not what the test relies on; this
    // call does the rebinding.
    EXPECT_TRUE(TIVEX_SetFuncPointer(0));
    EXPECT_TRUE(s.dev->pGetPartNo == &CKiroDev::GetPartNo);
    EXPECT_TRUE(s.dev->pExtendAddrWrite == &CKiroDev::NoExtendAddr);
    EXPECT_FALSE(TIVEX_SetFuncPointer(1));
}

TEST_F(SettingsTest, GettersCopyTheRecord)
{
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("kc9614", p));
    p.hwVer = {0x33, 0, 0, 0, 9, 8, 7, 6};
    p.extSensorApId = 0x1234;
    p.extFwVer = 0xABCD;
    p.h264Version = 0x0150;
    ASSERT_TRUE(s.Open(p));
    // Both queries must run before the getters, which hand out what the queries stored in the
    // device object.
    ASSERT_TRUE(s.dev->DevQueryBackendInfo());
    ASSERT_TRUE(s.dev->DevQueryKiroParams());
    s.List();

    BYTE family = 0;
    DWORD sig = 0;
    BYTE part[8] = {};
    ASSERT_TRUE(TIVEX_GetBackendInfo(&family, &sig, part, 0));
    EXPECT_EQ(family, 8);
    // The signature is compared as four bytes in memory, R, B and two zeros (the last is the
    // literal's own terminator), so the host's byte order does not matter.
    EXPECT_EQ(std::memcmp(&sig, "RB\0", 4), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(part), "KC9614");

    BYTE fw[11] = {};
    ASSERT_TRUE(TIVEX_GetIntFwVer(fw, 0));
    // The version text fills all 11 bytes and leaves no room for a terminator, so it cannot be
    // compared as a C string.
    EXPECT_EQ(std::memcmp(fw, "RB.08.00.04", 11), 0);

    BYTE chip = 0, hw[8] = {};
    DWORD fpga = 0;
    ASSERT_TRUE(TIVEX_GetHwVer(&chip, 0));
    EXPECT_EQ(chip, 0x33);
    ASSERT_TRUE(TIVEX_GetHwVerAll(hw, &fpga, 0));
    EXPECT_EQ(fpga, 1u);
    EXPECT_EQ(hw[7], 6);

    WORD id = 0, ver = 0;
    BYTE setfile[12] = {};
    ASSERT_TRUE(TIVEX_GetModuleInfo(&id, &ver, setfile, 0));
    EXPECT_EQ(id, 0x1234);
    EXPECT_EQ(ver, 0xABCD);
    EXPECT_EQ(std::memcmp(setfile, "SETFILE-0001", 12), 0);

    BYTE rec[16] = {};
    ASSERT_TRUE(TIVEX_GetFwVer(rec, 0));
    // The same two numbers that TIVEX_GetModuleInfo gives as WORDs stand here high byte first,
    // 0x1234 as 12 34. With the 12 setfile bytes they fill the 16-byte record.
    EXPECT_EQ(std::vector<uint8_t>(rec, rec + 4), (std::vector<uint8_t>{0x12, 0x34, 0xAB, 0xCD}));
    EXPECT_EQ(std::memcmp(rec + 4, "SETFILE-0001", 12), 0);

    BYTE xu[12];
    std::memset(xu, 0xEE, sizeof xu);
    ASSERT_TRUE(TIVEX_GetXuCtrlVer(xu, 0));
    EXPECT_EQ(std::memcmp(xu, &s.dev->m_XuCtrlVer, 11), 0);
    EXPECT_EQ(xu[2] | (xu[3] << 8), 0x0300);   // host order

    WORD h264 = 0;
    ASSERT_TRUE(TIVEX_GetH264CtrlVer(&h264, 0));
    EXPECT_EQ(h264, 0x0150);
    // The version is still stored, so the failure comes from the support flag.
    s.dev->m_bH264Support = 0;
    EXPECT_FALSE(TIVEX_GetH264CtrlVer(&h264, 0));

    // Index checks: the count is 1.
    EXPECT_FALSE(TIVEX_GetBackendInfo(&family, &sig, part, 1));
    EXPECT_FALSE(TIVEX_GetFwVer(rec, 1));
    EXPECT_FALSE(TIVEX_GetIntFwVer(fw, 255));
}

TEST_F(SettingsTest, FirstDeviceSignatureForTheImageLoader)
{
    // The question marks leave no terminator, so the string comparison below also shows that the
    // fourth byte was written as zero.
    char sig[4] = {'?', '?', '?', '?'};
    EXPECT_FALSE(Ctrl().FirstDeviceSignature(sig));
    ASSERT_TRUE(s.OpenIdentified("kc6917"));
    s.List();
    ASSERT_TRUE(Ctrl().FirstDeviceSignature(sig));
    EXPECT_STREQ(sig, "CE2");
}

TEST(TestHooks, BlocksOfAHundredLinesNeverInterleave)
{
    kirotest::TraceTail trace;
    std::vector<std::thread> threads;
    // Even and odd threads use different hooks, so the two hooks must keep each other out as well
    // as themselves.
    for (BYTE t = 0; t < 4; ++t)
        threads.emplace_back([t] { EXPECT_TRUE(t % 2 ? TIVEX_TestFuncPointer2(t) : TIVEX_TestFuncPointer(t)); });
    for (auto &t : threads)
        t.join();
    std::vector<std::string> lines;
    for (const auto &l : trace.Lines())
        if (l.rfind("Thd", 0) == 0)
            lines.push_back(l);
    ASSERT_EQ(lines.size(), 400u);
    // Which thread comes first is left open: each block takes its prefix from its own first line,
    // and the next 99 lines must carry it with the numbers counting up.
    for (size_t block = 0; block < 4; ++block) {
        const std::string &head = lines[block * 100];
        const std::string prefix = head.substr(0, head.find(':') + 1);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(lines[block * 100 + i], prefix + std::to_string(i));
    }
}

}  // namespace
