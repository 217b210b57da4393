// A CKiroDev on an in-process virtual camera, and what tests use to
// look at what the camera saw.
#pragma once

#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"
#include "port/port.h"
#include "sdk/KiroSDKApp.h"
#include "sim/SimHost.h"
#include "uvc/SimLink.h"

#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kirotest {

constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81;

class SimDevice {
public:
    SimDevice() = default;
    SimDevice(const SimDevice &) = delete;
    ~SimDevice() { Close(); }

    // The device of a built-in persona, with its transport open; nothing
    // identified yet.
    ::testing::AssertionResult Open(const std::string &persona)
    {
        kiro::sim::SimPersona p;
        if (!kiro::sim::BuiltinPersona(persona, p))
            return ::testing::AssertionFailure() << "no persona " << persona;
        return Open(p);
    }

    ::testing::AssertionResult Open(kiro::sim::SimPersona p)
    {
        Close();
        // A new spelling of an empty persona list makes a new in-process
        // host, so every device gets a camera of its own and no state
        // (or camera count) carries over from an earlier test.
        static int serial = 0;
        ++serial;
        SetEnv("KIRO_SIM", (serial % 2) ? "builtin:," : "builtin:,,");
        host = kiro::SimLink::Builtin();
        if (!host)
            return ::testing::AssertionFailure() << "no built-in virtual camera";
        // The process id keeps test programs that run side by side off each
        // other's lock slots: a camera's slots are named after its path.
        p.instanceId = "TEST-" + std::to_string(kiro::port::CurrentProcessId()) + "-" + std::to_string(serial);
        camera = host->AddCamera(p);
        if (!camera)
            return ::testing::AssertionFailure() << "camera not added";
        dev = std::make_unique<CKiroDev>();
        kiro::SimCameraInfo info;
        for (const auto &c : kiro::SimLink::List())
            if (Utf8(c.devicePath) == camera->DevicePath())
                info = c;
        if (info.devicePath.empty() || !dev->QuerySimParams(info) || !dev->QueryDriverType() ||
            !dev->AcquireIoHandle())
            return ::testing::AssertionFailure() << "transport not opened";
        return ::testing::AssertionSuccess();
    }

    // Identified and its parameters read, as the enumeration leaves it.
    ::testing::AssertionResult OpenIdentified(const std::string &persona)
    {
        auto r = Open(persona);
        if (!r)
            return r;
        if (!dev->DevQueryBackendInfo() || !dev->DevQueryKiroParams())
            return ::testing::AssertionFailure() << persona << " not identified";
        camera->ClearRecords();
        return ::testing::AssertionSuccess();
    }

    // Puts the device into the process's list as device `index`'s successor,
    // the way the enumeration publishes it; Close takes it out again.
    void List()
    {
        CKiroCtrl &ctrl = kiro::Ctrl();
        ctrl.m_oDevs.push_back(dev.get());
        ctrl.DevsIndexUpdate();
        listed_ = true;
    }

    void Close()
    {
        if (listed_) {
            CKiroCtrl &ctrl = kiro::Ctrl();
            for (auto it = ctrl.m_oDevs.begin(); it != ctrl.m_oDevs.end(); ++it)
                if (*it == dev.get()) {
                    ctrl.m_oDevs.erase(it);
                    break;
                }
            ctrl.DevsIndexUpdate();
            listed_ = false;
        }
        dev.reset();
        SetEnv("KIRO_SIM", nullptr);
    }

    std::vector<kiro::sim::SimExchange> Records(uint8_t request, uint8_t selector) const
    {
        std::vector<kiro::sim::SimExchange> out;
        for (const auto &e : camera->Records())
            if (e.unit == 0 && e.request == request && e.selector == selector)
                out.push_back(e);
        return out;
    }

    // The SETs on a selector, their bytes only.
    std::vector<std::vector<uint8_t>> Sets(uint8_t selector) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const auto &e : Records(kSetCur, selector))
            out.push_back(e.data);
        return out;
    }

    void Poke(kiro::sim::SimSpace space, uint32_t addr, const std::vector<uint8_t> &bytes)
    {
        camera->WithFirmware([&](kiro::sim::CSimFirmware &fw) {
            fw.Space(space).Write(addr, bytes.data(), bytes.size());
            return 0;
        });
    }

    std::vector<uint8_t> Peek(kiro::sim::SimSpace space, uint32_t addr, size_t n)
    {
        std::vector<uint8_t> out(n);
        camera->WithFirmware([&](kiro::sim::CSimFirmware &fw) {
            fw.Space(space).Read(addr, out.data(), n);
            return 0;
        });
        return out;
    }

    std::shared_ptr<kiro::sim::CSimHost> host;
    std::shared_ptr<kiro::sim::CSimCamera> camera;
    std::unique_ptr<CKiroDev> dev;

private:
    bool listed_ = false;
};

}  // namespace kirotest
