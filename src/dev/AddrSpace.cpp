// The address spaces behind the sequence controls, the 64 KiB window index
// and the 32-bit transfers that walk windows.
#include "dev/KiroDev.h"

#include "trace/XTrace.h"

using namespace kiro;

namespace {

// Rows of the XU control table.
constexpr int kRowReg = 1, kRowSensor = 2, kRowMcu = 3, kRowIntRom = 4, kRowCodec = 7;
// One more than the highest WORD offset, so a transfer of a whole window has a length of 0x10000,
// which needs a DWORD.
constexpr DWORD kWindow = 0x10000;

}  // namespace

// Common body of the operations generated below. The control-table row supplies the payload size,
// the selector and flags say which space and direction, and XuSeqContext runs the exchange. wAddr
// has only 16 bits, so the operation works in whichever window is selected at the time.
BOOL CKiroDev::SpaceOp(const char *szName, const char *szFailure, int row, BYTE bSelector, BYTE bFlags, WORD wAddr,
                       DWORD dwLen, BYTE *pBuf)
{
    XTRACE_ENTER(3, szName);
    // Kept as a byte, so a row's command length must not exceed 255.
    const BYTE payload = static_cast<BYTE>(XuCtrl[row].wXuCmdLength);
    m_bXuSeqLen = payload;
    BOOL ok = XuSeqContext(payload, bSelector, bFlags, wAddr, dwLen, pBuf);
    if (!ok)
        XTRACEX("%s", szFailure);
    XTRACE_LEAVE(3, szName);
    return ok ? TRUE : FALSE;
}

