// Enumeration, the device list and the USB topology as a host sees them,
// against virtual cameras (built in, or served over loopback).
#include "KiroSDK.h"
#include "common/TestFiles.h"
#include "common/TestSupport.h"
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "sim/SimServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cwctype>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace kirotest;

namespace {

// Paths of the listed devices, in list order.
std::vector<std::wstring> Paths()
{
    std::vector<std::wstring> out;
    BYTE n = 0;
    TIVEX_GetDevCount(&n);
    for (BYTE i = 0; i < n; ++i) {
        WCHAR buf[512] = {};
        EXPECT_TRUE(TIVEX_GetDevPath(buf, i));
        out.push_back(buf);
    }
    return out;
}

std::wstring Upper(std::wstring s)
{
    for (auto &c : s)
        c = static_cast<wchar_t>(std::towupper(c));
    return s;
}

class RegistryExports : public ::testing::Test {
protected:
    void TearDown() override
    {
        TIVEX_FreeDevs();
        SetEnv("KIRO_SIM", nullptr);
    }

    // Built-in cameras: the given personas plus, with `foreign`, a webcam of
    // another maker (no vendor extension unit) at hub 2, port 12.
    void UseBuiltin(const std::string &personas, bool foreign = false)
    {
        std::string simChoice = "builtin:" + personas;
        if (foreign) {
            WriteText(dir.Path("foreign.json"),
                      R"({"base": "default", "vid": "0x046D", "pid": "0x0825", "friendlyName": "Other Webcam",)"
                      R"( "vendorXu": false, "h264Xu": false, "hub": 2, "port": 12, "instanceId": "other"})");
            simChoice += "," + dir.Narrow("foreign.json");
        }
        SetEnv("KIRO_SIM", simChoice.c_str());
    }

