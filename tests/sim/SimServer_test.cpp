// The server over a real local socket: two clients through the library's
// link, refusal of bad messages, interleaving counts, a silent server.
#include "SimTestUtil.h"

#include "port/socket.h"
#include "sim/SimServer.h"
#include "sim/SimWire.h"
#include "uvc/SimLink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <mutex>
#include <thread>

using namespace kiro::sim;
using namespace kiro::port;
using namespace simtest;
using kiro::SimLink;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

std::wstring Wide(const std::string &s) { return std::wstring(s.begin(), s.end()); }

std::wstring LowerW(std::wstring s)
{
    for (auto &c : s)
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    return s;
}

struct ServerTest : ::testing::Test {
    std::shared_ptr<CSimHost> host = std::make_shared<CSimHost>("test");
    std::unique_ptr<CSimServer> server;
    std::mutex logLock;
    std::vector<std::string> log;

    void SetUp() override
    {
        SimPersona p;
        ASSERT_TRUE(BuiltinPersona("default", p));
        p.memory.push_back({SPACE_REG, 0x0000, Ramp(256)});
        host->AddCamera(p);
        ASSERT_TRUE(BuiltinPersona("gen-a", p));
        host->AddCamera(p);
        host->SetLog([this](const std::string &l) {
            std::lock_guard<std::mutex> g(logLock);
            log.push_back(l);
        });
        server = std::make_unique<CSimServer>(host);
        std::string err;
        ASSERT_TRUE(server->Start(TestEndpoint(), err)) << err;
        SetEnv("KIRO_SIM", server->Endpoint());
    }
    void TearDown() override
    {
        UnsetEnv("KIRO_SIM");
        server->Stop();
    }
    std::wstring Path(uint32_t id) { return Wide(host->Camera(id)->DevicePath()); }

    // A raw connection for messages the library would never send.
    SockHandle Raw()
    {
        SockEndpoint ep;
        std::string err;
        EXPECT_TRUE(ParseSockEndpoint(server->Endpoint(), ep, &err));
        SockHandle h = SockConnect(ep, 2000, &err);
        EXPECT_NE(h, kNoSocket) << err;
        return h;
    }
    // Sends a payload with its length prefix; returns the answer's status
    // byte, or -1 when the server closed the connection instead.
    int RawCall(SockHandle h, const Bytes &payload, Bytes *body = nullptr)
    {
        WireWriter w;
        w.U32(static_cast<uint32_t>(payload.size()));
        w.Bytes(payload.data(), payload.size());
        if (SockSendAll(h, w.Buf().data(), w.Buf().size()) != SockResult::Ok)
            return -1;
        uint8_t prefix[4];
        if (SockRecvAll(h, prefix, 4, 2000) != SockResult::Ok)
            return -1;
        Bytes ans(FrameLength(prefix));
        if (ans.size() < WIRE_HEADER_LEN || SockRecvAll(h, ans.data(), ans.size(), 2000) != SockResult::Ok)
            return -1;
        if (body)
            *body = Bytes(ans.begin() + WIRE_HEADER_LEN, ans.end());
        return ans[2];
    }
    static Bytes Payload(uint8_t type, const Bytes &body, uint8_t version = WIRE_VERSION)
    {
        Bytes p(WIRE_HEADER_LEN + body.size(), 0);
        p[0] = type;
        p[1] = version;
        p[4] = 0x2A;   // tag
        std::copy(body.begin(), body.end(), p.begin() + WIRE_HEADER_LEN);
        return p;
    }
    size_t LogLines()
    {
        std::lock_guard<std::mutex> g(logLock);
        return log.size();
    }
};

TEST_F(ServerTest, ListDescribesEveryCamera)
{
    auto cams = SimLink::List();
    ASSERT_EQ(cams.size(), 2u);
    EXPECT_EQ(cams[0].devicePath, Path(1));
    EXPECT_EQ(cams[0].vid, 0x1209);
    EXPECT_EQ(cams[0].pid, 0x0001);
    EXPECT_EQ(cams[0].bcdDevice, 0x0100);
    EXPECT_EQ(cams[0].friendlyName, L"Kiro Virtual Camera");
    EXPECT_EQ(cams[0].driverKind, 6u);
    EXPECT_TRUE(cams[0].hasVendorXu && cams[0].hasH264Xu);
    EXPECT_FALSE(cams[0].clsid.empty());
    EXPECT_EQ(cams[1].pid, 0x0002);
}

