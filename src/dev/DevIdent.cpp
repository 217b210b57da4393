// Identification: the firmware's identity texts, the generation binding, the
// device status and the chip table; then the device parameters and the
// trace summary.
#include "dev/KiroDev.h"

#include "port/port.h"
#include "trace/XTrace.h"

#include <cstring>

using namespace kiro;

namespace {

const char kSeparator[] = "-----------------------------------------------------------";
static_assert(sizeof kSeparator == 60, "59 dashes");

// The operations a generation binds to the slots. The external-ROM slots stay
// empty until their operations exist.
struct GenOps {
    CKiroDev::PfnBool getPartNo;
    CKiroDev::PfnBool getDeviceStatus;
    CKiroDev::PfnWindow extendAddrWrite;
    CKiroDev::PfnWindow extendAddrRead;
    CKiroDev::PfnBool devReset;
};

GenOps OpsOf(KiroGeneration gen)
{
    switch (gen) {
    case GEN_A:
        return {&CKiroDev::GetPartNo, &CKiroDev::GetDeviceStatus, &CKiroDev::NoExtendAddr, &CKiroDev::NoExtendAddr,
                &CKiroDev::DevReset};
    case GEN_A_EXT_ADDR:
        return {&CKiroDev::GetPartNo, &CKiroDev::GetDeviceStatus, &CKiroDev::XuExtendAddrWrite,
                &CKiroDev::XuExtendAddrRead, &CKiroDev::DevReset};
    case GEN_B:
        return {&CKiroDev::GetPartNo2, &CKiroDev::XuGetDeviceStatus, &CKiroDev::XuExtendAddrWrite,
                &CKiroDev::XuExtendAddrRead, &CKiroDev::XuDevReset};
    }
    return {};
}

// Whether every row with this row's signature is the same chip id and family
// (the generation B rows differ in part number and bond index only).
bool SignatureNamesOneChip(const IC_LIST_ENTRY &row)
{
    for (const IC_LIST_ENTRY &other : kIcList)
        if (std::strncmp(other.szSignature, row.szSignature, sizeof row.szSignature) == 0 &&
            (other.dwId != row.dwId || other.dwFamily != row.dwFamily))
            return false;
    return true;
}

}  // namespace

void CKiroDev::SetFuncPointer()
{
    const GenOps ops = OpsOf(GenerationOf(m_XuCtrlVer));
    pGetPartNo = ops.getPartNo;
    pGetDeviceStatus = ops.getDeviceStatus;
    pExtendAddrWrite = ops.extendAddrWrite;
    pExtendAddrRead = ops.extendAddrRead;
    pDevReset = ops.devReset;
    const bool genB = GenerationOf(m_XuCtrlVer) == GEN_B;
    pSpiInitCommandSet = genB ? &CKiroDev::SpiInitCommandSet2 : &CKiroDev::SpiInitCommandSet;
    pSpiFlashGetId = genB ? &CKiroDev::XuSpiFlashGetId : &CKiroDev::SpiFlashGetId;
    pGetFlashInfo = genB ? &CKiroDev::XuGetFlashInfo : &CKiroDev::GetFlashInfo;
    pSetFlashInfo = genB ? &CKiroDev::XuSetFlashInfo : &CKiroDev::SetFlashInfo;
    pEEPROMDetect = genB ? &CKiroDev::XuEEPROMDetect : &CKiroDev::EEPROMDetect;
    pSectorErase = genB ? &CKiroDev::XuExtRomSectorErase : &CKiroDev::SpiCmdErase;
    pBlockErase = genB ? &CKiroDev::XuExtRomBlockErase : &CKiroDev::SpiCmdErase;
}

