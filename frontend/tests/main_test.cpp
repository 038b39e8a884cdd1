// The main window's behaviour against a fake view and a recording control: start-up in its order,
// the second start, closing and minimising with and without a tray, the tray's events, shutdown,
// the first connection and the mute buttons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OndrelMain.h"
#include "frontend_test_util.h"

namespace {

// The window the presenter is tested against. Calls that would change the screen are noted as
// words in steps, in the order they came; OtherInstanceRunning, TrayAvailable and WindowId answer
// without leaving a trace. The flags below are set by a test before the call that reads them.
class CFakeView final : public CMainView {
public:
    void SetCaption(const std::string& caption) override { Note("caption " + caption); }
    bool OtherInstanceRunning() override { return otherInstance; }
    bool AskOtherInstanceToRestore() override
    {
        Note("ask other");
        return otherAnswers;
    }
    void PlaceStatusLine() override { Note("status line"); }
    void SetupCameras() override { Note("cameras"); }
    void ShowWindow() override { Note("show"); }
    void HideWindow() override { Note("hide"); }
    void Iconify() override { Note("iconify"); }
    void RestoreWindow() override { Note("restore"); }
    void BringToFront() override { Note("front"); }
    void SetTopMost(bool on) override { Note(on ? "topmost" : "not topmost"); }
    bool TrayAvailable() override { return tray; }
    bool AddTrayIcon() override
    {
        // Noted before the answer, so a start without a tray shows the attempt too.
        Note("add icon");
        return tray;
    }
    void RemoveTrayIcon() override { Note("remove icon"); }
    void PopupTrayMenu() override { Note("menu"); }
    std::string WindowId() override { return "4194311"; }
    void Quit() override { Note("quit"); }

    void Note(const std::string& what) { steps.push_back(what); }
    // Hands over the steps so far and leaves the list empty, so an expectation covers just the
    // calls since the previous Take. A test that skips it after Form_Load finds the start-up steps
    // in front of its own.
    std::vector<std::string> Take()
    {
        std::vector<std::string> s;
        s.swap(steps);
        return s;
    }

