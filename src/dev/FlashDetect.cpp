// Which external ROM a camera carries: an I2C EEPROM found by address
// wrap-around, or an SPI flash identified by its ID bytes against the
// supported-flash table, and the flash description handed to the firmware.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <cstring>
#include <mutex>
#include <string>

using namespace kiro;

namespace {

// The header is read only when external firmware is present, and its size byte can settle the ROM
// type without probing.
constexpr WORD kExFwHeaderAddr = 0x0040;
constexpr DWORD kExFwHeaderLen = 24;
constexpr BYTE kHeader32kEeprom = 0x3F;

constexpr WORD kRegI2cStatus = 0x0048;     // 0x01 after a read no EEPROM answered
constexpr BYTE kI2cStatusClear = 0x0F;
constexpr BYTE kI2cNoAnswer = 0x01;
constexpr WORD kRegSpiData = 0x0100;
constexpr WORD kRegFlashRecord = 0x0A27;
constexpr WORD kRegCkStatusOpcode = 0x0A0A;

// One step of the size probe. Up to 16384 bytes wType is dwSize / 128, so 512 gives 0x0004 and
// 16384 gives 0x0080; the 32768 row repeats 0x0080, and XuEEPROMDetect uses kGenBType32k for it.
// Rows must stay in ascending size, because EEPROMDetect takes the first size at which the address
// wraps.
struct EepromCandidate {
    WORD wType;
    DWORD dwSize;
    bool twoByte;
};
// clang-format off
constexpr EepromCandidate kCandidates[] = {
    {0x0004,   512, false},
    {0x0008,  1024, false},
    {0x0010,  2048, false},
    {0x0020,  4096, true},
    {0x0040,  8192, true},
    {0x0080, 16384, true},
    {0x0080, 32768, true},
};
// clang-format on
constexpr WORD kGenBType32k = 0x0100;

// The patterns differ at each of the eight positions, so bytes read back can match one at most.
// EEPROMDetect also uses the first byte of kPatternA as an address to save.
constexpr BYTE kPatternA[8] = {0x55, 0xAA, 0xFF, 0x38, 0x31, 0x21, 0x0B, 0x61};
constexpr BYTE kPatternB[8] = {0x64, 0x9B, 0xEE, 0x49, 0x20, 0x12, 0x1A, 0x72};

std::wstring FlashName(const FlashInfo &f)
{
    std::wstring s;
    for (char16_t c : f.szName) {
        if (!c)
            break;
        s += static_cast<wchar_t>(c);
    }
    return s;
}

bool IdZero(const FlashInfo &f) { return !f.SpiDeviceID0 && !f.SpiDeviceID1 && !f.SpiDeviceID2; }

}  // namespace

bool CKiroDev::ReadExtRomType(BYTE &bType)
{
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    DWORD count = 0;
    BYTE b = 0;
    bool ok = LockDeviceControl(TRUE) && GetExtensionProperty(XU_CTRL_EXT_ROM_TYPE, &b, 1, &count) && count == 1;
    LockDeviceControl(FALSE);
    if (ok)
        bType = b;
    return ok;
}

