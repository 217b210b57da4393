/* KiroSDKEx.h: the library's own extensions to the KiroSDK C API.
 *
 * Every name declared here starts with TIVEX_Ex. Extensions never change the
 * behaviour of an export of KiroSDK.h; a host that uses only KiroSDK.h sees
 * the library exactly as it would without this header.
 */
#ifndef KIROSDKEX_H
#define KIROSDKEX_H

#include "KiroSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Decides the external ROM of one listed camera on the calling thread, as
 * the background query of TIVEX_QueryExtRom does for each camera: the
 * EEPROM or flash detection, then, for an SPI flash, telling the firmware
 * its ROM type. FALSE for an index outside the list or a failed query. */
KIRO_API BOOL TIVEX_ExQueryExtRomType(BYTE bIndex);

/* Upgrade with progress ------------------------------------------------ */

/* Phases an upgrade reports. */
#define TIVEX_EX_PHASE_ERASE 1u
#define TIVEX_EX_PHASE_WRITE 2u
#define TIVEX_EX_PHASE_VERIFY 3u

/* Called on the upgrading thread after every erase step, every 32-byte run
 * written and every piece read back: the phase, the bytes of that phase done
 * and their total. Returning FALSE stops the upgrade: the ROM is closed for
 * writing again and the upgrade returns FALSE. */
typedef BOOL (*TIVEX_EX_PROGRESS)(DWORD dwPhase, DWORD dwDone, DWORD dwTotal, void *pCtx);

/* The upgrade of TIVEX_Upgrade (the same steps, including the read-back of
 * the written range against the image) for an image of dwLen bytes, 1 to
 * 65536; the ROM bytes beyond dwLen are programmed as 0xFF. pfn may be null. */
KIRO_API BOOL TIVEX_ExUpgradeWithProgress(const BYTE *pImage, DWORD dwLen, TIVEX_EX_PROGRESS pfn, void *pCtx,
                                          BYTE bIndex);

#ifdef __cplusplus
}
#endif

#endif /* KIROSDKEX_H */
