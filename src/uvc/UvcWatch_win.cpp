// Cameras coming and going on Windows: video-category device-interface
// notifications delivered to a message-only window on the watch's thread.
#include "uvc/UvcWatch.h"

#include "trace/XTrace.h"

#include <windows.h>
#include <dbt.h>

#include <cwctype>
#include <thread>

namespace kiro::uvcwatch {

namespace {

const GUID kKsCategoryVideo = {0x6994AD05, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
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
    std::thread thread;
    DWORD threadId = 0;
    HANDLE ready = nullptr;
    bool ok = false;

    ~Impl()
    {
        if (thread.joinable()) {
            PostThreadMessageW(threadId, WM_QUIT, 0, 0);
            thread.join();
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
        HDEVNOTIFY reg = nullptr;
        if (!hwnd) {
            XTRACEX("CreateWindowEx FAILED. GetLastError() = %d XXXXXXXXXX", static_cast<int>(GetLastError()));
        } else {
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&handler));
            DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = kKsCategoryVideo;
            reg = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (!reg)
                XTRACEX("RegisterDeviceNotification FAILED. GetLastError() = %d XXXXXXXXXX",
                        static_cast<int>(GetLastError()));
        }
        ok = reg != nullptr;
        // The message queue exists now, so WM_QUIT posted from here on arrives.
        MSG m;
        PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
        SetEvent(ready);
        if (ok)
            while (GetMessageW(&m, nullptr, 0, 0) > 0) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        if (reg)
            UnregisterDeviceNotification(reg);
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
    p->thread = std::thread([raw] { raw->Run(); });
    WaitForSingleObject(p->ready, INFINITE);
    if (!p->ok)
        return nullptr;
    return std::unique_ptr<CSysWatch>(new CSysWatch(std::move(p)));
}

}  // namespace kiro::uvcwatch
