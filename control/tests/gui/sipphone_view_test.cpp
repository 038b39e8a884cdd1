// The phone panel's window over a panel with a fake environment: every control of the layout at
// its rectangle over the drawn background, what a start, a stop and a call show, clicks that reach
// the panel, the view's timers driving the panel, and boxes answered by wxTEST_DIALOG.
#include <glib.h>
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include <cstring>
#include <string>
#include <vector>

#include "QuorvelEnv.h"
#include "SIPPhoneImages.h"
#include "SIPPhoneView.h"
#include "SIPPhoneWnd.h"
#include "ZVConfig.h"
#include "control_test_util.h"
#include "zvguitest.h"

namespace {

struct FakeEnv : CQuorvelEnv {
    bool Init() override { return true; }
    bool Shutdown() override { return true; }
};

class TestPanel : public CSIPPhoneWnd {
public:
    TestPanel() : CSIPPhoneWnd(nullptr) {}
    ~TestPanel() override { Stop(); }
    std::vector<std::string> sent;
    SIPPhoneLineCopy lines[2];
    int starts = 0;
    int nat = 0;

    void Event(int type, int line, const char* s1 = "", const char* s2 = "")
    {
        ZVEvent_Cmd record{};
        record.type = type;
        record.channel = line;
        QuorvelCopyText(record.s1, sizeof(record.s1), s1);
        QuorvelCopyText(record.s2, sizeof(record.s2), s2);
        Push(record);
    }

protected:
    CQuorvelEnv* MakeEnvironment() override
    {
        ++starts;
        return new FakeEnv();
    }
    void NotifyPhoneReady(int) override {}
    int EngineLineCount() override { return 2; }
    void SendMake(int ch, const char* callee, const char* caller) override
    {
        sent.push_back("Make " + std::to_string(ch) + " " + callee + (*caller ? std::string(" ") + caller : ""));
    }
    void SendLine(const std::string& what, int ch, const char* text) override
    {
        sent.push_back(what + " " + std::to_string(ch) + (text ? std::string(" ") + text : ""));
    }
    void PressKey(int key, int line) override
    {
        sent.push_back("Key " + std::to_string(key) + " " + std::to_string(line));
    }
    int NatType() override { return nat; }
    bool ReadLine(int line, SIPPhoneLineCopy* copy) override
    {
        *copy = SIPPhoneLineCopy{};
        if (!IsEngineRunning() || line < 0 || line > 1)
            return false;
        *copy = lines[line];
        return true;
    }
};

// GTK's warnings while the panel is made and drawn. GTK logs through the structured writer,
// which a process can set once: it keeps the default output and notes GTK's warnings.
std::vector<std::string>* gGtkWarnings = nullptr;
GLogWriterOutput NoteGtkWarnings(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer data)
{
    if (gGtkWarnings && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) {
        std::string domain, message;
        for (gsize i = 0; i < n; ++i) {
            if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
                domain = static_cast<const char*>(fields[i].value);
            if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
                message = static_cast<const char*>(fields[i].value);
        }
        if (domain == "Gtk")
            gGtkWarnings->push_back(message);
    }
    return g_log_writer_default(level, fields, n, data);
}
void WatchGtkWarnings(std::vector<std::string>* into)
{
    static bool installed = false;
    if (!installed) {
        g_log_set_writer_func(NoteGtkWarnings, nullptr, nullptr);
        installed = true;
    }
    gGtkWarnings = into;
}

class SIPPhoneViewTest : public ZVTempRegistry {
protected:
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        CZVCfgInterface::SetString("zvphone.preset.phonenum", "");
        CZVCfgInterface::SetString("zvsrv.sip.reg1.domain", "e2e.test");
        WatchGtkWarnings(&warnings);
        frame = new wxFrame(nullptr, wxID_ANY, "host");
        frame->SetClientSize(kSIPPhoneWidth, kSIPPhoneHeight);
        site = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(kSIPPhoneWidth, kSIPPhoneHeight));
        panel = new TestPanel();
        RECT r{0, 0, kSIPPhoneWidth, kSIPPhoneHeight};
        view = static_cast<wxWindow*>(panel->CreatePanelWindow(site, 1, r));
        frame->Show();
        // A frame shown a moment ago may draw black until its first pass of drawing ran.
        ZVGuiTest::RunLoopFor(300);
    }
    void TearDown() override
    {
        if (frame)
            frame->Destroy();
        ZVGuiTest::Settle();
        delete panel;
        gGtkWarnings = nullptr;
        CZVCfgInterface::SetString("zvsrv.sip.reg1.domain", "");
        ZVTempRegistry::TearDown();
    }

    wxWindow* Control(int id) { return view->FindWindow(id); }
    bool Enabled(int id) { return Control(id) && Control(id)->IsEnabled(); }
    bool Shown(int id) { return Control(id) && Control(id)->IsShown(); }
    // A click as the mouse gives it: the button's own event, from the button.
    void Click(int id)
    {
        wxWindow* button = Control(id);
        ASSERT_NE(button, nullptr);
        if (!button->IsEnabled() || !button->IsShown())
            return;
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }
    std::string Dial() { return static_cast<wxTextCtrl*>(Control(SIPPHONE_ID_DIALBOX))->GetValue().utf8_string(); }
    std::string LineStatus()
    {
        return static_cast<wxStaticText*>(Control(SIPPHONE_ID_LINE_STATUS))->GetLabel().utf8_string();
    }
    // The shot's pixel at a point of the panel (the frame's decorations are left out).
    uint32_t PixelAt(const ZVGuiTest::Shot& shot, int x, int y)
    {
        // The shot holds the frame; its client area fills the shot's lower right.
        wxSize client = frame->GetClientSize();
        wxPoint p = frame->ScreenToClient(view->GetScreenPosition());
        return shot.At(shot.width - client.x + p.x + x, shot.height - client.y + p.y + y);
    }

    std::vector<std::string> warnings;
    wxFrame* frame = nullptr;
    wxPanel* site = nullptr;
    TestPanel* panel = nullptr;
    wxWindow* view = nullptr;
};

