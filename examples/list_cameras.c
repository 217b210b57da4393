/* list_cameras.c - find the attached cameras and say what each one is.
 *
 * The life cycle every KiroSDK host follows:
 *   1. TIVEX_EnumDevs() builds the device list;
 *   2. each camera is then addressed by its zero-based index in that list
 *      (the last argument of every per-camera function);
 *   3. TIVEX_FreeDevs() releases the list when the host is done.
 *
 * It first says which library it runs with: TIVEX_ExGetLibraryPath gives
 * the loaded library's file, whose version TIVEX_GetProductVersion reads.
 *
 * Run it against the virtual camera with:  KIRO_SIM=builtin ./list_cameras
 */
#include <locale.h>
#include <stdio.h>
#include <string.h>

#include "KiroSDK.h"
#include "KiroSDKEx.h"

int main(void)
{
    /* Wide strings (paths) print with %ls in the user's encoding. */
    setlocale(LC_ALL, "");

    WCHAR library[4096];
    WCHAR versionText[64];
    KIRO_WSTRING version = {versionText, 64};
    if (TIVEX_ExGetLibraryPath(library, 4096) && TIVEX_GetProductVersion(library, &version))
        printf("KiroSDK %ls (%ls)\n", versionText, library);
    else
        fprintf(stderr, "warning: the library's version is unknown\n");

    /* FALSE means the enumeration timed out waiting for a camera: the list
     * holds what was found, which may not be everything. */
    if (!TIVEX_EnumDevs())
        fprintf(stderr, "warning: enumeration incomplete, the list may miss cameras\n");

    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    if (count == 0) {
        fprintf(stderr, "error: no camera found\n");
        TIVEX_FreeDevs();
        return 1;
    }
    printf("%u camera(s)\n", (unsigned)count);

    int failures = 0;
    for (BYTE i = 0; i < count; ++i) {
        WORD vid = 0, pid = 0;
        if (!TIVEX_GetVidPid(&vid, &pid, i)) {
            fprintf(stderr, "error: camera %u: cannot read its VID:PID\n", (unsigned)i);
            ++failures;
            continue;
        }

        /* The chip: family number, signature and an 8-byte part number
         * (zero-padded, not necessarily zero-terminated). */
        BYTE family = 0;
        DWORD signature = 0;
        BYTE part[9] = {0};
        if (!TIVEX_GetBackendInfo(&family, &signature, part, i)) {
            fprintf(stderr, "error: camera %u: cannot identify its chip\n", (unsigned)i);
            ++failures;
            continue;
        }

        /* The device path is a wide string (UTF-32 on Linux, UTF-16 on
         * Windows) in the Windows form on both systems. */
        WCHAR path[1024];
        memset(path, 0, sizeof path);
        if (!TIVEX_GetDevPath(path, i)) {
            fprintf(stderr, "error: camera %u: no device path\n", (unsigned)i);
            ++failures;
            continue;
        }

        /* The friendly name comes without a terminator: zero the buffer first. */
        char name[1024];
        memset(name, 0, sizeof name);
        if (!TIVEX_GetFriendlyName(name, i))
            strcpy(name, "(no name)");

        printf("camera %u: %04X:%04X chip %s family %u signature 0x%08lX\n", (unsigned)i, (unsigned)vid,
               (unsigned)pid, (const char *)part, (unsigned)family, (unsigned long)signature);
        printf("  name: %s\n  path: %ls\n", name, path);
    }

    TIVEX_FreeDevs();
    return failures ? 1 : 0;
}
