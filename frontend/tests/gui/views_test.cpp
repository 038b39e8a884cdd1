// The front-end's views on a display: the skin's colours and captions at the button places in
// English and German, a caption wider than its button cut at the button's edges, mute clicks
// through the button views, closing with and without a tray, and the settings form's OK.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/frame.h>

#include <cstdlib>
#include <string>

#include "OndrelInfoDialog.h"
#include "OndrelLogTarget.h"
#include "OndrelWindowUtil.h"
#include "OndrelMainFrame.h"
#include "main_frame_test_util.h"
#include "zvguitest.h"

namespace {

// Packed as 0xRRGGBB like Rgb below, so it can be compared with the values Shot::At returns.
constexpr uint32_t kWhite = 0xFFFFFF;

// Red is put in bits 16 to 23, green in 8 to 15, blue in 0 to 7: (255, 128, 0) becomes 0xFF8000.
uint32_t Rgb(const wxColour& c) { return (uint32_t)c.Red() << 16 | (uint32_t)c.Green() << 8 | c.Blue(); }

// Columns of the shot's rectangle that hold white caption pixels: first and last, -1 without any.
struct Span {
    int first = -1;
    int last = -1;
};
// Scans left to right and leaves a column at its first white pixel, so first is set once and last
// moves on. White in columns 11 and 13 alone gives {11, 13}: gaps between letters do not end the
// span. The columns are counted in the shot, not from r's left edge.
Span WhiteColumns(const ZVGuiTest::Shot& shot, const wxRect& r)
{
    Span s;
    for (int x = r.x; x < r.x + r.width; x++)
        for (int y = r.y; y < r.y + r.height; y++)
            if (shot.At(x, y) == kWhite) {
                if (s.first < 0)
                    s.first = x;
                s.last = x;
                break;
            }
    return s;
}

// Keeps at most one main frame and the LANG the process came with. A test that destroys the frame
// itself must set it to nullptr, or TearDown destroys it again.
class FrontendView : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        const char* lang = getenv("LANG");
        savedLang = lang ? lang : "";
        // Tells an unset LANG from an empty one: both leave savedLang empty, but TearDown has to
        // unset the first and set the second.
        hadLang = lang != nullptr;
        // No server to reach: an empty host makes no attempt.
        SaveSetting("morquent", "Trelvane", "URL", "");
    }
    void TearDown() override
    {
        if (frame) {
            frame->Presenter().SetPhone(nullptr);
            frame->Destroy();
            // Destroy on a top-level window only queues its deletion for the event loop, so the
            // loop gets its turn before LANG and the base fixture are put back.
            ZVGuiTest::Settle();
        }
        if (hadLang)
            setenv("LANG", savedLang.c_str(), 1);
        else
            unsetenv("LANG");
        ZVFrontendTemp::TearDown();
    }
    // LANG is set before the frame exists, as the captions follow it. An earlier frame is
    // overwritten, not freed: destroy it first. The load is checked with EXPECT because gtest's
    // ASSERT macros need a function returning void.
    COndrelMainFrame* Open(const char* lang)
    {
        setenv("LANG", lang, 1);
        frame = new COndrelMainFrame(instances);
        EXPECT_TRUE(frame->Presenter().Form_Load());
        frame->ApplyCaptions();
        ZVGuiTest::Settle();
        return frame;
    }
    // A child's rectangle in a shot of the frame.
    wxRect InShot(const ZVGuiTest::Shot& shot, wxWindow* child)
    {
        // GetRect counts from the client area, while the shot may be larger by a border or title.
        // The whole surplus is taken to lie left and above: with a shot of 410x430 and a client
        // area of 400x400, a child at (20, 50) is found at (30, 80).
        wxSize client = frame->GetClientSize();
        wxRect r = child->GetRect();
        r.x += shot.width - client.x;
        r.y += shot.height - client.y;
        return r;
    }
    // A fixture member, so that it outlives the test body and is still there when TearDown
    // destroys the frame constructed with it.
    CNoOtherInstance instances;
    COndrelMainFrame* frame = nullptr;
    std::string savedLang;
    bool hadLang = false;
};

