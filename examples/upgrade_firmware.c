/* upgrade_firmware.c - program a firmware image with a progress display.
 *
 * Usage: upgrade_firmware IMAGE.bin
 *
 * TIVEX_ExUpgradeWithProgress (KiroSDKEx.h) does what TIVEX_Upgrade does -
 * erase, write, read back and compare - and calls a host function as it
 * goes. The function runs on the upgrading thread; returning FALSE from it
 * stops the upgrade.
 *
 * Try it on the virtual camera:
 *   kirotool sim image -o fw.bin
 *   KIRO_SIM=builtin ./upgrade_firmware fw.bin
 */
#include <stdio.h>
#include <stdlib.h>

#include "KiroSDK.h"
#include "KiroSDKEx.h"

#define MAX_IMAGE 65536u

struct progress {
    DWORD phase;  /* the phase last reported */
    DWORD decile; /* tenths of that phase already printed */
};

static const char *phase_name(DWORD phase)
{
    switch (phase) {
    case TIVEX_EX_PHASE_ERASE: return "erase";
    case TIVEX_EX_PHASE_WRITE: return "write";
    case TIVEX_EX_PHASE_VERIFY: return "verify";
    default: return "?";
    }
}

/* Prints a line at every tenth of each phase. */
static BOOL on_progress(DWORD phase, DWORD done, DWORD total, void *ctx)
{
    struct progress *p = (struct progress *)ctx;
    if (phase != p->phase) {
        p->phase = phase;
        p->decile = 0;
    }
    DWORD decile = total ? (DWORD)((unsigned long long)done * 10u / total) : 10u;
    if (decile > p->decile || (done == total && p->decile < 10u)) {
        p->decile = decile;
        printf("%-6s %3lu%% (%lu of %lu bytes)\n", phase_name(phase), (unsigned long)(decile * 10u),
               (unsigned long)done, (unsigned long)total);
        fflush(stdout);
    }
    return TRUE; /* FALSE would cancel the upgrade */
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s IMAGE.bin\n", argv[0]);
        return 2;
    }

    /* Read the image file (1 to 65536 bytes). */
    FILE *f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "error: cannot open %s\n", argv[1]);
        return 1;
    }
    BYTE *image = (BYTE *)malloc(MAX_IMAGE + 1);
    size_t len = image ? fread(image, 1, MAX_IMAGE + 1, f) : 0;
    fclose(f);
    if (!image || len == 0 || len > MAX_IMAGE) {
        fprintf(stderr, "error: %s must hold 1 to %u bytes\n", argv[1], MAX_IMAGE);
        free(image);
        return 1;
    }

    TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    if (count == 0) {
        fprintf(stderr, "error: no camera found\n");
        TIVEX_FreeDevs();
        free(image);
        return 1;
    }

    /* The library must know the camera's ROM (SPI flash or I2C EEPROM)
     * before it programs it: decide it now, on this thread. */
    if (!TIVEX_ExQueryExtRomType(0)) {
        fprintf(stderr, "error: the camera's external ROM could not be identified\n");
        TIVEX_FreeDevs();
        free(image);
        return 1;
    }

    printf("programming %lu bytes into camera 0\n", (unsigned long)len);
    struct progress p = {0, 0};
    BOOL ok = TIVEX_ExUpgradeWithProgress(image, (DWORD)len, on_progress, &p, 0);
    if (ok)
        printf("upgrade done, read-back matches the image\n");
    else
        fprintf(stderr, "error: upgrade failed (during %s)\n", p.phase ? phase_name(p.phase) : "start");

    TIVEX_FreeDevs();
    free(image);
    return ok ? 0 : 1;
}