BOOL CKiroDev::XuGetIntFwVer()
{
    XTRACE_ENTER(0, "CKiroDev::XuGetIntFwVer");
    DWORD count = 0;
    BOOL ok = GetExtensionProperty(XU_CTRL_INT_FW_VER, reinterpret_cast<BYTE *>(m_szIntFwVer), sizeof m_szIntFwVer,
                                   &count);
    if (ok)
        XTRACE0("pIntFwVer = %s", BoundedText(m_szIntFwVer, sizeof m_szIntFwVer).c_str());
    else
        XTRACEX("XuGetIntFwVer FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::XuGetIntFwVer");
    return ok;
}

BOOL CKiroDev::XuGetH264CtrlVer(WORD *pwVer)
{
    BYTE be[2] = {};
    DWORD count = 0;
    if (!pwVer || !GetH264ExtensionProperty(0x0A, be, sizeof be, &count)) {
        XTRACEX("XuGetH264CtrlVer FAILED.XXXXXXXXXX");
        return FALSE;
    }
    // The device sends the version high byte first.
    *pwVer = static_cast<WORD>((be[0] << 8) | be[1]);
    XTRACE0("*pH264CtrlVer = 0x%04X", *pwVer);
    return TRUE;
}

BOOL CKiroDev::DevQueryBackendInfo()
{
    static const char *const fn = "CKiroDev::DevQueryBackendInfo";
    XTRACE0("%s", kSeparator);
    XTRACE_ENTER(0, fn);

    BOOL got = FALSE;
    for (int attempt = 1; attempt <= kIntFwVerAttempts; ++attempt) {
        port::SleepMs(10);
        got = XuGetIntFwVer();
        if (got && attempt < kIntFwVerAttempts)
            break;
        if (attempt == kIntFwVerAttempts) {
            XTRACEX("XuGetIntFwVer TimeOut.XXXXXXXXXX");
            if (!got) {
                XTRACEX("XuGetIntFwVer FAILED.XXXXXXXXXX");
                XTRACE_LEAVE(0, fn);
                return FALSE;
            }
        }
    }

    if (!XuGetCtrlVer(&m_XuCtrlVer))
        XTRACEX("XuGetCtrlVer FAILED.XXXXXXXXXX");
    SetFuncPointer();
    if (!XuGetCtrlLen()) {
        XTRACEX("XuGetCtrlLen FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, fn);
        return FALSE;
    }

    m_bH264Support = 0;
    if (FieldContains(m_XuCtrlVer.sXuPrefix, sizeof m_XuCtrlVer.sXuPrefix, "XU")) {
        m_bH264Support = 1;
        if (!XuGetH264CtrlVer(&m_wH264CtrlVer)) {
            XTRACEX("XuGetH264CtrlVer FAILED.XXXXXXXXXX");
            m_bH264Support = 0;
        }
    }

    m_bBackendValid = 0;
    // Cameras in the field advertise selectors 0x01-0x18 only, and the class
    // drivers refuse the device status behind them (the direct path reaches it). Such a camera is still
    // identified: the firmware text names the chip up to the rows that differ
    // only in their bond index, which the status would have told.
    const bool statusKnown =
        pGetDeviceStatus != &CKiroDev::XuGetDeviceStatus || XuSelectorReachable(XU_UNIT_VENDOR, XU_CTRL_DEV_STATUS);
    if (!statusKnown) {
        XTRACE0("XU_CTRL_DEV_STATUS not advertised: bond index, run speed and ROM kind unknown.");
        m_DevStatus = {};
        bool high = false;
        m_bUsbSpeedKnown = UsbLinkSpeedOs(high) != FALSE;
        if (m_bUsbSpeedKnown)
            m_DevStatus.bDevRunSpeed = high ? 1 : 0;
    } else if (!(this->*pGetDeviceStatus)()) {
        XTRACEX("XuGetDeviceStatus FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, fn);
        return FALSE;
    } else {
        m_bUsbSpeedKnown = true;
        m_bExtMemModeKnown = true;
    }

    for (const IC_LIST_ENTRY &row : kIcList) {
        if (!FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, row.szSignature))
            continue;
        m_Backend = row;
        if (!statusKnown) {
            if (!SignatureNamesOneChip(row)) {
                XTRACEX("Signature %s names several chips and the bond index is unknown.XXXXXXXXXX",
                        BoundedText(row.szSignature, sizeof row.szSignature).c_str());
                break;
            }
            // Which part of the family it is only the bond index says.
            std::memset(m_Backend.szPartNo, 0, sizeof m_Backend.szPartNo);
        } else if (!(this->*pGetPartNo)()) {
            continue;
        }
        XTRACE0("ID = %d", static_cast<int>(m_Backend.dwId));
        XTRACE0("Family = %d", static_cast<int>(m_Backend.dwFamily));
        XTRACE0("Signature = %s", BoundedText(m_Backend.szSignature, sizeof m_Backend.szSignature).c_str());
        XTRACE0("PartNo = %s", BoundedText(m_Backend.szPartNo, sizeof m_Backend.szPartNo).c_str());
        m_bBackendValid = 1;
        XTRACE_LEAVE(0, fn);
        XTRACE0("%s", kSeparator);
        return TRUE;
    }
    // No row confirmed the part. What stays behind is what is known: the chip
    // of a signature that names one chip, with no part number, not the last
    // row tried; a signature that names several chips says none of them.
    {
        const IC_LIST_ENTRY *chip = nullptr;
        for (const IC_LIST_ENTRY &row : kIcList)
            if (FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, row.szSignature)) {
                chip = &row;
                break;
            }
        if (chip && SignatureNamesOneChip(*chip)) {
            m_Backend = *chip;
            std::memset(m_Backend.szPartNo, 0, sizeof m_Backend.szPartNo);
        } else if (chip) {
            m_Backend = {};
        }
    }
    XTRACEX("Can not match the SIGNATURE with IC list.XXXXXXXXXX");
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", kSeparator);
    return FALSE;
}

