// The device list on its own: additions, compaction, deletion by path and
// by index, and the limit of a BYTE index.
#include "ctrl/KiroCtrl.h"
#include "dev/KiroDev.h"

#include "common/TraceTail.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

CKiroDev *Dev(const std::wstring &path)
{
    auto *d = new CKiroDev;
    d->m_szDevPath = path;
    return d;
}

std::wstring PathOf(int n)
{
    return L"\\\\?\\USB#VID_1209&PID_0001&MI_00#7&" + std::to_wstring(n) + L"&0&0000#{65E8773D-8F56-11D0-A3B9-00A0C9223196}\\GLOBAL";
}

class KiroCtrlTest : public ::testing::Test {
protected:
    void TearDown() override { ctrl.FreeDevs(); }

    void Fill(int n)
    {
        for (int i = 0; i < n; ++i) {
            ctrl.m_bAddBusy = TRUE;
            ASSERT_TRUE(ctrl.DevsAddElement(Dev(PathOf(i))));
            EXPECT_FALSE(ctrl.m_bAddBusy);
        }
    }

    CKiroCtrl ctrl;
};

TEST_F(KiroCtrlTest, DeletingByIndexCompactsTheList)
{
    Fill(3);
    CKiroDev *a = ctrl.m_oDevs[0], *c = ctrl.m_oDevs[2];
    kirotest::TraceTail trace;
    EXPECT_TRUE(ctrl.DevsDelElement(static_cast<BYTE>(1)));
    ASSERT_EQ(ctrl.m_nDevCount, 2);
    ASSERT_EQ(ctrl.m_oDevs.size(), 2u);
    EXPECT_EQ(ctrl.m_oDevs[0], a);
    EXPECT_EQ(ctrl.m_oDevs[1], c);
    bool deleting = false;
    for (const auto &l : trace.Lines())
        deleting = deleting || (l.rfind("m_oDevs[1] = 0x", 0) == 0 && l.find("DELETING...") != std::string::npos);
    EXPECT_TRUE(deleting);
    EXPECT_THROW(ctrl.DevsDelElement(static_cast<BYTE>(2)), std::out_of_range);
}

TEST_F(KiroCtrlTest, FindIsExactAndDeleteByPathMatchesTheCutText)
{
    Fill(3);
    EXPECT_TRUE(ctrl.DevsFindElement(PathOf(1)));
    std::wstring lower = PathOf(1);
    lower[4] = L'u';
    EXPECT_FALSE(ctrl.DevsFindElement(lower));

    // Another interface class of the same camera finds its entry.
    std::wstring other = PathOf(2);
    other.replace(other.find(L"{"), std::wstring::npos, L"{E5323777-F976-4F5B-9B55-B94699C46E44}\\GLOBAL");
    EXPECT_TRUE(ctrl.DevsDelElement(other));
    EXPECT_EQ(other, PathOf(2).substr(0, PathOf(2).find(L"{")));
    EXPECT_EQ(ctrl.m_nDevCount, 2);
    EXPECT_FALSE(ctrl.DevsFindElement(PathOf(2)));

    std::wstring missing = L"\\\\?\\USB#VID_FFFF";
    EXPECT_FALSE(ctrl.DevsDelElement(missing));
    EXPECT_EQ(ctrl.m_nDevCount, 2);

    // Cut to nothing, the text is in every path: the first device goes.
    CKiroDev *second = ctrl.m_oDevs[1];
    std::wstring brace = L"{ABC}";
    EXPECT_TRUE(ctrl.DevsDelElement(brace));
    EXPECT_TRUE(brace.empty());
    ASSERT_EQ(ctrl.m_nDevCount, 1);
    EXPECT_EQ(ctrl.m_oDevs[0], second);
}

