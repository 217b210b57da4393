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

#ifdef __cplusplus
}
#endif

#endif /* KIROSDKEX_H */
