/* register_rw.c - write bytes to a controller register and read them back.
 *
 * Usage: register_rw [ADDR [VALUE]]   (hexadecimal; default 0x1000 0x5A)
 *
 * TIVEX_RegWrite/TIVEX_RegRead address the controller's register space with
 * 16-bit addresses; the Dw... variants take 32-bit ones. Every call returns
 * a BOOL: nonzero is success.
 */
#include <stdio.h>
#include <stdlib.h>

#include "KiroSDK.h"

int main(int argc, char **argv)
{
    unsigned long addr = argc > 1 ? strtoul(argv[1], NULL, 16) : 0x1000;
    unsigned long value = argc > 2 ? strtoul(argv[2], NULL, 16) : 0x5A;
    if (addr > 0xFFFF || value > 0xFF) {
        fprintf(stderr, "error: address must be 0..FFFF and value 0..FF\n");
        return 2;
    }

    TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    if (count == 0) {
        fprintf(stderr, "error: no camera found\n");
        TIVEX_FreeDevs();
        return 1;
    }
    const BYTE cam = 0; /* the first camera of the list */
    int rc = 1;

    BYTE before = 0;
    if (!TIVEX_RegRead((WORD)addr, 1, &before, cam)) {
        fprintf(stderr, "error: reading register 0x%04lX failed\n", addr);
        goto done;
    }
    printf("register 0x%04lX = 0x%02X\n", addr, (unsigned)before);

    BYTE data = (BYTE)value;
    if (!TIVEX_RegWrite((WORD)addr, 1, &data, cam)) {
        fprintf(stderr, "error: writing register 0x%04lX failed\n", addr);
        goto done;
    }
    printf("wrote 0x%02X\n", (unsigned)data);

    BYTE after = 0;
    if (!TIVEX_RegRead((WORD)addr, 1, &after, cam)) {
        fprintf(stderr, "error: reading register 0x%04lX back failed\n", addr);
        goto done;
    }
    printf("register 0x%04lX = 0x%02X\n", addr, (unsigned)after);
    if (after != data) {
        fprintf(stderr, "error: read back 0x%02X, expected 0x%02X\n", (unsigned)after, (unsigned)data);
        goto done;
    }
    rc = 0;

done:
    TIVEX_FreeDevs();
    return rc;
}
