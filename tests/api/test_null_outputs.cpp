// Every export that writes through a pointer refuses a null one with its
// failure value, on a listed camera whose ROM is known, so that nothing but
// the pointer can be the reason.
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TestFiles.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace kirotest;

namespace {

struct NullRow {
    const char *name;
    // Calls the export with one pointer null and the others valid; true when
    // the export reported success.
    std::function<bool()> call;
};

class NullOutputs : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetEnv("KIRO_SIM", "builtin:default");
        ASSERT_TRUE(TIVEX_EnumDevs());
        ASSERT_TRUE(TIVEX_QueryExtRom());
        WriteBytes(dir.Path("fw.bin"), Image(0x8000));
        fw = dir.Path("fw.bin").wstring();
        BYTE image[65536];
        ASSERT_EQ(TIVEX_LoadBinFileFromPath2(image, fw.c_str(), 1), 0);
    }
    void TearDown() override
    {
        TIVEX_FreeDevs();
        SetEnv("KIRO_SIM", nullptr);
    }
    TempDir dir;
    std::wstring fw;
};

TEST_F(NullOutputs, EveryPointerOutputIsRefused)
{
    BYTE b = 0, buf[512] = {}, procAmp[416] = {}, camCtrl[256] = {};
    WORD w = 0;
    DWORD dw = 0;
    const NullRow rows[] = {
        {"GetDevPath", [] { return TIVEX_GetDevPath(nullptr, 0) != FALSE; }},
        {"GetFriendlyName", [] { return TIVEX_GetFriendlyName(nullptr, 0) != FALSE; }},
        {"GetProductVersionDw MS", [&] { return TIVEX_GetProductVersionDw(nullptr, nullptr, &dw) != FALSE; }},
        {"GetProductVersionDw LS", [&] { return TIVEX_GetProductVersionDw(nullptr, &dw, nullptr) != FALSE; }},
        {"GetProductVersion", [] { return TIVEX_GetProductVersion(nullptr, nullptr) != FALSE; }},
        {"GetHubPort hub", [&] { return TIVEX_GetHubPort(nullptr, &w, 0) != FALSE; }},
        {"GetHubPort port", [&] { return TIVEX_GetHubPort(&w, nullptr, 0) != FALSE; }},
        {"GetVidPid vid", [&] { return TIVEX_GetVidPid(nullptr, &w, 0) != FALSE; }},
        {"GetVidPid pid", [&] { return TIVEX_GetVidPid(&w, nullptr, 0) != FALSE; }},
        {"GetBcdDevice", [] { return TIVEX_GetBcdDevice(nullptr, 0) != FALSE; }},
        {"GetBackendInfo family", [&] { return TIVEX_GetBackendInfo(nullptr, &dw, buf, 0) != FALSE; }},
        {"GetBackendInfo signature", [&] { return TIVEX_GetBackendInfo(&b, nullptr, buf, 0) != FALSE; }},
        {"GetBackendInfo part", [&] { return TIVEX_GetBackendInfo(&b, &dw, nullptr, 0) != FALSE; }},
        {"GetIntFwVer", [] { return TIVEX_GetIntFwVer(nullptr, 0) != FALSE; }},
        {"GetHwVer", [] { return TIVEX_GetHwVer(nullptr, 0) != FALSE; }},
        {"GetHwVerAll ver", [&] { return TIVEX_GetHwVerAll(nullptr, &dw, 0) != FALSE; }},
        {"GetHwVerAll fpga", [&] { return TIVEX_GetHwVerAll(buf, nullptr, 0) != FALSE; }},
        {"GetModuleInfo ap", [&] { return TIVEX_GetModuleInfo(nullptr, &w, buf, 0) != FALSE; }},
        {"GetModuleInfo fw", [&] { return TIVEX_GetModuleInfo(&w, nullptr, buf, 0) != FALSE; }},
        {"GetModuleInfo setfile", [&] { return TIVEX_GetModuleInfo(&w, &w, nullptr, 0) != FALSE; }},
        {"GetXuCtrlVer", [] { return TIVEX_GetXuCtrlVer(nullptr, 0) != FALSE; }},
        {"GetH264CtrlVer", [] { return TIVEX_GetH264CtrlVer(nullptr, 0) != FALSE; }},
        {"GetFwVer", [] { return TIVEX_GetFwVer(nullptr, 0) != FALSE; }},
        {"RegRead", [] { return TIVEX_RegRead(0x1000, 4, nullptr, 0) != FALSE; }},
        {"SensorRegRead", [] { return TIVEX_SensorRegRead(0, 4, nullptr, 0) != FALSE; }},
        {"McuDataRead", [] { return TIVEX_McuDataRead(0, 4, nullptr, 0) != FALSE; }},
        {"McuCodeRead", [] { return TIVEX_McuCodeRead(0, 4, nullptr, 0) != FALSE; }},
        {"CodecRegRead", [] { return TIVEX_CodecRegRead(0, 4, nullptr, 0) != FALSE; }},
        {"DwRegRead", [] { return TIVEX_DwRegRead(0x1000, 4, nullptr, 0) != FALSE; }},
        {"DwSensorRegRead", [] { return TIVEX_DwSensorRegRead(0, 4, nullptr, 0) != FALSE; }},
        {"DwMcuDataRead", [] { return TIVEX_DwMcuDataRead(0, 4, nullptr, 0) != FALSE; }},
        {"DwMcuCodeRead", [] { return TIVEX_DwMcuCodeRead(0, 4, nullptr, 0) != FALSE; }},
        {"DwAddrRead", [] { return TIVEX_DwAddrRead(0x1000, 4, nullptr, 0, 0, 0) != FALSE; }},
        {"GetUsbSpeed", [] { return TVIEX_GetUsbSpeed(nullptr, 0) != FALSE; }},
        {"GetAsicExtMemMode", [] { return TVIEX_GetAsicExtMemMode(nullptr, 0) != FALSE; }},
        {"GetExtRomInterface", [] { return TIVEX_GetExtRomInterface(nullptr, 0) != FALSE; }},
        {"GetFlashSize", [] { return TIVEX_GetFlashSize(nullptr, 0) != FALSE; }},
        {"GetFlashName", [] { return TIVEX_GetFlashName(nullptr, 0) != FALSE; }},
        {"GetFWFlashSupFlag", [] { return TIVEX_GetFWFlashSupFlag(nullptr, 0) != FALSE; }},
        {"GetCKFlashTable", [] { return TIVEX_GetCKFlashTable(nullptr, 0) != FALSE; }},
        {"ExtRomRead", [] { return TIVEX_ExtRomRead(0, 4, nullptr, 0) != FALSE; }},
        {"ExtRomRead512", [] { return TIVEX_ExtRomRead512(0, 512, nullptr, 0) != FALSE; }},
        {"DwExtRomRead", [] { return TIVEX_DwExtRomRead(0, 4, nullptr, 0) != FALSE; }},
        {"DwExtRomRead512", [] { return TIVEX_DwExtRomRead512(0, 512, nullptr, 0) != FALSE; }},
        {"DwExtRomRead512Fast", [] { return TIVEX_DwExtRomRead512Fast(0, 512, nullptr, 0) != FALSE; }},
        {"LoadBinFileFromPath", [&] { return TIVEX_LoadBinFileFromPath(nullptr, fw.c_str(), 1) != FALSE; }},
        {"LoadBinFileFromPath2", [&] { return TIVEX_LoadBinFileFromPath2(nullptr, fw.c_str(), 1) == 0; }},
        {"LoadBinFile", [] { return TIVEX_LoadBinFile(nullptr, 1) != FALSE; }},
        {"GetBinFileSize", [] { return TIVEX_GetBinFileSize(nullptr) != FALSE; }},
        {"OsdEnableGet", [] { return TIVEX_OsdEnableGet(nullptr, 0) != FALSE; }},
        {"OsdTimeSyncGet", [] { return TIVEX_OsdTimeSyncGet(nullptr, 0) != FALSE; }},
        {"OsdStringGet", [] { return TIVEX_OsdStringGet(0, nullptr, 0) != FALSE; }},
        {"OsdWindowGet", [] { return TIVEX_OsdWindowGet(nullptr, 0) != FALSE; }},
        {"OsdColorGet", [] { return TIVEX_OsdColorGet(nullptr, 0) != FALSE; }},
        {"H264RateCtrlModeGet", [] { return TIVEX_H264RateCtrlModeGet(nullptr, 0) != FALSE; }},
        {"H264BitRateTargetGet", [] { return TIVEX_H264BitRateTargetGet(nullptr, 0) != FALSE; }},
        {"H264QpStepsGet", [] { return TIVEX_H264QpStepsGet(nullptr, 0) != FALSE; }},
        {"GetProcessingUnitRange", [] { return TIVEX_GetProcessingUnitRange(nullptr, 0, 0) != FALSE; }},
        {"GetCameraTerminalRange", [] { return TIVEX_GetCameraTerminalRange(nullptr, 0, 0) != FALSE; }},
        {"GetProcessingUnit", [] { return TIVEX_GetProcessingUnit(nullptr, 0, 0) != FALSE; }},
        {"GetCameraTerminal", [] { return TIVEX_GetCameraTerminal(nullptr, 0, 0) != FALSE; }},
        {"GetPropPageCurVal procamp", [&] { return TIVEX_GetPropPageCurVal(nullptr, camCtrl, 0) != FALSE; }},
        {"GetPropPageCurVal camctrl", [&] { return TIVEX_GetPropPageCurVal(procAmp, nullptr, 0) != FALSE; }},
        {"ZtExtRomRead", [] { return TIVEX_ZtExtRomRead(0, 4, nullptr, 0) != FALSE; }},
        {"ZtI2CRead", [] { return TIVEX_ZtI2CRead(0x50, 0, 4, nullptr, 0) != FALSE; }},
        {"ExGetDriverKind", [] { return TIVEX_ExGetDriverKind(nullptr, 0) != FALSE; }},
        {"ExGetDeviceBusy", [] { return TIVEX_ExGetDeviceBusy(nullptr, 0) != FALSE; }},
    };
    for (const NullRow &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(row.call());
        // The camera still answers afterwards: nothing was half done.
        ASSERT_TRUE(TIVEX_GetVidPid(&w, &w, 0));
    }
}

