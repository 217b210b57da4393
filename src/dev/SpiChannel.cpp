// The SPI command channel: raw transactions the controller shifts out on its
// SPI bus, flash status polling, and the switches that open and close the
// external ROM for writing.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <cstring>

using namespace kiro;

namespace {

// Registers of the channel.
constexpr WORD kRegSpiData = 0x0100;      // command bytes out, clocked-in bytes back
constexpr WORD kRegSpiReadLen = 0x0046;
constexpr WORD kRegSpiControl = 0x0049;   // bit 0 busy; 0x004A command length, 0x004B 1
constexpr BYTE kSpiSetup = 0x14;
constexpr BYTE kSpiStartRead = 0x37;
constexpr BYTE kSpiStartWrite = 0x35;
constexpr BYTE kSpiRelease = 0x00;
constexpr BYTE kSpiBusy = 0x01;
constexpr DWORD kSpiBudgetMs = 500;
constexpr DWORD kSpiMaxData = 255;

// Flash opcodes and status bits.
constexpr BYTE kOpWriteStatus = 0x01;
constexpr BYTE kOpReadStatus = 0x05;
constexpr BYTE kOpWriteEnable = 0x06;
constexpr BYTE kOpEnableWriteStatus = 0x50;
constexpr BYTE kStatusWip = 0x01;
constexpr BYTE kStatusBp = 0x0C;
constexpr BYTE kStatusProtected = 0x8C;
constexpr BYTE kStatusOpen = 0x00;

constexpr DWORD kBusyPollMs = 3;
constexpr uint64_t kShortWaitUs = 20000;
constexpr DWORD kBlockProtectSettleMs = 100;
constexpr int kBlockProtectAttempts = 5;
constexpr int kEmPasses = 4;

}  // namespace

bool CKiroDev::HasExMemEm() const
{
    return FieldContains(m_XuCtrlVer.sExMemPrefix, sizeof m_XuCtrlVer.sExMemPrefix, "EM");
}

namespace {

// The flash's status register: through the command channel on the first
// family, from the firmware's own status control on the others.
// The first family reads the flash status through the SPI command channel;
// the others have a control for it.
bool StatusThroughChannel(const CKiroDev &dev)
{
    return dev.m_Backend.dwFamily == 1;
}

BOOL ReadFlashStatus(CKiroDev &dev, BYTE &status)
{
    if (!StatusThroughChannel(dev))
        return dev.XuGetSpiStatus(&status);
    BYTE cmd[8] = {kOpReadStatus};
    const BOOL read = dev.SpiCmdGet(cmd, 1, 1);
    status = cmd[0];
    return read;
}

// Steps 1-3 and the busy poll shared by both transaction kinds; `start` is
// the control value that starts the transaction.
BOOL SpiTransact(CKiroDev &dev, BYTE *pBuf, DWORD dwCmdLen, DWORD dwReadLen, BYTE start, const char *timeoutLine)
{
    const DWORD t0 = port::TickCount();
    if (dwCmdLen == 0 || dwCmdLen > kSpiMaxData || dwReadLen > kSpiMaxData)
        return FALSE;
    if (!dev.XuRegWrite(kRegSpiData, dwCmdLen, pBuf))
        return FALSE;
    BYTE setup[3] = {kSpiSetup, static_cast<BYTE>(dwCmdLen), 0x01};
    if (!dev.XuRegWrite(kRegSpiControl, sizeof setup, setup))
        return FALSE;
    if (start == kSpiStartRead) {
        BYTE n = static_cast<BYTE>(dwReadLen);
        if (!dev.XuRegWrite(kRegSpiReadLen, 1, &n))
            return FALSE;
    }
    if (!dev.XuRegWrite(kRegSpiControl, 1, &start))
        return FALSE;
    for (;;) {
        BYTE control = 0;
        if (!dev.XuRegRead(kRegSpiControl, 1, &control))
            return FALSE;
        // The budget is checked before the busy bit: an idle channel seen
        // too late still counts as a time-out.
        if (port::TickCount() - t0 > kSpiBudgetMs) {
            XTRACEX("%s", timeoutLine);
            return FALSE;
        }
        if (!(control & kSpiBusy))
            break;
    }
    BYTE release = kSpiRelease;
    return dev.XuRegWrite(kRegSpiControl, 1, &release);
}

}  // namespace

