// libFuzzer target: the library's reading of what a virtual-camera server
// answers: a frame (length prefix, header, body) checked against the request
// it must answer, then the camera records of a LIST answer.
//
// Input: byte 0 the request's message type, bytes 1-4 its tag (little-endian),
// then the frame as it arrives on the socket.
#include "sim/SimProtocol.h"
#include "sim/SimWire.h"
#include "uvc/SimLink.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 5 + kiro::sim::WIRE_LEN_PREFIX)
        return 0;
    const uint8_t type = data[0];
    const uint32_t tag = data[1] | (data[2] << 8) | (data[3] << 16) | (static_cast<uint32_t>(data[4]) << 24);
    const uint8_t *frame = data + 5;
    const size_t frameLen = size - 5;
    // What the link does: the prefix says how much follows; a length that
    // does not fit what arrived is refused before the payload is read.
    const uint32_t len = kiro::sim::FrameLength(frame);
    if (len < kiro::sim::WIRE_HEADER_LEN || len > kiro::sim::WIRE_MAX_PAYLOAD ||
        len > frameLen - kiro::sim::WIRE_LEN_PREFIX)
        return 0;
    // A copy of exactly the payload, so that a read past it is caught.
    std::vector<uint8_t> payload(frame + kiro::sim::WIRE_LEN_PREFIX, frame + kiro::sim::WIRE_LEN_PREFIX + len);
    uint8_t status = 0;
    std::vector<uint8_t> body;
    if (!kiro::SimDecodeAnswer(payload.data(), payload.size(), type, tag, status, body))
        return 0;
    std::vector<kiro::SimCameraInfo> cams;
    if (kiro::SimDecodeCameraList(body.data(), body.size(), cams) && cams.size() > kiro::sim::WIRE_MAX_CAMERAS)
        __builtin_trap();
    return 0;
}
