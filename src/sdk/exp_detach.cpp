#include "sdk/ExportFrame.h"

#include "KiroSDKEx.h"
#include "dev/XuCtrlTable.h"
#include "uvc/UvcDetach.h"

using namespace kiro;

namespace {

// The vendor selectors a generation-B camera's operations use for each step;
// generation A reaches the same through registers.
struct StepSelectors {
    DWORD step;
    BYTE selectors[4];
    int count;
};

constexpr StepSelectors kStepSelectors[] = {
    {TIVEX_EX_STEP_INFO, {XU_CTRL_DEV_STATUS}, 1},
    {TIVEX_EX_STEP_ROM, {XU_CTRL_DEV_STATUS, XU_CTRL_EEPROM_DETECT, XU_CTRL_FLASH_INFO, XU_CTRL_FLASH_ID}, 4},
    {TIVEX_EX_STEP_RESET, {XU_CTRL_DEV_RESET}, 1},
};

}  // namespace

KIRO_API BOOL TIVEX_ExStepReachable(DWORD dwStep, BOOL *pbReachable, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        KIRO_CHECK_PTR(pbReachable);
        for (const StepSelectors &s : kStepSelectors) {
            if (s.step != dwStep)
                continue;
            CKiroDev *dev = DevAt(bIndex);
            BOOL reachable = TRUE;
            if (GenerationOf(dev->m_XuCtrlVer) == GEN_B)
                for (int i = 0; i < s.count; ++i)
                    if (!dev->XuSelectorReachable(CUvcDev::XU_UNIT_VENDOR, s.selectors[i]))
                        reachable = FALSE;
            *pbReachable = reachable;
            return TRUE;
        }
        return FALSE;
    });
}

KIRO_API BOOL TIVEX_ExDetachKernelDriver(DWORD dwFlags, DWORD *pdwResult, DWORD *pdwPid, BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        CKiroDev *dev = DevAt(bIndex);
        XTRACE_ENTER(0, "TIVEX_ExDetachKernelDriver");
        DWORD pid = 0;
        DWORD r = dev->DetachKernelDriver((dwFlags & TIVEX_EX_DETACH_FORCE) != 0, &pid);
        if (r == uvcdetach::DETACH_DONE && !dev->DevQueryBackendInfo()) {
            // What the class driver hid is read now (the device status, and
            // with it the part); a camera that cannot be identified this way
            // goes back to the driver as it was.
            XTRACEX("identification over the direct path FAILED.XXXXXXXXXX");
            dev->AttachKernelDriver();
            dev->DevQueryBackendInfo();
            r = uvcdetach::DETACH_FAILED;
        }
        if (pdwResult)
            *pdwResult = r;
        if (pdwPid)
            *pdwPid = pid;
        XTRACE_LEAVE(0, "TIVEX_ExDetachKernelDriver");
        return r == uvcdetach::DETACH_DONE || r == uvcdetach::DETACH_NOT_NEEDED ? TRUE : FALSE;
    });
}

KIRO_API BOOL TIVEX_ExAttachKernelDriver(BYTE bIndex)
{
    return ExportGuard<BOOL>(FALSE, [&]() -> BOOL {
        KIRO_CHECK_DEV(bIndex);
        return DevAt(bIndex)->AttachKernelDriver();
    });
}
