/*
 * KiroSDK.h - the C interface of the KiroSDK library.
 *
 * Every function is a plain C function with undecorated name and the
 * platform's default 64-bit calling convention. Results are BOOL (nonzero =
 * success) unless stated otherwise. A function that addresses a camera takes
 * the camera's zero-based index in the device list as its last argument.
 *
 * Types keep their Windows meaning and size on every system:
 *   BOOL 32-bit signed, BYTE 8-bit, WORD 16-bit, DWORD 32-bit unsigned,
 *   LONG 32-bit signed, HANDLE pointer-sized.
 * WCHAR is wchar_t on both systems: UTF-16 on Windows, UTF-32 on Linux.
 * Wide texts (device paths, file paths, names) are therefore UTF-32 on Linux.
 */
#ifndef KIROSDK_H
#define KIROSDK_H

#ifdef _WIN32
#include <windows.h>
#else
#include <stddef.h>
#include <stdint.h>
typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef wchar_t WCHAR;
typedef void *HANDLE;
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#endif

#ifdef __cplusplus
#define KIRO_EXTERN_C extern "C"
#else
#define KIRO_EXTERN_C
#endif

#if defined(_WIN32)
/* The DLL publishes its names through its module-definition file. */
#define KIRO_API KIRO_EXTERN_C
#else
#define KIRO_API KIRO_EXTERN_C __attribute__((visibility("default")))
#endif

/*
 * A caller-owned wide string that the library may edit in place.
 * cchCapacity counts characters including the terminating zero. The library
 * never writes past it; a result that does not fit fails with FALSE and
 * leaves pszText unchanged.
 */
typedef struct KIRO_WSTRING {
    WCHAR *pszText;
    DWORD cchCapacity;
} KIRO_WSTRING;

/* Value record of a processing-unit or camera-terminal control. */
typedef struct TIVEX_PROP_VALUE {
    LONG lValue;
    LONG lFlags;
} TIVEX_PROP_VALUE;

/* H.264 extension-unit records, little-endian host memory. */
typedef struct TIVEX_H264_RATE_CTRL {
    WORD wLayer;
    BYTE bMode; /* 1 CBR, 2 VBR, 3 constant QP */
    BYTE bReserved;
} TIVEX_H264_RATE_CTRL;

typedef struct TIVEX_H264_BIT_RATE {
    WORD wLayer;
    WORD wUnused; /* neither read nor written */
    DWORD dwPeakBitRate;
    DWORD dwAverageBitRate;
} TIVEX_H264_BIT_RATE;

typedef struct TIVEX_H264_QP_STEPS {
    WORD wLayer;
    BYTE bFrameType;
    BYTE bMinQp;
    BYTE bMaxQp;
    BYTE bReserved;
} TIVEX_H264_QP_STEPS;

typedef struct TIVEX_H264_PICTURE_TYPE {
    WORD wLayer;
    WORD wPictureType;
} TIVEX_H264_PICTURE_TYPE;

typedef struct TIVEX_H264_RESET_REC {
    WORD wLayer;
} TIVEX_H264_RESET_REC;

/* Called once per XU interrupt notification, from the thread inside
 * TIVEX_OpenXuInterruptEvent, with the camera's device index. */
typedef void (*TIVEX_XU_CALLBACK)(BYTE bIndex);

/* ---- Registry: enumeration, device list, notification, background query */
KIRO_API BOOL TIVEX_EnumDevs(void);
KIRO_API BOOL TIVEX_FreeDevs(void);
KIRO_API BOOL TIVEX_DevsDelByPath(KIRO_WSTRING *pPath);
KIRO_API BOOL TIVEX_DevsDelByPath2(const WCHAR *pszPath);
KIRO_API BOOL TIVEX_DevsDelByIndex(BYTE bIndex);
KIRO_API BYTE TIVEX_GetDevCount(BYTE *pbCount);
KIRO_API BOOL TIVEX_GetDevPath(WCHAR *pszPath, BYTE bIndex);
KIRO_API BOOL TIVEX_GetFriendlyName(char *pszName, BYTE bIndex);
KIRO_API BOOL TIVEX_DeviceChangeRegister(HANDLE hRecipient);
KIRO_API BOOL TIVEX_DeviceChangeUnregister(void);
KIRO_API BOOL TIVEX_QueryExtRom(void);