    std::vector<std::string> steps;
    bool otherInstance = false;
    bool otherAnswers = true;
    bool tray = true;
};

// Answers each connection attempt with a fixed result and writes it down as "host:port name". The
// presenter owns the client, so the list belongs to the fixture and is reached by pointer; it must
// outlive the presenter.
class CFakeClient final : public CServerClient {
public:
    explicit CFakeClient(std::vector<std::string>* calls, bool result) : m_calls(calls), m_result(result) {}
    bool Connect(const std::string& host, int port, const std::string& name) override
    {
        m_calls->push_back(host + ":" + std::to_string(port) + " " + name);
        return m_result;
    }

private:
    std::vector<std::string>* m_calls;
    bool m_result;
};

// View, control and connection list are shared by the presenters a test makes. The presenters are
// locals of the test body and so are gone before these members. Unless a test passes true, the
// connection fails, which puts a line in the message log at Form_Load.
class MainWindow : public ZVFrontendTemp {
protected:
    std::unique_ptr<CMainPresenter> Make(bool connectResult = false)
    {
        auto p = std::make_unique<CMainPresenter>(view, std::make_unique<CFakeClient>(&connects, connectResult));
        p->SetPhone(&phone);
        return p;
    }
    CFakeView view;
    CRecordingDispatch phone;
    std::vector<std::string> connects;
};

TEST_F(MainWindow, StartUpRunsItsStepsInOrderAndStoresTheWindow)
{
    auto main = Make();
    ASSERT_TRUE(main->Form_Load());
    EXPECT_EQ(view.Take(), (std::vector<std::string>{"caption Ondrel SIP Phone", "status line", "cameras", "show",
                                                      "add icon"}));
    // Nothing is stored yet, so the address and port checked here are the defaults, and the failed
    // attempt shows that they were used.
    EXPECT_EQ(main->HasSIP(), 1);
    EXPECT_EQ(main->Tag(), "localhost");
    EXPECT_EQ(main->Info().url, "localhost");
    EXPECT_EQ(main->Info().port, "4500");
    EXPECT_EQ(connects, std::vector<std::string>{"localhost:4500 Trelvane"});
    EXPECT_EQ(main->Info().messages.Text(), "Connect to localhost:4500 failed\r\n");
    EXPECT_EQ(GetSetting("Halvory", "Trelvane", "Window"), "4194311");
    // Loading alone calls nothing on the control, as no configuration has arrived.
    EXPECT_TRUE(phone.calls.empty());
}

TEST_F(MainWindow, SecondStartAsksTheFirstAndTouchesNothing)
{
    // Whether the first instance answers makes no difference: Form_Load returns false either way,
    // and the start ends before the status line, cameras and tray.
    for (bool answers : {true, false}) {
        view.otherInstance = true;
        view.otherAnswers = answers;
        auto main = Make();
        EXPECT_FALSE(main->Form_Load());
        EXPECT_EQ(view.Take(), (std::vector<std::string>{"caption Ondrel SIP Phone", "ask other"}));
        EXPECT_TRUE(connects.empty());
        // The default "none" comes back when the key is absent, which tells a window id that was
        // not written from one stored empty.
        EXPECT_EQ(GetSetting("Halvory", "Trelvane", "Window", "none"), "none");
    }
}

TEST_F(MainWindow, ConnectionAtStartByStoredAddress)
{
    // A stored empty value is not the same as an absent one: with nothing stored the presenter
    // tries localhost:4500, while an empty URL or port here means no attempt and no log line.
    struct Case {
        const char* url;
        const char* port;
        bool connectResult;
        const char* connect;  // "" when no attempt
        const char* log;
    } cases[] = {
        {"srv", "4600", true, "srv:4600 Trelvane", ""},
        {"srv", "4600", false, "srv:4600 Trelvane", "Connect to srv:4600 failed\r\n"},
        {"", "4600", true, "", ""},
        {"srv", "", true, "", ""},
        // A port stored by hand that is no port: no attempt, but the line says why nothing runs.
        {"srv", "70000", true, "", "Connect to srv:70000 failed\r\n"},
    };
    for (const Case& c : cases) {
        SaveSetting("morquent", "Trelvane", "URL", c.url);
        SaveSetting("morquent", "Trelvane", "Port", c.port);
        // The list belongs to the fixture, so attempts of the previous case would otherwise count
        // in this one.
        connects.clear();
        auto main = Make(c.connectResult);
        ASSERT_TRUE(main->Form_Load());
        EXPECT_EQ(connects, c.connect[0] ? std::vector<std::string>{c.connect} : std::vector<std::string>{})
            << c.url << ":" << c.port;
        EXPECT_EQ(main->Info().messages.Text(), c.log) << c.url << ":" << c.port;
    }
}

TEST_F(MainWindow, CloseAndMinimiseHideWithATrayAndIconifyWithout)
{
    // Just the user's own close is cancelled and turned into hiding or iconifying. The other modes
    // let the unload go on and leave the window as it is; cancelling a session's end, for example,
    // would hold up the logout.
    struct Case {
        bool tray;
        ZVUnloadMode mode;
        bool cancel;
        std::vector<std::string> steps;
    } cases[] = {
        {true, ZV_UNLOAD_USER_CLOSE, true, {"hide"}},
        {false, ZV_UNLOAD_USER_CLOSE, true, {"iconify"}},
        {true, ZV_UNLOAD_CODE, false, {}},
        {true, ZV_UNLOAD_SESSION_END, false, {}},
        {false, ZV_UNLOAD_TASK_MANAGER, false, {}},
    };
    for (const Case& c : cases) {
        view.tray = c.tray;
        auto main = Make();
        ASSERT_TRUE(main->Form_Load());
        view.Take();
        EXPECT_EQ(main->Form_QueryUnload(c.mode), c.cancel);
        EXPECT_EQ(view.Take(), c.steps) << c.mode;
    }
    view.tray = true;
    auto withTray = Make();
    // This presenter was not loaded, and minimising still hides the window.
    withTray->Form_Minimized();
    EXPECT_EQ(view.Take(), std::vector<std::string>{"hide"});
    view.tray = false;
    auto without = Make();
    ASSERT_TRUE(without->Form_Load());
    // The line comes from Form_Load, whose AddTrayIcon was answered with false.
    EXPECT_NE(without->Info().messages.Text().find("No notification area"), std::string::npos);
    view.Take();
    without->Form_Minimized();
    // Without an icon to bring it back, a minimised window must not be hidden.
    EXPECT_TRUE(view.Take().empty());
}

TEST_F(MainWindow, TrayEventsAndMenu)
{
    auto main = Make();
    ASSERT_TRUE(main->Form_Load());
    view.Take();
    // Bringing the window to the front comes before the menu on a right click. The menu's own
    // restore, below, differs from a left click in order and also makes the window topmost.
    struct Case {
        ZVTrayEvent event;
        std::vector<std::string> steps;
    } cases[] = {
        {ZV_TRAY_LEFT_UP, {"restore", "front", "show"}},
        {ZV_TRAY_LEFT_DCLICK, {"restore", "front", "show"}},
        {ZV_TRAY_RIGHT_UP, {"front", "menu"}},
        {ZV_TRAY_OTHER, {}},
    };
    for (const Case& c : cases) {
        main->TrayEvent(c.event);
        EXPECT_EQ(view.Take(), c.steps) << c.event;
    }
    main->mPopRestore_Click();
    EXPECT_EQ(view.Take(), (std::vector<std::string>{"restore", "show", "front", "topmost"}));
    EXPECT_TRUE(phone.calls.empty());
}

TEST_F(MainWindow, ExitRemovesTheIconStopsTheControlOnceAndQuits)
{
    auto main = Make();
    ASSERT_TRUE(main->Form_Load());
    view.Take();
    main->mPopExit_Click();
    EXPECT_EQ(view.Take(), (std::vector<std::string>{"remove icon", "quit"}));
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{18, {}}}));
    // A signal after the menu, or the frame's own close, runs no second shutdown.
    main->Form_Unload();
    EXPECT_TRUE(view.Take().empty());
    EXPECT_EQ(phone.calls.size(), 1u);
    // Read while main still lives: the control has to be released by the shutdown itself, not by
    // the presenter's destructor.
    EXPECT_EQ(phone.refs, 0);
}