BOOL CKiroDev::ReadByte(bool mcuData, WORD wAddr, BYTE &b)
{
    return mcuData ? XuMcuDataRead(wAddr, 1, &b) : XuRegRead(wAddr, 1, &b);
}

BOOL CKiroDev::GetPartNo()
{
    // The probes are sequence reads in window 0: under the lock that keeps
    // other processes' windowed transfers out (their exchanges take it too).
    ComboHold hold(*this);
    if (!hold.Ok()) {
        XTRACEX("GetPartNo: LockDevComboCmd not had (the camera is busy), part number not read.XXXXXXXXXX");
        return FALSE;
    }
    for (int i = 0; i < 2; ++i) {
        const BYTE addr = m_Backend.abProbeAddr[i];
        if (addr == 0)
            return TRUE;
        BYTE b = 0;
        const bool mcu = (addr & 0x80) != 0;
        if (!ReadByte(mcu, mcu ? static_cast<WORD>(addr & 0x7F) : addr, b)) {
            XTRACEX("GetPartNo FAILED.XXXXXXXXXX");
            return FALSE;
        }
        if ((b & m_Backend.abProbeMask[i]) != m_Backend.abProbeValue[i])
            return FALSE;
    }
    XTRACEX("GetPartNo Success!");
    return TRUE;
}

BOOL CKiroDev::GetPartNo2()
{
    if (m_Backend.bBond == m_DevStatus.bBondIdex) {
        XTRACEX("GetPartNo Success!");
        return TRUE;
    }
    XTRACEX("Not Match, please refer next info index.");
    return FALSE;
}

