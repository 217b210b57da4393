/* watch_devices.c - print cameras arriving and leaving for a few seconds.
 *
 * Usage: watch_devices [SECONDS]   (default 5)
 *
 * TIVEX_ExDeviceChangeRegisterCallback (KiroSDKEx.h) hands each change to a
 * host function, on one library thread, one record at a time. Registering
 * a null function ends the delivery; once that call returns, the function
 * is not running and is not called again.
 */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "KiroSDK.h"
#include "KiroSDKEx.h"

static void sleep_ms(unsigned ms)
{
#ifdef _WIN32
    Sleep(ms);
#else
    struct timespec ts = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
    nanosleep(&ts, NULL);
#endif
}

/* Runs on the library's thread: keep it short. */
static void on_change(const TIVEX_EX_DEVICE_CHANGE *change, void *ctx)
{
    unsigned *events = (unsigned *)ctx;
    const char *what = change->dwEvent == TIVEX_EX_DEVICE_ARRIVAL   ? "arrival"
                       : change->dwEvent == TIVEX_EX_DEVICE_REMOVAL ? "removal"
                                                                    : "change";
    printf("%s %ls\n", what, change->szDevPath);
    fflush(stdout);
    ++*events;
}

int main(int argc, char **argv)
{
    int seconds = argc > 1 ? atoi(argv[1]) : 5;
    if (seconds <= 0) {
        fprintf(stderr, "usage: %s [SECONDS]\n", argv[0]);
        return 2;
    }

    /* The cameras there now; changes after this point arrive as records. */
    TIVEX_EnumDevs();
    BYTE count = 0;
    TIVEX_GetDevCount(&count);
    printf("%u camera(s) present; watching for %d s\n", (unsigned)count, seconds);
    fflush(stdout);

    unsigned events = 0;
    if (!TIVEX_ExDeviceChangeRegisterCallback(on_change, &events)) {
        fprintf(stderr, "error: cannot register for device changes\n");
        TIVEX_FreeDevs();
        return 1;
    }
    sleep_ms((unsigned)seconds * 1000u);

    /* Stop the delivery before reading the counter or unloading the library. */
    TIVEX_ExDeviceChangeRegisterCallback(NULL, NULL);
    printf("%u change(s) seen\n", events);

    TIVEX_FreeDevs();
    return 0;
}
