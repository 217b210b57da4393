// Whether standard error is a terminal, for progress bars that only a person
// watching should see.
#pragma once

namespace kirotool {
bool StderrIsTerminal();
}  // namespace kirotool