BOOL CKiroDev::QueryExtRomType()
{
    XTRACE_ENTER(0, "CKiroDev::QueryExtRomType");
    // Detection sets the ROM type and drives the I2C and SPI channels through
    // chains of requests: another process's ROM or register transfer between
    // them would run with this one's ROM type or land in its channel, so the
    // whole detection holds the multi-step lock (the outer lock; the steps
    // take the device mutex inside it, as every other command does).
    if (!LockDevComboCmd(TRUE)) {
        LockDevComboCmd(FALSE);
        XTRACEX("QueryExtRomType() FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::QueryExtRomType");
        return FALSE;
    }
    struct ComboHold {
        CKiroDev *dev;
        ~ComboHold() { dev->LockDevComboCmd(FALSE); }
    } comboHold{this};
    m_bRomDecided = false;
    m_bRomSizeOpen = false;
    // The ROM type the camera has now: the probes change it, and a query
    // that fails puts it back (a camera left on an EEPROM type answers its
    // read cache for flash reads).
    BYTE typeBefore = 0;
    const WORD libTypeBefore = m_wExtRomType;
    const bool typeKnown = ReadExtRomType(typeBefore);
    BOOL ok = FALSE;
    bool decided = false;   // the header settled everything
    bool fullDetect = false;
    do {
        if (m_bBackendValid != 1)
            break;
        if (m_bExtFwPresent) {
            BYTE hdr[kExFwHeaderLen] = {};
            if (!XuExtRomRead(kExFwHeaderAddr, kExFwHeaderLen, hdr)) {
                XTRACEX("XuExtRomRead(EX_FW_HEADER) FAILED.XXXXXXXXXX");
                break;
            }
            const WORD sigHdr = static_cast<WORD>(hdr[0] | (hdr[1] << 8));
            const WORD sigChip = static_cast<WORD>(static_cast<BYTE>(m_Backend.szSignature[0]) |
                                                   (static_cast<BYTE>(m_Backend.szSignature[1]) << 8));
            if (sigHdr == sigChip) {
                if (m_Backend.dwFamily == 1)
                    m_dwRomSize = hdr[22] * 512u;
                else
                    m_dwRomSize = hdr[6] == kHeader32kEeprom ? 0x8000u : hdr[6] * 512u;
                XTRACE0("m_dwRomSize = 0x%02X", static_cast<unsigned>(m_dwRomSize));
                if (m_dwRomSize == 0x10000 && m_bExtMemMode == 1) {
                    m_wExtRomType = kExtRomSpiFlash;
                    if (!(this->*pGetFlashInfo)(reinterpret_cast<BYTE *>(&m_FlashInfo)))
                        break;
                    if (IdZero(m_FlashInfo) || (m_FlashInfo.bMode & kFlashModeHostAuthoritative)) {
                        m_bFwFlashSupFlag = 1;
                        fullDetect = true;
                    } else {
                        // Every row is looked at; the last match wins.
                        for (const FlashInfo &row : SupportedFlashTable) {
                            if (row.SpiReadID != m_FlashInfo.SpiReadID || row.SpiDeviceID0 != m_FlashInfo.SpiDeviceID0 ||
                                row.SpiDeviceID1 != m_FlashInfo.SpiDeviceID1 || row.SpiDeviceID2 != m_FlashInfo.SpiDeviceID2)
                                continue;
                            std::memcpy(m_FlashInfo.szName, row.szName, sizeof m_FlashInfo.szName);
                            m_FlashInfo.bSizeCode = row.bSizeCode;
                            m_FlashInfo.wWriteDelay = static_cast<WORD>(row.wWriteDelay & 0xFF);
                            m_dwFlashSize = FlashChipSize(row);
                            XTRACE0("SPI Device Name = %S", FlashName(row).c_str());
                        }
                        XTRACE0("m_dwRomSize = %d", static_cast<int>(m_dwRomSize));
                        ok = TRUE;
                        decided = true;
                    }
                } else {
                    if (m_dwRomSize >= 0x8000) {
                        m_bRomSizeOpen = m_dwRomSize > 0x8000 && hdr[6] != kHeader32kEeprom;
                        m_dwRomSize = 0x8000;
                        m_wExtRomType = hdr[6] == kHeader32kEeprom ? kGenBType32k : 0x0080;
                    } else {
                        m_wExtRomType = static_cast<WORD>(m_dwRomSize / 128);
                    }
                    m_dwFlashSize = m_dwRomSize;
                    XTRACE0("m_dwRomSize = %d", static_cast<int>(m_dwRomSize));
                    ok = TRUE;
                    decided = true;
                }
            }
        }
        if (decided)
            break;
        if (!fullDetect && (this->*pEEPROMDetect)()) {
            m_bExtMemMode = 0;
            // The part's size is the bound of every transfer; the firmware's
            // own probe (generation B) leaves it to the library.
            m_dwFlashSize = m_dwRomSize;
            ok = TRUE;
            break;
        }
        if (!(this->*pGetFlashInfo)(reinterpret_cast<BYTE *>(&m_FlashInfoDev)))
            break;
        const bool devEmpty = IdZero(m_FlashInfoDev) || (m_FlashInfoDev.bMode & kFlashModeHostAuthoritative);
        if (SpiFlashDetect()) {
            if (devEmpty)
                m_bFwFlashSupFlag = 1;
            XTRACE0("SpiFlashDetect() Success, Set SPI Flash CMD.");
        } else if (m_FlashInfo.SpiDeviceID0 == 0xCC && m_FlashInfo.SpiDeviceID1 == 0xCC &&
                   m_FlashInfo.SpiDeviceID2 == 0xCC) {
            m_bFwFlashSupFlag = 2;
            XTRACEX("SpiFlashDetect() FAILED, Not have SPI flash XXXXXXXXXX");
        } else if (m_bFlashIdUnread) {
            // The default command set is for a part read and not found in the
            // table; one that could not be read may be any part, mid-cycle.
            XTRACEX("SpiFlashDetect() FAILED, the flash ID could not be read XXXXXXXXXX");
            break;
        } else {
            if (devEmpty)
                m_bFwFlashSupFlag = 1;
            XTRACEX("SpiFlashDetect() FAILED, Not support, Set defult SPI Flash CMD.XXXXXXXXXX");
        }
        if (!(this->*pSpiInitCommandSet)()) {
            XTRACEX("pSpiInitCommandSet() FAILED.XXXXXXXXXX");
            break;
        }
        m_dwRomSize = 0x10000;
        m_wExtRomType = kExtRomSpiFlash;
        m_bExtMemMode = 1;
        m_dwFlashSize = FlashChipSize(m_FlashInfo);
        XTRACE0("m_dwRomSize = %d", static_cast<int>(m_dwRomSize));
        ok = TRUE;
    } while (false);
    if (!ok) {
        // Nothing is known of the ROM; the camera keeps the type it had.
        m_bRomSizeOpen = false;
        m_dwRomSize = 0;
        m_dwFlashSize = 0;
        m_wExtRomType = libTypeBefore;
        if (typeKnown)
            XuSetExtRomType(typeBefore);
    }
    m_bRomDecided = ok != FALSE;
    if (ok) {
        m_bExtMemModeKnown = true;
        XTRACE0("QueryExtRomType() Success.");
    } else
        XTRACEX("QueryExtRomType() FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::QueryExtRomType");
    return ok;
}

