#include "Terminal.h"

#include <unistd.h>

namespace kirotool {
bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
}  // namespace kirotool
