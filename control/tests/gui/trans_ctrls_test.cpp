// The transparent text controls over a painted background, and the list control's rows: typing
// into the dial box and deleting leaves the background as it was, a background colour of 0 is
// solid black, and a row with a missing column shows it empty.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <set>

#include "TransCtrls.h"
#include "zvguitest.h"

namespace {

constexpr uint32_t kBack = 0xA73012;   // RGB(167, 48, 18)
constexpr uint32_t kStripe = 0x2060A0;

// A panel that paints its own background image: stripes on a plain colour.
class PaintedPanel : public wxPanel {
public:
    explicit PaintedPanel(wxWindow* parent) : wxPanel(parent)
    {
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
            wxPaintDC dc(this);
            const wxSize s = GetClientSize();
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.SetBrush(wxBrush(wxColour(0xA7, 0x30, 0x12)));
            dc.DrawRectangle(0, 0, s.x, s.y);
            dc.SetBrush(wxBrush(wxColour(0x20, 0x60, 0xA0)));
            for (int x = 0; x < s.x; x += 16)
                dc.DrawRectangle(x, 0, 4, s.y);
        });
    }
};

class TransCtrls : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "trans", wxDefaultPosition, wxSize(320, 240));
        panel = new PaintedPanel(frame);
        button = new wxButton(panel, wxID_OK, "OK", wxPoint(220, 190), wxSize(80, 30));
    }
    void TearDown() override
    {
        frame->Destroy();
        ZVGuiTest::Settle();
    }
    ZVGuiTest::Shot Shot(const std::string& name)
    {
        ZVGuiTest::Settle();
        return ZVGuiTest::Take(panel, name);
    }
    // Columns in which the two shots differ inside the rectangle.
    static std::set<int> DiffColumns(const ZVGuiTest::Shot& a, const ZVGuiTest::Shot& b, const wxRect& r)
    {
        std::set<int> columns;
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++)
                if (a.At(x, y) != b.At(x, y))
                    columns.insert(x);
        return columns;
    }
    wxFrame* frame = nullptr;
    wxPanel* panel = nullptr;
    wxButton* button = nullptr;
};

TEST_F(TransCtrls, TypingIntoTheDialBoxAndDeletingLeavesTheBackground)
{
    auto* dial = new CEditTrans(panel, 1500, "", wxPoint(20, 20), wxSize(200, 60), wxTE_MULTILINE);
    dial->SetTextColor(ZVRGB(255, 255, 255));
    frame->Show();
    button->SetFocus();
    const wxRect r = dial->GetRect();
    const ZVGuiTest::Shot before = Shot("before");
    ASSERT_FALSE(before.Empty());
    // The painted background shows through the box.
    EXPECT_GT(before.Share(kBack, r.x, r.y, r.width, r.height), 0.5) << before.path;
    EXPECT_GT(before.Share(kStripe, r.x, r.y, r.width, r.height), 0.1) << before.path;

    dial->SetFocus();
    dial->WriteText("8888888");
    const ZVGuiTest::Shot typed = Shot("typed");
    EXPECT_GT(DiffColumns(before, typed, r).size(), 20u) << typed.path;
    EXPECT_GT(typed.Share(kBack, r.x, r.y, r.width, r.height), 0.4) << typed.path;

    dial->Clear();
    button->SetFocus();
    const ZVGuiTest::Shot after = Shot("after");
    // Nothing of the digits is left; at most the caret's column may differ.
    EXPECT_LE(DiffColumns(before, after, r).size(), 2u) << after.path;
}

TEST_F(TransCtrls, BackgroundZeroIsSolidBlackAndMinusOneTransparent)
{
    auto* solid = new CStaticTrans(panel, 1501, "status", wxPoint(20, 20), wxSize(120, 24));
    solid->SetBackColor(0);
    auto* clear = new CStaticTrans(panel, 1502, "status", wxPoint(20, 80), wxSize(120, 24));
    clear->SetTextColor(ZVRGB(255, 255, 0));
    frame->Show();
    const ZVGuiTest::Shot shot = Shot("statics");
    ASSERT_FALSE(shot.Empty());
    const wxRect s = solid->GetRect(), c = clear->GetRect();
    EXPECT_GT(shot.Share(0x000000, s.x, s.y, s.width, s.height), 0.7) << shot.path;
    EXPECT_EQ(shot.Share(0x000000, c.x, c.y, c.width, c.height), 0.0) << shot.path;
    EXPECT_GT(shot.Share(kBack, c.x, c.y, c.width, c.height), 0.4) << shot.path;
    // The text is drawn in its colour.
    bool yellow = false;
    for (int y = c.y; y < c.y + c.height && !yellow; y++)
        for (int x = c.x; x < c.x + c.width && !yellow; x++) {
            const uint32_t p = shot.At(x, y);
            yellow = (p >> 16 & 0xFF) > 200 && (p >> 8 & 0xFF) > 200 && (p & 0xFF) < 100;
        }
    EXPECT_TRUE(yellow) << shot.path;

    // A new label redraws the area behind: the old text leaves no trace.
    clear->SetLabel("");
    const ZVGuiTest::Shot cleared = Shot("cleared");
    EXPECT_GT(cleared.Share(kBack, c.x, c.y, c.width, c.height), 0.7) << cleared.path;
}

TEST_F(TransCtrls, ListRowWithAMissingColumnShowsItEmpty)
{
    auto* list = new CMyListCtrl(panel, 261, wxPoint(10, 10), wxSize(300, 150));
    for (const char* heading : {"From", "To", "Time"})
        list->AppendColumn(heading, wxLIST_FORMAT_LEFT, 90);
    frame->Show();
    const char* first[] = {"alice", "bob", "12:00"};
    const char* missing[] = {"carol", nullptr, "13:00"};
    EXPECT_EQ(list->InsertRow(0, 3, first), 0);
    EXPECT_EQ(list->InsertRow(1, 3, missing), 1);
    EXPECT_EQ(list->InsertRow(0, 3, missing), 0);  // before the first
    EXPECT_LT(list->InsertRow(-1, 3, first), 0);
    ASSERT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(list->GetItemText(0, 0), "carol");
    EXPECT_EQ(list->GetItemText(0, 1), "");
    EXPECT_EQ(list->GetItemText(0, 2), "13:00");
    EXPECT_EQ(list->GetItemText(1, 1), "bob");
    EXPECT_EQ(list->GetSelectedItemCount(), 0);
    const ZVGuiTest::Shot shot = Shot("list");
    EXPECT_GT(shot.ColourCount(10, 10, 300, 150), 2u) << shot.path;
}

}  // namespace