// The same outputs with valid pointers succeed, so the rows above fail for
// the null pointer and not for the camera or the arguments.
TEST_F(NullOutputs, ValidPointersSucceedOnTheSameCamera)
{
    BYTE b = 0, buf[512] = {}, procAmp[416] = {}, camCtrl[256] = {};
    WORD w = 0, w2 = 0;
    DWORD dw = 0;
    WCHAR text[512] = {};
    char name[512] = {};
    EXPECT_TRUE(TIVEX_GetDevPath(text, 0));
    EXPECT_TRUE(TIVEX_GetFriendlyName(name, 0));
    EXPECT_TRUE(TIVEX_GetHubPort(&w, &w2, 0));
    EXPECT_TRUE(TIVEX_GetBackendInfo(&b, &dw, buf, 0));
    EXPECT_TRUE(TIVEX_GetHwVerAll(buf, &dw, 0));
    EXPECT_TRUE(TIVEX_GetModuleInfo(&w, &w2, buf, 0));
    EXPECT_TRUE(TIVEX_DwRegRead(0x1000, 4, buf, 0));
    EXPECT_TRUE(TVIEX_GetUsbSpeed(&b, 0));
    EXPECT_TRUE(TVIEX_GetAsicExtMemMode(&b, 0));
    EXPECT_TRUE(TIVEX_GetFlashSize(&dw, 0));
    EXPECT_TRUE(TIVEX_GetFlashName(text, 0));
    EXPECT_TRUE(TIVEX_GetFWFlashSupFlag(&b, 0));
    EXPECT_TRUE(TIVEX_GetCKFlashTable(buf, 0));
    EXPECT_TRUE(TIVEX_DwExtRomRead(0, 4, buf, 0));
    EXPECT_TRUE(TIVEX_GetPropPageCurVal(procAmp, camCtrl, 0));
    EXPECT_TRUE(TIVEX_GetBinFileSize(&dw));
}

