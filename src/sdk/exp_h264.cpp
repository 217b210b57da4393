#include "sdk/ExportFrame.h"

using namespace kiro;

// Index check, then the H.264 unit must have answered identification.
#define KIRO_CHECK_H264(idx, rec) \
    do { \
        KIRO_CHECK_DEV(idx); \
        if (!DevAt(idx)->m_bH264Support) \
            return FALSE; \
        KIRO_CHECK_PTR(rec); \
    } while (0)

KIRO_API BOOL TIVEX_H264RateCtrlModeGet(TIVEX_H264_RATE_CTRL *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        return DevAt(bIndex)->XuH264RateCtrlModeGet(pRec);
    });
}

KIRO_API BOOL TIVEX_H264RateCtrlModeSet(TIVEX_H264_RATE_CTRL *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        return DevAt(bIndex)->XuH264RateCtrlModeSet(pRec);
    });
}

KIRO_API BOOL TIVEX_H264BitRateTargetGet(TIVEX_H264_BIT_RATE *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        return DevAt(bIndex)->XuH264BitRateTargetGet(pRec);
    });
}

KIRO_API BOOL TIVEX_H264BitRateTargetSet(TIVEX_H264_BIT_RATE *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        return DevAt(bIndex)->XuH264BitRateTargetSet(pRec);
    });
}

KIRO_API BOOL TIVEX_H264QpStepsGet(TIVEX_H264_QP_STEPS *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        CKiroDev *dev = DevAt(bIndex);
        // The unit answers the limits of the frame type the last SET named;
        // the selecting write's own outcome does not decide the result.
        TIVEX_H264_QP_STEPS select = {};
        select.bFrameType = pRec->bFrameType;
        dev->XuH264QpStepsSet(&select);
        return dev->XuH264QpStepsGet(pRec);
    });
}

KIRO_API BOOL TIVEX_H264QpStepsSet(TIVEX_H264_QP_STEPS *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        return DevAt(bIndex)->XuH264QpStepsSet(pRec);
    });
}

KIRO_API BOOL TIVEX_H264NextFrameTypeSet(TIVEX_H264_PICTURE_TYPE *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        return DevAt(bIndex)->XuH264NextFrameTypeSet(pRec);
    });
}

KIRO_API BOOL TIVEX_H264Reset(TIVEX_H264_RESET_REC *pRec, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_PTR(pRec);
        KIRO_CHECK_H264(bIndex, pRec);
        return DevAt(bIndex)->XuH264Reset(pRec);
    });
}