TEST_F(KiroCtrlTest, ListRefusesA256thDevice)
{
    Fill(CKiroCtrl::kMaxDevs);
    ASSERT_EQ(ctrl.m_nDevCount, 255);
    EXPECT_TRUE(ctrl.IndexValid(254));
    EXPECT_FALSE(ctrl.IndexValid(255));

    CKiroDev *extra = Dev(PathOf(999));
    ctrl.m_bAddBusy = TRUE;
    EXPECT_FALSE(ctrl.DevsAddElement(extra));
    // The flag is given back, and the refused device stays the caller's.
    EXPECT_FALSE(ctrl.m_bAddBusy);
    EXPECT_EQ(ctrl.m_nDevCount, 255);
    EXPECT_FALSE(ctrl.DevsFindElement(PathOf(999)));
    delete extra;

    // Room again after a deletion.
    ctrl.DevsDelElement(static_cast<BYTE>(0));
    EXPECT_TRUE(ctrl.DevsAddElement(Dev(PathOf(999))));
    EXPECT_EQ(ctrl.m_nDevCount, 255);
    EXPECT_EQ(ctrl.m_oDevs.back()->m_szDevPath, PathOf(999));
}

TEST_F(KiroCtrlTest, FreeEmptiesTheList)
{
    Fill(4);
    ctrl.FreeDevs();
    EXPECT_EQ(ctrl.m_nDevCount, 0);
    EXPECT_TRUE(ctrl.m_oDevs.empty());
    EXPECT_FALSE(ctrl.IndexValid(0));
}

// Readers take no lock, so every intermediate state of a change must be a
// list they can use: each index under the count names a device that is
// still allocated, and a deleted one is out of the view before it goes.
std::set<const CKiroDev *> g_allocated;
int g_steps = 0;
std::string g_fault;

void CheckView(const CKiroCtrl &c)
{
    ++g_steps;
    const int n = c.DevCount();
    for (int i = 0; i < n && g_fault.empty(); ++i) {
        if (!c.IndexValid(static_cast<BYTE>(i))) {
            g_fault = "index " + std::to_string(i) + " under the count refused";
            break;
        }
        try {
            if (!g_allocated.count(c.Dev(static_cast<BYTE>(i))))
                g_fault = "index " + std::to_string(i) + " names no allocated device";
        } catch (const std::out_of_range &) {
            g_fault = "index " + std::to_string(i) + " under the count throws";
        }
    }
    if (c.IndexValid(static_cast<BYTE>(n)) && g_fault.empty())
        g_fault = "the index at the count is valid";
}

TEST_F(KiroCtrlTest, EveryStepOfAChangeIsAListReadersCanUse)
{
    g_allocated.clear();
    g_steps = 0;
    g_fault.clear();
    CKiroCtrl::s_pfnViewStep = CheckView;
    // As the workers of a running enumeration add, into a list the host has
    // not been handed yet: each goes to its place in the order.
    ++ctrl.m_nEnumRunning;
    auto add = [&](int n) {
        CKiroDev *d = Dev(PathOf(n));
        g_allocated.insert(d);
        ctrl.m_bAddBusy = TRUE;
        EXPECT_TRUE(ctrl.DevsAddElement(d));
        return d;
    };
    add(5);
    add(7);
    add(6);
    // Sorts first: every device moves one slot on.
    CKiroDev *first = add(1);
    ASSERT_EQ(ctrl.DevCount(), 4);
    EXPECT_EQ(ctrl.Dev(0), first);
    --ctrl.m_nEnumRunning;

    CKiroDev *gone = ctrl.Dev(1);
    EXPECT_TRUE(ctrl.DevsDelElement(static_cast<BYTE>(1)));
    g_allocated.erase(gone);
    ASSERT_EQ(ctrl.DevCount(), 3);
    for (BYTE i = 0; i < 3; ++i)
        EXPECT_NE(ctrl.Dev(i), gone);
    EXPECT_THROW(ctrl.Dev(3), std::out_of_range);

    ctrl.FreeDevs();
    CKiroCtrl::s_pfnViewStep = nullptr;
    EXPECT_EQ(g_fault, "");
    EXPECT_GT(g_steps, 10);
    EXPECT_EQ(ctrl.DevCount(), 0);
    EXPECT_FALSE(ctrl.IndexValid(0));
}

}  // namespace