    TempDir dir;
};

TEST_F(RegistryExports, EmptyList)
{
    SetEnv("KIRO_SIM", nullptr);
    // Without cameras of the maker the enumeration succeeds with nothing.
    EXPECT_TRUE(TIVEX_EnumDevs());
    BYTE n = 0x55;
    EXPECT_EQ(TIVEX_GetDevCount(&n), 0);
    EXPECT_EQ(n, 0);
    WCHAR path[256] = {};
    char name[256] = {};
    WORD a = 0, b = 0;
    EXPECT_FALSE(TIVEX_GetDevPath(path, 0));
    EXPECT_FALSE(TIVEX_GetFriendlyName(name, 0));
    EXPECT_FALSE(TIVEX_GetHubPort(&a, &b, 0));
    EXPECT_FALSE(TIVEX_GetVidPid(&a, &b, 0));
    EXPECT_FALSE(TIVEX_GetBcdDevice(&a, 0));
    EXPECT_FALSE(TIVEX_DevsDelByIndex(0));
    EXPECT_FALSE(TIVEX_DevsDelByPath2(L"\\\\?\\USB"));
    EXPECT_FALSE(TIVEX_FreeDevs());
}

TEST_F(RegistryExports, ListsTheMakersCamerasOnlyAndOnce)
{
    UseBuiltin("default,gen-a", true);
    ASSERT_TRUE(TIVEX_EnumDevs());
    std::vector<std::wstring> first = Paths();
    ASSERT_EQ(first.size(), 2u);

    std::set<std::string> names;
    for (BYTE i = 0; i < 2; ++i) {
        SCOPED_TRACE(static_cast<int>(i));
        EXPECT_EQ(first[i], Upper(first[i]));
        EXPECT_EQ(first[i].find(L"VID_046D"), std::wstring::npos);
        char name[128] = {};
        EXPECT_TRUE(TIVEX_GetFriendlyName(name, i));
        names.insert(name);
        WORD vid = 0, pid = 0, bcd = 0, hub = 0, port = 0;
        EXPECT_TRUE(TIVEX_GetVidPid(&vid, &pid, i));
        EXPECT_EQ(vid, 0x1209);
        EXPECT_EQ(first[i].find(pid == 1 ? L"PID_0001" : L"PID_0002") != std::wstring::npos, true);
        EXPECT_TRUE(TIVEX_GetBcdDevice(&bcd, i));
        EXPECT_EQ(bcd, 0x0100);
        EXPECT_TRUE(TIVEX_GetHubPort(&hub, &port, i));
        EXPECT_EQ(hub, 1);
        EXPECT_EQ(port, 1);
    }
    EXPECT_EQ(names, (std::set<std::string>{"Kiro Virtual Camera", "Kiro Virtual Camera A"}));
    WORD a = 0, b = 0;
    EXPECT_FALSE(TIVEX_GetVidPid(&a, &b, 2));
    EXPECT_FALSE(TIVEX_GetHubPort(&a, &b, 255));

    // A second enumeration finds every path listed already.
    EXPECT_TRUE(TIVEX_EnumDevs());
    EXPECT_EQ(Paths(), first);
}

TEST_F(RegistryExports, TopologyTextsOfTheCamera)
{
    // Location Port_#0012.Hub_#1004 reads as hub 0x1004, port 0x0012.
    WriteText(dir.Path("far.json"), R"({"base": "default", "hub": 1004, "port": 12, "bcdDevice": "0x0215"})");
    SetEnv("KIRO_SIM", ("builtin:" + dir.Narrow("far.json")).c_str());
    ASSERT_TRUE(TIVEX_EnumDevs());
    WORD hub = 0, port = 0, bcd = 0;
    ASSERT_TRUE(TIVEX_GetHubPort(&hub, &port, 0));
    EXPECT_EQ(hub, 0x1004);
    EXPECT_EQ(port, 0x0012);
    ASSERT_TRUE(TIVEX_GetBcdDevice(&bcd, 0));
    EXPECT_EQ(bcd, 0x0215);
}

TEST_F(RegistryExports, DeletingByIndexAndByPath)
{
    UseBuiltin("default,gen-a,gen-a-ext");
    ASSERT_TRUE(TIVEX_EnumDevs());
    std::vector<std::wstring> p = Paths();
    ASSERT_EQ(p.size(), 3u);

    EXPECT_TRUE(TIVEX_DevsDelByIndex(1));
    EXPECT_EQ(Paths(), (std::vector<std::wstring>{p[0], p[2]}));
    EXPECT_FALSE(TIVEX_DevsDelByIndex(2));

    // Lower case matches: the export upper-cases its own copy.
    std::wstring lower = p[2];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
    EXPECT_FALSE(TIVEX_DevsDelByPath2(L"\\\\?\\USB#VID_FFFF"));
    EXPECT_TRUE(TIVEX_DevsDelByPath2(lower.c_str()));
    EXPECT_EQ(Paths(), (std::vector<std::wstring>{p[0]}));

    // A text that starts with '{' is cut to nothing and matches the first device.
    EXPECT_TRUE(TIVEX_DevsDelByPath2(L"{65E8773D-8F56-11D0-A3B9-00A0C9223196}"));
    EXPECT_TRUE(Paths().empty());
}

TEST_F(RegistryExports, DelByPathEditsTheCallersText)
{
    UseBuiltin("default,gen-a");
    ASSERT_TRUE(TIVEX_EnumDevs());
    std::vector<std::wstring> p = Paths();
    ASSERT_EQ(p.size(), 2u);

    std::wstring lower = p[1];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
    std::vector<WCHAR> buf(lower.begin(), lower.end());
    buf.push_back(0);
    buf.push_back(L'Z');  // beyond the text, inside the capacity
    KIRO_WSTRING s{buf.data(), static_cast<DWORD>(buf.size())};
    EXPECT_TRUE(TIVEX_DevsDelByPath(&s));
    EXPECT_EQ(std::wstring(buf.data()), p[1].substr(0, p[1].find(L'{')));
    EXPECT_EQ(buf.back(), L'Z');
    EXPECT_EQ(Paths(), (std::vector<std::wstring>{p[0]}));

    // A text that fills its capacity without a terminator is refused untouched.
    std::vector<WCHAR> full(p[0].begin(), p[0].begin() + 10);
    KIRO_WSTRING f{full.data(), static_cast<DWORD>(full.size())};
    EXPECT_FALSE(TIVEX_DevsDelByPath(&f));
    EXPECT_TRUE(std::equal(full.begin(), full.end(), p[0].begin()));
    EXPECT_FALSE(TIVEX_DevsDelByPath(nullptr));
    EXPECT_EQ(Paths().size(), 1u);
}

TEST_F(RegistryExports, FreeTwice)
{
    UseBuiltin("default,gen-a");
    ASSERT_TRUE(TIVEX_EnumDevs());
    EXPECT_TRUE(TIVEX_FreeDevs());
    EXPECT_FALSE(TIVEX_FreeDevs());
    BYTE n = 9;
    EXPECT_EQ(TIVEX_GetDevCount(&n), 0);
    // Freed devices can be found again.
    EXPECT_TRUE(TIVEX_EnumDevs());
    EXPECT_EQ(Paths().size(), 2u);
}

// A camera that answers slowly makes the host's wait run out; its worker
// still lists it when identification ends.
TEST_F(RegistryExports, SlowIdentificationTimesOutAndJoinsLater)
{
    auto host = std::make_shared<kiro::sim::CSimHost>("slow");
    host->SetLog([](const std::string &) {});
    kiro::sim::SimPersona persona;
    ASSERT_TRUE(kiro::sim::BuiltinPersona("default", persona));
    auto camera = host->AddCamera(persona);
    ASSERT_TRUE(camera);
    kiro::sim::CSimServer server(host);
    std::string err;
    ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", err)) << err;
    SetEnv("KIRO_SIM", server.Endpoint().c_str());

    camera->SetResponseDelayMs(1500);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(TIVEX_EnumDevs());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(8000));
    camera->SetResponseDelayMs(0);

