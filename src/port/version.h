// A file's version information, queried the way the Windows version API
// queries a version resource. On Windows it is that API; on Linux the same
// information travels in an ELF note of the library (see VersionNote.h).
#pragma once

#include "KiroSDK.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiro::port {

class VersionBlock {
public:
    // False when the file is missing or carries no version information.
    bool Load(const std::wstring &path);
    // The product version words of the fixed file information.
    bool QueryFixed(DWORD &productMS, DWORD &productLS) const;
    // subBlock has the form "\StringFileInfo\<table key>\<value name>".
    bool QueryString(const std::wstring &subBlock, std::wstring &value) const;

private:
    std::vector<uint8_t> m_data;
};

}  // namespace kiro::port
