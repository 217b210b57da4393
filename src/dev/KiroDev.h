// CKiroDev: a camera built on one of the maker's controller chips.
#pragma once

#include "dev/FlashTable.h"
#include "dev/IcList.h"
#include "dev/XuCtrlTable.h"
#include "uvc/UvcDev.h"

#include <functional>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kiro {

// Hardware version (XU_CTRL_HW_VER); a 4-byte reply carries ChipVer only.
#pragma pack(push, 1)
struct HW_VER {
    BYTE ChipVer;
    BYTE abRest[3];
    BYTE FpgaBitFileVer[4];
};
// Device status of generation B (XU_CTRL_DEV_STATUS).
struct DEV_STATUS {
    BYTE bDevRunSpeed;      // 1: high speed
    BYTE bExtHexExist;
    BYTE bExtSetFileExist;
    BYTE bMemType;          // external memory mode
    BYTE bMemSizeLo;
    BYTE bMemSizeHi;
    BYTE bReserved6;
    BYTE bBondIdex;
    BYTE abReserved[3];
};
#pragma pack(pop)
static_assert(sizeof(HW_VER) == 8, "the hardware version record is 8 bytes");
static_assert(sizeof(DEV_STATUS) == 11, "the device status record is 11 bytes");

// Firmware generations, from the XU control version record.
enum KiroGeneration { GEN_A, GEN_A_EXT_ADDR, GEN_B };
KiroGeneration GenerationOf(const XU_CTRL_VER &ver);

// Whether `needle` occurs in a text field of `size` bytes, read up to its
// first NUL (the field need not hold one).
bool FieldContains(const char *field, size_t size, const char *needle);

// Status flags of generation A (bytes 0x20/0x21 of MCU data) the library reads.
constexpr int kStatusHighSpeed = 0;
constexpr int kStatusExtMemMode = 10;
constexpr int kStatusExtFw = 11;
constexpr int kStatusExtSetfile = 12;

// Address-space codes of the 32-bit transfers.
enum : BYTE {
    SPACE_EXT_ROM = 0x03,
    SPACE_REG = 0x06,
    SPACE_SENSOR_REG = 0x07,
    SPACE_MCU = 0x08,
    SPACE_INT_ROM = 0x09,
    SPACE_EXT_ROM_WRITE_512 = 0x17,
    SPACE_EXT_ROM_READ_512 = 0x18,
};
constexpr BYTE kReadOptionMcuCode = 0x40;
constexpr BYTE kReadOptionFast512 = 0x01;

// Chip registers of reset and GPIO line 0.
constexpr WORD kRegReset = 0x26;        // bit 4 restarts the controller
constexpr BYTE kRegResetBit = 0x10;
constexpr WORD kRegGpioEnable1 = 0x29;  // bit 7
constexpr WORD kRegGpioEnable2 = 0x22;  // bit 0
constexpr WORD kRegGpioLevel = 0x20;    // bit 0: level of line 0
// Generation A "AS" chips want the upper nibble of this register at 0xA
// when the external ROM holds no firmware.
constexpr WORD kRegMemCtrl = 0x2A;

// How long the commands of a serial flash keep it busy, by class. Typical:
// the typical column of the Winbond W25X05CL's datasheet (a part of the
// supported-flash table), used to compare ways of erasing. Earliest: half
// of it, the soonest a part of the class is taken to be done; status reads
// before it cannot succeed.
enum FlashCycle {
    CYCLE_STATUS_WRITE,
    CYCLE_SECTOR_ERASE,   // 4 KiB
    CYCLE_BLOCK32_ERASE,
    CYCLE_BLOCK64_ERASE,
    CYCLE_CHIP_ERASE_64K, // per 64 KiB of the part
};
DWORD FlashCycleTypicalUs(FlashCycle cycle);
DWORD FlashCycleEarliestUs(FlashCycle cycle);

// Whether a GET moved the `need` bytes its record or packet must carry. A
// shorter reply leaves the rest of the buffer as it was before the request;
// passing that on would report stale bytes as the device's answer. Traces
// "<name>(0x<selector>) short reply ..." at the failure level when not.
BOOL XuReplyComplete(DWORD count, DWORD need, const char *name, BYTE bSelector);

}  // namespace kiro