// The EEPROM's size shows in where its address counter wraps: pattern B
// written at a candidate size lands on pattern A at address 0, or, for a
// part addressed with one byte, is lost. Whatever the probe overwrites is
// read first and written back once that candidate is decided, in the
// addressing it was read with, so the firmware in the EEPROM survives.
BOOL CKiroDev::EEPROMDetect()
{
    XTRACE_ENTER(0, "CKiroDev::EEPROMDetect");
    // The multi-step lock first, then the device mutex: the order of every
    // 16- and 32-bit transfer, so neither can wait on the other for ever.
    if (!LockDevComboCmd(TRUE)) {
        LockDevComboCmd(FALSE);
        XTRACEX("EEPROMDetect FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::EEPROMDetect");
        return FALSE;
    }
    std::unique_lock<std::recursive_mutex> hold(m_Mutex);
    const WORD cacheReg = FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, "CK") ||
                                  FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, "K2")
                              ? 0x084C
                          : FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, "ED") ||
                                  FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, "AS")
                              ? 0x084B
                              : 0x08C0;
    // Everything the probe's writes can reach, on a part of either kind, is
    // read before the first write, in both addressings, and written back in
    // the addressing of the kind found. A one-byte-address write reaches a
    // two-byte part too: the part takes the address byte as its high one and
    // the first data byte as its low one, so pattern A written at 0 lands at
    // 0x0055 there. Only the fixed patterns are written until the kind is
    // known, so these are all the places.
    struct Place {
        WORD at;
        bool twoByte;
        BYTE saved[8];
    };
    Place places[] = {{0, false, {}},   {512, false, {}},  {1024, false, {}},  {0, true, {}},    {kPatternA[0], true, {}},
                      {4096, true, {}}, {8192, true, {}},  {16384, true, {}}, {32768, true, {}}};
    // The part's addressing, as the saving reads show it: a part that takes
    // one address byte acknowledges no read with two. A probe that fails
    // before it found the size still knows how to put the bytes back.
    int partKind = -1;   // 0 one-byte part, 1 two-byte part
    auto save = [&]() -> BOOL {
        for (bool two : {false, true}) {
            m_wExtRomType = two ? 0x0080 : 0x0010;
            BYTE clr = kI2cStatusClear, st = 0;
            if (!SetExtRomType() || !XuRegWrite(kRegI2cStatus, 1, &clr))
                return FALSE;
            for (Place &pl : places)
                if (pl.twoByte == two && !XuExtRomRead(pl.at, 8, pl.saved))
                    return FALSE;
            if (two) {
                if (!XuRegRead(kRegI2cStatus, 1, &st))
                    return FALSE;
                partKind = (st & kI2cNoAnswer) ? 0 : 1;
            }
        }
        return TRUE;
    };
    int restoreKind = -1;   // 0 one-byte part, 1 two-byte part; -1 nothing to put back
    // After a failure the camera may be on a type of the other addressing:
    // the class the bytes were saved with is set first. Each write gets a
    // second attempt (the failure may have been one request's).
    auto restore = [&](bool afterFailure = false) -> BOOL {
        if (afterFailure && restoreKind < 0)
            restoreKind = partKind;
        if (restoreKind < 0)
            return TRUE;
        const bool two = restoreKind == 1;
        restoreKind = -1;
        BOOL r = TRUE;
        if (afterFailure) {
            m_wExtRomType = two ? 0x0080 : 0x0010;
            if (!SetExtRomType() && !SetExtRomType())
                return FALSE;
        }
        // Places that alias on the part found held the same bytes when read.
        for (const Place &pl : places)
            if (pl.twoByte == two) {
                BOOL w = XuExtRomWrite(pl.at, 8, const_cast<BYTE *>(pl.saved));
                if (!w)
                    w = XuExtRomWrite(pl.at, 8, const_cast<BYTE *>(pl.saved));
                r = w && r;
            }
        // Put back: nothing is left for a failure after this to restore.
        if (r)
            partKind = -1;
        return r;
    };
    auto clearCache = [&]() -> BOOL {
        BYTE zeros[8] = {};
        return XuRegWrite(cacheReg, 8, zeros) && XuRegWrite(kRegSpiData, 8, zeros);
    };
    auto release = [&]() {
        hold.unlock();
        LockDevComboCmd(FALSE);
    };

    BOOL result = FALSE;
    bool failed = false;
    bool wrote = false;   // a candidate's patterns went out
    try {
        BYTE a[8] = {}, b[8] = {};
        do {
            m_wExtRomType = 0x0004;
            if (!SetExtRomType()) {
                failed = true;
                break;
            }
            if (!SetGpio(0, FALSE) || !XuSetWriteProtect(0) || !save()) {
                failed = true;
                break;
            }
            bool found = false;
            bool absent = false;
            for (const EepromCandidate &c : kCandidates) {
                m_dwRomSize = m_dwFlashSize = c.dwSize;
                m_wExtRomType = c.wType;
                const WORD at = static_cast<WORD>(c.dwSize);
                BYTE clr = kI2cStatusClear, st = 0, probe[8] = {};
                if (!SetExtRomType() || !XuRegWrite(kRegI2cStatus, 1, &clr) ||
                    !XuExtRomRead(kExFwHeaderAddr, 8, probe) || !XuRegRead(kRegI2cStatus, 1, &st)) {
                    failed = true;
                    break;
                }
                if (st == kI2cNoAnswer) {
                    XTRACEX("EEPROM doesn't exist");
                    // An earlier candidate's patterns may be in the part.
                    if (wrote)
                        restore(true);
                    absent = true;
                    break;
                }
                if (!XuRegWrite(kRegI2cStatus, 1, &clr)) {
                    failed = true;
                    break;
                }
                BYTE pa[8], pb[8];
                wrote = true;
                std::memcpy(pa, kPatternA, 8);
                std::memcpy(pb, kPatternB, 8);
                if (!XuExtRomWrite(0, 8, pa) || !XuExtRomWrite(at, 8, pb) || !clearCache() ||
                    !XuExtRomRead(0, 8, a) || !clearCache() || !XuExtRomRead(at, 8, b)) {
                    failed = true;
                    break;
                }
                const bool aIsA = std::memcmp(a, kPatternA, 8) == 0;
                const bool bIsB = std::memcmp(b, kPatternB, 8) == 0;
                found = c.twoByte ? (!aIsA && bIsB) : (aIsA && !bIsB);
                if (found) {
                    restoreKind = c.twoByte ? 1 : 0;
                    if (!restore()) {
                        failed = true;
                        break;
                    }
                    break;
                }
            }
            if (failed)
                break;
            if (absent) {
                release();
                XTRACE_LEAVE(0, "CKiroDev::EEPROMDetect");
                return FALSE;
            }
            if (found) {
                if (!XuSetWriteProtect(1) || !SetGpio(0, TRUE)) {
                    failed = true;
                    break;
                }
                XTRACE0("m_dwRomSize = %d", static_cast<int>(m_dwRomSize));
                result = TRUE;
                break;
            }
            const bool over32k = std::memcmp(a, kPatternA, 8) == 0 && std::memcmp(b, kPatternB, 8) == 0;
            if (over32k)
                restoreKind = 1;
            restore(true);
            XuSetWriteProtect(1);
            if (over32k) {
                if (!SetGpio(0, TRUE)) {
                    failed = true;
                    break;
                }
                XTRACE0("m_dwRomSize is over 32k bytes");
                m_bRomSizeOpen = true;
                m_dwRomSize = 32768;
                m_wExtRomType = 0x0080;
                result = TRUE;
            } else {
                XTRACEX("EEPROMDetect FAILED.XXXXXXXXXX");
            }
        } while (false);
        if (failed) {
            m_dwRomSize = 0;
            if (wrote)
                restore(true);
            XuSetWriteProtect(1);
            XTRACEX("EEPROMDetect FAILED.XXXXXXXXXX");
            result = FALSE;
        }
    } catch (...) {
        XTRACEX("exception !!! XXXXXXXXXX");
        result = FALSE;
    }
    release();
    XTRACE_LEAVE(0, "CKiroDev::EEPROMDetect");
    return result;
}

