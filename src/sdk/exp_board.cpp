#include "sdk/ExportFrame.h"

using namespace kiro;

namespace {

constexpr WORD kRegLed = 0x0020;
constexpr WORD kRegI2cAddr = 0x0B51;
constexpr WORD kRegUserArea = 0x0BF8;
constexpr WORD kRegWindow = 0x0BF9;
// The board's image sensor; every other I2C device is reached by pointing
// the sensor-register path at it and back again.
constexpr BYTE kSensorI2cAddr = 0x6E;

// The first 64 KiB hold the firmware and are not the host's to touch.
constexpr DWORD kUserAreaFirst = 0x10000;
constexpr DWORD kUserAreaEnd = 0x200000;
constexpr WORD kUserSectorFirst = 16, kUserSectorLast = 511;

constexpr BYTE kSpaceExtRomRead512 = 0x18;
constexpr BYTE kReadOptionFast = 1;

bool UserAreaRange(DWORD dwAddr, DWORD dwLen)
{
    return dwAddr >= kUserAreaFirst && dwAddr < kUserAreaEnd &&
           static_cast<uint64_t>(dwAddr) + dwLen <= kUserAreaEnd;
}

BOOL RegWriteByte(BYTE bIndex, WORD wReg, BYTE bValue)
{
    KIRO_CHECK_DEV(bIndex);
    return DevAt(bIndex)->XuRegWrite(wReg, 1, &bValue);
}

// The user-area flag is raised around the transfer whatever the transfer
// does, so the firmware never stays in user-area mode.
template <class Transfer>
BOOL UserAreaTransfer(DWORD dwAddr, DWORD dwLen, BYTE bIndex, Transfer &&transfer)
{
    if (!UserAreaRange(dwAddr, dwLen))
        return FALSE;
    KIRO_CHECK_DEV(bIndex);
    RegWriteByte(bIndex, kRegUserArea, 1);
    const BOOL result = dwLen == 0 ? FALSE : transfer();
    RegWriteByte(bIndex, kRegUserArea, 0);
    return result;
}

// Points the sensor-register path at `bSlave` for one transfer and back at
// the sensor on every path out: a foreign address left in 0x0B51 sends every
// later sensor access (identification included) to a device that is not the
// sensor, and the camera drops out of every enumeration until power-cycled.
// The restore is attempted even when the address write failed, as the camera
// may have taken the address before the request failed.
template <class Transfer>
BOOL I2cTransfer(BYTE bSlave, BYTE bIndex, Transfer &&transfer)
{
    BOOL ok = FALSE;
    try {
        ok = RegWriteByte(bIndex, kRegI2cAddr, bSlave) && DevIndexOk(bIndex) && transfer(*DevAt(bIndex));
    } catch (...) {
        RegWriteByte(bIndex, kRegI2cAddr, kSensorI2cAddr);
        throw;
    }
    const BOOL restored = RegWriteByte(bIndex, kRegI2cAddr, kSensorI2cAddr);
    return ok && restored;
}

}  // namespace

KIRO_API BOOL TIVEX_ZtLedControl(BOOL bOn, BYTE bLed, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        BYTE v = 0;
        if (!DevAt(bIndex)->XuRegRead(kRegLed, 1, &v))
            return FALSE;
        static constexpr BYTE kLedBit[] = {0x04, 0x10, 0x40};
        if (bLed < sizeof kLedBit) {
            if (bOn)
                v = static_cast<BYTE>(v | kLedBit[bLed]);
            else
                v = static_cast<BYTE>(v & ~kLedBit[bLed]);
        }
        return RegWriteByte(bIndex, kRegLed, v);
    });
}

KIRO_API BOOL TIVEX_ZtExtRomRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        return UserAreaTransfer(dwAddr, dwLen, bIndex, [&] {
            return TIVEX_DwAddrRead(dwAddr, dwLen, pData, bIndex, kSpaceExtRomRead512, kReadOptionFast);
        });
    });
}

KIRO_API BOOL TIVEX_ZtExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        return UserAreaTransfer(dwAddr, dwLen, bIndex, [&] {
            // The 32-bit 512-byte write with its checks: bounded by the
            // fitted part (a 64 KiB part would wrap the user area onto the
            // firmware), the protection lifted, the written bytes read back.
            return TIVEX_DwExtRomWrite512(dwAddr, dwLen, pData, bIndex);
        });
    });
}

KIRO_API BOOL TIVEX_ZtSpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (wSector < kUserSectorFirst || wSector > kUserSectorLast)
            return FALSE;
        return TIVEX_SpiCmdSectorEraseDwById(wSector, bIndex);
    });
}

KIRO_API BOOL TIVEX_ZtSpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        if (dwAddr < kUserAreaFirst || dwAddr >= kUserAreaEnd)
            return FALSE;
        return TIVEX_SpiCmdSectorEraseDwByAddr(dwAddr, bIndex);
    });
}

KIRO_API BOOL TIVEX_ZtDacWrite(BYTE bDacAddr, BYTE bLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV(bIndex);
        if (bLen == 0)
            return FALSE;
        // A register without a value moves nothing, so nothing is sent.
        if (bLen == 1)
            return FALSE;
        return I2cTransfer(bDacAddr, bIndex,
                           [&](CKiroDev &d) { return d.XuSensorRegWrite(pData[0], bLen - 1u, pData + 1); });
    });
}

KIRO_API BOOL TIVEX_ZtI2CWrite(BYTE bSlave, WORD wReg, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return I2cTransfer(bSlave, bIndex, [&](CKiroDev &d) { return d.XuSensorRegWrite(wReg, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ZtI2CRead(BYTE bSlave, WORD wReg, DWORD dwLen, BYTE *pData, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pData);
        KIRO_CHECK_DEV_LEN(bIndex, dwLen);
        return I2cTransfer(bSlave, bIndex, [&](CKiroDev &d) { return d.XuSensorRegRead(wReg, dwLen, pData); });
    });
}

KIRO_API BOOL TIVEX_ZtConfigureWindow(WORD wWidth, WORD wHeight, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        BYTE be[4] = {static_cast<BYTE>(wWidth >> 8), static_cast<BYTE>(wWidth), static_cast<BYTE>(wHeight >> 8),
                      static_cast<BYTE>(wHeight)};
        return DevAt(bIndex)->XuRegWrite(kRegWindow, sizeof be, be);
    });
}