class CKiroDev : public CUvcDev {
public:
    CKiroDev();
    ~CKiroDev() override;

    // Who uses the object: the list (or the worker identifying it), and a
    // background worker for as long as it runs. The last Release deletes it,
    // so a device the host freed outlives a worker still using it.
    void AddRef() { m_lRefs.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_lRefs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    std::atomic<long> m_lRefs{1};

    // ---- generation-specific operation slots --------------------------------
    using PfnBool = BOOL (CKiroDev::*)();
    using PfnWindow = BOOL (CKiroDev::*)(WORD *pwIndex);
    // External-ROM operations: (read-ID opcode, command length, ID buffer, ID length),
    // (11-byte device flash record), (upper address byte, lower address, opcode).
    using PfnFlashGetId = BOOL (CKiroDev::*)(BYTE *pOpcode, BYTE bCmdLen, BYTE *pId, BYTE bIdLen);
    using PfnFlashInfo = BOOL (CKiroDev::*)(BYTE *pRecord);
    using PfnErase = BOOL (CKiroDev::*)(BYTE bUpper, WORD wLower, BYTE bOpcode);

    PfnBool pGetPartNo = nullptr;
    PfnBool pGetDeviceStatus = nullptr;
    PfnBool pSpiInitCommandSet = nullptr;
    PfnFlashGetId pSpiFlashGetId = nullptr;
    PfnFlashInfo pGetFlashInfo = nullptr;
    PfnFlashInfo pSetFlashInfo = nullptr;
    PfnBool pEEPROMDetect = nullptr;
    PfnErase pSectorErase = nullptr;
    PfnErase pBlockErase = nullptr;
    PfnWindow pExtendAddrWrite = nullptr;
    PfnWindow pExtendAddrRead = nullptr;
    // TRUE when the reset request went out to the camera.
    PfnBool pDevReset = nullptr;

    // ---- identification and device parameters -------------------------------
    BOOL DevQueryBackendInfo();
    void SetFuncPointer();
    BOOL GetPartNo();
    BOOL GetPartNo2();
    BOOL GetDeviceStatus();
    BOOL XuGetDeviceStatus();
    BOOL XuGetIntFwVer();
    BOOL XuGetH264CtrlVer(WORD *pwVer);
    BOOL DevQueryKiroParams();
    BOOL XuGetHwVerAll();
    BOOL XuGetSetfileVer();
    BOOL DevQueryExtFwVer();
    void DevPrintKiroParams();
    // The device runs at high speed, by its generation's status.
    bool HighSpeed() const;
    // Whether the link speed and the kind of external memory are facts: the
    // device status was read, the system told the speed, or a ROM query
    // decided the memory. A camera that does not advertise its status leaves
    // them unknown until then.
    bool m_bUsbSpeedKnown = false;
    bool m_bExtMemModeKnown = false;

    char m_szIntFwVer[11] = {};
    kiro::IC_LIST_ENTRY m_Backend = kiro::kIcList[0];
    DWORD m_bBackendValid = 0;
    DWORD m_bH264Support = 0;
    WORD m_wH264CtrlVer = 0;
    kiro::HW_VER m_sHwVer = {};
    DWORD m_bFpgaVerValid = 0;
    char m_szSetfileVer[12] = {};
    WORD m_wExtSensorApId = 0;
    WORD m_wExtFwVer = 0;
    // Identification found the camera busy in another process's operation
    // (the multi-step lock not had within identification's wait): the camera
    // is listed all the same, and identified on its first use, before any
    // call reads what identification sets.
    std::atomic<bool> m_bIdentDeferred{false};
    // Set when a multi-step lock wait ran out; what identification looks at.
    std::atomic<bool> m_bComboMissed{false};
    // The wait of every multi-step lock take while identification runs, in
    // polls (0: the normal wait); after one miss the rest fail at once.
    std::atomic<int> m_nIdentComboPolls{0};
    // Serialises the late identification with every other caller's first use.
    std::mutex m_IdentMutex;
    // Identification after the backend query: the parameters and the
    // standard controls. TRUE when the camera is one of ours and identified.
    BOOL IdentifyParams();
    // The late identification of a camera listed busy; TRUE at once for any
    // other. FALSE while the camera stays busy (or stops answering).
    BOOL EnsureIdentified();
    // Whether the firmware text names a chip this library knows: a camera
    // that answered that much is ours even when the rest had to wait.
    bool SignatureKnown() const;
    kiro::DEV_STATUS m_DevStatus = {};
    DWORD m_adwStatusBits[16] = {};
    BYTE m_bExtMemMode = 0;
    DWORD m_bExtFwPresent = 0;
    // EEPROM write cycle time, waited after each EEPROM write.
    WORD m_wWriteCycleTime = 3000;

    // Attempts of the internal firmware version read, 10 ms apart: a camera
    // just attached may not answer at once.
    static constexpr int kIntFwVerAttempts = 31;

    // ---- address spaces ------------------------------------------------------
    BOOL XuRegRead(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuRegWrite(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuSensorRegRead(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuSensorRegWrite(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuMcuDataRead(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuMcuDataWrite(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuMcuCodeRead(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuCodecRegRead(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuCodecRegWrite(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuIntRomRead(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuIntRomWrite(WORD wAddr, DWORD dwLen, BYTE *pBuf);

    BOOL XuExtendAddrWrite(WORD *pwIndex);
    BOOL XuExtendAddrRead(WORD *pwIndex);
    // Devices without extended addressing: every window is window 0.
    BOOL NoExtendAddr(WORD *pwIndex);
    // Whether the camera selects 64 KiB windows for addresses past the first.
    bool HasAddressWindows() const { return pExtendAddrWrite && pExtendAddrWrite != &CKiroDev::NoExtendAddr; }

    // 32-bit transfers walking 64 KiB windows; a range whose end passes 4 GiB
    // fails without I/O.
    BOOL DwAddrRead(DWORD dwAddr, DWORD dwLen, BYTE *pBuf, BYTE bSpace, BYTE bOption);
    BOOL DwAddrWrite(DWORD dwAddr, DWORD dwLen, BYTE *pBuf, BYTE bSpace);

    // ---- reset and GPIO ------------------------------------------------------
    // TRUE when the reset request went out: the camera then restarts (it
    // leaves the bus and comes back), unless it ignores the request. FALSE
    // when nothing was sent; the camera and this process's locks are then
    // as they were.
    BOOL DevResetEntry();
    BOOL DevReset();
    BOOL XuDevReset();
    // bKeepSetEnables: the enable bits are written only when not already
    // set (they stay set once set); the level is always written, since its
    // register may read back the pin rather than the latch.
    BOOL SetGpio(BYTE bGpio, BOOL bHigh, bool bKeepSetEnables = false);

    // ---- SPI command channel -------------------------------------------------
    BOOL SpiCmdGet(BYTE *pBuf, DWORD dwReadLen, DWORD dwCmdLen);
    BOOL SpiCmdSet(BYTE *pBuf, DWORD dwLen);
    BOOL SpiWaitBusReady(DWORD dwTimeoutMs);
    // As SpiWaitBusReady, but reads the status again at once instead of
    // sleeping between reads: the end of a program or erase is seen as soon
    // as the part reports it.
    // The last status read lands in *pStatus when given. No read starts
    // before qwNotBeforeUs (port::MonotonicMicros), the earliest the part
    // can be done with the command it was given; *pdwReadUs gets how long
    // the last status read took.
    BOOL SpiPollBusReady(DWORD dwTimeoutMs, BYTE *pStatus = nullptr, uint64_t qwNotBeforeUs = 0,
                         DWORD *pdwReadUs = nullptr);
    // Control transfers one status read takes: the command channel's nine
    // register accesses on the first family, one read exchange elsewhere.
    DWORD SpiStatusReadTransfers() const;
    BOOL XuGetSpiStatus(BYTE *pSpiStatus);
    BOOL XuSetSpiStatus(BYTE bSpiStatus);
    BOOL XuSetWriteProtect(BYTE bWriteProtect);
    BOOL XuSetExtRomType(BYTE bExtRomType);
    BOOL SetExtRomType();
    BOOL SpiBlockProtect(BYTE bProtect);
    BOOL ExtRomWriteEnable(BOOL xEnable);
    // The same protection state as ExtRomWriteEnable and SpiBlockProtect
    // leave, reached by polling the flash status until the status write has
    // finished and shows the wanted protect bits, instead of fixed sleeps.
    // FALSE when the status never shows them. On a flash, success ends with
    // a status read that showed the part idle (its duration in *pdwReadUs):
    // nothing after it has been sent to the part. `whileBusy` runs once
    // while the part writes its status (it must not touch the part).
    BOOL ExtRomWriteEnablePolled(BOOL xEnable, DWORD *pdwReadUs = nullptr);
    BOOL SpiBlockProtectPolled(BYTE bProtect, const std::function<BOOL()> &whileBusy = nullptr,
                               DWORD *pdwReadUs = nullptr);

    // ---- flash detection and command set ---------------------------------------
    BOOL QueryExtRomType();
    BOOL EEPROMDetect();
    BOOL XuEEPROMDetect();
    BOOL SpiFlashDetect();
    // Set when SpiFlashDetect failed without an ID to judge (the part stayed
    // busy, or a read failed): such a part is not known to be unsupported.
    bool m_bFlashIdUnread = false;
    BOOL SpiFlashGetId(BYTE *pOpcode, BYTE bCmdLen, BYTE *pId, BYTE bIdLen);
    BOOL XuSpiFlashGetId(BYTE *pOpcode, BYTE bCmdLen, BYTE *pId, BYTE bIdLen);
    BOOL SpiInitCommandSet();
    BOOL SpiInitCommandSet2();
    BOOL GetFlashInfo(BYTE *pRecord);
    BOOL SetFlashInfo(BYTE *pRecord);
    BOOL XuGetFlashInfo(BYTE *pRecord);
    BOOL XuSetFlashInfo(BYTE *pRecord);

    // 0x00FF: SPI flash; otherwise the EEPROM size in 128-byte units.
    WORD m_wExtRomType = 0;
    kiro::FlashInfo m_FlashInfo = {};
    kiro::FlashInfo m_FlashInfoDev = {};
    BYTE m_FlashCmdTable[6] = {};
    DWORD m_dwRomSize = 0;
    DWORD m_dwFlashSize = 0;
    BYTE m_bFwFlashSupFlag = 0;
    // Set by a successful QueryExtRomType, cleared when one starts or fails:
    // until then the kind, the size and the write path of the ROM are guesses.
    std::atomic<bool> m_bRomDecided{false};
    // The EEPROM is at least m_dwRomSize (32 KiB) but may be larger: the
    // probe sees no wrap there. Transfers stay below 32 KiB; a whole-ROM
    // erase covers the 64 KiB two address bytes reach.
    bool m_bRomSizeOpen = false;
    // What a whole-ROM erase of the EEPROM fills with 0xFF.
    DWORD EepromEraseSpan() const { return m_bRomSizeOpen ? 0x10000 : m_dwRomSize; }

    static constexpr WORD kExtRomSpiFlash = 0x00FF;

    // ---- erase -------------------------------------------------------------------
    BOOL SpiCmdChipErase();
    BOOL XuExtRomErase();
    BOOL SpiCmdErase(BYTE bUpper, WORD wLower, BYTE bOpcode);
    BOOL XuExtRomSectorErase(BYTE bUpper, WORD wLower, BYTE bOpcode);
    BOOL XuExtRomBlockErase(BYTE bUpper, WORD wLower, BYTE bOpcode);
    // By number (BYTE) or by address (WORD) in the first 64 KiB; numbers that
    // would wrap are refused.
    BOOL SpiCmdSectorErase(BYTE bSector);
    BOOL SpiCmdSectorErase(WORD wAddr);
    BOOL SpiCmdBlockErase(BYTE bBlock);
    BOOL SpiCmdBlockErase(WORD wAddr);
    // The whole 24-bit range, by number (WORD sectors, BYTE blocks) or address.
    BOOL SpiCmdSectorEraseDw(WORD wSector);
    BOOL SpiCmdSectorEraseDw(DWORD dwAddr);
    BOOL SpiCmdBlockEraseDw(BYTE bBlock);
    BOOL SpiCmdBlockEraseDw(DWORD dwAddr);
    // One erase of the fast upgrade, polled to its end: the chip, or the
    // block or sector holding dwAddr, by the generation's command. The part
    // must be idle: the caller's last status read showed it so and nothing
    // has been sent to the part since. No status read starts before the
    // part can be done; success ends with one that showed it idle. Without
    // bSwitchBack a successful erase leaves the firmware's write protection
    // off, for writes that follow. `afterSend` runs once the command is
    // sent, before the wait for its end.
    enum EraseKind { ERASE_CHIP, ERASE_BLOCK, ERASE_SECTOR };
    BOOL EraseOnIdlePart(EraseKind kind, DWORD dwAddr, DWORD dwTimeoutMs, BOOL bSwitchBack = TRUE,
                         const std::function<void()> &afterSend = nullptr);
    // The erase step of the whole-ROM erase: the chip (or block 0) of a flash,
    // 0xFF over an EEPROM. `progress` (bytes done, total) may stop it.
    BOOL EraseAll(const std::function<bool(DWORD, DWORD)> &progress = nullptr);

    // ---- proof of destructive work ---------------------------------------------
    // Whether writes, erases and upgrades read the ROM back before they report
    // success (per process, on by default).
    static std::atomic<bool> s_bRomVerify;
    // One past the highest address a write (`write`) or erase may reach: the
    // fitted part's size when known, else the first 64 KiB, where an address
    // cannot wrap onto the firmware whatever the part; a write also stays
    // inside the window space of the camera (64 KiB without windows).
    DWORD RomLimit(bool write) const;
    bool RomRangeFits(DWORD dwAddr, DWORD dwLen, bool write, const char *name) const;
    // A read of the ROM: inside the fitted part once the ROM is decided (past
    // it the part's wrap answers bytes of its start), and inside the window
    // space of the camera.
    bool RomReadFits(DWORD dwAddr, DWORD dwLen, const char *name) const;
    // Whether the ROM query has decided the ROM; traces why `name` refuses
    // when it has not.
    bool RomDecidedFor(const char *name) const;
    // The firmware's part of the ROM: the first 64 KiB, or all of a smaller
    // part (0 when nothing is decided). The rest of a larger flash is the
    // board's user area.
    DWORD FirmwareArea() const;
    // A busy flash drops the commands it gets: waits (3000 ms at most) until
    // it is idle before a command that changes it. Nothing on an EEPROM.
    BOOL RomIdle();
    // The ROM bytes [dwAddr, dwAddr + dwLen): through the streamed 512-byte
    // read where the camera has it, across windows where it has them, and
    // through the SPI command channel above 64 KiB where it has none.
    BOOL RomReadBack(DWORD dwAddr, DWORD dwLen, BYTE *pBuf);
    // A read of an EEPROM that no part acknowledged answers the controller's
    // 8-byte read cache; only the bus status register (0x0048) tells. On an
    // EEPROM `read` runs with that flag cleared before it and looked at
    // after it, again after a pause while the part is in its write cycle;
    // FALSE when the part never answered. Other ROMs: `read` alone.
    BOOL RomReadAcked(const std::function<BOOL()> &read);
    // Whether the range reads as pExpect (as 0xFF everywhere when null);
    // traces "<what> verify FAILED at 0x..." at the first difference.
    BOOL RomVerify(DWORD dwAddr, DWORD dwLen, const BYTE *pExpect, const char *what);
    // The range [first, first + len) that an erase of the sector or block
    // holding dwAddr clears, by the part's opcode and clipped to its size.
    void EraseSpan(bool sector, DWORD dwAddr, DWORD &first, DWORD &len) const;
    // The combo lock for a sequence whose steps take it themselves; the
    // slot counts the holder's nested takes, so the steps' own takes and
    // releases inside only move the count.
    BOOL ComboEnter();
    void ComboLeave();
    // Whether the calling thread holds the combo lock through this device
    // (a nested take would only count up).
    bool ComboHeldHere() const;
    // Before 512-byte writes to a flash: the firmware's write protection
    // off (an erase leaves it on) and the part idle.
    BOOL RomOpenForWrite512();

    // ---- external ROM read and write --------------------------------------------
    BOOL XuExtRomRead(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuExtRomWrite(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuExtRomRead512(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuExtRomRead512Fast(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuExtRomWrite512(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    void DelayMicroSeconds(WORD wMicroseconds);
    // The firmware manages the flash status register itself ("EM").
    bool HasExMemEm() const;

    // ---- XU control table and sequence protocol -----------------------------
    BOOL XuGetCtrlLen();
    BOOL XuGetCtrlVer(kiro::XU_CTRL_VER *pVer);
    BOOL XuSeqContext(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf);
    // The same with the payload per packet given: the callers that set
    // m_bXuSeqLen pass what they set, so that another thread's call on this
    // device cannot change it between the two.
    BOOL XuSeqContext(DWORD dwPayload, BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuSetSeqWrapper(BYTE bSelector, BYTE *pPacket);
    BOOL XuGetSeqWrapper(BYTE bSelector, BYTE *pPacket);
    BOOL XuSeqContext512(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL XuSetSeqWrapper512(BYTE bSelector, BYTE *pPacket);
    BOOL XuGetSeqWrapper512(BYTE bSelector, BYTE *pPacket);
    BOOL XuSeqContextRead512Fast(BYTE bSelector, BYTE bFlags, WORD wAddr, DWORD dwLen, BYTE *pBuf);

    // ---- USB topology (read once, at enumeration) ----------------------------
    // m_wBcdDevice from the hardware id's "REV_"; FALSE when the camera's
    // node cannot be read.
    BOOL GetBcdDevice();
    // m_wHub and m_wPort from the location information; TRUE also when it
    // cannot be read (hub and port then keep their values).
    BOOL GetHubPort();

    // ---- cross-process locks -----------------------------------------------
    BOOL LockDeviceControl(BOOL xLock);
    BOOL LockDevComboCmd(BOOL xLock);
    // A SET that is a request of its own, no reply following it (a window
    // selection, write protection, the ROM type, a flash record, an OSD
    // block): under the device mutex and the per-request lock like every
    // exchange, so that it never lands between another caller's SET and GET.
    BOOL SetAsOneRequest(BYTE bSelector, BYTE *pData, DWORD dwLen, DWORD *pdwCount);
    // Gives up every claim this process still holds through this device (the
    // destructor and the reset entry), then nothing is mapped.
    void ReleaseBothLocks();

    kiro::XU_CTRL XuCtrl[kiro::kXuCtrlCount] = {};
    std::atomic<BYTE> m_bXuSeqLen{8};
    WORD m_wXuSeqLen512 = 0;
    kiro::XU_CTRL_VER m_XuCtrlVer = {};

    // One lock slot as this device reaches it. The view is mapped at the
    // first claim and kept until ReleaseBothLocks: mapping and unmapping for
    // every claim cost more than the request itself and take the process's
    // address-space lock, which every camera's requests would queue on. A
    // slot is held by at most one thread at a time, so one holder record per
    // device is enough; the holding thread may take the slot again (depth).
    struct LockSlot {
        const char *name;          // "LockDeviceControl" / "LockDevComboCmd"
        const char *qualified;     // "CKiroDev::LockDeviceControl" / ...
        HANDLE *phMapping;         // &m_hDevMapping / &m_hDevApMapping
        const std::wstring *mappingName;
        std::mutex viewsMutex;     // guards creating and dropping the view
        std::atomic<void *> view{nullptr};
        std::atomic<DWORD> heldTid{0};    // thread of this process holding it through this device
        std::atomic<uint32_t> heldGen{0}; // the claim's generation
        int depth = 0;                    // touched only by the holding thread
    };

    // The shared state of a slot, in the last bytes of its block (the owner
    // text stays at its start, for whoever reads the slot as text). `word` is
    // what every claim and release decides on, with one compare-and-swap:
    // the owner's process id in the high half (0: free) and a generation in
    // the low half that every claim advances, so a swap against a word read
    // earlier fails once anybody has claimed in between. The owner writes the
    // rest of its identity after its swap and stamps it with the generation.
    struct LockSlotState {
        uint64_t word;
        uint32_t ownerGen;    // generation the owner fields belong to
        uint32_t ownerTid;
        uint64_t ownerStart;  // port::ProcessStartTime of the owner's process
        uint32_t waitPid;     // the latest waiter (for the hand-over on release)
        uint32_t waitTid;
        uint32_t waitTick;    // port::TickCount of its latest poll
        // Multi-step slot: nonzero from the selection of a window other than
        // 0 until window 0 is selected again. The next holder that finds it
        // set puts window 0 back before anything else.
        uint32_t windowOut;
    };
    static constexpr size_t kLockStateOffset = 1024 - 64;
    static LockSlotState *SlotState(void *view)
    {
        return reinterpret_cast<LockSlotState *>(static_cast<char *>(view) + kLockStateOffset);
    }
    // Test seam: called between the steps of a claim (with the step's name);
    // null in the product.
    static void (*s_pfnLockStep)(const char *step);
    // Test seam: called before every packet of a sequence call ("packet")
    // and before every GET of a streamed read ("stream chunk"), with the
    // device; null in the product.
    static void (*s_pfnSeqStep)(CKiroDev &dev, const char *step);
    LockSlot m_DevLock;
    LockSlot m_DevApLock;

    // ---- XU interrupt event ----------------------------------------------------
    // The wait loop on the calling thread: registers for the camera's
    // notifications and waits, once per notification, until CloseXuInterrupt-
    // Event; calls the host callback with bIndex for each notification.
    BOOL OpenXuInterruptEvent(BYTE bIndex);
    BOOL CloseXuInterruptEvent();
    // 1 while a loop runs, 0 once a stop was asked for, 2 when every loop has
    // ended.
    std::atomic<BYTE> m_bXuIntLoopState{2};
    // The event of the latest registration still active; null when none is.
    HANDLE m_hXuInterruptEvent = nullptr;
    // One per thread inside Open: several host threads may wait on one
    // camera, and Close (or the camera's removal) ends every one of them.
    struct XuIntWaiter {
        uint64_t qwId;
        HANDLE hEvent;
        bool bStop;
    };
    std::vector<XuIntWaiter *> m_XuIntWaiters;
    uint64_t m_qwXuIntNextId = 1;
    // Guards the waiters and m_hXuInterruptEvent between the loops (which
    // close their events) and Close (which signals them).
    std::mutex m_XuIntMutex;
    std::atomic<TIVEX_XU_CALLBACK> m_pfnXuCallback{nullptr};

    // Polls of a lock wait before it gives up (1 ms apart).
    static constexpr int kLockPolls = 5000;
    // Identification's wait for the multi-step lock: well inside the host's
    // 5 s wait for the enumeration, so that a camera busy in another
    // process's operation is listed (as busy) rather than left out.
    static constexpr int kIdentLockPolls = 2000;
    // Size of the lock mappings.
    static constexpr size_t kLockMappingSize = 1024;

    // ---- OSD -------------------------------------------------------------------
    // The firmware draws the OSD only when its control version record carries "XU".
    BOOL XuOsdSupported() const;
    BOOL XuSetOsdCtrl(BYTE *pBlock18);
    BOOL XuGetOsdCtrl(BYTE *pBlock18);
    BOOL XuOsdEnableSet(int bEnable);
    BOOL XuOsdEnableGet(BYTE *pbEnable);
    BOOL XuOsdReset();
    BOOL XuOsdTimeSyncSet(const BYTE *pTime8);
    BOOL XuOsdTimeSyncGet(BYTE *pTime8);
    BOOL XuOsdStringSet(BYTE bString, const BYTE *pString16);
    BOOL XuOsdStringGet(BYTE bString, BYTE *pString16);
    BOOL XuOsdWindowSet(const BYTE *pWindow9);
    BOOL XuOsdWindowGet(BYTE *pWindow9);
    BOOL XuOsdHdrWrite();
    BOOL XuOsdColorSet(const BYTE *pColor9);
    BOOL XuOsdColorGet(BYTE *pColor9);

    // ---- H.264 extension unit (the version read is part of identification) ----
    BOOL XuH264RateCtrlModeGet(TIVEX_H264_RATE_CTRL *pRec);
    BOOL XuH264RateCtrlModeSet(TIVEX_H264_RATE_CTRL *pRec);
    BOOL XuH264BitRateTargetGet(TIVEX_H264_BIT_RATE *pRec);
    BOOL XuH264BitRateTargetSet(TIVEX_H264_BIT_RATE *pRec);
    BOOL XuH264QpStepsGet(TIVEX_H264_QP_STEPS *pRec);
    BOOL XuH264QpStepsSet(TIVEX_H264_QP_STEPS *pRec);
    BOOL XuH264NextFrameTypeSet(TIVEX_H264_PICTURE_TYPE *pRec);
    BOOL XuH264Reset(TIVEX_H264_RESET_REC *pRec);

    // ---- processing-unit and camera-terminal controls --------------------------
    // Fills words 0 to 5 of every entry of both tables (and the current value
    // of each control offered) from the camera; FALSE when its controls could
    // not be reached at all. Run once the device is identified.
    BOOL QueryUvcControls();
    // The interface property number of a table index.
    static LONG UvcCtrlProperty(UVC_CTRL_TABLE table, BYTE bIndex);
    static BYTE UvcCtrlCount(UVC_CTRL_TABLE table);
    BOOL UvcCtrlRange(UVC_CTRL_TABLE table, BYTE bIndex, DWORD *pRange6);
    BOOL UvcCtrlGet(UVC_CTRL_TABLE table, BYTE bIndex, TIVEX_PROP_VALUE *pValue);
    BOOL UvcCtrlSet(UVC_CTRL_TABLE table, BYTE bIndex, TIVEX_PROP_VALUE value);
    void UvcCtrlTables(BYTE *pProcAmp416, BYTE *pCamCtrl256) const;

private:
    using PfnSpace = BOOL (CKiroDev::*)(WORD wAddr, DWORD dwLen, BYTE *pBuf);
    BOOL SpaceOp(const char *szName, const char *szFailure, int row, BYTE bSelector, BYTE bFlags, WORD wAddr,
                 DWORD dwLen, BYTE *pBuf);
    BOOL DwAddrTransfer(DWORD dwAddr, DWORD dwLen, BYTE *pBuf, PfnSpace op, bool known);
    BOOL ReadByte(bool mcuData, WORD wAddr, BYTE &b);
    BOOL ExtendAddr(WORD wIndex);
    // The window selected, and (outside window 0, with windows) read back.
    BOOL ExtendAddrChecked(WORD wIndex);
    BOOL RomReadBackRaw(DWORD dwAddr, DWORD dwLen, BYTE *pBuf);
    // The camera's current ROM type (XU_CTRL_EXT_ROM_TYPE); false when it
    // cannot be read.
    bool ReadExtRomType(BYTE &bType);
    BOOL XuExtRomEraseAt(BYTE bCommand, BYTE bUpper, WORD wLower, const char *name);
    BOOL EraseUnderCombo(bool sector, DWORD addr, const char *name);
    bool EraseAddressFits(DWORD dwAddr, const char *name) const;
    BOOL LockSlotTake(LockSlot &slot, int lockPolls = kLockPolls);
    BOOL LockSlotRelease(LockSlot &slot);
    // The multi-step slot's record of a window other than 0 (held by the caller).
    void NoteWindowOut(bool out);
    // Window 0 again; `unknown`: the slot is new, so nothing says where the
    // camera was left.
    BOOL RestoreWindowZero(bool unknown = false);
};

namespace kiro {

// CKiroDev::ComboEnter for a scope; Ok() says whether the lock is held.
class ComboHold {
public:
    explicit ComboHold(CKiroDev &dev) : m_Dev(dev), m_bOk(dev.ComboEnter()) {}
    ~ComboHold()
    {
        if (m_bOk)
            m_Dev.ComboLeave();
    }
    ComboHold(const ComboHold &) = delete;
    ComboHold &operator=(const ComboHold &) = delete;
    BOOL Ok() const { return m_bOk; }

private:
    CKiroDev &m_Dev;
    BOOL m_bOk;
};

}  // namespace kiro
