// Windows: enumeration walks every camera interface class and lists each
// device instance once: a camera that a vendor INF registers under
// KSCATEGORY_VIDEO_CAMERA alone, or a sensor-mode camera under
// KSCATEGORY_SENSOR_CAMERA, is found; a camera under two classes comes once.
// The system device enumerator is a fake one at its seam (Wine lists no
// cameras).
#include "uvc/UvcDevTree.h"
#include "uvc/UvcEnum.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using kiro::devtree::ClassId;

// What the fake lists, class by class (0 VIDEO, 1 VIDEO_CAMERA, 2 SENSOR_CAMERA).
struct Fake {
    std::vector<std::wstring> classes[3];
    std::map<uintptr_t, size_t> cursor;      // enumerator -> next index
    std::map<uintptr_t, std::wstring> path;  // moniker -> device path
    std::set<uintptr_t> live;                // objects handed out, not yet released
    uintptr_t next = 0x1000;
};
Fake g_fake;

template <class T>
T *Token(uintptr_t v)
{
    return reinterpret_cast<T *>(v);
}

LONG CreateDevEnum(ICreateDevEnum **out)
{
    *out = Token<ICreateDevEnum>(0x10);
    g_fake.live.insert(0x10);
    return S_OK;
}

LONG CreateClassEnumerator(ICreateDevEnum *, const ClassId &cls, IEnumMoniker **out)
{
    for (size_t c = 0; c < 3; ++c)
        if (std::memcmp(cls.bytes, kiro::devtree::kCameraClasses[c].bytes, 16) == 0) {
            if (g_fake.classes[c].empty()) {
                *out = nullptr;
                return S_FALSE;
            }
            const uintptr_t e = 0x100 + c;
            g_fake.cursor[e] = 0;
            g_fake.live.insert(e);
            *out = Token<IEnumMoniker>(e);
            return S_OK;
        }
    ADD_FAILURE() << "a class that is not a camera class";
    return E_INVALIDARG;
}

LONG Next(IEnumMoniker *e, IMoniker **out)
{
    const uintptr_t id = reinterpret_cast<uintptr_t>(e);
    const std::vector<std::wstring> &list = g_fake.classes[id - 0x100];
    size_t &at = g_fake.cursor[id];
    if (at >= list.size())
        return S_FALSE;
    const uintptr_t m = g_fake.next++;
    g_fake.path[m] = list[at++];
    g_fake.live.insert(m);
    *out = Token<IMoniker>(m);
    return S_OK;
}

bool DevicePath(IMoniker *m, std::wstring &out)
{
    auto it = g_fake.path.find(reinterpret_cast<uintptr_t>(m));
    if (it == g_fake.path.end() || it->second.empty())
        return false;
    out = it->second;
    return true;
}

void Release(void *p)
{
    if (p) {
        EXPECT_EQ(g_fake.live.erase(reinterpret_cast<uintptr_t>(p)), 1u) << "released twice or never handed out";
    }
}

std::wstring Path(const wchar_t *instance, const wchar_t *guid)
{
    return std::wstring(L"\\\\?\\USB#VID_1209&PID_0001&MI_00#") + instance + L"#" + guid + L"\\GLOBAL";
}
const wchar_t kVideo[] = L"{6994ad05-93ef-11d0-a3cc-00a0c9223196}";
const wchar_t kVideoCamera[] = L"{e5323777-f976-4f5b-9b55-b94699c46e44}";
const wchar_t kSensorCamera[] = L"{24e552d7-6523-47f7-a647-d3465bf1f5ca}";

// The device paths handed to the workers, in walk order; every moniker
// handed over is released here, as a worker would.
std::vector<std::wstring> Walk()
{
    std::vector<std::wstring> got;
    ICreateDevEnum *devEnum = Token<ICreateDevEnum>(1);
    IEnumMoniker *enumMoniker = Token<IEnumMoniker>(1);
    IMoniker *moniker = Token<IMoniker>(1);
    kiro::uvcenum::WalkVideoCategory(&devEnum, &enumMoniker, &moniker, [&](IMoniker *m) {
        got.push_back(g_fake.path[reinterpret_cast<uintptr_t>(m)]);
        Release(m);
        return true;
    });
    EXPECT_EQ(devEnum, nullptr);
    EXPECT_EQ(enumMoniker, nullptr);
    EXPECT_EQ(moniker, nullptr);
    EXPECT_TRUE(g_fake.live.empty()) << "objects left unreleased";
    return got;
}

class EnumSwap {
public:
    EnumSwap() : saved_(kiro::devtree::EnumSys())
    {
        kiro::devtree::EnumSys() = {CreateDevEnum, CreateClassEnumerator, Next, DevicePath, Release};
        g_fake = Fake();
    }
    ~EnumSwap() { kiro::devtree::EnumSys() = saved_; }

private:
    kiro::devtree::EnumCalls saved_;
};

TEST(UvcEnumWin, EveryCameraClassIsWalkedAndEachInstanceListedOnce)
{
    struct Case {
        const char *what;
        std::vector<std::wstring> classes[3];
        std::vector<std::wstring> want;
    };
    const std::wstring a = Path(L"6&AAA&0&0000", kVideo), aCam = Path(L"6&AAA&0&0000", kVideoCamera);
    const std::wstring b = Path(L"6&BBB&0&0000", kVideoCamera), c = Path(L"6&CCC&0&0000", kSensorCamera);
    const std::wstring aSensor = Path(L"6&aaa&0&0000", kSensorCamera);
    const Case cases[] = {
        {"video class only", {{a}, {}, {}}, {a}},
        {"video-camera class only (vendor INF)", {{}, {b}, {}}, {b}},
        {"sensor-camera class only", {{}, {}, {c}}, {c}},
        {"one camera under all three classes", {{a}, {aCam}, {aSensor}}, {a}},
        {"three cameras, one under two classes", {{a}, {aCam, b}, {c}}, {a, b, c}},
        // A moniker without a path is handed on: its worker finds out.
        {"no path in the bag", {{L""}, {}, {}}, {L""}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EnumSwap swap;
        for (int i = 0; i < 3; ++i)
            g_fake.classes[i] = k.classes[i];
        EXPECT_EQ(Walk(), k.want);
    }
}

}  // namespace