BOOL CKiroDev::XuGetDeviceStatus()
{
    XTRACE_ENTER(0, "CKiroDev::XuGetDeviceStatus");
    DEV_STATUS st = {};
    DWORD count = 0;
    if (!GetExtensionProperty(XU_CTRL_DEV_STATUS, reinterpret_cast<BYTE *>(&st), sizeof st, &count) ||
        !XuReplyComplete(count, sizeof st, "XuGetDeviceStatus", XU_CTRL_DEV_STATUS)) {
        XTRACE_LEAVE(0, "CKiroDev::XuGetDeviceStatus");
        return FALSE;
    }
    m_DevStatus = st;
    XTRACE0("bDevRunSpeed = %x", st.bDevRunSpeed);
    XTRACE0("bExtHexExist = %x", st.bExtHexExist);
    XTRACE0("bExtSetFileExist = %x", st.bExtSetFileExist);
    XTRACE0("bMemType = %x", st.bMemType);
    XTRACE0("bMemSizeLo = %x", st.bMemSizeLo);
    XTRACE0("bMemSizeHi = %x", st.bMemSizeHi);
    XTRACE0("bBondIdex = %x", st.bBondIdex);
    m_bExtMemMode = st.bMemType;
    if (st.bExtSetFileExist == 1 || st.bExtHexExist == 1)
        m_bExtFwPresent = 1;
    XTRACE_LEAVE(0, "CKiroDev::XuGetDeviceStatus");
    return TRUE;
}

BOOL CKiroDev::GetDeviceStatus()
{
    XTRACE_ENTER(0, "CKiroDev::GetDeviceStatus");
    // Reads and a read-modify-write in window 0, as one command.
    ComboHold hold(*this);
    if (!hold.Ok()) {
        XTRACEX("GetDeviceStatus: LockDevComboCmd not had (the camera is busy), device status not read.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::GetDeviceStatus");
        return FALSE;
    }
    BYTE st[2] = {};
    if (!XuMcuDataRead(0x20, 1, &st[0]) || !XuMcuDataRead(0x21, 1, &st[1])) {
        XTRACEX("GetDeviceStatus FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::GetDeviceStatus");
        return FALSE;
    }
    m_bExtFwPresent = 0;
    for (int k = 0; k < 16; ++k)
        m_adwStatusBits[k] = (st[k / 8] >> (k % 8)) & 1;
    m_bExtMemMode = static_cast<BYTE>(m_adwStatusBits[kStatusExtMemMode]);
    const bool extFw = m_adwStatusBits[kStatusExtFw] || m_adwStatusBits[kStatusExtSetfile];
    if (extFw)
        m_bExtFwPresent = 1;
    if (!extFw && m_Backend.dwId == 6) {
        BYTE v = 0;
        BOOL ok = XuRegRead(kRegMemCtrl, 1, &v);
        if (ok) {
            v = static_cast<BYTE>((v & 0x0F) | 0xA0);
            ok = XuRegWrite(kRegMemCtrl, 1, &v);
        }
        if (!ok) {
            XTRACEX("GetDeviceStatus FAILED.XXXXXXXXXX");
            XTRACE_LEAVE(0, "CKiroDev::GetDeviceStatus");
            return FALSE;
        }
    }
    XTRACE_LEAVE(0, "CKiroDev::GetDeviceStatus");
    return TRUE;
}

bool CKiroDev::HighSpeed() const
{
    if (m_XuCtrlVer.wXuVer >= 0x300)
        return m_DevStatus.bDevRunSpeed == 1;
    return m_adwStatusBits[kStatusHighSpeed] == 1;
}

BOOL CKiroDev::XuGetHwVerAll()
{
    XTRACE_ENTER(0, "CKiroDev::XuGetHwVerAll");
    HW_VER hw = {};
    DWORD count = 0;
    if (!GetExtensionProperty(XU_CTRL_HW_VER, reinterpret_cast<BYTE *>(&hw), sizeof hw, &count)) {
        XTRACEX("XuGetHwVerAll FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::XuGetHwVerAll");
        return FALSE;
    }
    m_sHwVer = hw;
    if (count == sizeof hw) {
        m_bFpgaVerValid = 1;
        XTRACE0("*pHwVer->ChipVer = 0x%02X", hw.ChipVer);
        for (int i = 0; i < 4; ++i)
            XTRACE0("*pHwVer->FpgaBitFileVer[%d] = 0x%02X", i, hw.FpgaBitFileVer[i]);
    } else {
        m_bFpgaVerValid = 0;
        XTRACE0("*HwVer.ChipVer = 0x%02X", hw.ChipVer);
    }
    XTRACE_LEAVE(0, "CKiroDev::XuGetHwVerAll");
    return TRUE;
}