TEST_F(SIPPhoneViewTest, EveryControlSitsAtItsRectangleOverTheBackground)
{
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->GetSize(), wxSize(kSIPPhoneWidth, kSIPPhoneHeight));
    int n = 0;
    const SIPPhoneLayoutItem* layout = SIPPhoneLayout(&n);
    ASSERT_EQ(n, 32);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(layout[i].id);
        wxWindow* control = Control(layout[i].id);
        ASSERT_NE(control, nullptr);
        const RECT& r = layout[i].rect;
        EXPECT_EQ(control->GetRect(), wxRect(r.left, r.top, r.right - r.left, r.bottom - r.top));
    }
    // The GTK scale in its 16 pixels, and the rest, made and drawn without a warning.
    for (const std::string& w : warnings)
        ADD_FAILURE() << "GTK: " << w;

    ZVGuiTest::Shot shot = ZVGuiTest::Take(frame, "stopped");
    ASSERT_FALSE(shot.Empty());
    EXPECT_EQ(PixelAt(shot, 2, 296), kSIPPhoneBackgroundRGB) << shot.path;
    EXPECT_EQ(PixelAt(shot, 182, 250), kSIPPhoneBackgroundRGB) << shot.path;
    EXPECT_EQ(PixelAt(shot, 100, 86), kSIPPhoneScreenRGB) << shot.path;

    // Stopped: every button disabled, the voice-mail, recording and call-features buttons hidden.
    for (int id : {SIPPHONE_ID_DIAL, SIPPHONE_ID_HANGUP, SIPPHONE_ID_KEY_1, SIPPHONE_ID_OPTIONS, SIPPHONE_ID_LINE_0,
                   SIPPHONE_ID_SPEAKER})
        EXPECT_FALSE(Enabled(id)) << id;
    for (int id : {SIPPHONE_ID_VMAIL_BLINK, SIPPHONE_ID_VMAIL_STEADY, SIPPHONE_ID_RECORD_OFF, SIPPHONE_ID_RECORD_ON,
                   SIPPHONE_ID_FEATURES})
        EXPECT_FALSE(Shown(id)) << id;
    EXPECT_TRUE(Shown(SIPPHONE_ID_DIAL));
}

