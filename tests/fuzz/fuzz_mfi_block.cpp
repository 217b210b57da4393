// libFuzzer target: every reader of the MFi block on arbitrary bytes. The
// block lives in a heap buffer of exactly 4096 bytes so that AddressSanitizer
// catches any read past it.
#include "mfi/MFiBlockDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kiro::mfi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<uint8_t[]> block(new uint8_t[kBlockSize]);
    // Short inputs are repeated to fill the block, so texts and lengths
    // near its end are as likely as anywhere else.
    for (size_t i = 0; i < kBlockSize; ++i)
        block[i] = size ? data[i % size] : 0;
    // Most inputs should get past the signature test.
    if (size > 0 && (data[0] & 1)) {
        block[0] = 0x99;
        block[1] = 0x01;
    }
    const uint8_t *b = block.get();

    HeaderView h = DecodeHeader(b);
    size_t sink = h.bChecksum1Ok + h.bChecksum2Ok;
    for (const ParamView &p : WalkParams(b, h.wParamTotal)) {
        if (p.offset + p.wLength > kBlockSize)
            __builtin_trap();
        sink += TextAt(b, p.dataOffset).size();
        for (const ParamView &s : WalkSubParams(b, p))
            sink += TextAt(b, s.dataOffset).size() + s.dataLength;
        ProtocolFields f = ProtocolOf(b, p);
        sink += f.name.size() + f.bAction;
    }
    std::string text;
    const uint16_t descs[][2] = {{h.wProtocolAddr, h.wProtocolLen}, {h.wManufacturerAddr, h.wManufacturerLen},
                                 {h.wSerialAddr, h.wSerialLen}, {h.wDevNameAddr, h.wDevNameLen}};
    for (const auto &d : descs)
        sink += DescriptorText(b, d[0], d[1], text) + text.size();
    sink += TextAt(b, AddressOffset(h.wBundleAddr)).size();
    std::vector<IniKey> keys;
    if (CollectIniKeys(b, keys))
        for (const IniKey &k : keys)
            sink += k.value.size();
    volatile size_t keep = sink;
    (void)keep;
    return 0;
}