TEST_F(FrontendView, SkinColoursAndCaptionsAtTheButtonPlaces)
{
    // The captions are UTF-8. In the German one the hex escape ends at the "r", which is no hex
    // digit, so the literal needs no split.
    struct Case {
        const char* lang;
        const char* green;
        const char* red;
    } cases[] = {
        {"en_US.UTF-8", "Call Door", "Cancel"},
        {"de_CH.UTF-8", "T\xC3\xBCrruf", "Auflegen"},
    };
    // Indexed like cases: 0 is English, 1 is German.
    int greenWidth[2] = {0, 0};
    for (int i = 0; i < 2; i++) {
        const Case& c = cases[i];
        Open(c.lang);
        EXPECT_EQ(frame->Button(ZV_BTN_GREEN)->Model().Tag(), c.green);
        EXPECT_EQ(frame->Button(ZV_BTN_RED)->Model().Tag(), c.red);
        ZVGuiTest::Shot shot = ZVGuiTest::Take(frame, std::string("main-") + c.lang);
        ASSERT_FALSE(shot.Empty());
        struct Expect {
            ZVSkinButtonKind kind;
            ZVSkinRef ref;
            const char* caption;
        } expects[] = {
            {ZV_BTN_GREEN, ZV_REF_GREEN, c.green},
            {ZV_BTN_RED, ZV_REF_RED, c.red},
            {ZV_BTN_MICROPHONE, ZV_REF_MICROPHONE_ON, nullptr},
            {ZV_BTN_LOUDSPEAKER, ZV_REF_LOUDSPEAKER_ON, nullptr},
            {ZV_BTN_CAMERA, ZV_REF_CAMERA4, nullptr},
        };
        for (const Expect& e : expects) {
            CSkinButtonView* view = frame->Button(e.kind);
            ASSERT_NE(view, nullptr);
            wxRect r = InShot(shot, view);
            uint32_t face = Rgb(SkinFace({e.ref, false}));
            // The face fills the button, corners and caption aside.
            EXPECT_GT(shot.Share(face, r.x, r.y, r.width, r.height), 0.5) << SkinRefName(e.ref) << " " << shot.path;
            // Beside the button the window's background.
            EXPECT_EQ(shot.At(r.x - 2, r.y + r.height / 2), Rgb(SkinBackground())) << shot.path;
            // Searches the button's own rectangle only, so white elsewhere in the window does not
            // count.
            Span white = WhiteColumns(shot, r);
            // These buttons must show no pure white at all; the width checks below would have
            // nothing to measure.
            if (!e.caption) {
                EXPECT_EQ(white.first, -1) << SkinRefName(e.ref) << " " << shot.path;
                continue;
            }
            ASSERT_GE(white.first, 0) << e.caption << " " << shot.path;
            // Centred by integer halves: the margins differ by the glyphs' own side bearings only.
            int left = white.first - r.x, right = r.x + r.width - 1 - white.last;
            // The last column is inclusive, hence the -1 in right: a button at 100 of width 80
            // with white from 110 to 168 has margins 10 and 11.
            EXPECT_LE(std::abs(left - right), 3) << e.caption << " " << shot.path;
            wxClientDC dc(view);
            // A new DC does not start with the caption font; without this the text would be
            // measured in another one.
            dc.SetFont(SkinCaptionFont());
            int measured = dc.GetTextExtent(wxString::FromUTF8(e.caption)).x;
            // Pure white only: anti-aliased edges and side bearings make the span a little narrower.
            EXPECT_LE(white.last - white.first + 1, measured) << e.caption << " " << shot.path;
            // With a measured width of 60, spans from 52 to 60 pass.
            EXPECT_GE(white.last - white.first + 1, measured - 8) << e.caption << " " << shot.path;
            if (e.kind == ZV_BTN_GREEN)
                greenWidth[i] = white.last - white.first + 1;
        }
        // The plus button waits for switches.
        EXPECT_FALSE(frame->Button(ZV_BTN_GREEN_PLUS)->IsShown());
        frame->Destroy();
        // Keeps TearDown from destroying this frame a second time after the last round.
        frame = nullptr;
        ZVGuiTest::Settle();
    }
    // "Türruf" is drawn, not "Call Door".
    EXPECT_LT(greenWidth[1], greenWidth[0]);
}