BOOL CKiroDev::XuEEPROMDetect()
{
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    XTRACE_ENTER(0, "CKiroDev::XuEEPROMDetect");
    // A probe that cannot run changes nothing, the ROM type least of all.
    // The direct path reaches the selector whatever the descriptor says.
    if (!XuSelectorReachable(XU_UNIT_VENDOR, XU_CTRL_EEPROM_DETECT)) {
        XTRACEX("XuEEPROMDetect: the camera does not advertise 0x%02X.XXXXXXXXXX", XU_CTRL_EEPROM_DETECT);
        XTRACE_LEAVE(0, "CKiroDev::XuEEPROMDetect");
        return FALSE;
    }
    BOOL result = FALSE;
    try {
        m_wExtRomType = 0x0004;
        bool found = false;
        if (SetExtRomType() && XuSetWriteProtect(0)) {
            BYTE rec[11] = {};
            const BYTE devAddrs[2] = {0xA0, 0xA8};
            bool broken = false;
            for (int pass = 0; pass < 2 && !found && !broken; ++pass) {
                for (const EepromCandidate &c : kCandidates) {
                    const WORD type = c.dwSize == 32768 ? kGenBType32k : c.wType;
                    m_wExtRomType = type;
                    rec[0] = static_cast<BYTE>(type);
                    rec[1] = static_cast<BYTE>(type >> 8);
                    rec[2] = devAddrs[pass];
                    rec[3] = 0x0A;
                    XTRACE_ENTER(0, "CKiroDev::XuEEPROMDetect");
                    DWORD count = 0;
                    BOOL ok = LockDeviceControl(TRUE);
                    if (ok && !SetExtensionProperty(XU_CTRL_EEPROM_DETECT, rec, sizeof rec, &count)) {
                        XTRACEX("XuEEPROMDetect Set FAILED.XXXXXXXXXX");
                        ok = FALSE;
                    } else if (ok && !GetExtensionProperty(XU_CTRL_EEPROM_DETECT, rec, sizeof rec, &count)) {
                        XTRACEX("XuEEPROMDetect Get FAILED.XXXXXXXXXX");
                        ok = FALSE;
                    }
                    LockDeviceControl(FALSE);
                    if (!ok) {
                        broken = true;
                        break;
                    }
                    if (rec[0] == 0x00) {
                        m_dwRomSize = c.dwSize;
                        // The firmware's answer for the last candidate is
                        // "32 KiB or more".
                        m_bRomSizeOpen = c.dwSize == 32768;
                        found = true;
                        break;
                    }
                }
            }
        }
        if (!found)
            m_dwRomSize = 0;
        result = found ? TRUE : FALSE;
        if (!LockDeviceControl(FALSE))
            result = FALSE;
        if (!XuSetWriteProtect(1))
            return FALSE;
    } catch (...) {
        LockDeviceControl(FALSE);
        XTRACEX("exception !!! XXXXXXXXXX");
        return FALSE;
    }
    XTRACE_LEAVE(0, "CKiroDev::XuEEPROMDetect");
    return result;
}