TEST_F(SIPPhoneViewTest, StartShowsTheButtonsAndClicksReachThePanel)
{
    panel->Start();
    ZVGuiTest::Settle();
    EXPECT_TRUE(Enabled(SIPPHONE_ID_DIAL));
    EXPECT_FALSE(Enabled(SIPPHONE_ID_HANGUP));
    EXPECT_TRUE(Enabled(SIPPHONE_ID_KEY_0));
    EXPECT_TRUE(Enabled(SIPPHONE_ID_LINE_0 + 1));
    EXPECT_TRUE(Shown(SIPPHONE_ID_VMAIL_STEADY));
    EXPECT_FALSE(Shown(SIPPHONE_ID_VMAIL_BLINK));
    EXPECT_TRUE(Shown(SIPPHONE_ID_RECORD_ON));
    EXPECT_FALSE(Shown(SIPPHONE_ID_RECORD_OFF));
    EXPECT_TRUE(Enabled(SIPPHONE_ID_SPEAKER));
    ZVGuiTest::Shot started = ZVGuiTest::Take(frame, "started");
    EXPECT_EQ(PixelAt(started, 2, 296), kSIPPhoneBackgroundRGB) << started.path;
    // The dial button's face in its up image.
    EXPECT_EQ(PixelAt(started, 124, 170), SIPPhoneButtonFaceRGB(SIPPHONE_ID_DIAL)) << started.path;

    static_cast<wxTextCtrl*>(Control(SIPPHONE_ID_DIALBOX))->ChangeValue("1234");
    Click(SIPPHONE_ID_DIAL);
    EXPECT_EQ(panel->sent, std::vector<std::string>({"Make 0 <sip:1234@e2e.test>"}));

    panel->lines[1].state = SIPPHONE_CONNECTED;
    panel->lines[1].direction = 1;
    panel->lines[1].callee = "<sip:carol@e2e.test>";
    Click(SIPPHONE_ID_LINE_0 + 1);
    EXPECT_EQ(panel->Lines().CurrentLine(), 1);
    EXPECT_EQ(Dial(), "carol");
    EXPECT_TRUE(Enabled(SIPPHONE_ID_HANGUP));
    EXPECT_TRUE(Enabled(SIPPHONE_ID_HOLD));
    panel->sent.clear();
    Click(SIPPHONE_ID_HOLD);
    Click(SIPPHONE_ID_HANGUP);
    EXPECT_EQ(panel->sent, std::vector<std::string>({"Hold 1", "HangUp 1"}));
    EXPECT_TRUE(panel->Lines().HeldByPanel(1));

    panel->Stop();
    EXPECT_FALSE(Enabled(SIPPHONE_ID_DIAL));
    panel->sent.clear();
    Click(SIPPHONE_ID_DIAL);
    EXPECT_TRUE(panel->sent.empty());
}

TEST_F(SIPPhoneViewTest, ViewTimersRestartThePhoneAndTheWindowsEndStopsIt)
{
    panel->Restart();
    EXPECT_FALSE(panel->IsEngineRunning());
    ZVGuiTest::RunLoopFor(1400);
    EXPECT_TRUE(panel->IsEngineRunning());
    EXPECT_EQ(panel->starts, 1);
    ZVGuiTest::RunLoopFor(300);  // the restart timer went with its tick: no second start
    EXPECT_EQ(panel->starts, 1);

    // The connected line's clock reaches the line-status text through the view's timer 1.
    panel->lines[0].state = SIPPHONE_CONNECTED;
    panel->lines[0].codec = 0;
    panel->lines[0].connectTime = time(nullptr) - 65;
    ZVGuiTest::RunLoopFor(1200);
    EXPECT_EQ(LineStatus().substr(0, 12), "G711u 00:01:") << LineStatus();

    frame->Destroy();
    frame = nullptr;
    ZVGuiTest::Settle();
    EXPECT_FALSE(panel->IsEngineRunning());
    // Without its window the panel still answers the host.
    panel->Start();
    EXPECT_TRUE(panel->IsEngineRunning());
}

TEST_F(SIPPhoneViewTest, TheWindowsEndForgetsAPendingRestart)
{
    panel->Start();
    panel->Restart();
    EXPECT_TRUE(panel->RestartPending());
    frame->Destroy();
    frame = nullptr;
    ZVGuiTest::Settle();
    EXPECT_FALSE(panel->RestartPending());
    ZVGuiTest::RunLoopFor(1300);
    EXPECT_FALSE(panel->IsEngineRunning());
    EXPECT_EQ(panel->starts, 1);
}

// A face colour as a pressed line button draws it.
uint32_t Pressed(unsigned long rgb)
{
    return (((rgb >> 16 & 0xFF) * 85 / 100) << 16) | (((rgb >> 8 & 0xFF) * 85 / 100) << 8) | ((rgb & 0xFF) * 85 / 100);
}

