// Every export on the cameras in the field: a generation-B camera whose
// vendor unit advertises selectors 0x01-0x18 only (no device status, EEPROM
// detection, flash information or reset). Each call either works, or fails
// and leaves the camera as it found it: its ROM type, the sensor-bus
// address, the address window, the write protection and the ROM's bytes.
// A call that works may change only what it is there to change.
#include "SimDevice.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TestFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace kiro;
using kirotest::SimDevice;

namespace {

constexpr WORD kRegI2cAddr = 0x0B51;
constexpr uint32_t kRomSize = 0x10000;

struct CameraState {
    uint8_t romType = 0, sensorAddr = 0, writeProtect = 0, flashStatus = 0;
    uint16_t window = 0;
    std::vector<uint8_t> rom;
    bool operator==(const CameraState &o) const
    {
        return romType == o.romType && sensorAddr == o.sensorAddr && writeProtect == o.writeProtect &&
               flashStatus == o.flashStatus && window == o.window && rom == o.rom;
    }
};

// What a call that works may change.
enum Change : unsigned {
    kNone = 0,
    kRom = 1,          // the ROM's bytes
    kProtection = 2,   // write protection and the flash's status bits
};

std::string Describe(const CameraState &s)
{
    char b[160];
    size_t diff = 0;
    for (uint8_t v : s.rom)
        diff += v != 0xFF;
    std::snprintf(b, sizeof b, "ROM type 0x%02X, sensor 0x%02X, window %u, protect %u, status 0x%02X, %zu ROM bytes set",
                  s.romType, s.sensorAddr, s.window, s.writeProtect, s.flashStatus, diff);
    return b;
}

struct Row {
    const char *name;
    std::function<bool(BYTE)> call;   // true when the export reported success
    unsigned mayChange;
};

class RealBitmapExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        Fresh();
        kirotest::WriteBytes(dir.Path("fw.bin"), kirotest::Image(0x8000));
        kirotest::WriteText(dir.Path("mfi.ini"), "");
    }

    // A camera just enumerated, with firmware in its ROM (so that a change
    // anywhere shows): each export meets the camera the way a host finds it.
    void Fresh()
    {
        ASSERT_TRUE(s.Open("real"));
        ASSERT_TRUE(s.dev->DevQueryBackendInfo() && s.dev->DevQueryKiroParams());
        s.List();
        // Firmware in the ROM, so that a change anywhere shows.
        std::vector<uint8_t> fw(kRomSize);
        for (size_t i = 0; i < fw.size(); ++i)
            fw[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
        s.Poke(sim::SPACE_EXT_ROM, 0, fw);
    }

    CameraState State()
    {
        CameraState st;
        s.camera->WithFirmware([&](sim::CSimFirmware &fw) {
            st.romType = fw.ExtRomType();
            st.window = fw.Window();
            st.writeProtect = fw.WriteProtected() ? 1 : 0;
            st.flashStatus = fw.Flash() ? static_cast<uint8_t>(fw.Flash()->Status() & 0xFC) : 0;
            st.sensorAddr = fw.Space(sim::SPACE_REG).At(kRegI2cAddr);
            st.rom.resize(kRomSize);
            fw.Space(sim::SPACE_EXT_ROM).Read(0, st.rom.data(), st.rom.size());
            return 0;
        });
        return st;
    }

    SimDevice s;
    kirotest::TempDir dir;
};

