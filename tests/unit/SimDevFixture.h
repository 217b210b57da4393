// A CKiroDev on the built-in virtual camera, listed in the registry as device
// 0 so that the exports reach it, with the camera's recording at hand.
#pragma once

#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "uvc/SimLink.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kirotest {

class SimDevTest : public ::testing::Test {
protected:
    static constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81;

    // The personas of the built-in cameras; the device is made for the first.
    virtual std::string Personas() const { return "builtin"; }

    void SetUp() override
    {
        kirotest::SetEnv("KIRO_SIM", Personas().c_str());
        host = kiro::SimLink::Builtin();
        ASSERT_TRUE(host);
        auto cams = kiro::SimLink::List();
        ASSERT_FALSE(cams.empty());
        camera = host->FindByPath(kirotest::Utf8(cams[0].devicePath));
        ASSERT_TRUE(camera);
        dev = std::make_unique<CKiroDev>();
        ASSERT_TRUE(dev->QuerySimParams(cams[0]));
        ASSERT_TRUE(dev->QueryDriverType());
        ASSERT_TRUE(dev->AcquireIoHandle());
        ASSERT_TRUE(dev->XuGetCtrlVer(&dev->m_XuCtrlVer));
        kiro::Ctrl().m_oDevs.push_back(dev.get());
        kiro::Ctrl().m_nDevCount = 1;
        camera->ClearRecords();
    }

    void TearDown() override
    {
        kiro::Ctrl().m_oDevs.clear();
        kiro::Ctrl().m_nDevCount = 0;
        dev.reset();
        kirotest::SetEnv("KIRO_SIM", nullptr);
    }

    // The data of the successful requests of one kind on one control, in order.
    std::vector<std::vector<uint8_t>> Data(uint8_t unit, uint8_t request, uint8_t selector) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const kiro::sim::SimExchange &e : camera->Records())
            if (e.unit == unit && e.request == request && e.selector == selector && e.status == 0)
                out.push_back(e.data);
        return out;
    }

    // Every request the camera saw, whatever its outcome.
    size_t Requests() const { return camera->Records().size(); }
    size_t Requests(uint8_t request) const
    {
        size_t n = 0;
        for (const kiro::sim::SimExchange &e : camera->Records())
            n += e.request == request;
        return n;
    }

    std::shared_ptr<kiro::sim::CSimHost> host;
    std::shared_ptr<kiro::sim::CSimCamera> camera;
    std::unique_ptr<CKiroDev> dev;
};

using Bytes = std::vector<uint8_t>;

}  // namespace kirotest