BOOL CKiroDev::SpiCmdGet(BYTE *pBuf, DWORD dwReadLen, DWORD dwCmdLen)
{
    XTRACE_ENTER(3, "CKiroDev::SpiCmdGet");
    BOOL ok = pBuf && SpiTransact(*this, pBuf, dwCmdLen, dwReadLen, kSpiStartRead, "SpiCmdGet Time Out.XXXXXXXXXX");
    if (ok && dwReadLen)
        ok = XuRegRead(kRegSpiData, dwReadLen, pBuf);
    if (!ok)
        XTRACEX("SpiCmdGet FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::SpiCmdGet");
    return ok;
}

BOOL CKiroDev::SpiCmdSet(BYTE *pBuf, DWORD dwLen)
{
    XTRACE_ENTER(3, "CKiroDev::SpiCmdSet");
    BOOL ok = pBuf && SpiTransact(*this, pBuf, dwLen, 0, kSpiStartWrite, "SpiCmdSet Time Out.XXXXXXXXXX");
    if (!ok)
        XTRACEX("SpiCmdSet FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::SpiCmdSet");
    return ok;
}

BOOL CKiroDev::SpiWaitBusReady(DWORD dwTimeoutMs)
{
    XTRACE_ENTER(3, "CKiroDev::SpiWaitBusReady");
    const DWORD t0 = port::TickCount();
    BOOL result = FALSE;
    for (;;) {
        BYTE status = 0;
        if (!ReadFlashStatus(*this, status)) {
            XTRACEX("SpiWaitBusReady FAILED.XXXXXXXXXX");
            break;
        }
        if (!(status & kStatusWip)) {
            const DWORD elapsed = port::TickCount() - t0;
            if (dwTimeoutMs && elapsed > dwTimeoutMs) {
                XTRACEX("SpiWaitBusReady TIMEOUT!!!:%d XXXXXXXXXX", static_cast<int>(elapsed));
                break;
            }
            result = TRUE;
            break;
        }
        port::SleepMs(kBusyPollMs);
        const DWORD elapsed = port::TickCount() - t0;
        if (dwTimeoutMs && elapsed >= dwTimeoutMs) {
            XTRACEX("SpiWaitBusReady TIMEOUT!!!:%d XXXXXXXXXX", static_cast<int>(elapsed));
            break;
        }
    }
    XTRACE_LEAVE(3, "CKiroDev::SpiWaitBusReady");
    return result;
}

DWORD kiro::FlashCycleTypicalUs(FlashCycle cycle)
{
    // Winbond W25X05CL, AC electrical characteristics, typical column:
    // tW, tSE, tBE1, tBE2, tCE (its 64 KiB).
    switch (cycle) {
    case CYCLE_STATUS_WRITE:
        return 10000;
    case CYCLE_SECTOR_ERASE:
        return 30000;
    case CYCLE_BLOCK32_ERASE:
        return 120000;
    case CYCLE_BLOCK64_ERASE:
        return 150000;
    case CYCLE_CHIP_ERASE_64K:
        return 250000;
    }
    return 0;
}

DWORD kiro::FlashCycleEarliestUs(FlashCycle cycle)
{
    // Parts differ by maker and revision and may beat the typical figure;
    // none is taken to take less than half of it. Waiting that long costs
    // nothing a status read could have gained.
    return FlashCycleTypicalUs(cycle) / 2;
}

DWORD CKiroDev::SpiStatusReadTransfers() const
{
    // Command, set-up, read length, start, the busy check (a read exchange),
    // release, the data (a read exchange).
    return StatusThroughChannel(*this) ? 9 : 2;
}

