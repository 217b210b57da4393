// Device-change notification: registration and its failures, and the
// records a host receives when virtual cameras leave and come back.
#include "ctrl/KiroCtrl.h"
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "sim/SimPersona.h"
#include "sim/SimServer.h"
#include "uvc/SimLink.h"

#include "common/TestSupport.h"
#include "common/TraceTail.h"
#include "port/port.h"

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

using namespace kiro;

namespace {

std::wstring Upper(const std::string &s)
{
    std::wstring w(s.begin(), s.end());
    for (auto &c : w)
        c = static_cast<wchar_t>(std::towupper(c));
    return w;
}

// Records handed to the callback, in order.
struct Received {
    std::mutex lock;
    std::condition_variable cv;
    std::deque<TIVEX_EX_DEVICE_CHANGE> records;

    static void Callback(const TIVEX_EX_DEVICE_CHANGE *r, void *ctx)
    {
        auto *self = static_cast<Received *>(ctx);
        std::lock_guard<std::mutex> g(self->lock);
        self->records.push_back(*r);
        self->cv.notify_all();
    }
    // The next record within 3 s; false when none came.
    bool Next(TIVEX_EX_DEVICE_CHANGE &r)
    {
        std::unique_lock<std::mutex> g(lock);
        if (!cv.wait_for(g, std::chrono::seconds(3), [this] { return !records.empty(); }))
            return false;
        r = records.front();
        records.pop_front();
        return true;
    }
    bool Quiet(int ms)
    {
        port::SleepMs(ms);
        std::lock_guard<std::mutex> g(lock);
        return records.empty();
    }
};

class DevNotify : public ::testing::Test {
protected:
    void TearDown() override
    {
        TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr);
        TIVEX_DeviceChangeUnregister();
        TIVEX_FreeDevs();
        kirotest::SetEnv("KIRO_SIM", nullptr);
    }
};

TEST_F(DevNotify, UnregisterWithoutRegistrationFails)
{
    kirotest::TraceTail trace;
    EXPECT_FALSE(TIVEX_DeviceChangeUnregister());
    // No system call: neither of the unregistration's outcomes is traced.
    EXPECT_FALSE(trace.Has("SUCCEED."));
    EXPECT_TRUE(trace.Has("CKiroCtrl::DeviceChangeUnregister <==="));
    for (auto &l : trace.Lines())
        EXPECT_EQ(l.find("FAILED"), std::string::npos) << l;
}

TEST_F(DevNotify, RecipientThatIsNotOneFailsWithTheSystemError)
{
    kirotest::TraceTail trace;
    // Not a window on Windows; not a descriptor on Linux.
    EXPECT_FALSE(TIVEX_DeviceChangeRegister(reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7FFF1234))));
    bool found = false;
    for (auto &l : trace.Lines())
        if (l.rfind("KSCATEGORY_VIDEO FAILED. GetLastError() = ", 0) == 0) {
            found = true;
            EXPECT_NE(l, "KSCATEGORY_VIDEO FAILED. GetLastError() = 0 XXXXXXXXXX");
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(Ctrl().m_hDevNotify, nullptr);
    EXPECT_FALSE(TIVEX_DeviceChangeUnregister());
}

// A listed virtual camera leaves the bus: the host is told its path, deletes
// it by that path, and is told again when it comes back.
TEST_F(DevNotify, DetachedCameraIsDeletedByTheNotifiedPathAndComesBack)
{
    kirotest::SetEnv("KIRO_SIM", "builtin:default,gen-a");
    ASSERT_TRUE(TIVEX_EnumDevs());
    BYTE n = 0;
    ASSERT_EQ(TIVEX_GetDevCount(&n), 2);
    auto host = SimLink::Builtin();
    ASSERT_TRUE(host);
    auto cam = host->Cameras()[1];

    Received got;
    ASSERT_TRUE(TIVEX_ExDeviceChangeRegisterCallback(&Received::Callback, &got));
    EXPECT_TRUE(got.Quiet(100));   // the cameras already there are no news

    cam->SetAttached(false);
    TIVEX_EX_DEVICE_CHANGE r;
    ASSERT_TRUE(got.Next(r));
    EXPECT_EQ(r.dwSize, sizeof r);
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_REMOVAL);
    EXPECT_EQ(std::wstring(r.szDevPath), Upper(cam->DevicePath()));
    EXPECT_TRUE(TIVEX_DevsDelByPath2(r.szDevPath));
    ASSERT_EQ(TIVEX_GetDevCount(&n), 1);
    WCHAR left[512] = {};
    ASSERT_TRUE(TIVEX_GetDevPath(left, 0));
    EXPECT_EQ(std::wstring(left), Upper(host->Cameras()[0]->DevicePath()));

    cam->SetAttached(true);
    ASSERT_TRUE(got.Next(r));
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_ARRIVAL);
    EXPECT_EQ(std::wstring(r.szDevPath), Upper(cam->DevicePath()));
    EXPECT_TRUE(got.Quiet(100));

    // A reset camera leaves and comes back on its own.
    ASSERT_TRUE(TIVEX_EnumDevs());
    ASSERT_EQ(TIVEX_GetDevCount(&n), 2);
    TIVEX_DeviceReset(1);
    ASSERT_TRUE(got.Next(r));
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_REMOVAL);
    ASSERT_TRUE(got.Next(r));
    EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_ARRIVAL);

    // Once removed, the callback hears nothing more.
    ASSERT_TRUE(TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr));
    cam->SetAttached(false);
    EXPECT_TRUE(got.Quiet(150));
    cam->SetAttached(true);
}

// A server that stops takes its cameras with it; started again, it brings
// them back.
TEST_F(DevNotify, ServerStopAndStartAreRemovalsAndArrivals)
{
    auto host = std::make_shared<sim::CSimHost>("watched");
    host->SetLog([](const std::string &) {});
    sim::SimPersona p;
    ASSERT_TRUE(sim::BuiltinPersona("default", p));
    auto cam = host->AddCamera(p);
    std::string err;
    std::string endpoint;
    {
        sim::CSimServer server(host);
        ASSERT_TRUE(server.Start("tcp:127.0.0.1:0", err)) << err;
        endpoint = server.Endpoint();
        kirotest::SetEnv("KIRO_SIM", endpoint.c_str());
        Received got;
        ASSERT_TRUE(TIVEX_ExDeviceChangeRegisterCallback(&Received::Callback, &got));
        EXPECT_TRUE(got.Quiet(100));

        // Detached and attached over the wire, as another process would.
        cam->SetAttached(false);
        TIVEX_EX_DEVICE_CHANGE r;
        ASSERT_TRUE(got.Next(r));
        EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_REMOVAL);
        cam->SetAttached(true);
        ASSERT_TRUE(got.Next(r));
        EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_ARRIVAL);

        server.Stop();
        ASSERT_TRUE(got.Next(r));
        EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_REMOVAL);
        EXPECT_EQ(std::wstring(r.szDevPath), Upper(cam->DevicePath()));

        sim::CSimServer again(host);
        ASSERT_TRUE(again.Start(endpoint, err)) << err;
        ASSERT_TRUE(got.Next(r));
        EXPECT_EQ(r.dwEvent, TIVEX_EX_DEVICE_ARRIVAL);
        EXPECT_EQ(std::wstring(r.szDevPath), Upper(cam->DevicePath()));
        ASSERT_TRUE(TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr));
    }
}

}  // namespace
