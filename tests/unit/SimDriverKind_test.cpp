// A virtual camera under each driver kind its persona can present: the kind
// the library reports, and which requests that kind's path lets reach the
// camera while the bytes travel over the virtual-camera link.
#include "SimDevice.h"

#include "KiroSDKEx.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kiro;
using namespace kiro::sim;
using kirotest::SimDevice;

namespace {

size_t Gets(const SimDevice &s, uint8_t unit, uint8_t selector)
{
    size_t n = 0;
    for (const auto &e : s.camera->Records())
        n += e.unit == unit && e.request == kirotest::kGetCur && e.selector == selector;
    return n;
}

struct KindRow {
    uint8_t kind;
    bool direct;      // WinUSB: no class driver, every vendor selector goes out
    bool nodeLimit;   // the Windows class driver's controls 1 to 31
    bool areaLimit;   // the AVStream property block's data area
    bool h264;        // the kind's path has a way to the H.264 unit
};

#if defined(_WIN32)
constexpr bool kWinNode = true;
#else
constexpr bool kWinNode = false;
#endif

const KindRow kKinds[] = {
    {SIM_DRV_NA, false, false, true, true},
    {SIM_DRV_INBOXUVC, false, kWinNode, false, true},
    {SIM_DRV_NOTOPOLOGY, false, false, true, true},
    {SIM_DRV_AVSTREAM, false, false, true, true},
    {SIM_DRV_WINUSB, true, false, false, false},
    {SIM_DRV_BIO, false, false, false, false},
    {SIM_DRV_VIRTUAL, false, false, false, true},
};

TEST(SimDriverKind, EachKindIsReportedAndReachesWhatItsPathReaches)
{
    for (const char *persona : {"real", "full"}) {
        const bool real = std::string(persona) == "real";
        for (const KindRow &k : kKinds) {
            SCOPED_TRACE(std::string(persona) + " driver " + std::to_string(k.kind));
            sim::SimPersona p;
            ASSERT_TRUE(sim::BuiltinPersona(persona, p));
            p.driverKind = k.kind;
            SimDevice s;
            ASSERT_TRUE(s.Open(p));
            s.List();
            DWORD reported = 99;
            ASSERT_TRUE(TIVEX_ExGetDriverKind(&reported, static_cast<BYTE>(Ctrl().m_nDevCount - 1)));
            EXPECT_EQ(reported, static_cast<DWORD>(k.kind));

            BYTE buf[64] = {};
            DWORD got = 0;
            // Selectors the real bitmap (0x01-0x18) leaves out: the device
            // status, EEPROM detection and the codec registers above 31.
            for (BYTE sel : {BYTE{0x19}, BYTE{0x1A}, BYTE{0x20}}) {
                SCOPED_TRACE(sel);
                s.camera->ClearRecords();
                bool reach = real ? k.direct : !(sel > 31 && k.nodeLimit);
                EXPECT_EQ(s.dev->GetExtensionProperty(sel, buf, 11, &got) != FALSE, reach);
                EXPECT_EQ(Gets(s, 0, sel), reach ? 1u : 0u);
            }
            // A buffer larger than the property block holds.
            s.camera->ClearRecords();
            EXPECT_EQ(s.dev->GetExtensionProperty(0x16, buf, sizeof buf, &got) != FALSE, !k.areaLimit);
            EXPECT_EQ(Gets(s, 0, 0x16), k.areaLimit ? 0u : 1u);
            // The count of a control's probe is its own length under every
            // kind: the link adds no driver header.
            s.camera->ClearRecords();
            EXPECT_TRUE(s.dev->XuGetCtrlLen());
            for (const XU_CTRL &row : s.dev->XuCtrl) {
                if (row.bSelector == 0x06) {
                    EXPECT_EQ(row.wXuCmdLength, 32u);  // a 35-byte packet
                }
            }
            if (!real) {
                s.camera->ClearRecords();
                EXPECT_EQ(s.dev->GetH264ExtensionProperty(0x0A, buf, 2, &got) != FALSE, k.h264);
                EXPECT_EQ(Gets(s, 1, 0x0A), k.h264 ? 1u : 0u);
            }
        }
    }
}

}  // namespace