TEST_F(ServerTest, LinkBehavesLikeAControlTransfer)
{
    auto link = SimLink::Open(LowerW(Path(1)));   // paths compare case-insensitively
    ASSERT_TRUE(link);
    uint8_t buf[600] = {};
    uint32_t n = 0;
    ASSERT_TRUE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_LEN, XU_CTRL_EXT_ROM_READ_512, buf, 2, &n, 2000));
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(buf[0] | (buf[1] << 8), 516);

    ASSERT_TRUE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, sizeof buf, &n, 2000));
    EXPECT_EQ(n, 11u) << "a larger buffer receives the control's length";
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{'X', 'U', 0x03, 0x00}));

    Bytes req = Seq(0x20, 0x0040);
    ASSERT_TRUE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, req.data(), 35, &n, 2000));
    EXPECT_EQ(n, 35u);
    ASSERT_TRUE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_REG, buf, 35, &n, 2000));
    EXPECT_EQ(Bytes(buf + 3, buf + 35), Ramp(32, 0x40));

    EXPECT_FALSE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, req.data(), 34, &n, 2000))
        << "a SET of the wrong length stalls";
    EXPECT_FALSE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, buf, 5000, &n, 2000));
    EXPECT_FALSE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_REG, nullptr, 35, &n, 2000));
    ASSERT_TRUE(link->Exchange(kiro::SIM_UNIT_H264, UVC_GET_CUR, H264_CTRL_VERSION, buf, 2, &n, 2000));
    EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0x01, 0x00}));

    EXPECT_FALSE(SimLink::Open(L"\\\\?\\USB#VID_1209&PID_0001&MI_00#NONE#{X}\\GLOBAL"));
}

TEST_F(ServerTest, TwoClientsAreToldApartAndTheirInterleavingCounted)
{
    auto a = SimLink::Open(Path(1));
    auto b = SimLink::Open(Path(1));
    ASSERT_TRUE(a && b);
    kiro::SimStats st;
    ASSERT_TRUE(SimLink::QueryStats(Path(1), st, true));
    uint8_t buf[35];
    uint32_t n;
    Bytes ra = Seq(0x04, 0x0010), rb = Seq(0x04, 0x0080);
    ASSERT_TRUE(a->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, ra.data(), 35, &n, 2000));
    ASSERT_TRUE(b->Exchange(kiro::SIM_UNIT_VENDOR, UVC_SET_CUR, XU_CTRL_REG, rb.data(), 35, &n, 2000));
    ASSERT_TRUE(a->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_REG, buf, 35, &n, 2000));
    EXPECT_EQ(buf[3], 0x80) << "a got b's answer";
    ASSERT_TRUE(b->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_REG, buf, 35, &n, 2000));

    ASSERT_TRUE(SimLink::QueryStats(Path(1), st));
    EXPECT_EQ(st.interleaved, 1u);
    EXPECT_EQ(st.interleavedSameControl, 1u);
    EXPECT_EQ(st.requests, 4u);
    ASSERT_TRUE(SimLink::QueryStats(Path(2), st));
    EXPECT_EQ(st.requests, 0u) << "counters are per camera";

    auto rec = host->Camera(1)->Records();
    ASSERT_GE(rec.size(), 4u);
    EXPECT_EQ(rec[rec.size() - 4].client, rec[rec.size() - 2].client);
    EXPECT_NE(rec[rec.size() - 4].client, rec[rec.size() - 3].client);
    auto v = host->Camera(1)->Violations();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].reader, rec[rec.size() - 4].client);
    EXPECT_EQ(v[0].intruder, rec[rec.size() - 3].client);
}