/* ---- Library version */
KIRO_API BOOL TIVEX_GetProductVersion(const WCHAR *pszFile, KIRO_WSTRING *pVersion);
KIRO_API BOOL TIVEX_GetProductVersionDw(const WCHAR *pszFile, DWORD *pdwMS, DWORD *pdwLS);

/* ---- USB topology */
KIRO_API BOOL TIVEX_GetHubPort(WORD *pwHub, WORD *pwPort, BYTE bIndex);
KIRO_API BOOL TIVEX_GetVidPid(WORD *pwVid, WORD *pwPid, BYTE bIndex);
KIRO_API BOOL TIVEX_GetBcdDevice(WORD *pwBcdDevice, BYTE bIndex);

/* ---- Identification */
KIRO_API BOOL TIVEX_GetBackendInfo(BYTE *pbFamily, DWORD *pdwSignature, BYTE *pPartNo8, BYTE bIndex);
KIRO_API BOOL TIVEX_GetIntFwVer(BYTE *pIntFwVer11, BYTE bIndex);
KIRO_API BOOL TIVEX_GetHwVer(BYTE *pbChipVer, BYTE bIndex);
KIRO_API BOOL TIVEX_GetHwVerAll(BYTE *pHwVer8, DWORD *pdwFpgaVerValid, BYTE bIndex);
KIRO_API BOOL TIVEX_GetModuleInfo(WORD *pwExtSensorApId, WORD *pwExtFwVer, BYTE *pSetfileVer12, BYTE bIndex);
KIRO_API BOOL TIVEX_GetXuCtrlVer(BYTE *pXuCtrlVer12, BYTE bIndex);
KIRO_API BOOL TIVEX_GetH264CtrlVer(WORD *pwVersion, BYTE bIndex);
KIRO_API BOOL TIVEX_GetFwVer(BYTE *pFwVer16, BYTE bIndex);

/* ---- Address spaces, 16-bit addresses */
KIRO_API BOOL TIVEX_RegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_RegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_SensorRegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_SensorRegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_McuDataRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_McuDataWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_McuCodeRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_CodecRegRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_CodecRegWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);

/* ---- Address spaces, 32-bit addresses */
KIRO_API BOOL TIVEX_DwRegRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwRegWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwSensorRegRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwSensorRegWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwMcuDataRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwMcuDataWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwMcuCodeRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwAddrRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex, BYTE bSpace, BYTE bOption);
KIRO_API BOOL TIVEX_DwAddrWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex, BYTE bSpace);

/* ---- Reset, settings and test hooks */
KIRO_API void TIVEX_DeviceReset(BYTE bIndex);
KIRO_API BOOL TVIEX_GetUsbSpeed(BYTE *pbHighSpeed, BYTE bIndex);
KIRO_API BOOL TVIEX_SetWriteCycleTime(WORD wMicroseconds, BYTE bIndex);
KIRO_API BOOL TIVEX_SetFuncPointer(BYTE bIndex);
KIRO_API BOOL TIVEX_TestFuncPointer(BYTE bThread);
KIRO_API BOOL TIVEX_TestFuncPointer2(BYTE bThread);
/* Two names of one entry point. */
KIRO_API BOOL TVIEX_GetAsicExtMemMode(BYTE *pbExtMemMode, BYTE bIndex);
KIRO_API BOOL TIVEX_GetExtRomInterface(BYTE *pbExtMemMode, BYTE bIndex);

