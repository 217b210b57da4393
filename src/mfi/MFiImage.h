// Firmware images with an MFi block: generation from an INI file and the
// INI recovery from an image.
#pragma once

#include "KiroSDK.h"

class CKiroBin;
class CMpFeatures;

namespace kiro {

// Paths are copied into buffers of this many wide characters, terminator
// included; a longer path fails instead of being cut.
constexpr size_t kMFiPathChars = 520;

// Loads the image (validated), fills the record from the INI, builds the
// block and returns the image with its length rounded up to 32 bytes.
// 0; 1-6 loader codes; 7-9 INI codes; 10 block too large; 11 INI not found.
BYTE GenerateMFiFirmware(CKiroBin &bin, CMpFeatures &rec, const char *pszBinPath, const char *pszIniPath,
                         BYTE *pOutImage, DWORD *pdwOutLen);
// Recovers the INI keys from the image's MFi block. 0; 1-6 loader codes;
// 11 INI path unusable; 12 no MFi block.
BYTE GenerateMFiIniFromBin(CKiroBin &bin, const char *pszBinPath, const char *pszIniPath);

// Image length after the block is placed: the last byte above 0x1000 that is
// not 0xFF, rounded up to a multiple of 32.
DWORD MFiImageLength(const BYTE *pImage);

}  // namespace kiro