TEST_F(FrontendView, CaptionWiderThanItsButtonIsCutAtTheButtonsEdges)
{
    auto* host = new wxFrame(nullptr, wxID_ANY, "caption", wxDefaultPosition, wxSize(300, 100));
    // A frame's only child fills it: the button sits on a panel.
    auto* panel = new wxWindow(host, wxID_ANY);
    // Black, so that any white found beside the button can only be spilt caption.
    panel->SetBackgroundColour(wxColour(0, 0, 0));
    CSkinButton model(ZV_BTN_GREEN, "A caption far wider than its button");
    auto* view = new CSkinButtonView(panel, model, wxPoint(100, 30), wxSize(60, 30));
    host->Show();
    ZVGuiTest::Settle();
    ZVGuiTest::Shot shot = ZVGuiTest::Take(host, "wide");
    ASSERT_FALSE(shot.Empty());
    wxSize client = host->GetClientSize();
    wxRect r = view->GetRect();
    r.x += shot.width - client.x;
    r.y += shot.height - client.y;
    Span white = WhiteColumns(shot, r);
    // The caption runs from edge to edge ...
    EXPECT_LE(white.first - r.x, 1) << shot.path;
    // This check also catches a missing caption: last is then -1 and the distance is far above 1,
    // whereas the left check would pass with first at -1.
    EXPECT_LE(r.x + r.width - 1 - white.last, 1) << shot.path;
    // ... and not beyond.
    Span outside = WhiteColumns(shot, wxRect(0, r.y, r.x, r.height));
    EXPECT_EQ(outside.first, -1) << shot.path;
    // Starts at the first column past the button and reaches the shot's right edge, in the
    // button's rows only.
    outside = WhiteColumns(shot, wxRect(r.x + r.width, r.y, shot.width - r.x - r.width, r.height));
    EXPECT_EQ(outside.first, -1) << shot.path;
    host->Destroy();
    ZVGuiTest::Settle();
}

TEST_F(FrontendView, MuteClicksThroughTheButtonsShowTheNewState)
{
    Open("en_US.UTF-8");
    CRecordingDispatch phone;
    frame->Presenter().SetPhone(&phone);
    CSkinButtonView* mic = frame->Button(ZV_BTN_MICROPHONE);
    Click(mic);
    ZVGuiTest::Settle();
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{16, {"-1"}}}));
    // The shot is of the view itself, so its share is taken from (0, 0) without InShot.
    ZVGuiTest::Shot shot = ZVGuiTest::Take(mic, "mic-muted");
    EXPECT_GT(shot.Share(Rgb(SkinFace({ZV_REF_MICROPHONE_OFF, false})), 0, 0, shot.width, shot.height), 0.5)
        << shot.path;
    Click(frame->Button(ZV_BTN_LOUDSPEAKER));
    Click(mic);
    // The list still holds the first click. The second microphone click sends "0" where the first
    // sent "-1": each click turns the state round.
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{16, {"-1"}}, {15, {"-1"}}, {16, {"0"}}}));
    // A control that reports its start gets both states again.
    phone.calls.clear();
    ZVPhoneEvent ready;
    ready.dispid = ZV_DISPID_ONPHONEREADY;
    ready.isText = {false};
    ready.numbers = {1};
    ready.texts = {""};
    frame->OnPhoneEvent(ready);
    // The states are those the clicks left: microphone back at "0", loudspeaker at "-1", the
    // microphone sent first.
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{16, {"0"}}, {15, {"-1"}}}));
    // phone is a local of this body and gone before TearDown runs, so the presenter has to let go
    // of it here.
    frame->Presenter().SetPhone(nullptr);
}

TEST_F(FrontendView, CloseWithoutATrayKeepsTheWindow)
{
    Open("en_US.UTF-8");
    // A precondition: with a tray the close box hides the window, and the checks below would not
    // apply.
    ASSERT_FALSE(wxTaskBarIcon::IsAvailable()) << "a tray on the test's own display?";
    EXPECT_TRUE(frame->IsShown());
    frame->Close();
    // A queued hide or deletion would take effect here, before the state is looked at.
    ZVGuiTest::Settle();
    // Not hidden (no tray would bring it back), not destroyed.
    EXPECT_TRUE(frame->IsShown());
    EXPECT_FALSE(frame->Presenter().Unloaded());
    EXPECT_NE(frame->Presenter().Info().messages.Text().find("No notification area"), std::string::npos);
}

TEST_F(FrontendView, SettingsOkRefusesABadPortAndKeepsTheFormOpen)
{
    Open("en_US.UTF-8");
    COndrelInfoDialog* dlg = frame->InfoDialog();
    frame->Presenter().PhoneComment_Click();
    dlg->FromModel();
    std::string errorShown;
    int rc = 0;
    // ShowModal blocks, so the input is queued beforehand and runs inside the dialog's own loop.
    // Capturing by reference holds because the locals live until ShowModal has returned.
    dlg->CallAfter([&] {
        dlg->UrlField()->ChangeValue("door.example");
        // Above 65535, the highest TCP port.
        dlg->PortField()->ChangeValue("70000");
        wxCommandEvent ok(wxEVT_BUTTON, wxID_OK);
        dlg->GetEventHandler()->ProcessEvent(ok);
        // ProcessEvent handles the click before it returns, so the label already shows the answer
        // to the first OK. It is copied now, before the second OK can change it.
        errorShown = dlg->ErrorLabel()->GetLabel().utf8_string();
        // Still open: a valid port ends it.
        dlg->PortField()->ChangeValue("4600");
        // This OK has to end the modal loop; if it were refused too, ShowModal below would not
        // return.
        dlg->GetEventHandler()->ProcessEvent(ok);
    });
    rc = dlg->ShowModal();
    EXPECT_EQ(rc, wxID_OK);
    EXPECT_NE(errorShown, "");
    EXPECT_EQ(GetSetting("Morquent", "Trelvane", "URL"), "door.example");
    EXPECT_EQ(GetSetting("Morquent", "Trelvane", "Port"), "4600");
}

}  // namespace

