#include "Terminal.h"

#include <io.h>
#include <stdio.h>

namespace kirotool {
bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
}  // namespace kirotool