BOOL CKiroDev::SpiFlashDetect()
{
    XTRACE_ENTER(0, "CKiroDev::SpiFlashDetect");
    BYTE id[8] = {};
    BYTE lastOpcode = 0x00;
    m_bFlashIdUnread = false;
    // A status read slower than the wait (a loaded host, a slow link) does
    // not make a busy part: one more read decides whether the ID can be read.
    if (!SpiWaitBusReady(200) && !SpiPollBusReady(0, nullptr)) {
        m_bFlashIdUnread = true;
        XTRACEX("Not support or not have SPI flash XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::SpiFlashDetect");
        return FALSE;
    }
    BYTE lastIdLen = 0;
    for (const FlashInfo &row : SupportedFlashTable) {
        const BYTE cmdLen = FlashCmdLen(row);
        const BYTE idLen = FlashIdLen(row);
        BYTE opcode = row.SpiReadID;
        if (opcode != lastOpcode) {
            lastOpcode = opcode;
            if (!(this->*pSpiFlashGetId)(&opcode, cmdLen, id, idLen)) {
                m_bFlashIdUnread = true;
                XTRACEX("SpiFlashDetect FAILED.XXXXXXXXXX");
                XTRACE_LEAVE(0, "CKiroDev::SpiFlashDetect");
                return FALSE;
            }
        }
        lastIdLen = idLen;
        const BYTE want[3] = {row.SpiDeviceID0, row.SpiDeviceID1, row.SpiDeviceID2};
        if (std::memcmp(id, want, idLen) == 0) {
            m_FlashInfo = row;
            XTRACE0("SPI Device Name = %S", FlashName(row).c_str());
            XTRACE_LEAVE(0, "CKiroDev::SpiFlashDetect");
            return TRUE;
        }
    }
    m_FlashInfo = SupportedFlashTable[kFlashRowNotApproved];
    XTRACEX("SPI FLASH ID =");
    for (BYTE i = 0; i < lastIdLen; ++i)
        XTRACEX(" %02X", id[i]);
    XTRACEX("Not support or not have SPI flash XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::SpiFlashDetect");
    return FALSE;
}