namespace {

TEST_F(FrontendView, PlusButtonJoinsTheGreenButtonOnlyWithSwitches)
{
    Open("de_DE.UTF-8");
    CSkinButtonView* green = frame->Button(ZV_BTN_GREEN);
    CSkinButtonView* plus = frame->Button(ZV_BTN_GREEN_PLUS);
    // Taken before any layout call, as the reference for both the untouched place and the
    // unchanged height.
    wxPoint designed = plus->GetPosition();
    frame->LayoutGreenButtons(0);
    EXPECT_FALSE(plus->IsShown());
    EXPECT_EQ(plus->GetPosition(), designed);
    // Where the plus button would go, a gap: it is placed only when shown.
    green->SetSize(green->GetRect().x, green->GetRect().y, 90, green->GetRect().height);
    frame->LayoutGreenButtons(3);
    ZVGuiTest::Settle();
    EXPECT_TRUE(plus->IsShown());
    // 90 is the width just given to the green button: with green at x = 20 the plus button starts
    // at 110, edge to edge.
    EXPECT_EQ(plus->GetPosition().x, green->GetRect().x + 90);
    EXPECT_EQ(plus->GetPosition().y, designed.y);
    EXPECT_EQ(plus->Model().Tag(), "+");
}

TEST_F(FrontendView, TopMostChangesNeitherPlaceNorSizeNorVisibility)
{
    Open("en_US.UTF-8");
    wxRect before = frame->GetRect();
    struct Step {
        ZVTopMost flag;
        bool stays;
    } steps[] = {{ZV_TOPMOST_ON, true}, {ZV_TOPMOST_TOP, false}, {ZV_TOPMOST_ON, true}, {ZV_TOPMOST_OFF, false}};
    // ON comes before both TOP and OFF, so each of them has a set wxSTAY_ON_TOP flag to clear.
    for (const Step& s : steps) {
        SetTopMost(frame, s.flag);
        ZVGuiTest::Settle();
        EXPECT_EQ((frame->GetWindowStyleFlag() & wxSTAY_ON_TOP) != 0, s.stays) << s.flag;
        EXPECT_EQ(frame->GetRect(), before) << s.flag;
    }
    // Changing the flag must not bring a hidden window back; only ActivateWindow below may show
    // it.
    frame->Hide();
    SetTopMost(frame, ZV_TOPMOST_TOP);
    SetTopMost(frame, ZV_TOPMOST_ON);
    ZVGuiTest::Settle();
    EXPECT_FALSE(frame->IsShown());
    // Null must be accepted: the test passes this line if the call simply returns.
    ActivateWindow(nullptr);
    ActivateWindow(frame);
    ZVGuiTest::Settle();
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(FrontendView, WxErrorsAndFailedAssertionsGoToTheMessageLog)
{
    Open("en_US.UTF-8");
    CMainPresenter& p = frame->Presenter();
    // SetActiveTarget hands back the old target without deleting it. The new one writes to the
    // presenter through a reference, so it must be gone before the frame is.
    wxLog* previous = wxLog::SetActiveTarget(new COndrelLogTarget([&p](const std::string& l) { p.AddMessage(l); }));
    // Called for its return value, the handler to put back at the end; the null handler is
    // replaced on the next line.
    wxAssertHandler_t previousAssert = wxSetAssertHandler(nullptr);
    COndrelLogTarget::InstallAssertHandler();
    wxLogError("cannot open %s", "x.png");
    wxFAIL_MSG("checked");
    wxLog::FlushActive();
    wxSetAssertHandler(previousAssert);
    // Puts the old target back and deletes the COndrelLogTarget this returns, which wx leaves to
    // the caller.
    delete wxLog::SetActiveTarget(previous);
    const std::string& log = p.Info().messages.Text();
    EXPECT_NE(log.find("wx: cannot open x.png\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("checked"), std::string::npos) << log;
}

}  // namespace
