// libFuzzer target: an MFi INI file through the feature load (section
// "MP_FEATURES", the serial counter written back), then the block built from
// whatever the load accepted.
#include "FuzzFiles.h"
#include "image/KiroBin.h"
#include "mfi/MpFeatures.h"

#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = kirofuzz::FuzzPath("features.ini");
    static const std::wstring wpath = kirofuzz::Wide(path);
    static CKiroBin *bin = new CKiroBin;
    static CMpFeatures *rec = new CMpFeatures;
    kirofuzz::WriteFuzzFile(path, data, size);
    rec->Reset();

    const BYTE r = bin->LoadMFiFeatures(wpath.c_str(), *rec);
    if (r != 0 && r != CKiroBin::MFI_SERIAL_TOO_LONG && r != CKiroBin::MFI_SERIAL_BAD_DIGIT &&
        r != CKiroBin::MFI_PARAMS_TOO_LONG)
        __builtin_trap();
    if (r != 0)
        return 0;
    std::unique_ptr<BYTE[]> image(new BYTE[CKiroBin::kImageSize]);
    std::memset(image.get(), 0xFF, CKiroBin::kImageSize);
    const BYTE b = rec->BuildMFiBlock(image.get());
    if (b != CMpFeatures::MFI_OK && b != CMpFeatures::MFI_BLOCK_TOO_LARGE)
        __builtin_trap();
    // Nothing outside the block is touched.
    for (size_t i = 0; i < CKiroBin::kImageSize; ++i)
        if ((i < CMpFeatures::kBlockOffset || i >= CMpFeatures::kBlockOffset + CMpFeatures::kBlockSize) &&
            image[i] != 0xFF)
            __builtin_trap();
    return 0;
}