TEST_F(RealBitmapExports, EachWorksOrLeavesTheCameraAsItWas)
{
    static BYTE buf[0x10000];
    static BYTE image[0x10000];
    std::memset(image, 0xFF, sizeof image);
    for (size_t i = 0; i < 0x100; ++i)
        image[i] = static_cast<BYTE>(i);
    const std::wstring fw = dir.Path("fw.bin").wstring();
    const std::string fwN = dir.Narrow("fw.bin"), ini = dir.Narrow("mfi.ini");
    WORD w1 = 0, w2 = 0;
    DWORD d1 = 0, d2 = 0, range6[6] = {};
    BYTE b1 = 0;
    WCHAR wtext[1024] = {};
    char ntext[1024] = {};
    KIRO_WSTRING ws{wtext, 1024};
    TIVEX_PROP_VALUE pv = {};
    TIVEX_H264_RATE_CTRL rc = {};
    TIVEX_H264_BIT_RATE br = {};
    TIVEX_H264_QP_STEPS qp = {};
    TIVEX_H264_PICTURE_TYPE pt = {};
    TIVEX_H264_RESET_REC hr = {};
    BYTE procAmp[416], camCtrl[256];
    BYTE data4[4] = {0x10, 1, 2, 3};

    const Row rows[] = {
        // identity and list
        {"GetDevCount", [&](BYTE) { return TIVEX_GetDevCount(&b1) != 0; }, kNone},
        {"GetDevPath", [&](BYTE i) { return TIVEX_GetDevPath(wtext, i); }, kNone},
        {"GetFriendlyName", [&](BYTE i) { return TIVEX_GetFriendlyName(ntext, i); }, kNone},
        {"GetHubPort", [&](BYTE i) { return TIVEX_GetHubPort(&w1, &w2, i); }, kNone},
        {"GetVidPid", [&](BYTE i) { return TIVEX_GetVidPid(&w1, &w2, i); }, kNone},
        {"GetBcdDevice", [&](BYTE i) { return TIVEX_GetBcdDevice(&w1, i); }, kNone},
        {"GetBackendInfo", [&](BYTE i) { return TIVEX_GetBackendInfo(&b1, &d1, buf, i); }, kNone},
        {"GetIntFwVer", [&](BYTE i) { return TIVEX_GetIntFwVer(buf, i); }, kNone},
        {"GetHwVer", [&](BYTE i) { return TIVEX_GetHwVer(buf, i); }, kNone},
        {"GetHwVerAll", [&](BYTE i) { return TIVEX_GetHwVerAll(buf, &d1, i); }, kNone},
        {"GetModuleInfo", [&](BYTE i) { return TIVEX_GetModuleInfo(&w1, &w2, buf, i); }, kNone},
        {"GetXuCtrlVer", [&](BYTE i) { return TIVEX_GetXuCtrlVer(buf, i); }, kNone},
        {"GetH264CtrlVer", [&](BYTE i) { return TIVEX_GetH264CtrlVer(&w1, i); }, kNone},
        {"GetFwVer", [&](BYTE i) { return TIVEX_GetFwVer(buf, i); }, kNone},
        {"ExGetDriverKind", [&](BYTE i) { return TIVEX_ExGetDriverKind(&d1, i); }, kNone},
        {"ExGetXuControls", [&](BYTE i) { d1 = 64; return TIVEX_ExGetXuControls(buf, &d1, i); }, kNone},
        {"GetUsbSpeed", [&](BYTE i) { return TVIEX_GetUsbSpeed(&b1, i); }, kNone},
        {"GetAsicExtMemMode", [&](BYTE i) { return TVIEX_GetAsicExtMemMode(&b1, i); }, kNone},
        {"SetWriteCycleTime", [&](BYTE i) { return TVIEX_SetWriteCycleTime(5000, i); }, kNone},
        {"SetFuncPointer", [&](BYTE i) { return TIVEX_SetFuncPointer(i); }, kNone},
        // address spaces
        {"RegRead", [&](BYTE i) { return TIVEX_RegRead(0x1000, 4, buf, i); }, kNone},
        {"RegWrite", [&](BYTE i) { return TIVEX_RegWrite(0x1000, 4, data4, i); }, kNone},
        {"SensorRegRead", [&](BYTE i) { return TIVEX_SensorRegRead(0x10, 4, buf, i); }, kNone},
        {"SensorRegWrite", [&](BYTE i) { return TIVEX_SensorRegWrite(0x10, 4, data4, i); }, kNone},
        {"McuDataRead", [&](BYTE i) { return TIVEX_McuDataRead(0x100, 4, buf, i); }, kNone},
        {"McuDataWrite", [&](BYTE i) { return TIVEX_McuDataWrite(0x100, 4, data4, i); }, kNone},
        {"McuCodeRead", [&](BYTE i) { return TIVEX_McuCodeRead(0x100, 4, buf, i); }, kNone},
        {"CodecRegRead", [&](BYTE i) { return TIVEX_CodecRegRead(0x10, 4, buf, i); }, kNone},
        {"CodecRegWrite", [&](BYTE i) { return TIVEX_CodecRegWrite(0x10, 4, data4, i); }, kNone},
        {"DwRegRead", [&](BYTE i) { return TIVEX_DwRegRead(0x21000, 4, buf, i); }, kNone},
        {"DwRegWrite", [&](BYTE i) { return TIVEX_DwRegWrite(0x21000, 4, data4, i); }, kNone},
        {"DwSensorRegRead", [&](BYTE i) { return TIVEX_DwSensorRegRead(0x10010, 4, buf, i); }, kNone},
        {"DwSensorRegWrite", [&](BYTE i) { return TIVEX_DwSensorRegWrite(0x10010, 4, data4, i); }, kNone},
        {"DwMcuDataRead", [&](BYTE i) { return TIVEX_DwMcuDataRead(0x10100, 4, buf, i); }, kNone},
        {"DwMcuDataWrite", [&](BYTE i) { return TIVEX_DwMcuDataWrite(0x10100, 4, data4, i); }, kNone},
        {"DwMcuCodeRead", [&](BYTE i) { return TIVEX_DwMcuCodeRead(0x10100, 4, buf, i); }, kNone},
        {"DwAddrRead int-rom", [&](BYTE i) { return TIVEX_DwAddrRead(0x100, 4, buf, i, 9, 0); }, kNone},
        {"DwAddrWrite reg", [&](BYTE i) { return TIVEX_DwAddrWrite(0x11000, 4, data4, i, 6); }, kNone},
        {"DwAddrWrite rom", [&](BYTE i) { return TIVEX_DwAddrWrite(0x8000, 4, data4, i, 3); }, kRom},
        {"DwAddrWrite rom512", [&](BYTE i) { return TIVEX_DwAddrWrite(0x8000, 4, data4, i, 0x17); }, kRom},
        // external ROM
        {"QueryExtRom", [&](BYTE) { return TIVEX_QueryExtRom(); }, kNone},
        {"ExQueryExtRomType", [&](BYTE i) { return TIVEX_ExQueryExtRomType(i); }, kNone},
        {"SpiWaitBusReady", [&](BYTE i) { return TIVEX_SpiWaitBusReady(200, i); }, kNone},
        {"GetFlashSize", [&](BYTE i) { return TIVEX_GetFlashSize(&d1, i); }, kNone},
        {"GetFlashName", [&](BYTE i) { return TIVEX_GetFlashName(wtext, i); }, kNone},
        {"GetFWFlashSupFlag", [&](BYTE i) { return TIVEX_GetFWFlashSupFlag(&b1, i); }, kNone},
        {"GetCKFlashTable", [&](BYTE i) { return TIVEX_GetCKFlashTable(buf, i); }, kNone},
        {"ExtRomRead", [&](BYTE i) { return TIVEX_ExtRomRead(0x100, 64, buf, i); }, kNone},
        {"ExtRomRead512", [&](BYTE i) { return TIVEX_ExtRomRead512(0x100, 600, buf, i); }, kNone},
        {"DwExtRomRead", [&](BYTE i) { return TIVEX_DwExtRomRead(0x100, 64, buf, i); }, kNone},
        {"DwExtRomRead512", [&](BYTE i) { return TIVEX_DwExtRomRead512(0x100, 600, buf, i); }, kNone},
        {"DwExtRomRead512Fast", [&](BYTE i) { return TIVEX_DwExtRomRead512Fast(0x100, 600, buf, i); }, kNone},
        {"ExtRomWriteEnable on", [&](BYTE i) { return TIVEX_ExtRomWriteEnable(1, i); }, kProtection},
        {"ExtRomWrite", [&](BYTE i) { return TIVEX_ExtRomWrite(0x9000, 4, data4, i); }, kRom},
        {"ExtRomWrite512", [&](BYTE i) { return TIVEX_ExtRomWrite512(0x9100, 4, data4, i); }, kRom},
        {"DwExtRomWrite", [&](BYTE i) { return TIVEX_DwExtRomWrite(0x9200, 4, data4, i); }, kRom},
        {"DwExtRomWrite512", [&](BYTE i) { return TIVEX_DwExtRomWrite512(0x9300, 4, data4, i); }, kRom},
        {"SpiCmdSectorEraseById", [&](BYTE i) { return TIVEX_SpiCmdSectorEraseById(10, i); }, kRom},
        {"SpiCmdBlockEraseById", [&](BYTE i) { return TIVEX_SpiCmdBlockEraseById(1, i); }, kRom},
        {"SpiCmdSectorEraseByAddr", [&](BYTE i) { return TIVEX_SpiCmdSectorEraseByAddr(0xB000, i); }, kRom},
        {"SpiCmdBlockEraseByAddr", [&](BYTE i) { return TIVEX_SpiCmdBlockEraseByAddr(0x8000, i); }, kRom},
        {"SpiCmdSectorEraseDwById", [&](BYTE i) { return TIVEX_SpiCmdSectorEraseDwById(12, i); }, kRom},
        {"SpiCmdBlockEraseDwById", [&](BYTE i) { return TIVEX_SpiCmdBlockEraseDwById(1, i); }, kRom},
        {"SpiCmdSectorEraseDwByAddr", [&](BYTE i) { return TIVEX_SpiCmdSectorEraseDwByAddr(0xD000, i); }, kRom},
        {"SpiCmdBlockEraseDwByAddr", [&](BYTE i) { return TIVEX_SpiCmdBlockEraseDwByAddr(0x8000, i); }, kRom},
        {"ExtRomWriteEnable off", [&](BYTE i) { return TIVEX_ExtRomWriteEnable(0, i); }, kProtection},
        {"EraseAll", [&](BYTE i) { return TIVEX_EraseAll(i); }, kRom | kProtection},
        // image and upgrade
        {"LoadBinFileFromPath", [&](BYTE) { return TIVEX_LoadBinFileFromPath(buf, fw.c_str(), 1); }, kNone},
        {"LoadBinFileFromPath2", [&](BYTE) { return TIVEX_LoadBinFileFromPath2(buf, fw.c_str(), 1) == 0; }, kNone},
        {"GetBinFileSize", [&](BYTE) { return TIVEX_GetBinFileSize(&d1); }, kNone},
        {"CRC16Calculate", [&](BYTE) { TIVEX_CRC16Calculate(image, 64); return true; }, kNone},
        {"GetFwVerFromBin", [&](BYTE) { return TIVEX_GetFwVerFromBin(fwN.c_str(), buf) == 0; }, kNone},
        {"Upgrade", [&](BYTE i) { return TIVEX_Upgrade(image, i); }, kRom | kProtection},
        {"UpgradeByPath", [&](BYTE i) { return TIVEX_UpgradeByPath(fw.c_str(), i); }, kRom | kProtection},
        {"ExUpgradeWithProgress",
         [&](BYTE i) { return TIVEX_ExUpgradeWithProgress(image, 0x100, nullptr, nullptr, i); }, kRom | kProtection},
        {"GenerateMFiFirmware",
         [&](BYTE) { return TIVEX_GenerateMFiFirmware(fwN.c_str(), ini.c_str(), image, &d2) == 0; }, kNone},
        // features
        {"OsdEnableSet", [&](BYTE i) { return TIVEX_OsdEnableSet(TRUE, i); }, kNone},
        {"OsdEnableGet", [&](BYTE i) { return TIVEX_OsdEnableGet(&b1, i); }, kNone},
        {"OsdReset", [&](BYTE i) { return TIVEX_OsdReset(i); }, kNone},
        {"OsdHdrWrite", [&](BYTE i) { return TIVEX_OsdHdrWrite(i); }, kNone},
        {"OsdTimeSyncSet", [&](BYTE i) { return TIVEX_OsdTimeSyncSet(buf, i); }, kNone},
        {"OsdTimeSyncGet", [&](BYTE i) { return TIVEX_OsdTimeSyncGet(buf, i); }, kNone},
        {"OsdStringSet", [&](BYTE i) { return TIVEX_OsdStringSet(0, buf, i); }, kNone},
        {"OsdStringGet", [&](BYTE i) { return TIVEX_OsdStringGet(0, buf, i); }, kNone},
        {"OsdWindowSet", [&](BYTE i) { return TIVEX_OsdWindowSet(buf, i); }, kNone},
        {"OsdWindowGet", [&](BYTE i) { return TIVEX_OsdWindowGet(buf, i); }, kNone},
        {"OsdColorSet", [&](BYTE i) { return TIVEX_OsdColorSet(buf, i); }, kNone},
        {"OsdColorGet", [&](BYTE i) { return TIVEX_OsdColorGet(buf, i); }, kNone},
        {"H264RateCtrlModeGet", [&](BYTE i) { return TIVEX_H264RateCtrlModeGet(&rc, i); }, kNone},
        {"H264RateCtrlModeSet", [&](BYTE i) { return TIVEX_H264RateCtrlModeSet(&rc, i); }, kNone},
        {"H264BitRateTargetGet", [&](BYTE i) { return TIVEX_H264BitRateTargetGet(&br, i); }, kNone},
        {"H264BitRateTargetSet", [&](BYTE i) { return TIVEX_H264BitRateTargetSet(&br, i); }, kNone},
        {"H264QpStepsGet", [&](BYTE i) { return TIVEX_H264QpStepsGet(&qp, i); }, kNone},
        {"H264QpStepsSet", [&](BYTE i) { return TIVEX_H264QpStepsSet(&qp, i); }, kNone},
        {"H264NextFrameTypeSet", [&](BYTE i) { return TIVEX_H264NextFrameTypeSet(&pt, i); }, kNone},
        {"H264Reset", [&](BYTE i) { return TIVEX_H264Reset(&hr, i); }, kNone},
        {"GetProcessingUnitRange", [&](BYTE i) { return TIVEX_GetProcessingUnitRange(range6, 0, i); }, kNone},
        {"GetCameraTerminalRange", [&](BYTE i) { return TIVEX_GetCameraTerminalRange(range6, 0, i); }, kNone},
        {"GetProcessingUnit", [&](BYTE i) { return TIVEX_GetProcessingUnit(&pv, 0, i); }, kNone},
        {"GetCameraTerminal", [&](BYTE i) { return TIVEX_GetCameraTerminal(&pv, 0, i); }, kNone},
        {"SetProcessingUnit", [&](BYTE i) { return TIVEX_SetProcessingUnit(pv, 0, i); }, kNone},
        {"SetCameraTerminal", [&](BYTE i) { return TIVEX_SetCameraTerminal(pv, 0, i); }, kNone},
        {"GetPropPageCurVal", [&](BYTE i) { return TIVEX_GetPropPageCurVal(procAmp, camCtrl, i); }, kNone},
        {"CloseXuInterruptEvent", [&](BYTE i) { return TIVEX_CloseXuInterruptEvent(i); }, kNone},
        {"SetCallBackFunction", [&](BYTE i) { return TIVEX_SetCallBackFunction(nullptr, i); }, kNone},
        // board
        {"ZtLedControl", [&](BYTE i) { return TIVEX_ZtLedControl(TRUE, 1, i); }, kNone},
        {"ZtExtRomRead", [&](BYTE i) { return TIVEX_ZtExtRomRead(0x10000, 16, buf, i); }, kNone},
        {"ZtExtRomWrite", [&](BYTE i) { return TIVEX_ZtExtRomWrite(0x10000, 4, data4, i); }, kRom},
        {"ZtSpiCmdSectorEraseDwById", [&](BYTE i) { return TIVEX_ZtSpiCmdSectorEraseDwById(16, i); }, kRom},
        {"ZtSpiCmdSectorEraseDwByAddr", [&](BYTE i) { return TIVEX_ZtSpiCmdSectorEraseDwByAddr(0x10000, i); }, kRom},
        {"ZtDacWrite", [&](BYTE i) { return TIVEX_ZtDacWrite(0x4C, 3, data4, i); }, kNone},
        {"ZtI2CWrite", [&](BYTE i) { return TIVEX_ZtI2CWrite(0x42, 0x10, 2, data4, i); }, kNone},
        {"ZtI2CRead", [&](BYTE i) { return TIVEX_ZtI2CRead(0x42, 0x10, 2, buf, i); }, kNone},
        {"ZtConfigureWindow", [&](BYTE i) { return TIVEX_ZtConfigureWindow(0x280, 0x1E0, i); }, kNone},
        // the reset this camera does not advertise
        {"ExDeviceReset", [&](BYTE i) { return TIVEX_ExDeviceReset(i); }, kNone},
        {"DeviceReset", [&](BYTE i) { TIVEX_DeviceReset(i); return false; }, kNone},
        // version, settings and test hooks: no camera involved
        {"GetProductVersion", [&](BYTE) { return TIVEX_GetProductVersion(fw.c_str(), &ws); }, kNone},
        {"GetProductVersionDw", [&](BYTE) { return TIVEX_GetProductVersionDw(fw.c_str(), &d1, &d2); }, kNone},
        {"ExGetLibraryPath", [&](BYTE) { return TIVEX_ExGetLibraryPath(wtext, 1024); }, kNone},
        {"ExGetRomVerify", [&](BYTE) { return TIVEX_ExGetRomVerify(); }, kNone},
        {"TestFuncPointer", [&](BYTE) { return TIVEX_TestFuncPointer(1); }, kNone},
        {"TestFuncPointer2", [&](BYTE) { return TIVEX_TestFuncPointer2(2); }, kNone},
    };
    for (const Row &r : rows) {
        Fresh();
        const BYTE idx = static_cast<BYTE>(Ctrl().m_nDevCount - 1);
        const CameraState before = State();
        const bool ok = r.call(idx);
        const CameraState after = State();
        // Whatever the result, the camera is back at rest: window 0, the
        // sensor on the sensor bus.
        EXPECT_EQ(after.window, 0) << r.name;
        EXPECT_EQ(after.sensorAddr, 0x6E) << r.name;
        // And it still answers.
        EXPECT_TRUE(TIVEX_SensorRegRead(0x10, 2, buf, idx)) << r.name;
        if (!ok || r.mayChange == kNone) {
            EXPECT_TRUE(after == before) << r.name << (ok ? " (worked)" : " (failed)") << ": " << Describe(before)
                                         << " -> " << Describe(after);
            continue;
        }
        EXPECT_EQ(after.romType, before.romType) << r.name;
        if (!(r.mayChange & kRom)) {
            EXPECT_TRUE(after.rom == before.rom) << r.name;
        }
        if (!(r.mayChange & kProtection)) {
            EXPECT_EQ(after.writeProtect, before.writeProtect) << r.name;
            EXPECT_EQ(after.flashStatus, before.flashStatus) << r.name;
        }
    }
}

}  // namespace
