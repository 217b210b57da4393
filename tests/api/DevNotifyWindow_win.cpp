// Windows: the library's watch window class belongs to the DLL (whose code
// its window procedure is), never to the host's EXE, and it is gone once
// nobody listens, so that nothing of the DLL stays registered.
#include "KiroSDK.h"
#include "KiroSDKEx.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

void OnChange(const TIVEX_EX_DEVICE_CHANGE *, void *) {}

bool ClassOf(HINSTANCE module)
{
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    return GetClassInfoExW(module, L"KiroSDKDeviceWatch", &wc) != FALSE;
}

TEST(DevNotifyWindow, WatchClassIsTheDllsAndEndsWithTheLastListener)
{
    HMODULE dll = GetModuleHandleW(L"KiroSDK.dll");
    ASSERT_NE(dll, nullptr);
    ASSERT_TRUE(TIVEX_ExDeviceChangeRegisterCallback(OnChange, nullptr));
    EXPECT_TRUE(ClassOf(dll));
    EXPECT_FALSE(ClassOf(GetModuleHandleW(nullptr)));
    ASSERT_TRUE(TIVEX_ExDeviceChangeRegisterCallback(nullptr, nullptr));
    EXPECT_FALSE(ClassOf(dll));
}

}  // namespace