BOOL CKiroDev::SpiPollBusReady(DWORD dwTimeoutMs, BYTE *pStatus, uint64_t qwNotBeforeUs, DWORD *pdwReadUs)
{
    XTRACE_ENTER(3, "CKiroDev::SpiPollBusReady");
    const DWORD t0 = port::TickCount();
    BOOL result = FALSE;
    const uint64_t now = port::MonotonicMicros();
    if (qwNotBeforeUs > now) {
        // A read before the part can be done only costs transfers (nine on
        // the first family): wait that time instead. A sleep may overshoot
        // by a system timer tick (about 16 ms on Windows), which a status
        // write's few milliseconds could not absorb: those are waited on
        // the clock.
        const uint64_t waitUs = qwNotBeforeUs - now;
        if (waitUs < kShortWaitUs)
            DelayMicroSeconds(static_cast<WORD>(waitUs));
        else
            port::SleepMs(static_cast<DWORD>(waitUs / 1000 < dwTimeoutMs ? waitUs / 1000 : dwTimeoutMs));
    }
    for (;;) {
        BYTE status = 0;
        const uint64_t readStart = port::MonotonicMicros();
        if (!ReadFlashStatus(*this, status)) {
            XTRACEX("SpiPollBusReady FAILED.XXXXXXXXXX");
            break;
        }
        if (pdwReadUs)
            *pdwReadUs = static_cast<DWORD>(port::MonotonicMicros() - readStart);
        if (pStatus)
            *pStatus = status;
        if (!(status & kStatusWip)) {
            result = TRUE;
            break;
        }
        const DWORD elapsed = port::TickCount() - t0;
        if (elapsed >= dwTimeoutMs) {
            XTRACEX("SpiPollBusReady TIMEOUT!!!:%d XXXXXXXXXX", static_cast<int>(elapsed));
            break;
        }
    }
    XTRACE_LEAVE(3, "CKiroDev::SpiPollBusReady");
    return result;
}

BOOL CKiroDev::XuGetSpiStatus(BYTE *pSpiStatus)
{
    XTRACE_ENTER(3, "CKiroDev::XuGetSpiStatus");
    BYTE packet[kXuSeqPacket] = {};
    BOOL ok = pSpiStatus && XuGetSeqWrapper(XU_CTRL_SPI_STATUS, packet);
    if (ok) {
        *pSpiStatus = packet[3];
        XTRACE3("Get pSpiStatus = 0x%02X", packet[3]);
    } else {
        XTRACEX("XuGetSpiStatus FAILED.XXXXXXXXXX");
    }
    XTRACE_LEAVE(3, "CKiroDev::XuGetSpiStatus");
    return ok;
}

BOOL CKiroDev::XuSetSpiStatus(BYTE bSpiStatus)
{
    XTRACE_ENTER(3, "CKiroDev::XuSetSpiStatus");
    BYTE packet[kXuSeqPacket] = {};
    packet[0] = kXuSeqWrite;
    packet[3] = bSpiStatus;
    XTRACE3("Set bSpiStatus = 0x%02X", bSpiStatus);
    BOOL ok = XuSetSeqWrapper(XU_CTRL_SPI_STATUS, packet);
    if (!ok)
        XTRACEX("XuSetSpiStatus FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::XuSetSpiStatus");
    return ok;
}

BOOL CKiroDev::XuSetWriteProtect(BYTE bWriteProtect)
{
    XTRACE_ENTER(3, "CKiroDev::XuSetWriteProtect");
    XTRACE3("Set bWriteProtect = 0x%02X", bWriteProtect);
    DWORD count = 0;
    BOOL ok = SetAsOneRequest(XU_CTRL_WRITE_PROTECT, &bWriteProtect, 1, &count);
    if (!ok)
        XTRACEX("XuSetWriteProtect FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::XuSetWriteProtect");
    return ok;
}

BOOL CKiroDev::XuSetExtRomType(BYTE bExtRomType)
{
    XTRACE_ENTER(0, "CKiroDev::XuSetExtRomType");
    XTRACE0("Set bExtRomType = 0x%02X", bExtRomType);
    DWORD count = 0;
    BOOL ok = SetAsOneRequest(XU_CTRL_EXT_ROM_TYPE, &bExtRomType, 1, &count);
    if (!ok)
        XTRACEX("XuSetExtRomType FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::XuSetExtRomType");
    return ok;
}