    BYTE n = 0;
    for (int i = 0; i < 3000 && TIVEX_GetDevCount(&n) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(n, 1);
    const std::string served = host->Cameras()[0]->DevicePath();
    EXPECT_EQ(Paths()[0], Upper(std::wstring(served.begin(), served.end())));
}

// A camera whose identification outlasts the host's wait is still being
// identified when the host enumerates again at once: the list holds it once.
TEST_F(RegistryExports, LateWorkerAndNextEnumerationListTheCameraOnce)
{
    WriteText(dir.Path("slowfw.json"),
              R"({"base": "default", "faults": "hang,sel=0x0D,req=get,nth=1,count=3"})");
    SetEnv("KIRO_SIM", ("builtin:" + dir.Narrow("slowfw.json")).c_str());
    EXPECT_FALSE(TIVEX_EnumDevs());
    TIVEX_EnumDevs();
    // The second enumeration waited for the late worker too.
    const std::vector<std::wstring> paths = Paths();
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_NE(paths[0].find(L"VID_1209&PID_0001"), std::wstring::npos);
}

// Indexes name the same cameras from one run to the next: the list is in USB
// topology order (hub, then port), then in path order, whatever order the
// workers finish in.
TEST_F(RegistryExports, ListIsInTopologyThenPathOrder)
{
    const struct {
        const char *name;
        int hub, port;
    } placed[] = {{"h3p1", 3, 1}, {"h1p2", 1, 2}, {"h2p1", 2, 1}};
    std::string sim = "builtin:";
    for (const auto &c : placed) {
        WriteText(dir.Path(std::string(c.name) + ".json"),
                  std::string(R"({"base": "default", "instanceId": ")") + c.name + R"(", "hub": )" +
                      std::to_string(c.hub) + R"(, "port": )" + std::to_string(c.port) + "}");
        sim += dir.Narrow(std::string(c.name) + ".json") + ",";
    }
    // These two share hub 1, port 1 and differ by path only.
    sim += "gen-a,default";
    SetEnv("KIRO_SIM", sim.c_str());

    std::vector<std::wstring> first;
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(TIVEX_EnumDevs());
        const std::vector<std::wstring> paths = Paths();
        ASSERT_EQ(paths.size(), 5u);
        std::vector<std::pair<int, int>> where;
        for (BYTE i = 0; i < 5; ++i) {
            WORD hub = 0, port = 0;
            ASSERT_TRUE(TIVEX_GetHubPort(&hub, &port, i));
            where.emplace_back(hub, port);
        }
        EXPECT_EQ(where, (std::vector<std::pair<int, int>>{{1, 1}, {1, 1}, {1, 2}, {2, 1}, {3, 1}}));
        EXPECT_LT(paths[0], paths[1]);
        EXPECT_NE(paths[2].find(L"H1P2"), std::wstring::npos);
        if (run == 0)
            first = paths;
        EXPECT_EQ(paths, first);
        TIVEX_FreeDevs();
    }
}

#ifndef _WIN32
// Linux names are UTF-8; the buffer the host sizes holds two bytes per
// character, and a longer name is cut between characters.
TEST_F(RegistryExports, Utf8FriendlyNamesAreCutBetweenCharacters)
{
    const struct {
        const char *name;
        const char *expected;
    } cases[] = {
        {"Cam\u00e9", "Cam\xc3\xa9"},                       // fits: 5 of 8 bytes
        {"\u00e9\u65e5\u672c", "\xc3\xa9\xe6\x97\xa5"},      // 8 bytes, 6 allowed: cut before the third
        {"\u65e5\u672c\u8a9e", "\xe6\x97\xa5\xe6\x9c\xac"}, // 9 bytes, 6 allowed: two whole
    };
    int k = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        // A file of its own per case: the built-in cameras follow KIRO_SIM's text.
        const std::string file = "named" + std::to_string(k++) + ".json";
        WriteText(dir.Path(file), std::string(R"({"base": "default", "friendlyName": ")") + c.name + "\"}");
        SetEnv("KIRO_SIM", ("builtin:" + dir.Narrow(file)).c_str());
        ASSERT_TRUE(TIVEX_EnumDevs());
        char buf[64];
        std::fill(std::begin(buf), std::end(buf), '\0');
        ASSERT_TRUE(TIVEX_GetFriendlyName(buf, 0));
        EXPECT_EQ(std::string(buf), c.expected);
        TIVEX_FreeDevs();
    }
}
#endif

}  // namespace
