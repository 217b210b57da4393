// An INI rewritten under the lock the library's stamping takes on it, so that
// a change made here and a stamping advancing the counter are one after the
// other for every process, as two stampings are.
#pragma once

#include <functional>
#include <string>

namespace kirotool {

// Locks the existing INI at `path` as the library does (Linux: flock of the
// file; Windows: LockFileEx of a byte far past its end), reads it, and when
// `change` returns true with new text, replaces its contents: on Linux by a
// new file renamed over it (a symbolic link keeps leading to it), on Windows
// in place. False when it cannot be locked, read or written.
bool RewriteLockedIni(const std::string &path, const std::function<bool(const std::string &, std::string &)> &change);

}  // namespace kirotool