TEST_F(MainWindow, ClientMessagesReachTheLogWithTheProgramName)
{
    // A successful connection logs nothing at load, so the whole log can be compared with the one
    // message. Its prefix is the program's name, not the server name given as second argument.
    auto main = Make(true);
    ASSERT_TRUE(main->Form_Load());
    main->StdClient_Message("Connected to srv", "srv");
    EXPECT_EQ(main->Info().messages.Text(), "Ondrelfon: Connected to srv\r\n");
}

TEST_F(MainWindow, MuteClicksSendTheNewStateAndThePictureFollows)
{
    auto main = Make();
    CMuteButtons& mute = main->Mute();
    EXPECT_EQ(mute.Microphone().Tag(), "1");
    EXPECT_EQ(mute.Loudspeaker().Tag(), "1");
    EXPECT_EQ(mute.Microphone().Picture(), (ZVSkinPicture{ZV_REF_MICROPHONE_ON, false}));

    // Tag "1" means on, and the argument sent is the mute state, with -1 as Automation's true. The
    // first loudspeaker click takes the tag from "1" to "0" and sends -1; the second returns it to
    // "1" and sends 0. After the four steps both tags are "1" again, so the failing round starts
    // like the first.
    struct Step {
        bool microphone;
        ZVRecordedCall call;
        const char* tag;
        ZVSkinRef picture;
    } steps[] = {
        {false, {15, {"-1"}}, "0", ZV_REF_LOUDSPEAKER_OFF},
        {false, {15, {"0"}}, "1", ZV_REF_LOUDSPEAKER_ON},
        {true, {16, {"-1"}}, "0", ZV_REF_MICROPHONE_OFF},
        {true, {16, {"0"}}, "1", ZV_REF_MICROPHONE_ON},
    };
    // A failing control changes nothing of it: the state is set before the call.
    for (bool fail : {false, true}) {
        phone.fail = fail;
        for (const Step& s : steps) {
            phone.calls.clear();
            CSkinButton& button = s.microphone ? mute.Microphone() : mute.Loudspeaker();
            // No MouseUp follows. A new tag alone leaves the picture unchanged, so the click
            // handler has to bring up the new state's picture, released, by itself.
            button.MouseDown();
            if (s.microphone)
                mute.Microphone_Click();
            else
                mute.Loudspeaker_Click();
            EXPECT_EQ(phone.calls, std::vector<ZVRecordedCall>{s.call});
            EXPECT_EQ(button.Tag(), s.tag);
            EXPECT_EQ(button.Picture(), (ZVSkinPicture{s.picture, false}));
        }
    }
}

