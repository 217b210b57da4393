// An identified CKiroDev on its own in-process virtual camera, listed in the
// registry so that the exports reach it as device 0.
#pragma once

#include "SimDevice.h"

namespace kirotest {

class SimDevTest : public ::testing::Test {
protected:
    static constexpr uint8_t kSetCur = 0x01, kGetCur = 0x81;

    virtual kiro::sim::SimPersona Persona() const
    {
        kiro::sim::SimPersona p;
        kiro::sim::BuiltinPersona("default", p);
        return p;
    }

    void SetUp() override
    {
        ASSERT_TRUE(sd.Open(Persona()));
        ASSERT_TRUE(sd.dev->DevQueryBackendInfo());
        ASSERT_TRUE(sd.dev->DevQueryKiroParams());
        sd.List();
        camera = sd.camera;
        dev = sd.dev.get();
        camera->ClearRecords();
    }

    void TearDown() override { sd.Close(); }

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

    SimDevice sd;
    std::shared_ptr<kiro::sim::CSimCamera> camera;
    CKiroDev *dev = nullptr;
};

using Bytes = std::vector<uint8_t>;

}  // namespace kirotest
