// libFuzzer target: the INI recovery from a firmware image (section
// "MP_SETTING" and the MFi keys) on an image whose MFi block at 0x6000 is the
// fuzz input; the recovered INI is loaded back as a host would.
#include "FuzzFiles.h"
#include "image/KiroBin.h"
#include "mfi/MFiImage.h"
#include "mfi/MpFeatures.h"

#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string binPath = kirofuzz::FuzzPath("mfi.bin");
    static const std::string iniPath = kirofuzz::FuzzPath("mfi.ini");
    static CKiroBin *bin = new CKiroBin;
    static CMpFeatures *rec = new CMpFeatures;

    // An image that passes the loader's checks: 0x7000 bytes (a multiple of
    // 512), erased flash except the block.
    std::vector<uint8_t> image(CMpFeatures::kBlockOffset + CMpFeatures::kBlockSize, 0xFF);
    std::memcpy(image.data() + CMpFeatures::kBlockOffset, data, std::min(size, CMpFeatures::kBlockSize));
    // Most inputs should carry the block's signature.
    if (size > 0 && (data[0] & 1)) {
        image[CMpFeatures::kBlockOffset] = 0x99;
        image[CMpFeatures::kBlockOffset + 1] = 0x01;
    }
    kirofuzz::WriteFuzzFile(binPath, image.data(), image.size());
    std::remove(iniPath.c_str());

    const BYTE r = kiro::GenerateMFiIniFromBin(*bin, binPath.c_str(), iniPath.c_str());
    if (r != CMpFeatures::MFI_OK && r != CMpFeatures::MFI_BAD_SIGNATURE)
        __builtin_trap();
    if (r == CMpFeatures::MFI_OK) {
        rec->Reset();
        const std::wstring wini = kirofuzz::Wide(iniPath);
        const BYTE back = bin->LoadMFiFeatures(wini.c_str(), *rec);
        if (back > CKiroBin::MFI_PARAMS_TOO_LONG)
            __builtin_trap();
    }
    return 0;
}