TEST_F(MainWindow, BothMuteStatesAreSentAgainWhenTheControlStarts)
{
    auto main = Make();
    main->Mute().Microphone_Click();
    phone.calls.clear();
    main->OnPhoneReady(0);
    EXPECT_TRUE(phone.calls.empty());
    main->OnPhoneReady(1);
    // The microphone was muted before the control was ready, hence -1; the untouched loudspeaker
    // is sent as 0. A report of 0 sends neither.
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{16, {"-1"}}, {15, {"0"}}}));

    // Without a control the buttons still toggle.
    main->SetPhone(nullptr);
    main->Mute().Loudspeaker_Click();
    EXPECT_EQ(main->Mute().Loudspeaker().Tag(), "0");
    EXPECT_EQ(phone.refs, 0);
}

TEST(SkinButton, ReferenceByStateAndPressedPicture)
{
    // Camera buttons show the opposite number: tag "1" picks CAMERA4, while "4" and an empty tag
    // pick CAMERA1. An empty microphone tag counts as off.
    struct Case {
        ZVSkinButtonKind kind;
        const char* tag;
        ZVSkinRef ref;
    } cases[] = {
        {ZV_BTN_SCROLL0, "", ZV_REF_SCROLL0},
        {ZV_BTN_SCROLL1, "x", ZV_REF_SCROLL1},
        {ZV_BTN_GREEN, "Call Door", ZV_REF_GREEN},
        {ZV_BTN_GREEN_PLUS, "+", ZV_REF_GREEN_PLUS},
        {ZV_BTN_RED, "Cancel", ZV_REF_RED},
        {ZV_BTN_CAMERA, "1", ZV_REF_CAMERA4},
        {ZV_BTN_CAMERA, "4", ZV_REF_CAMERA1},
        {ZV_BTN_CAMERA, "", ZV_REF_CAMERA1},
        {ZV_BTN_MICROPHONE, "1", ZV_REF_MICROPHONE_ON},
        {ZV_BTN_MICROPHONE, "", ZV_REF_MICROPHONE_OFF},
        {ZV_BTN_LOUDSPEAKER, "0", ZV_REF_LOUDSPEAKER_OFF},
        {ZV_BTN_LOUDSPEAKER, "1", ZV_REF_LOUDSPEAKER_ON},
    };
    for (const Case& c : cases) {
        CSkinButton b(c.kind, c.tag);
        // The constructor already chooses the picture from the tag, before any mouse event.
        EXPECT_EQ(b.Picture(), (ZVSkinPicture{c.ref, false})) << SkinRefName(c.ref);
        b.MouseDown();
        EXPECT_EQ(b.Picture(), (ZVSkinPicture{c.ref, true})) << SkinRefName(c.ref);
        b.MouseUp();
        EXPECT_EQ(b.Picture(), (ZVSkinPicture{c.ref, false})) << SkinRefName(c.ref);
    }
    // A new state shows only at the next mouse event.
    CSkinButton mic(ZV_BTN_MICROPHONE, "1");
    mic.SetTag("0");
    EXPECT_EQ(mic.Picture().ref, ZV_REF_MICROPHONE_ON);
    mic.MouseUp();
    EXPECT_EQ(mic.Picture().ref, ZV_REF_MICROPHONE_OFF);
}

TEST(SkinButton, CaptionCentredByIntegerHalves)
{
    // The difference is halved, not each size: (100 - 51) / 2 is 24, where 50 - 25 would give 25.
    // A caption larger than its button starts at a negative origin, and C++ division truncates
    // toward zero: (60 - 61) / 2 is 0 and (60 - 63) / 2 is -1, where rounding down would give -1
    // and -2.
    struct Case {
        int bw, bh, tw, th, x, y;
    } cases[] = {
        {100, 40, 50, 20, 25, 10}, {100, 40, 51, 21, 24, 9}, {101, 41, 50, 20, 25, 10},
        {60, 30, 90, 16, -15, 7},  {60, 30, 61, 16, 0, 7},   {60, 30, 63, 33, -1, -1},
    };
    for (const Case& c : cases) {
        ZVCaptionOrigin o = CaptionOrigin(c.bw, c.bh, c.tw, c.th);
        EXPECT_EQ(o.x, c.x) << c.bw << "/" << c.tw;
        EXPECT_EQ(o.y, c.y) << c.bh << "/" << c.th;
    }
}

}  // namespace
