// The display the GUI tests run on: a frame is shown, drawn and shot, and the shot holds what the
// frame drew where it drew it.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/panel.h>

#include <cstdio>

#include "zvguitest.h"

TEST(Display, ShotHoldsTheFramesColoursAndWidgets)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "shot", wxDefaultPosition, wxSize(300, 200));
    auto* panel = new wxPanel(frame);
    panel->SetBackgroundColour(wxColour(0x20, 0x80, 0xC0));
    auto* button = new wxButton(panel, wxID_OK, "OK", wxPoint(10, 10), wxSize(80, 30));
    frame->Show();
    ZVGuiTest::Settle();

    ZVGuiTest::Shot shot = ZVGuiTest::Take(frame, "frame");
    ASSERT_FALSE(shot.Empty());
    EXPECT_FALSE(shot.path.empty());
    FILE* png = fopen(shot.path.c_str(), "rb");
    ASSERT_NE(png, nullptr);
    unsigned char magic[4] = {};
    EXPECT_EQ(fread(magic, 1, 4, png), 4u);
    fclose(png);
    EXPECT_EQ(magic[1], 'P');

    // The panel fills the frame's client area with its colour, away from the button.
    wxPoint client = frame->GetClientAreaOrigin();
    wxSize size = frame->GetClientSize();
    EXPECT_GE(shot.width, size.x);
    int x = shot.width - size.x / 4, y = shot.height - size.y / 4;
    EXPECT_EQ(shot.At(x, y), 0x2080C0u) << shot.path;
    // The button's label is drawn: its area is not one colour, nor the panel's.
    wxRect b = button->GetRect();
    int bx = shot.width - size.x + client.x + b.x, by = shot.height - size.y + b.y;
    EXPECT_GT(shot.ColourCount(bx, by, b.width, b.height), 2u) << shot.path;
    EXPECT_LT(shot.Share(0x2080C0, bx, by, b.width, b.height), 0.5) << shot.path;
    frame->Destroy();
    ZVGuiTest::Settle();
}