// Generates members of one signature, so that DwAddrRead and DwAddrWrite can pick any of them
// through a PfnSpace pointer. The operation's name also becomes its trace text.
#define KIRO_SPACE_OP(op, row, sel, flags) \
    BOOL CKiroDev::op(WORD wAddr, DWORD dwLen, BYTE *pBuf) \
    { \
        return SpaceOp("CKiroDev::" #op, #op " FAILED.XXXXXXXXXX", row, sel, flags, wAddr, dwLen, pBuf); \
    }

// The row and the selector must name the same control. Reads of MCU code and MCU data share both
// and differ only in the flag.
KIRO_SPACE_OP(XuRegRead, kRowReg, XU_CTRL_REG, 0x00)
KIRO_SPACE_OP(XuRegWrite, kRowReg, XU_CTRL_REG, kXuSeqWrite)
KIRO_SPACE_OP(XuSensorRegRead, kRowSensor, XU_CTRL_SENSOR_REG, 0x00)
KIRO_SPACE_OP(XuSensorRegWrite, kRowSensor, XU_CTRL_SENSOR_REG, kXuSeqWrite)
KIRO_SPACE_OP(XuMcuDataRead, kRowMcu, XU_CTRL_MCU_DATA, 0x00)
KIRO_SPACE_OP(XuMcuDataWrite, kRowMcu, XU_CTRL_MCU_DATA, kXuSeqWrite)
KIRO_SPACE_OP(XuMcuCodeRead, kRowMcu, XU_CTRL_MCU_DATA, kXuSeqMcuCode)
KIRO_SPACE_OP(XuCodecRegRead, kRowCodec, XU_CTRL_CODEC_REG, 0x00)
KIRO_SPACE_OP(XuCodecRegWrite, kRowCodec, XU_CTRL_CODEC_REG, kXuSeqWrite)
KIRO_SPACE_OP(XuIntRomRead, kRowIntRom, XU_CTRL_INT_ROM, 0x00)
KIRO_SPACE_OP(XuIntRomWrite, kRowIntRom, XU_CTRL_INT_ROM, kXuSeqWrite)

#undef KIRO_SPACE_OP

BOOL CKiroDev::XuExtendAddrWrite(WORD *pwIndex)
{
    BYTE le[2] = {static_cast<BYTE>(*pwIndex), static_cast<BYTE>(*pwIndex >> 8)};
    DWORD count = 0;
    ComboHold hold(*this);
    // Recorded in the multi-step slot before the camera leaves window 0, so
    // that the next holder puts it back if this one never does.
    if (hold.Ok() && *pwIndex != 0)
        NoteWindowOut(true);
    if (!hold.Ok() || !SetAsOneRequest(XU_CTRL_EXT_ADDR, le, sizeof le, &count)) {
        XTRACEX("XuExtendAddrWrite FAILED.XXXXXXXXXX");
        return FALSE;
    }
    if (*pwIndex == 0)
        NoteWindowOut(false);
    XTRACE3("*wIndex = 0x%04X", *pwIndex);
    return TRUE;
}

BOOL CKiroDev::XuExtendAddrRead(WORD *pwIndex)
{
    BYTE le[2] = {};
    DWORD count = 0;
    // *pwIndex is assigned only after a successful read, so on failure the caller's value stays.
    if (!GetExtensionProperty(XU_CTRL_EXT_ADDR, le, sizeof le, &count)) {
        XTRACEX("XuExtendAddrRead FAILED.XXXXXXXXXX");
        return FALSE;
    }
    *pwIndex = static_cast<WORD>(le[0] | (le[1] << 8));
    XTRACE3("*wIndex = 0x%04X", *pwIndex);
    return TRUE;
}

BOOL CKiroDev::NoExtendAddr(WORD *) { return TRUE; }

// The combo slot counts a holder's nested claims itself, so a command
// inside a command (an upgrade's windowed steps) claims it again.
BOOL CKiroDev::ComboEnter()
{
    const int identPolls = m_nIdentComboPolls.load();
    if (!LockSlotTake(m_DevApLock, identPolls ? identPolls : kLockPolls)) {
        LockDevComboCmd(FALSE);
        m_bComboMissed = true;
        // One wait per identification: its later steps need the same lock.
        if (identPolls)
            m_nIdentComboPolls = 1;
        return FALSE;
    }
    return TRUE;
}

void CKiroDev::ComboLeave() { LockDevComboCmd(FALSE); }

BOOL CKiroDev::ExtendAddr(WORD wIndex)
{
    // A device whose generation was never bound has no windows either.
    if (!pExtendAddrWrite)
        return TRUE;
    // The callee gets the address of this function's own copy, so the caller's index cannot
    // change.
    return (this->*pExtendAddrWrite)(&wIndex);
}

BOOL CKiroDev::ExtendAddrChecked(WORD wIndex)
{
    if (!ExtendAddr(wIndex))
        return FALSE;
    if (wIndex == 0 || !HasAddressWindows())
        return TRUE;
    WORD back = 0;
    if (!XuExtendAddrRead(&back))
        return FALSE;
    if (back == wIndex)
        return TRUE;
    XTRACEX("Window 0x%04X selected, the camera is on 0x%04X.XXXXXXXXXX", wIndex, back);
    return FALSE;
}

// `op` null and `known` false: a space without data movement (the walk still
// selects every window). `op` null and `known` true: a space whose operation
// this build does not carry, which fails rather than report bytes it never moved.
BOOL CKiroDev::DwAddrTransfer(DWORD dwAddr, DWORD dwLen, BYTE *pBuf, PfnSpace op, bool known)
{
    const uint64_t end = static_cast<uint64_t>(dwAddr) + dwLen;
    if (end > 0x100000000ull) {
        XTRACEX("DwAddr range 0x%08X + 0x%X passes 4 GiB.XXXXXXXXXX", static_cast<unsigned>(dwAddr),
                static_cast<unsigned>(dwLen));
        return FALSE;
    }
    if (known && !op) {
        XTRACEX("DwAddr space has no operation.XXXXXXXXXX");
        return FALSE;
    }
    if (!ComboEnter())
        return FALSE;
    // A camera that takes a window selection and stays on window 0 would
    // have a ROM write land on the firmware: those check the window first.
    const bool destructive = op == &CKiroDev::XuExtRomWrite || op == &CKiroDev::XuExtRomWrite512;
    BOOL result = TRUE;
    try {
        uint64_t addr = dwAddr;
        WORD selected = static_cast<WORD>(addr >> 16);
        result = destructive ? ExtendAddrChecked(selected) : ExtendAddr(selected);
        // One pass even for an empty range, as the device sees a window
        // selection and an empty transfer either way.
        bool first = true;
        while (result && (first || addr < end)) {
            first = false;
            const WORD window = static_cast<WORD>(addr >> 16);
            const DWORD offset = static_cast<DWORD>(addr & 0xFFFF);
            const uint64_t left = end - addr;
            const DWORD n = static_cast<DWORD>(left < kWindow - offset ? left : kWindow - offset);
            if (window != selected) {
                selected = window;
                if (!(destructive ? ExtendAddrChecked(selected) : ExtendAddr(selected))) {
                    result = FALSE;
                    break;
                }
            }
            if (op && !(this->*op)(static_cast<WORD>(offset), n, pBuf + (addr - dwAddr))) {
                result = FALSE;
                break;
            }
            addr += n;
        }
    } catch (...) {
        XTRACEX("exception !!! XXXXXXXXXX");
        result = FALSE;
    }
    BOOL back = FALSE;
    try {
        back = ExtendAddr(0);
    } catch (...) {
        back = FALSE;
    }
    ComboLeave();
    return result ? back : FALSE;
}

BOOL CKiroDev::DwAddrRead(DWORD dwAddr, DWORD dwLen, BYTE *pBuf, BYTE bSpace, BYTE bOption)
{
    PfnSpace op = nullptr;
    bool known = true;
    switch (bSpace) {
    case SPACE_REG:
        op = &CKiroDev::XuRegRead;
        break;
    case SPACE_SENSOR_REG:
        op = &CKiroDev::XuSensorRegRead;
        break;
    case SPACE_MCU:
        // bOption matters only for this space and the 512 read; the other cases ignore it.
        op = bOption == kReadOptionMcuCode ? &CKiroDev::XuMcuCodeRead : &CKiroDev::XuMcuDataRead;
        break;
    case SPACE_INT_ROM:
        op = &CKiroDev::XuIntRomRead;
        break;
    case SPACE_EXT_ROM:
        op = &CKiroDev::XuExtRomRead;
        break;
    case SPACE_EXT_ROM_READ_512:
        op = bOption == kReadOptionFast512 ? &CKiroDev::XuExtRomRead512Fast : &CKiroDev::XuExtRomRead512;
        break;
    default:
        // pBuf is left untouched here, so TRUE then means only that the windows could be selected.
        known = false;
        break;
    }
    return DwAddrTransfer(dwAddr, dwLen, pBuf, op, known);
}

// Counterpart of DwAddrRead without an option: MCU writes go to data only.
BOOL CKiroDev::DwAddrWrite(DWORD dwAddr, DWORD dwLen, BYTE *pBuf, BYTE bSpace)
{
    PfnSpace op = nullptr;
    bool known = true;
    switch (bSpace) {
    case SPACE_REG:
        op = &CKiroDev::XuRegWrite;
        break;
    case SPACE_SENSOR_REG:
        op = &CKiroDev::XuSensorRegWrite;
        break;
    case SPACE_MCU:
        op = &CKiroDev::XuMcuDataWrite;
        break;
    case SPACE_INT_ROM:
        op = &CKiroDev::XuIntRomWrite;
        break;
    case SPACE_EXT_ROM:
        op = &CKiroDev::XuExtRomWrite;
        break;
    case SPACE_EXT_ROM_WRITE_512:
        op = &CKiroDev::XuExtRomWrite512;
        break;
    default:
        known = false;
        break;
    }
    return DwAddrTransfer(dwAddr, dwLen, pBuf, op, known);
}