TEST_F(ServerTest, ConcurrentClientsEachGetTheirOwnAnswers)
{
    // Each client uses its own camera, so nothing interleaves on a camera.
    std::atomic<int> wrong{0};
    auto worker = [&](uint32_t cam) {
        auto l = SimLink::Open(Path(cam));
        if (!l) {
            ++wrong;
            return;
        }
        for (int i = 0; i < 200; ++i) {
            uint8_t buf[11];
            uint32_t n = 0;
            if (!l->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, 2000) || n != 11 ||
                buf[2] != (cam == 1 ? 0x03 : 0x02))
                ++wrong;
        }
    };
    std::thread t1(worker, 1), t2(worker, 2);
    t1.join();
    t2.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(ServerTest, MalformedMessagesAreRefusedAndTheConnectionGoesOn)
{
    SockHandle h = Raw();
    Bytes open = Payload(MSG_OPEN, {1, 0, 0, 0});
    ASSERT_EQ(RawCall(h, open), ST_OK);
    struct Case {
        const char *what;
        Bytes payload;
        int status;
    };
    const Case cases[] = {
        {"header-only LIST", Bytes{MSG_LIST, WIRE_VERSION, 0, 0, 0, 0, 0, 0}, ST_OK},   // 8 bytes: a valid LIST
        {"reserved byte set", Bytes{MSG_LIST, WIRE_VERSION, 1, 0, 0, 0, 0, 0}, ST_MALFORMED},
        {"unknown type", Payload(0x55, {}), ST_UNKNOWN_TYPE},
        {"other version", Payload(MSG_LIST, {}, 9), ST_BAD_VERSION},
        {"LIST with a body", Payload(MSG_LIST, {0}), ST_MALFORMED},
        {"OPEN too short", Payload(MSG_OPEN, {1, 0}), ST_MALFORMED},
        {"OPEN no camera", Payload(MSG_OPEN, {9, 0, 0, 0}), ST_NO_CAMERA},
        {"XU truncated", Payload(MSG_XU, {1, 0, 0, 0, 0, UVC_GET_CUR}), ST_MALFORMED},
        {"XU SET data short", Payload(MSG_XU, {1, 0, 0, 0, 0, UVC_SET_CUR, 0x06, 0, 35, 0, 1, 2}), ST_MALFORMED},
        {"XU GET with data", Payload(MSG_XU, {1, 0, 0, 0, 0, UVC_GET_CUR, 0x16, 0, 11, 0, 1}), ST_MALFORMED},
        {"XU length too big", Payload(MSG_XU, {1, 0, 0, 0, 0, UVC_GET_CUR, 0x16, 0, 0x01, 0x20}), ST_MALFORMED},
        {"XU reserved set", Payload(MSG_XU, {1, 0, 0, 0, 0, UVC_GET_CUR, 0x16, 7, 11, 0}), ST_MALFORMED},
        {"XU unopened camera", Payload(MSG_XU, {2, 0, 0, 0, 0, UVC_GET_CUR, 0x16, 0, 11, 0}), ST_NOT_OPEN},
        {"XU stalled", Payload(MSG_XU, {1, 0, 0, 0, 0, UVC_GET_CUR, 0x05, 0, 11, 0}), ST_STALL},
        {"HELLO bad text", Payload(MSG_HELLO, {1, 0, 1, 0, 0, 0, 9, 'a'}), ST_MALFORMED},
    };
    uint32_t before = host->Malformed();
    uint32_t refusals = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(RawCall(h, c.payload), c.status) << c.what;
        refusals += (c.status == ST_MALFORMED || c.status == ST_UNKNOWN_TYPE || c.status == ST_BAD_VERSION);
    }
    EXPECT_EQ(host->Malformed() - before, refusals);
    EXPECT_GE(LogLines(), refusals);
    Bytes body;
    ASSERT_EQ(RawCall(h, Payload(MSG_XU, {1, 0, 0, 0, 0, UVC_GET_CUR, 0x16, 0, 11, 0}), &body), ST_OK);
    EXPECT_EQ(body.size(), 2u + 11u) << "the connection still works";
    SockClose(h);
}

TEST_F(ServerTest, BadFrameLengthsEndTheConnection)
{
    for (uint32_t len : {0u, 7u, WIRE_MAX_PAYLOAD + 1, 0xFFFFFFFFu}) {
        SockHandle h = Raw();
        uint32_t before = host->Malformed();
        WireWriter w;
        w.U32(len);
        w.Bytes(Bytes(8, 0).data(), 8);
        SockSendAll(h, w.Buf().data(), w.Buf().size());
        uint8_t x;
        EXPECT_EQ(SockRecvAll(h, &x, 1, 2000), SockResult::Closed) << len;
        EXPECT_EQ(host->Malformed(), before + 1) << len;
        SockClose(h);
    }
    EXPECT_EQ(SimLink::List().size(), 2u) << "the server goes on serving others";
}

TEST_F(ServerTest, StatsRequestReportsOverTheSocket)
{
    SockHandle h = Raw();
    ASSERT_EQ(RawCall(h, Payload(0x55, {})), ST_UNKNOWN_TYPE);
    Bytes body;
    ASSERT_EQ(RawCall(h, Payload(MSG_STATS, {0xFF, 0xFF, 0xFF, 0xFF}), &body), ST_OK);
    WireReader r(body.data(), body.size());
    WireStats st;
    ASSERT_TRUE(ReadStats(r, st) && r.AtEnd());
    EXPECT_EQ(st.malformed, 1u);
    EXPECT_EQ(RawCall(h, Payload(MSG_STATS, {3, 0, 0, 0})), ST_NO_CAMERA);
    ASSERT_EQ(RawCall(h, Payload(MSG_RESET_STATS, {0xFF, 0xFF, 0xFF, 0xFF})), ST_OK);
    EXPECT_EQ(host->Malformed(), 0u);
    SockClose(h);
}

