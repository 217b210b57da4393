#include "dev/KiroDev.h"

#include "port/shm.h"
#include "trace/XTrace.h"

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
}

CKiroDev::~CKiroDev()
{
    ReleaseBothLocks();
    for (HANDLE *h : {&m_hDevMapping, &m_hDevApMapping}) {
        if (*h) {
            kiro::port::ShmClose(*h);
            *h = nullptr;
        }
    }
}