// The image-file exports, without a listed camera (whose signature an image
// would have to match): a null output fails with an error code, where the
// same call with an output succeeds.
TEST(NullOutputsOfFiles, RefusedWithAnErrorCode)
{
    TempDir dir;
    WriteBytes(dir.Path("fw.bin"), Image(0x1000));
    WriteText(dir.Path("mfi.ini"), "");
    const std::string fw = dir.Narrow("fw.bin"), ini = dir.Narrow("mfi.ini");
    std::vector<BYTE> out(65536);
    DWORD len = 0;
    BYTE ver[16] = {};
    EXPECT_NE(TIVEX_GetFwVerFromBin(fw.c_str(), nullptr), 0);
    EXPECT_EQ(TIVEX_GetFwVerFromBin(fw.c_str(), ver), 0);
    EXPECT_NE(TIVEX_GenerateMFiFirmware(fw.c_str(), ini.c_str(), nullptr, &len), 0);
    EXPECT_NE(TIVEX_GenerateMFiFirmware(fw.c_str(), ini.c_str(), out.data(), nullptr), 0);
    EXPECT_EQ(TIVEX_GenerateMFiFirmware(fw.c_str(), ini.c_str(), out.data(), &len), 0);
    EXPECT_EQ(TIVEX_CRC16Calculate(nullptr, 16), 0);
}

}  // namespace