// The bmControls a camera's descriptors would carry reach the library over
// the socket: the persona's for the vendor unit, the model's for the other.
TEST_F(ServerTest, AdvertisedControlsOverTheSocket)
{
    SimPersona p;
    ASSERT_TRUE(BuiltinPersona("real", p));
    const uint32_t real = host->AddCamera(p)->Id();
    std::vector<uint8_t> bits;
    auto link = SimLink::Open(Path(real));
    ASSERT_TRUE(link);
    ASSERT_TRUE(link->AdvertisedControls(kiro::SIM_UNIT_VENDOR, bits, 2000));
    EXPECT_EQ(bits, Bytes({0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(link->AdvertisedControls(kiro::SIM_UNIT_H264, bits, 2000));
    EXPECT_TRUE(bits.empty()) << "the real persona has no H.264 unit";
    auto full = SimLink::Open(Path(1));
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->AdvertisedControls(kiro::SIM_UNIT_VENDOR, bits, 2000));
    ASSERT_EQ(bits.size(), 4u);
    EXPECT_EQ(bits[3], 0x9F) << "0x19-0x1D and 0x20";
    // The descriptors the camera enumerated with: still told while it is off
    // the bus.
    host->Camera(1)->SetAttached(false);
    bits.clear();
    ASSERT_TRUE(full->AdvertisedControls(kiro::SIM_UNIT_VENDOR, bits, 2000));
    EXPECT_EQ(bits.size(), 4u);
    host->Camera(1)->SetAttached(true);
    // Only for a camera opened on the connection.
    SockHandle h = Raw();
    EXPECT_EQ(RawCall(h, Payload(MSG_CONTROLS, {1, 0, 0, 0})), ST_NOT_OPEN);
    EXPECT_EQ(RawCall(h, Payload(MSG_CONTROLS, {99, 0, 0, 0})), ST_NO_CAMERA);
    EXPECT_EQ(RawCall(h, Payload(MSG_CONTROLS, {1, 0, 0})), ST_MALFORMED);
    SockClose(h);
}

TEST_F(ServerTest, HungCameraTimesOutAndTheLinkRecovers)
{
    auto link = SimLink::Open(Path(1));
    ASSERT_TRUE(link);
    host->Camera(1)->SetResponseDelayMs(1500);
    uint8_t buf[11];
    uint32_t n;
    auto t0 = Clock::now();
    EXPECT_FALSE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, 300));
    long long ms = MsSince(t0);
    EXPECT_GE(ms, 290);
    EXPECT_LT(ms, 1400);
    host->Camera(1)->SetResponseDelayMs(0);
    EXPECT_TRUE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, 3000));
}

TEST_F(ServerTest, DetachedCameraFailsAndComesBack)
{
    auto link = SimLink::Open(Path(1));
    ASSERT_TRUE(link);
    uint8_t buf[11];
    uint32_t n;
    host->Camera(1)->SetAttached(false);
    EXPECT_FALSE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, 2000));
    EXPECT_FALSE(SimLink::Open(Path(1)));
    host->Camera(1)->SetAttached(true);
    EXPECT_TRUE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, 2000));
}

TEST_F(ServerTest, FaultPlanSetOverTheWireActsOnTheNthRequest)
{
    auto link = SimLink::Open(Path(1));
    ASSERT_TRUE(link);
    SockHandle h = Raw();
    auto fault = [&](const std::vector<std::string> &texts, uint32_t camera = 1) {
        WireWriter w;
        w.U32(camera);
        w.U8(static_cast<uint8_t>(texts.size()));
        for (const auto &t : texts)
            w.Text(t);
        return RawCall(h, Payload(MSG_FAULT, w.Buf()));
    };
    uint8_t buf[11];
    uint32_t n;
    auto get = [&](uint32_t timeoutMs = 2000) {
        return link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, timeoutMs);
    };
    ASSERT_EQ(fault({"fail,sel=0x16,nth=2", "short,sel=0x16,nth=3,cut=5"}), ST_OK);
    EXPECT_TRUE(get());
    EXPECT_EQ(n, 11u);
    EXPECT_FALSE(get());
    EXPECT_TRUE(get());
    EXPECT_EQ(n, 6u);
    EXPECT_TRUE(get());
    EXPECT_EQ(n, 11u);

    // A text the server cannot parse is refused and the plan stays.
    EXPECT_EQ(fault({"fail,sel=0x16", "hang,bit=3"}), ST_MALFORMED);
    EXPECT_EQ(fault({}, 9), ST_NO_CAMERA);
    EXPECT_EQ(host->Camera(1)->Faults().size(), 2u);

    // A hung request: the link gives up in time and the late answer does not
    // confuse the next request.
    ASSERT_EQ(fault({"hang,sel=0x16,nth=1,ms=600"}), ST_OK);
    auto t0 = Clock::now();
    EXPECT_FALSE(get(300));
    EXPECT_LT(MsSince(t0), 550);
    EXPECT_TRUE(get());

    // Removal in the middle; lifting the plan brings the camera back.
    ASSERT_EQ(fault({"remove,nth=2"}), ST_OK);
    EXPECT_TRUE(get());
    EXPECT_FALSE(get());
    EXPECT_FALSE(host->Camera(1)->Attached());
    ASSERT_EQ(fault({}), ST_OK);
    EXPECT_TRUE(host->Camera(1)->Faults().empty());
    EXPECT_TRUE(get());
    SockClose(h);
}