// Uses one buffer for the command going out and the ID coming back. Command bytes after the opcode
// are zero, both lengths are limited to 8, and pId is written only on success.
BOOL CKiroDev::SpiFlashGetId(BYTE *pOpcode, BYTE bCmdLen, BYTE *pId, BYTE bIdLen)
{
    XTRACE_ENTER(0, "CKiroDev::SpiFlashGetId");
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    BOOL ok = FALSE;
    try {
        BYTE cmd[8] = {};
        cmd[0] = pOpcode ? *pOpcode : 0;
        ok = pOpcode && pId && bCmdLen <= sizeof cmd && bIdLen <= sizeof cmd && SpiCmdGet(cmd, bIdLen, bCmdLen);
        if (ok)
            std::memcpy(pId, cmd, bIdLen);
        else
            XTRACEX("SpiFlashGetId FAILED.XXXXXXXXXX");
    } catch (...) {
        XTRACEX("exception !!! XXXXXXXXXX");
        ok = FALSE;
    }
    XTRACE_LEAVE(0, "CKiroDev::SpiFlashGetId");
    return ok;
}

// Takes the same arguments as SpiFlashGetId but works through an extension property: Set sends the
// opcode and command length, and Get brings the ID back in the same record. The device lock spans
// both requests so that the reply belongs to this command. bIdLen may be at most 11, the record
// size.
BOOL CKiroDev::XuSpiFlashGetId(BYTE *pOpcode, BYTE bCmdLen, BYTE *pId, BYTE bIdLen)
{
    XTRACE_ENTER(0, "CKiroDev::XuSpiFlashGetId");
    std::lock_guard<std::recursive_mutex> hold(m_Mutex);
    BOOL ok = FALSE;
    try {
        BYTE rec[11] = {};
        rec[0] = pOpcode ? *pOpcode : 0;
        rec[1] = bCmdLen;
        rec[2] = 0x03;
        DWORD count = 0;
        ok = pOpcode && pId && bIdLen <= sizeof rec && LockDeviceControl(TRUE);
        if (ok && !SetExtensionProperty(XU_CTRL_FLASH_ID, rec, sizeof rec, &count)) {
            XTRACEX("SpiFlashGetId2 Set FAILED.XXXXXXXXXX");
            ok = FALSE;
        } else if (ok && !GetExtensionProperty(XU_CTRL_FLASH_ID, rec, sizeof rec, &count)) {
            XTRACEX("SpiFlashGetId2 Get FAILED.XXXXXXXXXX");
            ok = FALSE;
        }
        if (ok)
            std::memcpy(pId, rec, bIdLen);
        if (!LockDeviceControl(FALSE))
            ok = FALSE;
    } catch (...) {
        LockDeviceControl(FALSE);
        XTRACEX("exception !!! XXXXXXXXXX");
        ok = FALSE;
    }
    XTRACE_LEAVE(0, "CKiroDev::XuSpiFlashGetId");
    return ok;
}

