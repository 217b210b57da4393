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

#ifdef __cplusplus
}
#endif

#endif /* KIROSDKEX_H */
