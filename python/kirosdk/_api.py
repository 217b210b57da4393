"""ctypes prototypes of every exported function of the library.

One row per export: (name, result type, argument types). The rows follow the
C headers KiroSDK.h and KiroSDKEx.h; the package's tests compare them with
the headers both ways, so an export added there without a row here fails.
"""
from ctypes import POINTER, c_char_p, c_void_p, c_wchar_p

from ._types import (BOOL, BYTE, DEVICE_CHANGE_CALLBACK, DWORD, HANDLE, INT, P_BYTE, P_DWORD, P_WORD,
                     P_WSTRING, PROGRESS, WORD, XU_CALLBACK, H264BitRate, H264PictureType, H264QpSteps,
                     H264RateCtrl, H264ResetRec, PropValue)

PROTOTYPES = [
    ("TIVEX_EnumDevs", BOOL, []),
    ("TIVEX_FreeDevs", BOOL, []),
    ("TIVEX_DevsDelByPath", BOOL, [P_WSTRING]),
    ("TIVEX_DevsDelByPath2", BOOL, [c_wchar_p]),
    ("TIVEX_DevsDelByIndex", BOOL, [BYTE]),
    ("TIVEX_GetDevCount", BYTE, [P_BYTE]),
    ("TIVEX_GetDevPath", BOOL, [c_wchar_p, BYTE]),
    ("TIVEX_GetFriendlyName", BOOL, [c_char_p, BYTE]),
    ("TIVEX_DeviceChangeRegister", BOOL, [HANDLE]),
    ("TIVEX_DeviceChangeUnregister", BOOL, []),
    ("TIVEX_QueryExtRom", BOOL, []),
    ("TIVEX_GetProductVersion", BOOL, [c_wchar_p, P_WSTRING]),
    ("TIVEX_GetProductVersionDw", BOOL, [c_wchar_p, P_DWORD, P_DWORD]),
    ("TIVEX_GetHubPort", BOOL, [P_WORD, P_WORD, BYTE]),
    ("TIVEX_GetVidPid", BOOL, [P_WORD, P_WORD, BYTE]),
    ("TIVEX_GetBcdDevice", BOOL, [P_WORD, BYTE]),
    ("TIVEX_GetBackendInfo", BOOL, [P_BYTE, P_DWORD, P_BYTE, BYTE]),
    ("TIVEX_GetIntFwVer", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_GetHwVer", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_GetHwVerAll", BOOL, [P_BYTE, P_DWORD, BYTE]),
    ("TIVEX_GetModuleInfo", BOOL, [P_WORD, P_WORD, P_BYTE, BYTE]),
    ("TIVEX_GetXuCtrlVer", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_GetH264CtrlVer", BOOL, [P_WORD, BYTE]),
    ("TIVEX_GetFwVer", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_RegRead", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_RegWrite", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_SensorRegRead", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_SensorRegWrite", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_McuDataRead", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_McuDataWrite", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_McuCodeRead", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_CodecRegRead", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_CodecRegWrite", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwRegRead", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwRegWrite", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwSensorRegRead", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwSensorRegWrite", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwMcuDataRead", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwMcuDataWrite", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwMcuCodeRead", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwAddrRead", BOOL, [DWORD, DWORD, P_BYTE, BYTE, BYTE, BYTE]),
    ("TIVEX_DwAddrWrite", BOOL, [DWORD, DWORD, P_BYTE, BYTE, BYTE]),
    ("TIVEX_DeviceReset", None, [BYTE]),
    ("TVIEX_GetUsbSpeed", BOOL, [P_BYTE, BYTE]),
    ("TVIEX_SetWriteCycleTime", BOOL, [WORD, BYTE]),
    ("TIVEX_SetFuncPointer", BOOL, [BYTE]),
    ("TIVEX_TestFuncPointer", BOOL, [BYTE]),
    ("TIVEX_TestFuncPointer2", BOOL, [BYTE]),
    ("TVIEX_GetAsicExtMemMode", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_GetExtRomInterface", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_ExtRomWriteEnable", BOOL, [INT, BYTE]),
    ("TIVEX_SpiWaitBusReady", BOOL, [DWORD, BYTE]),
    ("TIVEX_GetFlashSize", BOOL, [P_DWORD, BYTE]),
    ("TIVEX_GetFlashName", BOOL, [c_wchar_p, BYTE]),
    ("TIVEX_GetFWFlashSupFlag", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_GetCKFlashTable", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_ExtRomRead", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_ExtRomWrite", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_ExtRomRead512", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_ExtRomWrite512", BOOL, [WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwExtRomRead", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwExtRomWrite", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwExtRomRead512", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwExtRomRead512Fast", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_DwExtRomWrite512", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_EraseAll", BOOL, [BYTE]),
    ("TIVEX_SpiCmdSectorEraseById", BOOL, [BYTE, BYTE]),
    ("TIVEX_SpiCmdBlockEraseById", BOOL, [BYTE, BYTE]),
    ("TIVEX_SpiCmdSectorEraseByAddr", BOOL, [WORD, BYTE]),
    ("TIVEX_SpiCmdBlockEraseByAddr", BOOL, [WORD, BYTE]),
    ("TIVEX_SpiCmdSectorEraseDwById", BOOL, [WORD, BYTE]),
    ("TIVEX_SpiCmdBlockEraseDwById", BOOL, [BYTE, BYTE]),
    ("TIVEX_SpiCmdSectorEraseDwByAddr", BOOL, [DWORD, BYTE]),
    ("TIVEX_SpiCmdBlockEraseDwByAddr", BOOL, [DWORD, BYTE]),
    ("TIVEX_LoadBinFile", BOOL, [P_BYTE, DWORD]),
    ("TIVEX_LoadBinFileFromPath", BOOL, [P_BYTE, c_wchar_p, DWORD]),
    ("TIVEX_LoadBinFileFromPath2", BYTE, [P_BYTE, c_wchar_p, DWORD]),
    ("TIVEX_GetBinFileSize", BOOL, [P_DWORD]),
    ("TIVEX_CRC16Calculate", WORD, [P_BYTE, DWORD]),
    ("TIVEX_Upgrade", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_UpgradeByPath", BOOL, [c_wchar_p, BYTE]),
    ("TIVEX_GetFwVerFromBin", BYTE, [c_char_p, P_BYTE]),
    ("TIVEX_OsdEnableSet", BOOL, [BOOL, BYTE]),
    ("TIVEX_OsdEnableGet", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_OsdReset", BOOL, [BYTE]),
    ("TIVEX_OsdHdrWrite", BOOL, [BYTE]),
    ("TIVEX_OsdTimeSyncSet", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_OsdTimeSyncGet", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_OsdStringSet", BOOL, [BYTE, P_BYTE, BYTE]),
    ("TIVEX_OsdStringGet", BOOL, [BYTE, P_BYTE, BYTE]),
    ("TIVEX_OsdWindowSet", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_OsdWindowGet", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_OsdColorSet", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_OsdColorGet", BOOL, [P_BYTE, BYTE]),
    ("TIVEX_H264RateCtrlModeGet", BOOL, [POINTER(H264RateCtrl), BYTE]),
    ("TIVEX_H264RateCtrlModeSet", BOOL, [POINTER(H264RateCtrl), BYTE]),
    ("TIVEX_H264BitRateTargetGet", BOOL, [POINTER(H264BitRate), BYTE]),
    ("TIVEX_H264BitRateTargetSet", BOOL, [POINTER(H264BitRate), BYTE]),
    ("TIVEX_H264QpStepsGet", BOOL, [POINTER(H264QpSteps), BYTE]),
    ("TIVEX_H264QpStepsSet", BOOL, [POINTER(H264QpSteps), BYTE]),
    ("TIVEX_H264NextFrameTypeSet", BOOL, [POINTER(H264PictureType), BYTE]),
    ("TIVEX_H264Reset", BOOL, [POINTER(H264ResetRec), BYTE]),
    ("TIVEX_GetProcessingUnitRange", BOOL, [P_DWORD, BYTE, BYTE]),
    ("TIVEX_GetCameraTerminalRange", BOOL, [P_DWORD, BYTE, BYTE]),
    ("TIVEX_GetProcessingUnit", BOOL, [POINTER(PropValue), BYTE, BYTE]),
    ("TIVEX_GetCameraTerminal", BOOL, [POINTER(PropValue), BYTE, BYTE]),
    ("TIVEX_SetProcessingUnit", BOOL, [PropValue, BYTE, BYTE]),
    ("TIVEX_SetCameraTerminal", BOOL, [PropValue, BYTE, BYTE]),
    ("TIVEX_GetPropPageCurVal", BOOL, [P_BYTE, P_BYTE, BYTE]),
    ("TIVEX_OpenXuInterruptEvent", BOOL, [BYTE]),
    ("TIVEX_CloseXuInterruptEvent", BOOL, [BYTE]),
    ("TIVEX_SetCallBackFunction", BOOL, [XU_CALLBACK, BYTE]),
    ("TIVEX_ZtLedControl", BOOL, [BOOL, BYTE, BYTE]),
    ("TIVEX_ZtExtRomRead", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_ZtExtRomWrite", BOOL, [DWORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_ZtSpiCmdSectorEraseDwById", BOOL, [WORD, BYTE]),
    ("TIVEX_ZtSpiCmdSectorEraseDwByAddr", BOOL, [DWORD, BYTE]),
    ("TIVEX_ZtDacWrite", BOOL, [BYTE, BYTE, P_BYTE, BYTE]),
    ("TIVEX_ZtI2CWrite", BOOL, [BYTE, WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_ZtI2CRead", BOOL, [BYTE, WORD, DWORD, P_BYTE, BYTE]),
    ("TIVEX_ZtConfigureWindow", BOOL, [WORD, WORD, BYTE]),
    ("TIVEX_GenerateMFiFirmware", BYTE, [c_char_p, c_char_p, P_BYTE, P_DWORD]),
    ("TIVEX_GenerateMFiIniFromBin", BYTE, [c_char_p, c_char_p]),
    ("TIVEX_ExQueryExtRomType", BOOL, [BYTE]),
    ("TIVEX_ExGetDriverKind", BOOL, [P_DWORD, BYTE]),
    ("TIVEX_ExGetDeviceBusy", BOOL, [POINTER(BOOL), BYTE]),
    ("TIVEX_ExUpgradeWithProgress", BOOL, [P_BYTE, DWORD, PROGRESS, c_void_p, BYTE]),
    ("TIVEX_ExDeviceChangeRegisterCallback", BOOL, [DEVICE_CHANGE_CALLBACK, c_void_p]),
]

# Extensions a library may lack (an older build): bound when present.
OPTIONAL_PROTOTYPES = [
    ("TIVEX_ExSetRomVerify", BOOL, [BOOL]),
    ("TIVEX_ExGetRomVerify", BOOL, []),
    ("TIVEX_ExGetLibraryPath", BOOL, [c_wchar_p, DWORD]),
    ("TIVEX_ExDeviceReset", BOOL, [BYTE]),
    ("TIVEX_ExGetXuControls", BOOL, [P_BYTE, P_DWORD, BYTE]),
    ("TIVEX_ExStepReachable", BOOL, [DWORD, POINTER(BOOL), BYTE]),
    ("TIVEX_ExDetachKernelDriver", BOOL, [DWORD, P_DWORD, P_DWORD, BYTE]),
    ("TIVEX_ExAttachKernelDriver", BOOL, [BYTE]),
]

def bind(lib):
    """Sets result and argument types on every export of a loaded library.

    Returns the names of the optional exports the library does not have."""
    for name, restype, argtypes in PROTOTYPES:
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    missing = []
    for name, restype, argtypes in OPTIONAL_PROTOTYPES:
        try:
            fn = getattr(lib, name)
        except AttributeError:
            missing.append(name)
            continue
        fn.restype = restype
        fn.argtypes = argtypes
    return missing