BOOL CKiroDev::XuGetSetfileVer()
{
    XTRACE_ENTER(0, "CKiroDev::XuGetSetfileVer");
    DWORD count = 0;
    BOOL ok = GetExtensionProperty(XU_CTRL_SETFILE_VER, reinterpret_cast<BYTE *>(m_szSetfileVer),
                                   sizeof m_szSetfileVer, &count);
    if (ok)
        XTRACE0("pSetfileVer = %s", BoundedText(m_szSetfileVer, sizeof m_szSetfileVer).c_str());
    else
        XTRACEX("XuGetSetfileVer FAILED.XXXXXXXXXX");
    XTRACE_LEAVE(0, "CKiroDev::XuGetSetfileVer");
    return ok;
}

BOOL CKiroDev::DevQueryExtFwVer()
{
    XTRACE_ENTER(0, "CKiroDev::DevQueryExtFwVer");
    // The sensor register 0xFFFF answers in window 0. Selecting it, or
    // reading, while another process's transfer has its window selected
    // would move that transfer's window or read inside it: without the lock
    // nothing is sent, and the versions stay unread.
    if (!ComboEnter()) {
        XTRACEX("DevQueryExtFwVer: LockDevComboCmd not had (the camera is busy), m_wExtSensorApId and m_wExtFwVer "
                "not read.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::DevQueryExtFwVer");
        return FALSE;
    }
    WORD window = 0;
    BOOL ok = !pExtendAddrWrite || (this->*pExtendAddrWrite)(&window);
    const BYTE payload = static_cast<BYTE>(XuCtrl[2].wXuCmdLength);
    m_bXuSeqLen = payload;
    BYTE id[4] = {};
    ok = ok && XuSeqContext(payload, XU_CTRL_SENSOR_REG, 0x00, 0xFFFF, sizeof id, id);
    ComboLeave();
    if (!ok) {
        XTRACEX("XuGetSeqContext(XU_CTRL_SENSOR_REG) FAILED.XXXXXXXXXX");
        XTRACE_LEAVE(0, "CKiroDev::DevQueryExtFwVer");
        return FALSE;
    }
    m_wExtSensorApId = static_cast<WORD>(id[0] | (id[1] << 8));
    m_wExtFwVer = static_cast<WORD>(id[2] | (id[3] << 8));
    XTRACE0("m_wExtSensorApId = 0x%04X", m_wExtSensorApId);
    XTRACE0("m_wExtFwVer = 0x%04X", m_wExtFwVer);
    XTRACE_LEAVE(0, "CKiroDev::DevQueryExtFwVer");
    return TRUE;
}

BOOL CKiroDev::DevQueryKiroParams()
{
    static const char *const fn = "CKiroDev::DevQueryKiroParams";
    XTRACE0("%s", kSeparator);
    XTRACE_ENTER(0, fn);
    const char *failed = nullptr;
    if (!XuGetHwVerAll())
        failed = "XuGetHwVerAll FAILED.XXXXXXXXXX";
    else if (!XuGetSetfileVer())
        failed = "XuGetSetfileVer FAILED.XXXXXXXXXX";
    else if (!DevQueryExtFwVer())
        failed = "DevQueryExtFwVer FAILED.XXXXXXXXXX";
    if (failed) {
        XTRACEX("%s", failed);
        XTRACEX("DevQueryKiroParams FAILED.XXXXXXXXXX");
        return FALSE;
    }
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", kSeparator);
    return TRUE;
}

BOOL CKiroDev::IdentifyParams()
{
    if (!kiro::IsKnownFamily(m_Backend.dwFamily) || !DevQueryKiroParams())
        return FALSE;
    DevPrintKiroParams();
    // A camera whose standard controls cannot be reached is still listed;
    // its tables just stay empty.
    QueryUvcControls();
    return TRUE;
}

