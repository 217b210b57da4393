#include "port/shm.h"

#include "port/port.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace kiro::port {

namespace {

thread_local int t_lastError = 0;

// The machine-wide namespace: a service in session 0 and a program on a
// desktop find the same objects.
const wchar_t kGlobalPrefix[] = L"Global\\";

struct LocalFreeDeleter {
    void operator()(void *p) const { LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDeleter>;

// The SID text of the user this process runs as (TokenUser: the same for an
// elevated and a normal process of that user), or of the owner its token
// gives new objects (TokenOwner).
std::wstring TokenSid(TOKEN_INFORMATION_CLASS cls)
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return std::wstring();
    std::wstring text;
    DWORD size = 0;
    GetTokenInformation(token, cls, nullptr, 0, &size);
    if (size) {
        std::unique_ptr<BYTE[]> buf(new BYTE[size]);
        wchar_t *s = nullptr;
        if (GetTokenInformation(token, cls, buf.get(), size, &size)) {
            PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER *>(buf.get())->User.Sid
                                        : reinterpret_cast<TOKEN_OWNER *>(buf.get())->Owner;
            if (sid && ConvertSidToStringSidW(sid, &s)) {
                text = s;
                LocalFree(s);
            }
        }
    }
    CloseHandle(token);
    return text;
}

std::wstring CurrentUserSid()
{
    return TokenSid(TokenUser);
}

// KIRO_LOCK_GROUP as a SID text: an account or group name, or a SID
// ("S-1-5-32-545"); empty when unset or unknown.
std::wstring LockGroupSid()
{
    const char *v = std::getenv("KIRO_LOCK_GROUP");
    if (!v || !*v)
        return std::wstring();
    const std::wstring name = Widen(v);
    PSID sid = nullptr;
    if (ConvertStringSidToSidW(name.c_str(), &sid)) {
        LocalFree(sid);
        return name;
    }
    BYTE buf[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof buf, domainChars = 0;
    SID_NAME_USE use;
    LookupAccountNameW(nullptr, name.c_str(), buf, &sidSize, nullptr, &domainChars, &use);
    std::wstring domain(domainChars ? domainChars : 1, L'\0');
    sidSize = sizeof buf;
    wchar_t *s = nullptr;
    std::wstring text;
    if (LookupAccountNameW(nullptr, name.c_str(), buf, &sidSize, &domain[0], &domainChars, &use) &&
        ConvertSidToStringSidW(buf, &s)) {
        text = s;
        LocalFree(s);
    }
    return text;
}

// Whether an object found under the name was made by whom the objects are
// shared with: the user (its objects owned by the user, or by the owner its
// token gives, e.g. the Administrators group when elevated), LocalSystem, or
// the group. An object that a stranger made first could be written by the
// stranger. A system that tells no owner does not stop the lock.
bool TrustedOwner(HANDLE h)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd) !=
        ERROR_SUCCESS) {
        if (sd)
            LocalFree(sd);
        return false;
    }
    LocalPtr holdSd(sd);
    if (!owner)
        return true;
    wchar_t *s = nullptr;
    if (!ConvertSidToStringSidW(owner, &s))
        return false;
    const std::wstring text = s;
    LocalFree(s);
    return text == CurrentUserSid() || text == TokenSid(TokenOwner) || text == L"S-1-5-18" || text == L"S-1-5-32-544" ||
           (!LockGroupSid().empty() && text == LockGroupSid());
}

}  // namespace

int ShmLastError() { return t_lastError; }

std::wstring ShmSecurityText()
{
    // Read/write for the user (elevated or not), for LocalSystem (a
    // service), and for the KIRO_LOCK_GROUP group when one is named; nobody
    // else. The medium mandatory label lets a normal process of the user
    // write an object that an elevated one made.
    std::wstring sddl = L"D:P(A;;GA;;;SY)";
    const std::wstring user = CurrentUserSid();
    if (!user.empty())
        sddl += L"(A;;GA;;;" + user + L")";
    const std::wstring group = LockGroupSid();
    if (!group.empty())
        sddl += L"(A;;GA;;;" + group + L")";
    sddl += L"S:(ML;;NW;;;ME)";
    return sddl;
}

std::string ShmObjectName(const std::wstring &name)
{
    return Narrow(kGlobalPrefix + name);
}

ShmHandle ShmCreateOrOpen(const std::wstring &name, size_t size, ShmOpenStatus *status)
{
    const std::wstring global = kGlobalPrefix + name;
    PSECURITY_DESCRIPTOR sd = nullptr;
    const bool haveSd = ConvertStringSecurityDescriptorToSecurityDescriptorW(ShmSecurityText().c_str(), SDDL_REVISION_1,
                                                                             &sd, nullptr) != FALSE;
    LocalPtr holdSd(sd);
    SECURITY_ATTRIBUTES sa = {sizeof sa, haveSd ? sd : nullptr, FALSE};
    const DWORD high = static_cast<DWORD>(static_cast<uint64_t>(size) >> 32), low = static_cast<DWORD>(size);
    bool existed = false;
    auto create = [&](const std::wstring &n) {
        HANDLE m = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, high, low, n.c_str());
        existed = m && GetLastError() == ERROR_ALREADY_EXISTS;
        return m;
    };
    HANDLE h = create(global);
    DWORD err = h ? ERROR_SUCCESS : GetLastError();
    if (!h && err == ERROR_ACCESS_DENIED) {
        // Either the object is there and refuses us, or this process may
        // not create objects in the global namespace (a program of a normal
        // user on a desktop): then the objects of its own session serve.
        HANDLE existing = OpenFileMappingW(FILE_MAP_READ, FALSE, global.c_str());
        const DWORD openErr = existing ? ERROR_SUCCESS : GetLastError();
        if (existing)
            CloseHandle(existing);
        if (openErr == ERROR_FILE_NOT_FOUND) {
            h = create(name);
            err = h ? ERROR_SUCCESS : GetLastError();
        }
    }
    if (h && existed && !TrustedOwner(h)) {
        CloseHandle(h);
        h = nullptr;
        err = ERROR_ACCESS_DENIED;
    }
    t_lastError = static_cast<int>(err);
    if (status) {
        // A mapping of that name that we may not open, another kind of
        // object under the name, or one a stranger made, is somebody else's.
        *status = h ? ShmOpenStatus::Ok
                    : (err == ERROR_ACCESS_DENIED || err == ERROR_INVALID_HANDLE) ? ShmOpenStatus::Untrusted
                                                                                 : ShmOpenStatus::Unavailable;
    }
    return h;  // null on failure, as CreateFileMapping reports it
}

void *ShmMapView(ShmHandle h)
{
    if (!h)
        return nullptr;
    void *view = MapViewOfFile(static_cast<HANDLE>(h), FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (!view)
        t_lastError = static_cast<int>(GetLastError());
    return view;
}

bool ShmFlushView(void *view, size_t size)
{
    return view && FlushViewOfFile(view, size) != 0;
}

void ShmUnmapView(void *view, size_t)
{
    if (view)
        UnmapViewOfFile(view);
}

void ShmClose(ShmHandle h)
{
    if (h)
        CloseHandle(static_cast<HANDLE>(h));
}

unsigned ShmTraceValue(ShmHandle h)
{
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(h));
}

}  // namespace kiro::port
