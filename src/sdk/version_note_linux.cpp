// The library's version information on Linux, where a shared object has no
// version resource: the same fixed words and "040403b6" string table the DLL
// carries, as an ELF note that TIVEX_GetProductVersion reads back.
#include "port/VersionNote.h"

#define KIRO_STR2(x) #x
#define KIRO_STR(x) KIRO_STR2(x)

KIRO_EMIT_VERSION_NOTE(g_kiroVersionNote, "040403b6", KIRO_VERSION_TEXT, "KiroSDK camera control library",
                       (uint32_t(KIRO_VERSION_MAJOR) << 16) | uint32_t(KIRO_VERSION_MINOR),
                       (uint32_t(KIRO_VERSION_PATCH) << 16) | uint32_t(KIRO_VERSION_TWEAK))
