// libFuzzer target: a .bin image file through the loader, as the upgrade and
// the MFi exports read it, then the readers of a loaded image: the firmware
// version record, the written lengths and the CRC-16.
#include "FuzzFiles.h"
#include "image/KiroBin.h"
#include "image/Upgrade.h"
#include "mfi/MFiImage.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = kirofuzz::FuzzPath("image.bin");
    static const std::wstring wpath = kirofuzz::Wide(path);
    static CKiroBin *bin = new CKiroBin;
    kirofuzz::WriteFuzzFile(path, data, size);

    // Exactly the image size on the heap, so a read past it is caught.
    std::unique_ptr<BYTE[]> image(new BYTE[CKiroBin::kImageSize]);
    std::memset(image.get(), 0xFF, CKiroBin::kImageSize);
    // The last byte picks validation (0) or none (1), as the exports allow.
    const DWORD option = size ? (data[size - 1] & 1) : 0;
    const BYTE r = bin->LoadBinFileFromPath2(image.get(), wpath.c_str(), option);
    if (r > CKiroBin::BIN_SIGNATURE_MISMATCH && r != CKiroBin::BIN_EMPTY)
        __builtin_trap();
    // Only an empty file is refused as empty, and every empty file is.
    if ((r == CKiroBin::BIN_EMPTY) != (size == 0))
        __builtin_trap();
    if (r == CKiroBin::BIN_OK) {
        // A loaded image is the file, byte for byte.
        if (size > CKiroBin::kImageSize || std::memcmp(image.get(), data, size) != 0)
            __builtin_trap();
        if (option == 0 && size % 512 != 0)
            __builtin_trap();
    } else if (size <= CKiroBin::kImageSize) {
        // A refused file still reaches the image readers below, laid out
        // as it would be in the buffer.
        std::memcpy(image.get(), data, size);
    }

    BYTE ver[16];
    const BYTE v = kiro::FwVerFromImage(image.get(), ver);
    if (v != 0 && v != kiro::kFwVerNoLayout)
        __builtin_trap();
    const DWORD written = kiro::UpgradeWrittenLength(image.get());
    if (written < 0x4000 || written > kiro::kUpgradeImageSize || written % 32 != 0)
        __builtin_trap();
    const DWORD mfiLen = kiro::MFiImageLength(image.get());
    if (mfiLen > CKiroBin::kImageSize)
        __builtin_trap();
    volatile WORD crc = CKiroBin::CRC16Calculate(image.get(), CKiroBin::kImageSize);
    (void)crc;
    return 0;
}
