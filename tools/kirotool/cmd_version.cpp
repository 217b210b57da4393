// kirotool --version: the library's product version, read the way a host
// reads it, from the library file's own version information.
#include "Command.h"

#include "KiroSDK.h"

#include <cstdio>