bool CKiroDev::SignatureKnown() const
{
    for (const IC_LIST_ENTRY &row : kIcList)
        if (kiro::IsKnownFamily(row.dwFamily) && FieldContains(m_szIntFwVer, sizeof m_szIntFwVer, row.szSignature))
            return true;
    return false;
}

BOOL CKiroDev::EnsureIdentified()
{
    if (!m_bIdentDeferred.load(std::memory_order_acquire))
        return TRUE;
    // Every other caller of this camera waits here until it is done: none
    // reads what identification is still writing.
    std::lock_guard<std::mutex> g(m_IdentMutex);
    if (!m_bIdentDeferred.load(std::memory_order_acquire))
        return TRUE;
    XTRACE0("CKiroDev::EnsureIdentified: the camera was busy when it was listed; identifying it now");
    m_bComboMissed = false;
    m_nIdentComboPolls = kLockPolls;
    DevQueryBackendInfo();
    const BOOL ok = !m_bComboMissed && IdentifyParams() && !m_bComboMissed;
    m_nIdentComboPolls = 0;
    if (!ok) {
        XTRACEX("EnsureIdentified: the camera is still busy in another process's operation, or does not "
                "answer: not identified.XXXXXXXXXX");
        return FALSE;
    }
    m_bIdentDeferred.store(false, std::memory_order_release);
    return TRUE;
}

void CKiroDev::DevPrintKiroParams()
{
    static const char *const fn = "CKiroDev::DevPrintKiroParams";
    XTRACE0("%s", kSeparator);
    XTRACE_ENTER(0, fn);
    XTRACE0("=== KIRO: Basic Information ====");
    XTRACE0("    m_szDevPath = %ws", m_szDevPath.c_str());
    XTRACE0("    m_szFriendlyName = %ws", m_szFriendlyName.c_str());
    XTRACE0("    m_dwXuNodeId = 0x%08X", static_cast<unsigned>(m_dwXuNodeId));
    XTRACE0("=== KIRO: Driver Information ====");
    switch (m_eDriver) {
    case DRV_NA:
        XTRACE0("    m_eDriver = N/A");
        break;
    case DRV_INBOXUVC:
        XTRACE0("    m_eDriver = INBOX_UVC");
        break;
    case DRV_AVSTREAM:
        XTRACE0("    m_eDriver = TIVEX_AVStream");
        break;
    default:
        break;
    }
    XTRACE0("=== KIRO: Backend Information ====");
    XTRACE0("    m_Backend.szSignature = %s", BoundedText(m_Backend.szSignature, sizeof m_Backend.szSignature).c_str());
    XTRACE0("    m_Backend.szPartNo = %s", BoundedText(m_Backend.szPartNo, sizeof m_Backend.szPartNo).c_str());
    XTRACE0("    m_sHwVer.ChipVer = 0x%02X", m_sHwVer.ChipVer);
    if (m_bFpgaVerValid) {
        for (int i = 0; i < 4; ++i)
            XTRACE0("\tm_sHwVer.FpgaVer[%d] = 0x%02X", i, m_sHwVer.FpgaBitFileVer[i]);
        XTRACE0("    m_szIntFwVer = %s", BoundedText(m_szIntFwVer, sizeof m_szIntFwVer).c_str());
    }
    XTRACE0("    m_wH264CtrlVer = %04X", m_wH264CtrlVer);
    XTRACE0("=== KIRO: Module Information ====");
    XTRACE0("    m_wExtSensorApId = 0x%04X", m_wExtSensorApId);
    XTRACE0("    m_wExtFwVer = 0x%04X", m_wExtFwVer);
    XTRACE0("    m_szSetfileVer = %s", BoundedText(m_szSetfileVer, sizeof m_szSetfileVer).c_str());
    XTRACE_LEAVE(0, fn);
    XTRACE0("%s", kSeparator);
}
