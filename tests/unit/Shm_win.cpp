// Windows: the lock blocks live in the global namespace, so a service in
// session 0 and a program on a desktop share them, with a security
// descriptor of their own: the user (elevated or not), LocalSystem and the
// KIRO_LOCK_GROUP group may use them, nobody else; a block under the name
// that refuses us, or another kind of object there, is not ours to trust.
#include "port/shm.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <string>

namespace {

std::wstring Unique(const wchar_t *stem)
{
    return std::wstring(L"KiroShmTest.") + stem + L"." + std::to_wstring(GetCurrentProcessId());
}

std::wstring DaclText(HANDLE h)
{
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) !=
        ERROR_SUCCESS)
        return L"(none)";
    wchar_t *text = nullptr;
    std::wstring out;
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                             nullptr)) {
        out = text;
        LocalFree(text);
    }
    LocalFree(sd);
    return out;
}

TEST(ShmWin, BlocksAreGlobalWithTheirOwnSecurity)
{
    const std::wstring name = Unique(L"global");
    kiro::port::ShmOpenStatus st = kiro::port::ShmOpenStatus::Unavailable;
    kiro::port::ShmHandle h = kiro::port::ShmCreateOrOpen(name, 1024, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(st, kiro::port::ShmOpenStatus::Ok);
    EXPECT_EQ(kiro::port::ShmObjectName(name), "Global\\" + std::string(name.begin(), name.end()));
    // Another process (here: another handle) finds it under the global name.
    HANDLE other = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, (L"Global\\" + name).c_str());
    ASSERT_NE(other, nullptr);
    CloseHandle(other);
    // Made by this user: opened again, it is trusted.
    kiro::port::ShmHandle again = kiro::port::ShmCreateOrOpen(name, 1024, &st);
    EXPECT_NE(again, nullptr);
    EXPECT_EQ(st, kiro::port::ShmOpenStatus::Ok);
    kiro::port::ShmClose(again);

    const std::wstring dacl = DaclText(static_cast<HANDLE>(h));
    EXPECT_NE(dacl.find(L"D:P"), std::wstring::npos) << dacl;
    EXPECT_NE(dacl.find(L";;;SY)"), std::wstring::npos) << dacl;
    EXPECT_EQ(dacl.find(L";;;WD)"), std::wstring::npos) << dacl;  // not Everyone
    EXPECT_EQ(dacl.find(L";;;BU)"), std::wstring::npos) << dacl;  // not Users
    kiro::port::ShmClose(h);
}

TEST(ShmWin, LockGroupIsGrantedToo)
{
    _putenv_s("KIRO_LOCK_GROUP", "S-1-5-32-545");
    const std::wstring sddl = kiro::port::ShmSecurityText();
    _putenv_s("KIRO_LOCK_GROUP", "");
    EXPECT_NE(sddl.find(L"(A;;GA;;;S-1-5-32-545)"), std::wstring::npos) << sddl;
    EXPECT_EQ(kiro::port::ShmSecurityText().find(L"S-1-5-32-545"), std::wstring::npos);
}

TEST(ShmWin, ObjectThatIsNotOursIsUntrusted)
{
    // Another kind of object under the global name.
    const std::wstring name = Unique(L"event");
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, (L"Global\\" + name).c_str());
    ASSERT_NE(ev, nullptr);
    kiro::port::ShmOpenStatus st = kiro::port::ShmOpenStatus::Ok;
    EXPECT_EQ(kiro::port::ShmCreateOrOpen(name, 1024, &st), nullptr);
    EXPECT_EQ(st, kiro::port::ShmOpenStatus::Untrusted);
    CloseHandle(ev);
}

}  // namespace
