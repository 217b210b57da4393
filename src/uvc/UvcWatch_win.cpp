// Cameras coming and going on Windows: device-interface notifications of
// the camera interface classes delivered to a message-only window on the watch's thread.
#include "uvc/UvcWatch.h"

#include "port/event.h"
#include "trace/XTrace.h"
#include "uvc/UvcDevTree.h"

#include <windows.h>
#include <dbt.h>

#include <cstring>
#include <cwctype>

namespace kiro::uvcwatch {

namespace {

const wchar_t kClassName[] = L"KiroSDKDeviceWatch";

LRESULT CALLBACK WatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_DEVICECHANGE && (wp == DBT_DEVICEARRIVAL || wp == DBT_DEVICEREMOVECOMPLETE) && lp) {
        auto *hdr = reinterpret_cast<DEV_BROADCAST_HDR *>(lp);
        auto *handler = reinterpret_cast<Handler *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (handler && hdr->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            auto *di = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(lp);
            // The device list holds upper-case paths.
            std::wstring path(di->dbcc_name);
            for (auto &c : path)
                c = static_cast<wchar_t>(std::towupper(c));
            (*handler)(static_cast<DWORD>(wp), path);
        }
        return TRUE;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

struct CSysWatch::Impl {
    Handler handler;
    // Holds the module while it runs, as every thread of the library.
    kiro::port::LibraryThread thread;
    DWORD threadId = 0;
    HANDLE ready = nullptr;
    bool ok = false;

    ~Impl()
    {
        if (thread.Joinable()) {
            PostThreadMessageW(threadId, WM_QUIT, 0, 0);
            thread.Join();
        }
        if (ready)
            CloseHandle(ready);
    }

    void Run()
    {
        threadId = GetCurrentThreadId();
        WNDCLASSW wc = {};
        wc.lpfnWndProc = WatchProc;
        // The class belongs to this module, whose code its window procedure
        // is, not to the host's EXE: it is unregistered below, before the
        // module can go.
        HMODULE self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&WatchProc), &self);
        wc.hInstance = self;
        wc.lpszClassName = kClassName;
        // A second watch finds the class registered already.
        if (!RegisterClassW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            XTRACEX("RegisterClass FAILED. GetLastError() = %d XXXXXXXXXX", static_cast<int>(GetLastError()));
        HWND hwnd = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
        // The classes enumeration walks: a camera listed under one of them
        // alone comes and goes there.
        HDEVNOTIFY reg[3] = {};
        if (!hwnd) {
            XTRACEX("CreateWindowEx FAILED. GetLastError() = %d XXXXXXXXXX", static_cast<int>(GetLastError()));
        } else {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&handler));
            for (size_t i = 0; i < 3; ++i) {
                DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
                filter.dbcc_size = sizeof filter;
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                memcpy(&filter.dbcc_classguid, kiro::devtree::kCameraClasses[i].bytes, sizeof(GUID));
                reg[i] = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
                if (!reg[i])
                    XTRACEX("RegisterDeviceNotification FAILED. GetLastError() = %d XXXXXXXXXX",
                            static_cast<int>(GetLastError()));
            }
        }
        ok = reg[0] != nullptr;
        // The message queue exists now, so WM_QUIT posted from here on arrives.
        MSG m;
        PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        SetEvent(ready);
        if (ok)
            while (GetMessageW(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        for (HDEVNOTIFY r : reg)
            if (r)
                UnregisterDeviceNotification(r);
        if (hwnd)
            DestroyWindow(hwnd);
        // Fails harmlessly while another watch's window still uses the class.
        UnregisterClassW(kClassName, wc.hInstance);
    }
};

CSysWatch::CSysWatch(std::unique_ptr<Impl> p) : m_p(std::move(p)) {}
CSysWatch::~CSysWatch() = default;

std::unique_ptr<CSysWatch> CSysWatch::Start(Handler handler)
{
    auto p = std::make_unique<Impl>();
    p->handler = std::move(handler);
    p->ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!p->ready)
        return nullptr;
    Impl *raw = p.get();
    if (!p->thread.Start([raw] { raw->Run(); }))
        return nullptr;
    WaitForSingleObject(p->ready, INFINITE);
    if (!p->ok)
        return nullptr;
    return std::unique_ptr<CSysWatch>(new CSysWatch(std::move(p)));
}

}  // namespace kiro::uvcwatch