TEST_F(SIPPhoneViewTest, ShotsStartedAndInACallShowTheLineTheDialBoxAndTheShownButtons)
{
    panel->Start();
    ZVGuiTest::Shot started = ZVGuiTest::Take(frame, "started");
    // Line 0 current and pressed, line 1 idle; the steady voice-mail and the record-on buttons.
    EXPECT_EQ(PixelAt(started, 14, 114), Pressed(SIPPhoneLineFaceRGB(SIPPHONE_IMG_CURRENT))) << started.path;
    EXPECT_EQ(PixelAt(started, 59, 114), SIPPhoneLineFaceRGB(SIPPHONE_IMG_IDLE)) << started.path;
    EXPECT_EQ(PixelAt(started, 108, 139), SIPPhoneButtonFaceRGB(SIPPHONE_ID_VMAIL_STEADY)) << started.path;
    EXPECT_EQ(PixelAt(started, 160, 110), SIPPhoneButtonFaceRGB(SIPPHONE_ID_RECORD_ON)) << started.path;
    // Hang-up is disabled: its face is not the up image's.
    EXPECT_NE(PixelAt(started, 150, 166), SIPPhoneButtonFaceRGB(SIPPHONE_ID_HANGUP)) << started.path;
    const size_t dialColours = started.ColourCount(18, 32, 160, 36);

    // An outgoing call connects; the view's own pump timer brings the events to the lines.
    panel->lines[0].state = SIPPHONE_CONNECTED;
    panel->lines[0].direction = 1;
    panel->lines[0].callee = "<sip:service@127.0.0.1:5070>";
    panel->lines[0].codec = 0;
    panel->lines[0].connectTime = time(nullptr);
    panel->Event(QUORVEL_EVT_DIALING, 0, "", "<sip:service@127.0.0.1:5070>");
    panel->Event(QUORVEL_EVT_CONNECTED, 0);
    ZVGuiTest::RunLoopFor(500);
    EXPECT_EQ(Dial(), "service");
    // The connected event writes "Connected"; the clock timer's next tick writes the call's clock
    // over it, and on a busy machine that tick can come within the half second.
    const std::string status = LineStatus();
    EXPECT_TRUE(status == "Connected" || status.rfind("G711u 00:00:", 0) == 0) << status;
    ZVGuiTest::Shot call = ZVGuiTest::Take(frame, "call");
    EXPECT_EQ(PixelAt(call, 14, 114), Pressed(SIPPhoneLineFaceRGB(SIPPHONE_IMG_BUSY))) << call.path;
    EXPECT_EQ(PixelAt(call, 59, 114), SIPPhoneLineFaceRGB(SIPPHONE_IMG_IDLE)) << call.path;
    EXPECT_EQ(PixelAt(call, 150, 166), SIPPhoneButtonFaceRGB(SIPPHONE_ID_HANGUP)) << call.path;
    EXPECT_NE(PixelAt(call, 112, 166), SIPPhoneButtonFaceRGB(SIPPHONE_ID_DIAL)) << call.path;
    EXPECT_GT(call.ColourCount(18, 32, 160, 36), dialColours) << call.path;  // the party is drawn
    EXPECT_EQ(PixelAt(call, 2, 296), kSIPPhoneBackgroundRGB) << call.path;

    // Keys on a connected line send their digit and leave the dial box.
    panel->sent.clear();
    Click(SIPPHONE_ID_KEY_1);
    Click(SIPPHONE_ID_KEY_POUND);
    EXPECT_EQ(panel->sent, std::vector<std::string>({"Key 1 0", "Key 11 0"}));
    EXPECT_EQ(Dial(), "service");

    // Stopped again: the shot shows every button disabled, the line buttons too.
    panel->Stop();
    ZVGuiTest::Shot stopped = ZVGuiTest::Take(frame, "stopped-after");
    EXPECT_NE(PixelAt(stopped, 150, 166), SIPPhoneButtonFaceRGB(SIPPHONE_ID_HANGUP)) << stopped.path;
    EXPECT_NE(PixelAt(stopped, 20, 145), SIPPhoneButtonFaceRGB(SIPPHONE_ID_KEY_1)) << stopped.path;
}

// Answers the box and notes its caption and text.
class CAnswerBox final : public wxExpectModalBase<wxMessageDialog> {
public:
    explicit CAnswerBox(std::string* seen) : m_seen(seen) {}

protected:
    int OnInvoked(wxMessageDialog* box) const override
    {
        *m_seen = (box->GetTitle() + "|" + box->GetMessage()).utf8_string();
        return wxID_OK;
    }

private:
    std::string* m_seen;
};

TEST_F(SIPPhoneViewTest, NatWarningIsAPlainBoxAfterTheStart)
{
    panel->nat = 10;
    CZVCfgInterface::SetString("zvsrv.sip.use.nat.addr", "0");
    CZVCfgInterface::SetString("zvphone.show.nat.warning", "1");
    std::string seen;
    wxTEST_DIALOG(panel->Start(), CAnswerBox(&seen));
    EXPECT_EQ(seen.substr(0, 60), "Warning!|You may not be able to make Internet calls because ");
    EXPECT_TRUE(panel->IsEngineRunning());
    EXPECT_TRUE(Enabled(SIPPHONE_ID_DIAL));
    CZVCfgInterface::SetString("zvphone.show.nat.warning", "0");
}

}  // namespace