// Hands m_FlashInfo over in the form the firmware version takes. CK firmware gets two short
// register writes, ED and AD firmware gets nothing and the call still succeeds, and the rest get
// the full record through pSetFlashInfo. An empty m_FlashInfo is refused, so a description must be
// loaded first.
BOOL CKiroDev::SpiInitCommandSet()
{
    XTRACE_ENTER(0, "CKiroDev::SpiInitCommandSet");
    BOOL ok = TRUE;
    if (!m_FlashInfo.bLengths && !m_FlashInfo.SpiReadID && !m_FlashInfo.SpiCEcmd) {
        ok = FALSE;
    } else if (FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, "CK")) {
        if (m_bFwFlashSupFlag)
            m_FlashInfo.bMode |= kFlashModeHostAuthoritative;
        BYTE rec[3] = {0x01, m_FlashInfo.SpiCEcmd, m_FlashInfo.SpiBEcmd};
        BYTE rdsr = 0x05;
        ok = XuRegWrite(kRegFlashRecord, sizeof rec, rec) && XuRegWrite(kRegCkStatusOpcode, 1, &rdsr);
        if (ok) {
            // Filled only after both register writes succeeded, so a failed transfer leaves the
            // previous table in place.
            m_FlashCmdTable[0] = m_FlashInfo.SpiDeviceID0;
            m_FlashCmdTable[1] = m_FlashInfo.SpiReadID;
            m_FlashCmdTable[2] = m_FlashInfo.SpiCEcmd;
            m_FlashCmdTable[3] = m_FlashInfo.SpiBEcmd;
            m_FlashCmdTable[4] = rdsr;
            // The checksum is the low byte of 1 plus the five entries. For 0x20, 0x9F, 0xC7, 0xD8
            // and 0x05 the sum is 612, or 0x264, and 0x64 is stored.
            unsigned sum = 1;
            for (int i = 0; i < 5; ++i)
                sum += m_FlashCmdTable[i];
            m_FlashCmdTable[5] = static_cast<BYTE>(sum);
        }
    } else if (!FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, "ED") &&
               !FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, "AD")) {
        if (m_bFwFlashSupFlag)
            m_FlashInfo.bMode |= kFlashModeHostAuthoritative;
        ok = (this->*pSetFlashInfo)(reinterpret_cast<BYTE *>(&m_FlashInfo));
    }
    if (!ok)
        XTRACEX("SpiInitCommandSet FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::SpiInitCommandSet");
    return ok;
}