BOOL CKiroDev::SetExtRomType()
{
    XTRACE_ENTER(0, "CKiroDev::SetExtRomType");
    BOOL ok = XuSetExtRomType(static_cast<BYTE>(m_wExtRomType));
    if (!ok)
        XTRACEX("SetExtRomType FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::SetExtRomType");
    return ok;
}

BOOL CKiroDev::SpiBlockProtect(BYTE bProtect)
{
    XTRACE_ENTER(3, "CKiroDev::SpiBlockProtect");
    if (m_wExtRomType != kExtRomSpiFlash) {
        XTRACE_LEAVE(3, "CKiroDev::SpiBlockProtect");
        return TRUE;
    }
    const BYTE want = bProtect ? kStatusBp : 0x00;
    BOOL ok = TRUE;
    for (int attempt = 0; ok && attempt < kBlockProtectAttempts; ++attempt) {
        BYTE ewsr[1] = {kOpEnableWriteStatus};
        ok = SpiCmdSet(ewsr, sizeof ewsr);
        if (!ok)
            break;
        port::SleepMs(kBlockProtectSettleMs);
        BYTE wrsr[2] = {kOpWriteStatus, bProtect ? kStatusProtected : kStatusOpen};
        ok = SpiCmdSet(wrsr, sizeof wrsr);
        if (!ok)
            break;
        port::SleepMs(kBlockProtectSettleMs);
        BYTE rdsr[8] = {kOpReadStatus};
        ok = SpiCmdGet(rdsr, 1, 1);
        if (!ok)
            break;
        port::SleepMs(kBlockProtectSettleMs);
        if ((rdsr[0] & kStatusBp) == want)
            break;
    }
    if (ok) {
        BYTE wren[1] = {kOpWriteEnable};
        ok = SpiCmdSet(wren, sizeof wren);
        if (ok)
            port::SleepMs(kBlockProtectSettleMs);
    }
    if (!ok)
        XTRACEX("SpiBlockProtect FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::SpiBlockProtect");
    return ok;
}

// A status write keeps the part busy for its write time; the protect bits
// can be read once it is done.
constexpr DWORD kStatusWriteWaitMs = 3000;

BOOL CKiroDev::SpiBlockProtectPolled(BYTE bProtect, const std::function<BOOL()> &whileBusy, DWORD *pdwReadUs)
{
    XTRACE_ENTER(3, "CKiroDev::SpiBlockProtectPolled");
    if (m_wExtRomType != kExtRomSpiFlash) {
        XTRACE_LEAVE(3, "CKiroDev::SpiBlockProtectPolled");
        return TRUE;
    }
    const BYTE want = bProtect ? kStatusBp : 0x00;
    BOOL ok = TRUE;
    bool shown = false, ran = !whileBusy;
    BYTE status = 0;
    for (int attempt = 0; ok && attempt < kBlockProtectAttempts; ++attempt) {
        BYTE ewsr[1] = {kOpEnableWriteStatus};
        BYTE wrsr[2] = {kOpWriteStatus, bProtect ? kStatusProtected : kStatusOpen};
        ok = SpiCmdSet(ewsr, sizeof ewsr) && SpiCmdSet(wrsr, sizeof wrsr);
        const uint64_t sent = port::MonotonicMicros();
        if (ok && !ran) {
            ran = true;
            ok = whileBusy();
        }
        ok = ok && SpiPollBusReady(kStatusWriteWaitMs, &status, sent + FlashCycleEarliestUs(CYCLE_STATUS_WRITE),
                                   pdwReadUs);
        if (ok && (status & kStatusBp) == want) {
            shown = true;
            break;
        }
    }
    // No write enable after it (the plain path's habit): the firmware's
    // erases and programs set the latch themselves, and the raw erase sends
    // its own. A status that never showed the bits is a failure: a closed
    // ROM that is still open would otherwise pass as closed.
    if (ok && !shown) {
        XTRACEX("SpiBlockProtectPolled status 0x%02X XXXXXXXXXX", status);
        ok = FALSE;
    }
    if (!ok)
        XTRACEX("SpiBlockProtectPolled FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::SpiBlockProtectPolled");
    return ok;
}

