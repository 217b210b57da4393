// The encoder controls of the USB Video Class H.264 extension unit: one GET
// or SET of one control per operation, records passed through as they lie in
// memory except the bit-rate targets, whose layer travels high byte first.
#include "dev/KiroDev.h"

#include "trace/XTrace.h"

#include <cstring>

using namespace kiro;

namespace {

// H.264 extension-unit selectors.
enum : BYTE {
    UVCX_RATE_CONTROL_MODE = 0x03,
    UVCX_PICTURE_TYPE_CONTROL = 0x09,
    UVCX_ENCODER_RESET = 0x0B,
    UVCX_BITRATE_LAYERS = 0x0E,
    UVCX_QP_STEPS_LAYERS = 0x0F,
};

constexpr DWORD kBitRateWire = 10;

static_assert(sizeof(TIVEX_H264_RATE_CTRL) == 4, "rate-control record");
static_assert(sizeof(TIVEX_H264_BIT_RATE) == 12, "bit-rate record");
static_assert(sizeof(TIVEX_H264_QP_STEPS) == 6, "QP-steps record");
static_assert(sizeof(TIVEX_H264_PICTURE_TYPE) == 4, "picture-type record");
static_assert(sizeof(TIVEX_H264_RESET_REC) == 2, "reset record");

struct Scope {
    const char *name;
    explicit Scope(const char *n) : name(n) { XTRACE_ENTER(0, name); }
    ~Scope() { XTRACE_LEAVE(0, name); }
};

DWORD LittleEndian32(const BYTE *p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
           (static_cast<DWORD>(p[3]) << 24);
}

void PutLittleEndian32(BYTE *p, DWORD v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<BYTE>(v >> (8 * i));
}

}  // namespace

BOOL CKiroDev::XuH264RateCtrlModeGet(TIVEX_H264_RATE_CTRL *pRec)
{
    Scope s("CKiroDev::XuH264RateCtrlModeGet");
    DWORD count = 0;
    if (!GetH264ExtensionProperty(UVCX_RATE_CONTROL_MODE, reinterpret_cast<BYTE *>(pRec), sizeof *pRec, &count) ||
        !XuReplyComplete(count, sizeof *pRec, "XuGetH264RateCtrlMode", UVCX_RATE_CONTROL_MODE)) {
        XTRACEX("XuGetH264RateCtrlMode FAILED.XXXXXXXXXX");
        return FALSE;
    }
    XTRACE0("*pH264 Rate Ctrl layer = %02X", pRec->wLayer);
    XTRACE0("*pH264 Rate Ctrl Mode = %02X , 1:CBR mode, 2:VBR mode, 3:Constant QP mode", pRec->bMode);
    return TRUE;
}

BOOL CKiroDev::XuH264RateCtrlModeSet(TIVEX_H264_RATE_CTRL *pRec)
{
    Scope s("CKiroDev::XuH264RateCtrlModeSet");
    DWORD count = 0;
    if (!SetH264ExtensionProperty(UVCX_RATE_CONTROL_MODE, reinterpret_cast<BYTE *>(pRec), sizeof *pRec, &count)) {
        XTRACEX("XuSetH264RateCtrlMode FAILED.XXXXXXXXXX");
        return FALSE;
    }
    XTRACE0("*pH264 Rate Ctrl layer = %02X", pRec->wLayer);
    XTRACE0("*pH264 Rate Ctrl Mode = %02X, 1:CBR mode, 2:VBR mode, 3:Constant QP mode", pRec->bMode);
    return TRUE;
}

BOOL CKiroDev::XuH264BitRateTargetGet(TIVEX_H264_BIT_RATE *pRec)
{
    Scope s("CKiroDev::XuH264BitRateTargetGet");
    BYTE wire[kBitRateWire] = {};
    DWORD count = 0;
    if (!GetH264ExtensionProperty(UVCX_BITRATE_LAYERS, wire, sizeof wire, &count) ||
        !XuReplyComplete(count, sizeof wire, "XuGetH264BitRateTarget", UVCX_BITRATE_LAYERS)) {
        XTRACEX("XuGetH264BitRateTarget FAILED.XXXXXXXXXX");
        return FALSE;
    }
    pRec->wLayer = static_cast<WORD>(wire[0] * 256 + wire[1]);
    pRec->dwPeakBitRate = LittleEndian32(wire + 2);
    pRec->dwAverageBitRate = LittleEndian32(wire + 6);
    XTRACE0("*dwAverageBitrate = 0x%04X", pRec->dwAverageBitRate);
    XTRACE0("*dwPeakBitrate = 0x%04X", pRec->dwPeakBitRate);
    return TRUE;
}

