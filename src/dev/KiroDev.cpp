/*
 * Ties each of the two device locks to its own mapping handle and name on construction, and
 * releases locks and handles on destruction. Two free helpers sort a control version into a
 * generation and search fixed-size text fields.
 */
#include "dev/KiroDev.h"

#include "port/shm.h"
#include "trace/XTrace.h"

#include <cstring>

CKiroDev::CKiroDev()
{
    m_DevLock.name = "LockDeviceControl";
    m_DevLock.qualified = "CKiroDev::LockDeviceControl";
    m_DevLock.phMapping = &m_hDevMapping;
    m_DevLock.mappingName = &m_szDevPathMapping;
    m_DevApLock.name = "LockDevComboCmd";
    m_DevApLock.qualified = "CKiroDev::LockDevComboCmd";
    m_DevApLock.phMapping = &m_hDevApMapping;
    m_DevApLock.mappingName = &m_szDevApPathMapping;
    XTRACE0("=== CKiroDev::CKiroDev ====");
}

CKiroDev::~CKiroDev()
{
    XTRACE0("=== CKiroDev::~CKiroDev ====");
    XTRACEX("CloseHandle:%x", kiro::port::ShmTraceValue(m_hDevMapping));
    // Must come before the handles are closed, because both locks reach them by pointer.
    ReleaseBothLocks();
    for (HANDLE *h : {&m_hDevMapping, &m_hDevApMapping}) {
        if (*h) {
            XTRACEX("CloseHandle2:%x", kiro::port::ShmTraceValue(*h));
            kiro::port::ShmClose(*h);
            *h = nullptr;
        }
    }
}

namespace kiro {

KiroGeneration GenerationOf(const XU_CTRL_VER &ver)
{
    // Tested first, so the FF prefix counts only below 0x300, and then only with version 1.
    if (ver.wXuVer >= 0x300)
        return GEN_B;
    if (FieldContains(ver.sXuPrefix, sizeof ver.sXuPrefix, "FF") && ver.wXuVer == 1)
        return GEN_A_EXT_ADDR;
    return GEN_A;
}

// The text ends at the first zero or at size, so a full field needs no terminator.
bool FieldContains(const char *field, size_t size, const char *needle)
{
    const size_t n = std::strlen(needle);
    size_t len = 0;
    while (len < size && field[len])
        ++len;
    if (n == 0)
        return true;
    for (size_t i = 0; i + n <= len; ++i)
        if (std::memcmp(field + i, needle, n) == 0)
            return true;
    return false;
}

}  // namespace kiro