BOOL CKiroDev::ExtRomWriteEnablePolled(BOOL xEnable, DWORD *pdwReadUs)
{
    XTRACE_ENTER(3, "CKiroDev::ExtRomWriteEnablePolled");
    BOOL ok = TRUE;
    if (m_wExtRomType != kExtRomSpiFlash) {
        ok = xEnable ? (SetGpio(0, FALSE, true) && XuSetWriteProtect(0))
                     : (XuSetWriteProtect(1) && SetGpio(0, TRUE, true));
    } else if (HasExMemEm()) {
        const BYTE want = xEnable ? 0x00 : kStatusBp;
        bool shown = false;
        BYTE status = 0;
        for (int pass = 0; ok && pass < kEmPasses; ++pass) {
            ok = xEnable ? (XuSetWriteProtect(0) && XuSetSpiStatus(kStatusOpen)) : XuSetSpiStatus(kStatusProtected);
            const uint64_t sent = port::MonotonicMicros();
            if (ok && !xEnable)
                ok = XuSetWriteProtect(1);
            ok = ok && SpiPollBusReady(kStatusWriteWaitMs, &status, sent + FlashCycleEarliestUs(CYCLE_STATUS_WRITE),
                                       pdwReadUs);
            if (ok && (status & kStatusBp) == want) {
                shown = true;
                break;
            }
        }
        if (ok && !shown) {
            XTRACEX("ExtRomWriteEnablePolled status 0x%02X XXXXXXXXXX", status);
            ok = FALSE;
        }
    } else if (xEnable) {
        ok = SetGpio(0, TRUE, true) && SpiBlockProtectPolled(0, nullptr, pdwReadUs);
    } else {
        // The protect pin goes low while the part writes its status: the
        // part took the write when it was sent (its SRWD bit was clear, so
        // the pin did not matter), and the pin's register accesses need not
        // wait for the write to end.
        ok = SpiBlockProtectPolled(1, [this]() { return SetGpio(0, FALSE, true); }, pdwReadUs);
    }
    if (!ok)
        XTRACEX("ExtRomWriteEnablePolled FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::ExtRomWriteEnablePolled");
    return ok;
}

BOOL CKiroDev::ExtRomWriteEnable(BOOL xEnable)
{
    XTRACE_ENTER(3, "CKiroDev::ExtRomWriteEnable");
    BOOL ok = TRUE;
    const DWORD delay = m_FlashInfo.wWriteDelay & 0xFF;
    if (m_wExtRomType != kExtRomSpiFlash) {
        ok = xEnable ? (SetGpio(0, FALSE) && XuSetWriteProtect(0)) : (XuSetWriteProtect(1) && SetGpio(0, TRUE));
    } else if (HasExMemEm()) {
        const BYTE want = xEnable ? 0x00 : kStatusBp;
        for (int pass = 0; ok && pass < kEmPasses; ++pass) {
            BYTE status = 0;
            if (xEnable) {
                ok = XuSetWriteProtect(0);
                if (ok) {
                    port::SleepMs(delay);
                    ok = XuSetSpiStatus(kStatusOpen);
                }
                if (ok)
                    port::SleepMs(delay);
            } else {
                ok = XuSetSpiStatus(kStatusProtected) && XuSetWriteProtect(1);
                if (ok)
                    port::SleepMs(delay);
            }
            ok = ok && XuGetSpiStatus(&status);
            if (ok && (status & kStatusBp) == want)
                break;
        }
    } else {
        ok = xEnable ? (SetGpio(0, TRUE) && SpiBlockProtect(0)) : (SpiBlockProtect(1) && SetGpio(0, FALSE));
    }
    if (!ok)
        XTRACEX("ExtRomWriteEnable FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(3, "CKiroDev::ExtRomWriteEnable");
    return ok;
}
