// A virtual camera presented to the Linux kernel as a USB device through
// USB/IP: the kernel end of a socket pair is handed to vhci_hcd, and this
// side answers the URBs the kernel sends (USBIP_CMD_SUBMIT / _UNLINK) as a
// UVC camera whose extension units and standard controls are served by the
// virtual camera's firmware model (CSimCamera). The class drivers above
// vhci_hcd (usbcore, uvcvideo, usbfs) then see an ordinary USB camera.
#pragma once

#include "sim/SimCamera.h"
#include "sim/SimPersona.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiro::e2e {

// Entity ids of the Video Control interface. The defaults stay away from the
// usual 1..3 for the extension units so that a host which assumes ids
// instead of reading the descriptors fails.
constexpr uint8_t kVcInterface = 0;
constexpr uint8_t kVsInterface = 1;
struct UsbipUnitIds {
    uint8_t cameraTerminal = 1, outputTerminal = 2, processingUnit = 3, vendorXu = 6, h264Xu = 9;
    // A real camera's device and configuration descriptors to present instead
    // of the built ones (the device descriptor's VID/PID become the
    // persona's). The ids above and vcInterface then name entities of that
    // descriptor: requests to vendorXu on vcInterface reach the model; the
    // descriptor's streaming interfaces get the probe and commit controls;
    // every other request stalls.
    std::vector<uint8_t> replay;
    uint8_t vcInterface = kVcInterface;
};

// What the camera saw, for checks that the model cannot make per host
// process (USB carries no process identity).
struct UsbipCameraStats {
    uint64_t submits = 0, unlinks = 0;
    uint64_t vendorRequests = 0, h264Requests = 0, puRequests = 0, ctRequests = 0;
    uint64_t unknownEntityRequests = 0;
    uint64_t stalls = 0;
    // A read request (a SET that opens a read exchange) followed by another
    // read request before the GET that fetches its answer: one host's
    // exchange broken into by another's. Plain writes are single SETs that
    // take no lock and may come in between (setsInsideReads); they leave the
    // pending request alone.
    uint64_t brokenReads = 0, setsInsideReads = 0;
    // "reader -> intruder" (unit:selector of each) of every broken read.
    std::map<std::string, uint32_t> brokenBy;
    // GET_LEN / GET_INFO per extension-unit selector, by unit << 8 | selector.
    std::map<uint16_t, uint32_t> lenQueries, infoQueries;
};

class CUsbipCamera {
public:
    explicit CUsbipCamera(const sim::SimPersona &persona, const UsbipUnitIds &ids = UsbipUnitIds{});
    ~CUsbipCamera();

    // The device and configuration descriptors as the camera sends them.
    const std::vector<uint8_t> &DeviceDescriptor() const { return m_Device; }
    const std::vector<uint8_t> &ConfigDescriptor() const { return m_Config; }

    // Plugs the camera into vhci_hcd port `port` (0: the first high-speed
    // port) and serves it on a thread of its own until the kernel closes the
    // connection (detach). The calling process writes the attach line itself,
    // as the kernel looks the descriptor up in the writer's file table.
    bool Attach(int port, std::string &err);
    // Unplugs through vhci_hcd's detach file and waits for the serving
    // thread; harmless when not attached.
    void Detach();
    // Waits for the serving thread to end (the connection closed).
    void Join();
    bool Serving() const { return m_bServing; }
    int Port() const { return m_nPort; }

    // Control requests after this many (from now) are left unanswered until
    // the kernel unlinks them; 0 answers everything.
    void HoldAfter(uint64_t requests);

    const UsbipUnitIds &Ids() const { return m_Ids; }
    // Sends a status interrupt: the vendor unit's control `selector` changed
    // (first value byte `value`). False when the host has no interrupt
    // transfer waiting (no one has the video node open).
    bool RaiseStatus(uint8_t selector, uint8_t value);

    sim::CSimCamera &Camera() { return *m_pCam; }
    UsbipCameraStats Stats();
    void ResetStats();

private:
    // A submit left unanswered for now.
    struct Held {
        uint32_t seqnum = 0, ep = 0, length = 0;
    };
    void Serve(int fd);
    bool Reply(uint32_t seqnum, int32_t status, const std::vector<uint8_t> &answer, uint32_t outLength, bool in);
    // One control transfer; false: STALL. `in` receives a GET's answer.
    bool Control(const uint8_t setup[8], const uint8_t *out, uint32_t outLen, std::vector<uint8_t> &in);
    bool Standard(const uint8_t setup[8], std::vector<uint8_t> &in);
    bool ClassRequest(uint8_t bRequest, uint8_t selector, uint8_t entity, uint8_t interface, uint16_t wLength,
                      const uint8_t *out, std::vector<uint8_t> &in);
    bool VendorUnit(uint8_t unit, uint8_t bRequest, uint8_t selector, uint16_t wLength, const uint8_t *out,
                    std::vector<uint8_t> &in);
    bool StdControl(uint8_t table, uint8_t bRequest, uint8_t selector, uint16_t wLength, const uint8_t *out,
                    std::vector<uint8_t> &in);
    bool PanTilt(uint8_t bRequest, uint16_t wLength, const uint8_t *out, std::vector<uint8_t> &in);
    bool Streaming(uint8_t bRequest, uint8_t selector, uint16_t wLength, const uint8_t *out,
                   std::vector<uint8_t> &in);
    void BuildDescriptors();
    std::vector<uint8_t> StringDescriptor(uint8_t index) const;

    const sim::SimPersona m_Persona;
    const UsbipUnitIds m_Ids;
    std::unique_ptr<sim::CSimCamera> m_pCam;
    std::vector<uint8_t> m_Device, m_Config;
    std::vector<uint8_t> m_Probe;   // the streaming probe/commit state
    std::vector<uint8_t> m_abStreaming;   // streaming interface numbers (replay)
    uint8_t m_bErrorCode = 0;       // VC_REQUEST_ERROR_CODE_CONTROL
    bool m_bReadOpen = false;       // a read request waits for its GET
    uint8_t m_bReadUnit = 0, m_bReadSelector = 0;
    std::mutex m_StatsLock;
    UsbipCameraStats m_Stats;
    std::atomic<uint64_t> m_qwHoldAfter{0};
    std::mutex m_HeldLock;   // before m_WriteLock
    std::vector<Held> m_Held;
    std::mutex m_WriteLock;
    int m_fd = -1;
    uint32_t m_dwClient = 0;
    std::thread m_Thread;
    std::atomic<bool> m_bServing{false};
    int m_nPort = -1;
};

}  // namespace kiro::e2e