/* ---- SPI command channel */
KIRO_API BOOL TIVEX_ExtRomWriteEnable(int nMode, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiWaitBusReady(DWORD dwTimeoutMs, BYTE bIndex);

/* ---- Flash queries */
KIRO_API BOOL TIVEX_GetFlashSize(DWORD *pdwSize, BYTE bIndex);
KIRO_API BOOL TIVEX_GetFlashName(WCHAR *pszName, BYTE bIndex);
KIRO_API BOOL TIVEX_GetFWFlashSupFlag(BYTE *pbFlag, BYTE bIndex);
KIRO_API BOOL TIVEX_GetCKFlashTable(BYTE *pTable6, BYTE bIndex);

/* ---- External ROM transfers */
KIRO_API BOOL TIVEX_ExtRomRead(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ExtRomWrite(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ExtRomRead512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ExtRomWrite512(WORD wAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwExtRomRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwExtRomRead512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwExtRomRead512Fast(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_DwExtRomWrite512(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);

/* ---- Erase */
KIRO_API BOOL TIVEX_EraseAll(BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdSectorEraseById(BYTE bSector, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdBlockEraseById(BYTE bBlock, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdSectorEraseByAddr(WORD wAddr, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdBlockEraseByAddr(WORD wAddr, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwById(BYTE bBlock, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex);
KIRO_API BOOL TIVEX_SpiCmdBlockEraseDwByAddr(DWORD dwAddr, BYTE bIndex);

/* ---- Firmware image and CRC-16 */
KIRO_API BOOL TIVEX_LoadBinFile(BYTE *pImage, DWORD dwOption);
KIRO_API BOOL TIVEX_LoadBinFileFromPath(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption);
/* One-byte status, 0 = success. */
KIRO_API BYTE TIVEX_LoadBinFileFromPath2(BYTE *pImage, const WCHAR *pszPath, DWORD dwOption);
KIRO_API BOOL TIVEX_GetBinFileSize(DWORD *pdwSize);
KIRO_API WORD TIVEX_CRC16Calculate(BYTE *pData, DWORD dwLen);

/* ---- Upgrade and image version */
KIRO_API BOOL TIVEX_Upgrade(BYTE *pImage, BYTE bIndex);
KIRO_API BOOL TIVEX_UpgradeByPath(const WCHAR *pszPath, BYTE bIndex);
/* One-byte status: 0 success; 1-6 the image loader's codes; 7 an image whose
 * signature belongs to no known chip or whose version offsets point outside
 * the image (the record is then left unchanged). */
KIRO_API BYTE TIVEX_GetFwVerFromBin(const char *pszPath, BYTE *pFwVer16);

/* ---- OSD */
KIRO_API BOOL TIVEX_OsdEnableSet(BOOL bEnable, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdEnableGet(BYTE *pbEnable, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdReset(BYTE bIndex);
KIRO_API BOOL TIVEX_OsdHdrWrite(BYTE bIndex);
KIRO_API BOOL TIVEX_OsdTimeSyncSet(BYTE *pTime8, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdTimeSyncGet(BYTE *pTime8, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdStringSet(BYTE bString, BYTE *pString16, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdStringGet(BYTE bString, BYTE *pString16, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdWindowSet(BYTE *pWindow9, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdWindowGet(BYTE *pWindow9, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdColorSet(BYTE *pColor9, BYTE bIndex);
KIRO_API BOOL TIVEX_OsdColorGet(BYTE *pColor9, BYTE bIndex);

/* ---- H.264 encoder */
KIRO_API BOOL TIVEX_H264RateCtrlModeGet(TIVEX_H264_RATE_CTRL *pRec, BYTE bIndex);
KIRO_API BOOL TIVEX_H264RateCtrlModeSet(TIVEX_H264_RATE_CTRL *pRec, BYTE bIndex);
KIRO_API BOOL TIVEX_H264BitRateTargetGet(TIVEX_H264_BIT_RATE *pRec, BYTE bIndex);
KIRO_API BOOL TIVEX_H264BitRateTargetSet(TIVEX_H264_BIT_RATE *pRec, BYTE bIndex);
KIRO_API BOOL TIVEX_H264QpStepsGet(TIVEX_H264_QP_STEPS *pRec, BYTE bIndex);
KIRO_API BOOL TIVEX_H264QpStepsSet(TIVEX_H264_QP_STEPS *pRec, BYTE bIndex);
KIRO_API BOOL TIVEX_H264NextFrameTypeSet(TIVEX_H264_PICTURE_TYPE *pRec, BYTE bIndex);
KIRO_API BOOL TIVEX_H264Reset(TIVEX_H264_RESET_REC *pRec, BYTE bIndex);

/* ---- Processing-unit and camera-terminal controls
 * Range: six DWORDs (availability, minimum, maximum, stepping, default,
 * capability flags: 1 auto, 2 manual). The property index is the table
 * index: processing unit 0-12 (index 10 is power-line frequency), camera
 * terminal 0-7 (index 7 is auto-exposure priority). An index past the table,
 * or a control the camera does not offer, gives FALSE without touching the
 * camera. A get or set that reaches the camera returns TRUE when the camera
 * accepted it and FALSE when it failed, for both tables alike; a set records
 * the value and flags in the table entry either way. Values are the camera
 * interface's own: DirectShow's units on Windows, V4L2's on Linux. */
KIRO_API BOOL TIVEX_GetProcessingUnitRange(DWORD *pRange6, BYTE bProperty, BYTE bIndex);
KIRO_API BOOL TIVEX_GetCameraTerminalRange(DWORD *pRange6, BYTE bProperty, BYTE bIndex);
KIRO_API BOOL TIVEX_GetProcessingUnit(TIVEX_PROP_VALUE *pValue, BYTE bProperty, BYTE bIndex);
KIRO_API BOOL TIVEX_GetCameraTerminal(TIVEX_PROP_VALUE *pValue, BYTE bProperty, BYTE bIndex);
KIRO_API BOOL TIVEX_SetProcessingUnit(TIVEX_PROP_VALUE value, BYTE bProperty, BYTE bIndex);
KIRO_API BOOL TIVEX_SetCameraTerminal(TIVEX_PROP_VALUE value, BYTE bProperty, BYTE bIndex);
/* 13 x 32 bytes of processing-unit entries, 8 x 32 bytes of camera-terminal entries. */
KIRO_API BOOL TIVEX_GetPropPageCurVal(BYTE *pProcAmp416, BYTE *pCamCtrl256, BYTE bIndex);

/* ---- XU interrupt event */
KIRO_API BOOL TIVEX_OpenXuInterruptEvent(BYTE bIndex);
KIRO_API BOOL TIVEX_CloseXuInterruptEvent(BYTE bIndex);
KIRO_API BOOL TIVEX_SetCallBackFunction(TIVEX_XU_CALLBACK pfnCallback, BYTE bIndex);

/* ---- Board peripherals */
KIRO_API BOOL TIVEX_ZtLedControl(BOOL bOn, BYTE bLed, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtExtRomRead(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtExtRomWrite(DWORD dwAddr, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtSpiCmdSectorEraseDwById(WORD wSector, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtSpiCmdSectorEraseDwByAddr(DWORD dwAddr, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtDacWrite(BYTE bDacAddr, BYTE bLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtI2CWrite(BYTE bSlave, WORD wReg, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtI2CRead(BYTE bSlave, WORD wReg, DWORD dwLen, BYTE *pData, BYTE bIndex);
KIRO_API BOOL TIVEX_ZtConfigureWindow(WORD wWidth, WORD wHeight, BYTE bIndex);

/* ---- MFi accessory configuration (one-byte status, 0 = success)
 * 1-6   the image loader's codes (TIVEX_LoadBinFileFromPath2); 1 also for a
 *       null output pointer, refused before anything is read or written
 * 16    the image loader's code for an empty image file
 * 7     prefix, serial number and suffix longer than 16 characters
 * 8     a serial number digit that its base (MFiSnConverter) does not allow
 * 9     the MFi parameters too long for the block
 * 10    the block does not fit its place in the image
 * 11    the INI file is missing or its path too long
 * 12    (INI from an image) the image's block has a bad signature
 * 13    the advanced serial counter could not be saved to the INI (read-only
 *       file, full disk, ...): no image is produced, the INI is unchanged
 * 14    (INI from an image) the INI file cannot be written: a folder, a
 *       device, a read-only file (also for root), a full disk
 * The counter is saved by replacing the INI whole (a new file in its folder,
 * then renamed over it); every other key, comment and line stays. */
KIRO_API BYTE TIVEX_GenerateMFiFirmware(const char *pszBinPath, const char *pszIniPath, BYTE *pOutImage, DWORD *pdwOutLen);
KIRO_API BYTE TIVEX_GenerateMFiIniFromBin(const char *pszBinPath, const char *pszIniPath);

#endif /* KIROSDK_H */