TEST_F(ServerTest, StoppedServerFailsTheLink)
{
    auto link = SimLink::Open(Path(1));
    ASSERT_TRUE(link);
    server->Stop();
    uint8_t buf[11];
    uint32_t n;
    EXPECT_FALSE(link->Exchange(kiro::SIM_UNIT_VENDOR, UVC_GET_CUR, XU_CTRL_CTRL_VER, buf, 11, &n, 500));
    EXPECT_TRUE(SimLink::List().empty());
}

// A server that accepts and never answers.
TEST(SimSilentServer, ListAndOpenGiveUpInTime)
{
    SockEndpoint ep, bound;
    std::string err;
    ASSERT_TRUE(ParseSockEndpoint(TestEndpoint(), ep, &err));
    SockHandle l = SockListen(ep, &bound, &err);
    ASSERT_NE(l, kNoSocket) << err;
    std::atomic<bool> stop{false};
    std::vector<SockHandle> held;
    std::thread acceptor([&] {
        while (!stop) {
            SockResult r;
            SockHandle c = SockAccept(l, 50, &r);
            if (c != kNoSocket)
                held.push_back(c);
        }
    });
    SetEnv("KIRO_SIM", bound.Text());
    auto t0 = Clock::now();
    EXPECT_TRUE(SimLink::List().empty());
    EXPECT_FALSE(SimLink::Open(L"\\\\?\\USB#VID_1209&PID_0001&MI_00#X#{G}\\GLOBAL"));
    EXPECT_LT(MsSince(t0), 6000);
    UnsetEnv("KIRO_SIM");
    stop = true;
    acceptor.join();
    for (SockHandle c : held)
        SockClose(c);
    SockClose(l);
    SockRemoveEndpoint(bound);
}

TEST(SimEndpoint, OnlyLoopbackEndpointsParse)
{
    SockEndpoint ep;
    std::string err;
    EXPECT_TRUE(ParseSockEndpoint("tcp:127.0.0.1:5000", ep, &err));
    EXPECT_EQ(ep.port, 5000);
    EXPECT_EQ(ep.Text(), "tcp:127.0.0.1:5000");
    EXPECT_TRUE(ParseSockEndpoint("unix:/run/x.sock", ep, &err));
    EXPECT_EQ(ep.path, "/run/x.sock");
    for (const char *bad : {"tcp:0.0.0.0:5000", "tcp:10.0.0.1:1", "tcp:127.0.0.1:", "tcp:127.0.0.1:70000",
                            "tcp:127.0.0.1:12a", "unix:", "udp:127.0.0.1:1", ""})
        EXPECT_FALSE(ParseSockEndpoint(bad, ep, &err)) << bad;
}

#ifndef _WIN32
TEST(SimUnixSocket, FileIsPrivateAndOnlyStaleSocketsAreReplaced)
{
    auto path = TempPath("kss").string() + ".sock";
    auto host = std::make_shared<CSimHost>();
    std::string err;
    {
        CSimServer s(host);
        ASSERT_TRUE(s.Start("unix:" + path, err)) << err;
        auto perms = std::filesystem::status(path).permissions();
        EXPECT_EQ(perms & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        CSimServer twin(host);
        EXPECT_FALSE(twin.Start("unix:" + path, err)) << "a live server keeps its socket";
    }
    EXPECT_FALSE(std::filesystem::exists(path)) << "Stop removes the socket file";

    { std::ofstream f(path); f << "precious"; }
    CSimServer s(host);
    EXPECT_FALSE(s.Start("unix:" + path, err));
    EXPECT_TRUE(std::filesystem::is_regular_file(path)) << "a file that is not a socket is left alone";
    std::filesystem::remove(path);
}
#endif

}  // namespace