// Variant without the firmware-version cases: a non-empty m_FlashInfo goes out through
// pSetFlashInfo whatever the version.
BOOL CKiroDev::SpiInitCommandSet2()
{
    XTRACE_ENTER(0, "CKiroDev::SpiInitCommandSet2");
    BOOL ok = FALSE;
    if (m_FlashInfo.bLengths || m_FlashInfo.SpiReadID || m_FlashInfo.SpiCEcmd) {
        if (m_bFwFlashSupFlag)
            m_FlashInfo.bMode |= kFlashModeHostAuthoritative;
        ok = (this->*pSetFlashInfo)(reinterpret_cast<BYTE *>(&m_FlashInfo));
    }
    if (!ok)
        XTRACEX("SpiInitCommandSet FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::SpiInitCommandSet2");
    return ok;
}

// Generation A keeps the record in registers and reads it into m_FlashInfo,
// whatever target it is given.
BOOL CKiroDev::GetFlashInfo(BYTE *)
{
    XTRACE_ENTER(0, "CKiroDev::GetFlashInfo");
    BOOL ok = XuRegRead(kRegFlashRecord, kFlashRecordLen, reinterpret_cast<BYTE *>(&m_FlashInfo));
    if (!ok)
        XTRACEX("GetFlashInfo FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::GetFlashInfo");
    return ok;
}

// Ignores its argument like GetFlashInfo and sends m_FlashInfo, so changes must be made there
// first. The leading kFlashRecordLen bytes of FlashInfo have to keep the register layout.
BOOL CKiroDev::SetFlashInfo(BYTE *)
{
    XTRACE_ENTER(0, "CKiroDev::SetFlashInfo");
    BOOL ok = XuRegWrite(kRegFlashRecord, kFlashRecordLen, reinterpret_cast<BYTE *>(&m_FlashInfo));
    if (!ok)
        XTRACEX("SetFlashInfo FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::SetFlashInfo");
    return ok;
}

namespace {
// Reads offsets 1 to 7, so the record must be at least 8 bytes long.
void TraceRecord(const BYTE *r)
{
    XTRACE0("SpiCEcmd = %x", r[1]);
    XTRACE0("SpiBEcmd = %x", r[2]);
    XTRACE0("SpiSEcmd = %x", r[3]);
    XTRACE0("SpiReadID = %x", r[4]);
    XTRACE0("SpiDeviceID0 = %x", r[5]);
    XTRACE0("SpiDeviceID1 = %x", r[6]);
    XTRACE0("SpiDeviceID2 = %x", r[7]);
}
}  // namespace

// Fills the caller's buffer, unlike GetFlashInfo, so through this variant QueryExtRomType can read
// into m_FlashInfoDev and leave m_FlashInfo alone. The buffer must hold kFlashRecordLen bytes;
// null fails before any request.
BOOL CKiroDev::XuGetFlashInfo(BYTE *pRecord)
{
    XTRACE_ENTER(0, "CKiroDev::XuGetFlashInfo");
    DWORD count = 0;
    BOOL ok = pRecord && GetExtensionProperty(XU_CTRL_FLASH_INFO, pRecord, kFlashRecordLen, &count);
    if (ok)
        TraceRecord(pRecord);
    else
        XTRACEX("XuGetFlashInfo FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::XuGetFlashInfo");
    return ok;
}

// Sends the caller's record, not m_FlashInfo as SetFlashInfo does. Null fails before any request
// is made.
BOOL CKiroDev::XuSetFlashInfo(BYTE *pRecord)
{
    XTRACE_ENTER(0, "CKiroDev::XuSetFlashInfo");
    DWORD count = 0;
    BOOL ok = pRecord && SetAsOneRequest(XU_CTRL_FLASH_INFO, pRecord, kFlashRecordLen, &count);
    if (ok)
        TraceRecord(pRecord);
    else
        XTRACEX("XuSetFlashInfo FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::XuSetFlashInfo");
    return ok;
}
