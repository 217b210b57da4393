// The bounds the server keeps against local clients it cannot trust: how many
// connections it serves, and that a refused one leaves the others served.
#include "SimTestUtil.h"

#include "port/socket.h"
#include "sim/SimServer.h"
#include "sim/SimWire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace kiro::sim;
using namespace kiro::port;
using namespace simtest;

namespace {

// HELLO over a raw connection; true when the server answered it.
bool Hello(SockHandle h)
{
    WireWriter body;
    body.U16(WIRE_VERSION);
    body.U32(1);
    body.Text("limits");
    std::vector<uint8_t> frame = BuildRequest(MSG_HELLO, 7, body.Buf());
    if (SockSendAll(h, frame.data(), frame.size()) != SockResult::Ok)
        return false;
    uint8_t prefix[WIRE_LEN_PREFIX];
    if (SockRecvAll(h, prefix, sizeof prefix, 3000) != SockResult::Ok)
        return false;
    std::vector<uint8_t> ans(FrameLength(prefix));
    return ans.size() >= WIRE_HEADER_LEN && SockRecvAll(h, ans.data(), ans.size(), 3000) == SockResult::Ok &&
           ans[0] == (MSG_HELLO | WIRE_ANSWER_BIT) && ans[2] == ST_OK;
}

TEST(SimServerLimits, ConnectionsBeyondTheLimitAreClosedAndTheRestServed)
{
    auto host = std::make_shared<CSimHost>("limits");
    host->SetLog([](const std::string &) {});
    CSimServer server(host);
    std::string err;
    ASSERT_TRUE(server.Start(TestEndpoint(), err)) << err;
    SockEndpoint ep;
    ASSERT_TRUE(ParseSockEndpoint(server.Endpoint(), ep, &err)) << err;

    std::vector<SockHandle> held;
    for (unsigned i = 0; i < WIRE_MAX_CLIENTS; ++i) {
        SockHandle h = SockConnect(ep, 3000, &err);
        ASSERT_NE(h, kNoSocket) << i << ": " << err;
        held.push_back(h);
        ASSERT_TRUE(Hello(h)) << "client " << i;
    }
    // One too many: accepted by the system, closed by the server unanswered.
    SockHandle extra = SockConnect(ep, 3000, &err);
    ASSERT_NE(extra, kNoSocket) << err;
    EXPECT_FALSE(Hello(extra));
    SockClose(extra);
    for (SockHandle h : held)
        EXPECT_TRUE(Hello(h)) << "a refused connection disturbs no served one";

    // A slot that frees is taken again.
    SockClose(held.back());
    held.pop_back();
    bool served = false;
    for (int attempt = 0; attempt < 50 && !served; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        SockHandle h = SockConnect(ep, 3000, &err);
        ASSERT_NE(h, kNoSocket) << err;
        served = Hello(h);
        if (served)
            held.push_back(h);
        else
            SockClose(h);
    }
    EXPECT_TRUE(served);
    for (SockHandle h : held)
        SockClose(h);
    server.Stop();
}

}  // namespace