BOOL CKiroDev::XuH264BitRateTargetSet(TIVEX_H264_BIT_RATE *pRec)
{
    Scope s("CKiroDev::XuH264BitRateTargetSet");
    BYTE wire[kBitRateWire];
    wire[0] = static_cast<BYTE>(pRec->wLayer >> 8);
    wire[1] = static_cast<BYTE>(pRec->wLayer);
    PutLittleEndian32(wire + 2, pRec->dwPeakBitRate);
    PutLittleEndian32(wire + 6, pRec->dwAverageBitRate);
    DWORD count = 0;
    if (!SetH264ExtensionProperty(UVCX_BITRATE_LAYERS, wire, sizeof wire, &count)) {
        XTRACEX("XuSetH264BitRateTarget FAILED.XXXXXXXXXX");
        return FALSE;
    }
    return TRUE;
}

BOOL CKiroDev::XuH264QpStepsGet(TIVEX_H264_QP_STEPS *pRec)
{
    Scope s("CKiroDev::XuH264QpStepsGet");
    DWORD count = 0;
    if (!GetH264ExtensionProperty(UVCX_QP_STEPS_LAYERS, reinterpret_cast<BYTE *>(pRec), sizeof *pRec, &count) ||
        !XuReplyComplete(count, sizeof *pRec, "XuGetH264QpSteps", UVCX_QP_STEPS_LAYERS)) {
        XTRACEX("XuGetH264QpSteps FAILED.XXXXXXXXXX");
        return FALSE;
    }
    XTRACE0("Qp-> Min=%2X, Max=%2X, Type=%2X ", pRec->bMinQp, pRec->bMaxQp, pRec->bFrameType);
    return TRUE;
}

BOOL CKiroDev::XuH264QpStepsSet(TIVEX_H264_QP_STEPS *pRec)
{
    Scope s("CKiroDev::XuH264QpStepsSet");
    DWORD count = 0;
    if (!SetH264ExtensionProperty(UVCX_QP_STEPS_LAYERS, reinterpret_cast<BYTE *>(pRec), sizeof *pRec, &count)) {
        XTRACEX("XuSetH264QpSteps FAILED.XXXXXXXXXX");
        return FALSE;
    }
    XTRACE0("Qp-> Min=%2X, Max=%2X, Type=%2X ", pRec->bMinQp, pRec->bMaxQp, pRec->bFrameType);
    return TRUE;
}

BOOL CKiroDev::XuH264NextFrameTypeSet(TIVEX_H264_PICTURE_TYPE *pRec)
{
    Scope s("CKiroDev::XuH264NextFrameTypeSet");
    DWORD count = 0;
    if (!SetH264ExtensionProperty(UVCX_PICTURE_TYPE_CONTROL, reinterpret_cast<BYTE *>(pRec), sizeof *pRec, &count)) {
        XTRACEX("XuSetH264NextFrameType FAILED.XXXXXXXXXX");
        return FALSE;
    }
    XTRACE0("Frame type = %2X", pRec->wPictureType);
    return TRUE;
}

BOOL CKiroDev::XuH264Reset(TIVEX_H264_RESET_REC *pRec)
{
    Scope s("CKiroDev::XuH264Reset");
    DWORD count = 0;
    if (!SetH264ExtensionProperty(UVCX_ENCODER_RESET, reinterpret_cast<BYTE *>(pRec), sizeof *pRec, &count)) {
        XTRACEX("XuSetH264Reset FAILED.XXXXXXXXXX");
        return FALSE;
    }
    return TRUE;
}
