// The phone panel's buttons against a fake environment, window and dialogs: keypad, dial, the
// attended transfer from each state to its exact lines, voice mail, recording, call features,
// options and history, and the NAT warning; no box or dialog opens under the panel mutex, and
// what a dialog's loop changed is seen after it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "QuorvelEnv.h"
#include "Registry.h"
#include "SIPPhoneWnd.h"
#include "ZVConfig.h"
#include "control_test_util.h"
#include "zvregstore.h"

namespace {

using Sent = std::vector<std::string>;

// Starts nothing, but does read the stored call logs, because redialling with an empty box takes
// its number from them.
struct FakeEnv : CQuorvelEnv {
    bool Init() override
    {
        LoadCallLogs();
        return true;
    }
    bool Shutdown() override { return true; }
};

// The dial text works both ways: a test sets it as if the user had typed, and the panel writes
// into it. The other fields keep the last value the panel set.
struct FakeView : ISIPPhoneView {
    std::string dial, lineStatus;
    std::map<int, bool> enabled, shown;
    void SetStatusLine(const std::string&) override {}
    std::string GetDialText() override { return dial; }
    void SetDialText(const std::string& text) override { dial = text; }
    void SetLineStatus(const std::string& text) override { lineStatus = text; }
    void SetLineButton(int, int, bool) override {}
    void Enable(int id, bool on) override { enabled[id] = on; }
    void Show(int id, bool on) override { shown[id] = on; }
};

// Declared early because the dialogs point to the panel. Note() needs the full class to call
// MutexFree(), so its body follows further down.
class TestPanel;

// Dialogs answering from a script; each notes whether the panel's mutex was free while it ran.
struct FakeDialogs : ISIPPhoneDialogs {
    // Must be set before a dialog opens, as Note() uses it without a check; the fixture does this
    // in SetUp().
    TestPanel* panel = nullptr;
    Sent opened;
    // OK when true, Cancel when false.
    bool answer = true;
    std::string transferText = "200";
    bool attended = true;
    // The type the panel proposed on opening, saved before the scripted choice replaces it.
    bool lastAttended = false;
    std::string folder = "/rec";
    SIPPhoneCallFeatures features;
    SIPPhoneCallFeatures shownFeatures;
    SIPPhoneHistoryBook book;
    SIPPhoneHistoryBook shownBook;
    std::function<void()> during;  // what the host does while the dialog's loop runs
    // Once false it stays false, so one dialog opened under the mutex is still seen in TearDown().
    bool mutexFree = true;

    void Note(const std::string& what);
    void MessageBox(void*, const std::string& text, const std::string& caption) override
    {
        Note("box " + caption + ": " + text);
    }
    bool Options(void*) override
    {
        Note("options");
        return answer;
    }
    bool CallHistory(void*, SIPPhoneHistoryBook* b) override
    {
        // What the panel offered is copied first, so the script's own answer cannot be mistaken
        // for it.
        shownBook = *b;
        Note("history");
        if (answer)
            *b = book;
        return answer;
    }
    // Writes its results even on Cancel, as do the folder and features dialogs, so the panel has
    // to ignore them when the answer is false.
    bool TransferTarget(void*, std::string* text, bool* type) override
    {
        lastAttended = *type;
        Note("transfer");
        *text = transferText;
        *type = attended;
        return answer;
    }
    bool RecordFolder(void*, std::string* f) override
    {
        Note("folder " + *f);
        *f = folder;
        return answer;
    }
    bool CallFeatures(void*, SIPPhoneCallFeatures* f) override
    {
        shownFeatures = *f;
        Note("features");
        *f = features;
        return answer;
    }
};

// Replaces the panel's way to the engine: commands are noted as text in sent instead of going out,
// and line states come from the lines array that a test fills. The button and event logic is that
// of the base class.
class TestPanel : public CSIPPhoneWnd {
public:
    explicit TestPanel(ISIPPhoneView* view) : CSIPPhoneWnd(nullptr, view) {}
    using CSIPPhoneWnd::PanelMutex;
    // Stops here because the base destructor could no longer reach the overrides of this class.
    ~TestPanel() override { Stop(); }
    Sent sent;
    SIPPhoneLineCopy lines[2];
    int nat = 0;

    // Queues a record as the engine would and then runs the timer handler by hand, so the commands
    // it causes are already in sent when this returns. Fields not set here stay zero.
    void Event(int type, int line, const char* s1 = "", const char* s2 = "")
    {
        ZVEvent_Cmd record{};
        record.type = type;
        record.channel = line;
        QuorvelCopyText(record.s1, sizeof(record.s1), s1);
        QuorvelCopyText(record.s2, sizeof(record.s2), s2);
        Push(record);
        OnTimer4();
    }
    // Changes only what ReadLine() reports; the panel is not told. Where it has to react, an
    // Event() must follow. Direction 1 puts the party in callee, any other value puts it in
    // caller.
    void Connect(int line, const char* party, int direction = 1)
    {
        lines[line].state = SIPPHONE_CONNECTED;
        lines[line].direction = direction;
        (direction == 1 ? lines[line].callee : lines[line].caller) = party;
    }
    // Whether another thread can take the panel's mutex now (it cannot while this thread holds
    // it: the mutex is re-entrant only for its owner).
    bool MutexFree()
    {
        // A plain bool is enough, since it is read only after join(). The thread that took the
        // lock must also release it, hence the unlock inside the lambda.
        bool free = false;
        std::thread other([this, &free] {
            free = PanelMutex().Lock(200);
            if (free)
                PanelMutex().Unlock();
        });
        other.join();
        return free;
    }

protected:
    CQuorvelEnv* MakeEnvironment() override { return new FakeEnv(); }
    void NotifyPhoneReady(int) override {}
    // Matches the size of the lines array and the range ReadLine() accepts.
    int EngineLineCount() override { return 2; }
    void SendMake(int ch, const char* callee, const char* caller) override
    {
        sent.push_back("Make " + std::to_string(ch) + " " + callee + (*caller ? std::string(" ") + caller : ""));
    }
    void SendLine(const std::string& what, int ch, const char* text) override
    {
        // A null text leaves out the last part, which gives "Answer 0" or "Hold 0".
        sent.push_back(what + " " + std::to_string(ch) + (text ? std::string(" ") + text : ""));
    }
    void SendTransferEx(int ch, const char* target, int ch1) override
    {
        sent.push_back("TransferEx " + std::to_string(ch) + " " + target + " " + std::to_string(ch1));
    }
    void PressKey(int key, int line) override
    {
        sent.push_back("Key " + std::to_string(key) + " " + std::to_string(line));
    }
    // A stopped engine gives -1, so the value set by a test counts only while the phone runs.
    int NatType() override { return IsEngineRunning() ? nat : -1; }
    bool ReadLine(int line, SIPPhoneLineCopy* copy) override
    {
        *copy = SIPPhoneLineCopy{};
        // The copy has been reset by now, so a stopped phone or a line other than 0 and 1 gives a
        // default line together with false.
        if (!IsEngineRunning() || line < 0 || line > 1)
            return false;
        *copy = lines[line];
        return true;
    }
};

// Runs inside each fake dialog. The mutex is tried before the during hook, so the result tells how
// the panel opened the dialog and not what the hook did.
void FakeDialogs::Note(const std::string& what)
{
    opened.push_back(what);
    mutexFree = mutexFree && panel->MutexFree();
    if (during)
        during();
}

class SIPPhoneButtonsTest : public ZVTempRegistry {
protected:
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        CZVCfgInterface::SetString("zvphone.preset.phonenum", "");
        CZVCfgInterface::SetString("zvsrv.sip.reg1.domain", "e2e.test");
        // Without this a start could open the warning box and add an entry to the dialogs a test
        // looks at.
        CZVCfgInterface::SetString("zvphone.show.nat.warning", "0");
        dialogs.panel = &panel;
        // Comes before Start(), which may itself open a box.
        panel.SetDialogs(&dialogs);
        panel.Start();
        // Drops what the start sent, so tests compare only the lines caused by their own clicks
        // and events.
        panel.sent.clear();
    }
    void TearDown() override
    {
        panel.Stop();
        // These settings are blanked by hand so that a value set in one test does not reach the
        // next.
        for (const char* key : {"zvsrv.sip.reg1.domain", "zvphone.show.nat.warning", "zvphone.audio.record.enabled",
                                "zvphone.audio.record.rootdir", "zvsrv.sip.use.nat.addr"})
            CZVCfgInterface::SetString(key, "");
        QuorvelSetCallForwarding(false, "");
        // Checked here so that each test of this fixture covers it without a line of its own.
        EXPECT_TRUE(dialogs.mutexFree) << "a dialog ran under the panel mutex";
        ZVTempRegistry::TearDown();
    }
    void Click(int id) { panel.OnCommand(id); }

    // Declared before the panel, which takes its address, and therefore destroyed after it.
    FakeView view;
    TestPanel panel{&view};
    FakeDialogs dialogs;
};

TEST_F(SIPPhoneButtonsTest, KeypadWritesTheDialBoxUnlessConnectedAndAlwaysPressesTheKey)
{
    // The digit ids from 1 to 9 are consecutive, so SIPPHONE_ID_KEY_1 + 8 is the 9 key and sends
    // "Key 9 0". Star is sent as 10 and pound as 11, while the dial box gets the characters
    // themselves.
    const struct {
        const char* name;
        int state;
        bool preset;
        std::vector<int> keys;
        const char* dial;
        Sent sent;
    } cases[] = {
        {"idle line: digits, star and pound at the caret",
         SIPPHONE_IDLE,
         false,
         {SIPPHONE_ID_KEY_1, SIPPHONE_ID_KEY_0, SIPPHONE_ID_KEY_STAR, SIPPHONE_ID_KEY_1 + 8, SIPPHONE_ID_KEY_POUND},
         "10*9#",
         {"Key 1 0", "Key 0 0", "Key 10 0", "Key 9 0", "Key 11 0"}},
        {"connected line: DTMF only, the dial box unchanged",
         SIPPHONE_CONNECTED,
         false,
         {SIPPHONE_ID_KEY_1 + 4},
         "",
         {"Key 5 0"}},
        {"preset mode: the preset stays", SIPPHONE_IDLE, true, {SIPPHONE_ID_KEY_1 + 1}, "5550", {"Key 2 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The preset is changed while the phone is stopped, so the following start picks it up.
        panel.Stop();
        CZVCfgInterface::SetString("zvphone.preset.phonenum", c.preset ? "5550" : "");
        panel.Start();
        // In preset mode the start has put 5550 into the box, and that text must survive the key
        // press. Otherwise the box is emptied to give the row a known start.
        if (!c.preset)
            view.dial.clear();
        panel.lines[0].state = c.state;
        panel.sent.clear();
        for (int id : c.keys)
            Click(id);
        EXPECT_EQ(view.dial, c.dial);
        EXPECT_EQ(panel.sent, c.sent);
    }
    CZVCfgInterface::SetString("zvphone.preset.phonenum", "");
    // With the phone stopped, a key sends nothing at all.
    panel.Stop();
    panel.sent.clear();
    Click(SIPPHONE_ID_KEY_1);
    EXPECT_TRUE(panel.sent.empty());
}

TEST_F(SIPPhoneButtonsTest, DialAnswersOrDialsTheBoxOnTheCurrentLine)
{
    // The state decides first: an offered call is answered whatever the box holds, and only an
    // idle line dials. A number gets the domain added, a full address goes out as typed, and text
    // with a '|' is refused whole.
    const struct {
        const char* name;
        int state;
        const char* dial;
        Sent sent;
    } cases[] = {
        {"offered: answers", SIPPHONE_OFFERED, "", {"Answer 0"}},
        {"idle with a number", SIPPHONE_IDLE, "1234", {"Make 0 <sip:1234@e2e.test>"}},
        {"idle with an address", SIPPHONE_IDLE, "<sip:bob@10.0.0.1:5070>", {"Make 0 <sip:bob@10.0.0.1:5070>"}},
        {"idle with a '|' in the box", SIPPHONE_IDLE, "12|Caller x", {}},
        {"idle, empty box, no history", SIPPHONE_IDLE, "", {}},
        {"dialing: nothing", SIPPHONE_DIALING, "1234", {}},
        {"connected: nothing", SIPPHONE_CONNECTED, "1234", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // No restart is needed between rows: the fake commands never change a line, and each row
        // sets both the state and the box.
        panel.lines[0].state = c.state;
        view.dial = c.dial;
        panel.sent.clear();
        Click(SIPPHONE_ID_DIAL);
        EXPECT_EQ(panel.sent, c.sent);
    }
}

TEST_F(SIPPhoneButtonsTest, DialWithAnEmptyBoxRedialsTheNewestOutgoingCallAsStored)
{
    CZVRegStore store;
    ASSERT_TRUE(store.Open(path));
    // The entries are named by position, CallLog0 being the newest. The one with Originate 0 must
    // be passed over, so CallLog1 is the call to redial.
    const std::string key = AppRegistryKeyPath("CallLogs");
    // Newest first: an incoming call, then the outgoing one to redial, then an older outgoing one.
    ASSERT_TRUE(store.SetString(key, "CallLog0_Caller", "sip:in@e2e.test"));
    ASSERT_TRUE(store.SetString(key, "CallLog0_Originate", "0"));
    ASSERT_TRUE(store.SetString(key, "CallLog1_Caller", "sip:me@e2e.test"));
    ASSERT_TRUE(store.SetString(key, "CallLog1_Callee", "sip:bob@e2e.test;transport=udp"));
    ASSERT_TRUE(store.SetString(key, "CallLog1_Originate", "1"));
    ASSERT_TRUE(store.SetString(key, "CallLog2_Caller", "sip:me@e2e.test"));
    ASSERT_TRUE(store.SetString(key, "CallLog2_Callee", "sip:old@e2e.test"));
    ASSERT_TRUE(store.SetString(key, "CallLog2_Originate", "1"));
    // The environment loads the logs in Init(), so the rows just written are seen only after a new
    // start.
    panel.Stop();
    panel.Start();
    view.dial.clear();
    panel.sent.clear();
    Click(SIPPHONE_ID_DIAL);
    // The stored callee goes out unchanged, with its transport parameter and without angle
    // brackets, while the box shows only the user part.
    EXPECT_EQ(panel.sent, Sent({"Make 0 sip:bob@e2e.test;transport=udp"}));
    EXPECT_EQ(view.dial, "bob");
    // The host's MakeCall with nothing to dial takes the same callee, made an address.
    panel.sent.clear();
    view.dial.clear();
    EXPECT_TRUE(panel.DoMakeCall(0, "", ""));
    EXPECT_EQ(panel.sent, Sent({"Make 0 <sip:bob@e2e.test;transport=udp>"}));
}

TEST_F(SIPPhoneButtonsTest, AttendedTransferFromEachStateSendsItsExactLines)
{
    // Each step: set up the lines, then either a click or an event; the lines it sends.
    struct Step {
        // The lines are compared after every step, so a command sent one step too early or too
        // late fails even if the overall order is right.
        std::function<void(TestPanel&)> act;
        Sent sent;
    };
    auto transfer = [](TestPanel& p) { p.OnCommand(SIPPHONE_ID_TRANSFER); };
    // A holding event carries "1" when the line is now held and "0" when it has been resumed. The
    // transfer moves on from these events, not from having sent Hold.
    auto held = [](int line) { return [line](TestPanel& p) { p.Event(QUORVEL_EVT_HOLDING, line, "1"); }; };
    auto resumed = [](int line) { return [line](TestPanel& p) { p.Event(QUORVEL_EVT_HOLDING, line, "0"); }; };
    // What the dialog's answer of 200 must turn into.
    const std::string target = "<sip:200@e2e.test>";
    const struct {
        const char* name;
        std::function<void(TestPanel&)> setup;
        std::vector<Step> steps;
        bool pendingAtEnd;
    } cases[] = {
        {"second line idle: hold, call the target, hold it, hand over",
         [](TestPanel& p) { p.Connect(0, "<sip:alice@e2e.test>"); },
         {{transfer, {"Hold 0"}},
          {held(0), {"StopDXAudio 0", "Make 1 " + target}},
          {[](TestPanel& p) {
               // The line data is filled in before the event, because the panel reads the line
               // while handling it.
               p.Connect(1, "<sip:200@e2e.test>");
               p.Event(QUORVEL_EVT_CONNECTED, 1);
           },
           {"Hold 1"}},
          {held(1), {"StopDXAudio 1", "TransferEx 0 " + target + " 1"}}},
         false},
        {"target already connected on the other line: both held, then handed over",
         [](TestPanel& p) {
             p.Connect(0, "<sip:alice@e2e.test>");
             p.Connect(1, "<sip:200@e2e.test>");
         },
         {{transfer, {"Hold 0"}}, {held(0), {"StopDXAudio 0", "Hold 1"}},
          {held(1), {"StopDXAudio 1", "TransferEx 0 " + target + " 1"}}},
         false},
        {"first line already held by this side: the second line calls at once",
         [](TestPanel& p) {
             // Both the click and the event are needed for a line held by this side. With that in
             // place the transfer skips Hold 0 and calls the target at once. It is still pending
             // at the end because the row stops before the target answers.
             p.Connect(0, "<sip:alice@e2e.test>");
             p.OnCommand(SIPPHONE_ID_HOLD);
             p.Event(QUORVEL_EVT_HOLDING, 0, "1");
             p.sent.clear();
         },
         {{transfer, {"Make 1 " + target}}},
         true},
        {"the other line talks to someone else: a box, nothing sent",
         [](TestPanel& p) {
             p.Connect(0, "<sip:alice@e2e.test>");
             p.Connect(1, "<sip:carol@e2e.test>");
         },
         {{transfer, {}}},
         false},
        {"the first line resumed: abandoned",
         [](TestPanel& p) { p.Connect(0, "<sip:alice@e2e.test>"); },
         {{transfer, {"Hold 0"}}, {resumed(0), {"StartDXAudio 0"}}},
         false},
        {"the second line resumed: it hangs up",
         [](TestPanel& p) {
             p.Connect(0, "<sip:alice@e2e.test>");
             p.Connect(1, "<sip:200@e2e.test>");
         },
         {{transfer, {"Hold 0"}}, {held(0), {"StopDXAudio 0", "Hold 1"}},
          {resumed(1), {"StartDXAudio 1", "HangUp 1"}}},
         false},
        {"a line went idle: cleared",
         [](TestPanel& p) { p.Connect(0, "<sip:alice@e2e.test>"); },
         {{transfer, {"Hold 0"}},
          {[](TestPanel& p) {
               // The line is reset before the event so that the panel finds it idle when it looks.
               p.lines[0] = SIPPhoneLineCopy{};
               p.Event(QUORVEL_EVT_IDLE, 0, "1", "1");
           },
           {}}},
         false},
        {"held by the far end: no step",
         [](TestPanel& p) { p.Connect(0, "<sip:alice@e2e.test>"); },
         {{transfer, {"Hold 0"}}, {held(1), {"StopDXAudio 1"}}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stopping clears the hold and transfer state of the previous row, and the lines are reset
        // before the panel can read them again.
        panel.Stop();
        panel.lines[0] = panel.lines[1] = SIPPhoneLineCopy{};
        panel.Start();
        dialogs.opened.clear();
        c.setup(panel);
        // Lines sent while setting up, such as the Hold of an already held line, are not part of
        // the first step.
        panel.sent.clear();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(i);
            c.steps[i].act(panel);
            EXPECT_EQ(panel.sent, c.steps[i].sent);
            panel.sent.clear();
        }
        EXPECT_EQ(panel.PendingTransfer().pending, c.pendingAtEnd);
    }
    // Looks at the last row only: its transfer dialog was not followed by a message box.
    EXPECT_EQ(dialogs.opened.back(), "transfer");
}

TEST_F(SIPPhoneButtonsTest, TransferDialogBlindCancelAndAStopInsideIt)
{
    panel.Connect(0, "<sip:alice@e2e.test>");
    dialogs.attended = false;
    dialogs.transferText = "bob@example.com";
    Click(SIPPHONE_ID_TRANSFER);
    // An address with its own domain keeps it and only gains the scheme and the angle brackets. A
    // blind transfer is a single command, with no hold before it.
    EXPECT_EQ(panel.sent, Sent({"Transfer 0 <sip:bob@example.com>"}));
    EXPECT_FALSE(dialogs.lastAttended);  // blind at first

    // The type chosen is offered next time.
    dialogs.attended = true;
    // The cancelled dialog still writes "attended" into its result. The next opening must offer
    // blind again, which shows that the choice is kept only on OK.
    dialogs.answer = false;
    panel.sent.clear();
    Click(SIPPHONE_ID_TRANSFER);
    dialogs.answer = true;
    Click(SIPPHONE_ID_TRANSFER);
    EXPECT_FALSE(dialogs.lastAttended);
    panel.sent.clear();
    dialogs.attended = true;
    // The click before this one was accepted as attended, so from now on that type is the one
    // offered.
    Click(SIPPHONE_ID_TRANSFER);
    Click(SIPPHONE_ID_TRANSFER);
    EXPECT_TRUE(dialogs.lastAttended);

    // No line for an attended transfer: the box, and nothing sent.
    panel.Stop();
    panel.Start();
    panel.Connect(0, "<sip:alice@e2e.test>");
    panel.Connect(1, "<sip:carol@e2e.test>");
    panel.sent.clear();
    Click(SIPPHONE_ID_TRANSFER);
    EXPECT_EQ(dialogs.opened.back(), "box Error: There is no idle channel to do attended transfering");
    EXPECT_TRUE(panel.sent.empty());

    // The host stops the phone while the dialog is open: nothing is sent afterwards.
    dialogs.attended = false;
    // The dialog still returns OK with a target after the stop, so the panel has to look at its
    // state again once the dialog has closed.
    dialogs.during = [this] { panel.Stop(); };
    panel.sent.clear();
    Click(SIPPHONE_ID_TRANSFER);
    dialogs.during = nullptr;
    EXPECT_FALSE(panel.IsEngineRunning());
    EXPECT_TRUE(panel.sent.empty());
}

TEST_F(SIPPhoneButtonsTest, VoiceMailCallsTheMessageAccountOnAFreeLine)
{
    Click(SIPPHONE_ID_VMAIL_STEADY);
    EXPECT_TRUE(panel.sent.empty());  // no message waiting
    // The event brings the waiting flag in the first text and the account to call in the second.
    panel.Event(QUORVEL_EVT_MSGSUMMARY, 0, "yes", "sip:vm@e2e.test");
    Click(SIPPHONE_ID_VMAIL_BLINK);
    EXPECT_EQ(panel.sent, Sent({"Make 0 <sip:vm@e2e.test>"}));
    panel.sent.clear();
    panel.lines[0].state = SIPPHONE_CONNECTED;
    Click(SIPPHONE_ID_VMAIL_STEADY);
    EXPECT_EQ(panel.sent, Sent({"Make 1 <sip:vm@e2e.test>"}));
}

TEST_F(SIPPhoneButtonsTest, RecordingFolderOnAndOff)
{
    CZVCfgInterface::SetString("zvphone.audio.record.rootdir", "");
    Click(SIPPHONE_ID_RECORD_ON);
    // Opened on the temporary folder when none is set.
    ASSERT_FALSE(dialogs.opened.empty());
    // rfind with position 0 tests for a prefix: the dialog has to open on some absolute path,
    // whichever it is.
    EXPECT_EQ(dialogs.opened.back().rfind("folder /", 0), 0u) << dialogs.opened.back();
    EXPECT_STREQ(CZVCfgInterface::GetString("zvphone.audio.record.rootdir", ""), "/rec");
    // The default passed to GetInt is the opposite of the expected value here and below, so a key
    // that was never written fails the check.
    EXPECT_EQ(CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 0), 1);
    EXPECT_TRUE(view.shown[SIPPHONE_ID_RECORD_OFF]);
    EXPECT_FALSE(view.shown[SIPPHONE_ID_RECORD_ON]);
    Click(SIPPHONE_ID_RECORD_OFF);
    EXPECT_EQ(CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 1), 0);
    EXPECT_FALSE(view.shown[SIPPHONE_ID_RECORD_OFF]);
    EXPECT_TRUE(view.shown[SIPPHONE_ID_RECORD_ON]);

    // Cancel changes nothing; a stop inside the dialog leaves recording off.
    dialogs.answer = false;
    Click(SIPPHONE_ID_RECORD_ON);
    EXPECT_EQ(CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 1), 0);
    dialogs.answer = true;
    // The dialog answers OK with a folder, but the phone has been stopped meanwhile, so recording
    // must not be switched on.
    dialogs.during = [this] { panel.Stop(); };
    Click(SIPPHONE_ID_RECORD_ON);
    dialogs.during = nullptr;
    EXPECT_EQ(CZVCfgInterface::GetInt("zvphone.audio.record.enabled", 1), 0);
    // Stopped, neither button acts.
    const size_t opened = dialogs.opened.size();
    Click(SIPPHONE_ID_RECORD_ON);
    EXPECT_EQ(dialogs.opened.size(), opened);
}

TEST_F(SIPPhoneButtonsTest, CallFeaturesStoreKeysAndForwardingRunningOrStopped)
{
    // Set beforehand to show that the dialog opens with the stored state; accepting it with the
    // box cleared must then write 0.
    CZVCfgInterface::SetString("zvsrv.sip.callcontrol.dnd", "1");
    dialogs.features.autoAnswer = true;
    dialogs.features.forward = true;
    dialogs.features.forwardTo = "sip:desk@e2e.test";
    Click(SIPPHONE_ID_FEATURES);
    EXPECT_TRUE(dialogs.shownFeatures.doNotDisturb);
    EXPECT_FALSE(dialogs.shownFeatures.forward);
    EXPECT_EQ(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.answercall", 0), 1);
    EXPECT_EQ(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.dnd", 1), 0);
    // Ringing is stored as the opposite of automatic answering: 0 while that is on, 1 after it is
    // turned off below.
    EXPECT_EQ(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.ringcall", 1), 0);
    std::string to;
    EXPECT_TRUE(QuorvelGetCallForwarding(&to));
    EXPECT_EQ(to, "sip:desk@e2e.test");

    // Stopped: the keys and the forwarding still change.
    panel.Stop();
    dialogs.features = SIPPhoneCallFeatures{};
    Click(SIPPHONE_ID_FEATURES);
    // The forwarding set while the phone ran is still offered after the stop, so it does not
    // depend on a running engine.
    EXPECT_TRUE(dialogs.shownFeatures.forward);
    EXPECT_EQ(dialogs.shownFeatures.forwardTo, "sip:desk@e2e.test");
    EXPECT_FALSE(QuorvelGetCallForwarding(&to));
    EXPECT_EQ(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.ringcall", 0), 1);
    EXPECT_EQ(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.auto.answercall", 1), 0);

    // A forwarding target that would break a command line is refused whole.
    dialogs.features.forward = true;
    // The line break would end the command and let the rest be read as a second one.
    dialogs.features.forwardTo = "sip:a@b\r\nHangUp CH 0";
    dialogs.features.doNotDisturb = true;
    Click(SIPPHONE_ID_FEATURES);
    EXPECT_FALSE(QuorvelGetCallForwarding(&to));
    // Do not disturb was ticked in the same dialog and is not stored either, so the target is
    // checked before any key is written.
    EXPECT_EQ(CZVCfgInterface::GetInt("zvsrv.sip.callcontrol.dnd", 1), 0);
}

TEST_F(SIPPhoneButtonsTest, OptionsOkClearsTheStoredKeysAndRestarts)
{
    CZVCfgInterface::SetString("zvsrv.sip.ip.port", "5999");
    dialogs.answer = false;
    Click(SIPPHONE_ID_OPTIONS);
    EXPECT_TRUE(panel.IsEngineRunning());
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.ip.port", ""), "5999");
    dialogs.answer = true;
    Click(SIPPHONE_ID_OPTIONS);
    // The default "x" tells a key stored as empty from one that is missing: the key must remain,
    // with an empty value.
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.ip.port", "x"), "");
    EXPECT_FALSE(panel.IsEngineRunning());
    // The restart is left to a timer, so the phone is down after the click. The timer is fired by
    // hand below.
    EXPECT_TRUE(panel.RestartPending());
    panel.OnTimer(SIPPHONE_TIMER_RESTART);
    EXPECT_TRUE(panel.IsEngineRunning());
}

TEST_F(SIPPhoneButtonsTest, HistoryDialsAContactAndKeepsEditedContacts)
{
    CQuorvelContact contact;
    snprintf(contact.name, sizeof(contact.name), "%s", "Dora");
    snprintf(contact.sipAddr, sizeof(contact.sipAddr), "%s", "sip:dora@e2e.test");
    dialogs.book.contacts = {contact};
    dialogs.book.contactsChanged = true;
    dialogs.book.dial = "sip:dora@e2e.test";
    Click(SIPPHONE_ID_HISTORY);
    // A contact is dialled as stored, with no angle brackets added, and the box shows just its
    // user part.
    EXPECT_EQ(panel.sent, Sent({"Make 0 sip:dora@e2e.test"}));
    EXPECT_EQ(view.dial, "dora");

    panel.sent.clear();
    panel.lines[0].state = SIPPHONE_CONNECTED;
    dialogs.book.dial = "sip:x@y|CH1 0";
    Click(SIPPHONE_ID_HISTORY);
    EXPECT_TRUE(panel.sent.empty());
    dialogs.book.dial = "sip:dora@e2e.test";
    Click(SIPPHONE_ID_HISTORY);
    EXPECT_EQ(panel.sent, Sent({"Make 1 sip:dora@e2e.test"}));
}

TEST_F(SIPPhoneButtonsTest, HistoryOfAStoppedPhoneShowsEmptyListsAndKeepsNothing)
{
    panel.Stop();
    CQuorvelContact contact;
    snprintf(contact.name, sizeof(contact.name), "%s", "Dora");
    snprintf(contact.sipAddr, sizeof(contact.sipAddr), "%s", "sip:dora@e2e.test");
    dialogs.book.contacts = {contact};
    dialogs.book.contactsChanged = true;
    dialogs.book.dial = "sip:dora@e2e.test";
    dialogs.opened.clear();
    Click(SIPPHONE_ID_HISTORY);
    // Exactly one entry: the dialog still opens on a stopped phone, and no message box comes with
    // it.
    EXPECT_EQ(dialogs.opened, Sent({"history"}));
    EXPECT_TRUE(dialogs.shownBook.calls.empty());
    EXPECT_TRUE(dialogs.shownBook.contacts.empty());
    // The dialog answered OK with a number to dial, which a stopped phone must ignore.
    EXPECT_TRUE(panel.sent.empty());
}

TEST_F(SIPPhoneButtonsTest, NatWarningFollowsTheStartOutsideTheMutexAndMayStopIt)
{
    // Each later row differs from the first in one value, so each condition is shown to suppress
    // the box by itself: network type 9 instead of 10, NAT address in use, or warning switched
    // off.
    const struct {
        const char* name;
        int nat;
        const char* useNat;
        const char* show;
        bool box;
    } cases[] = {
        {"blocked network, warning asked for", 10, "0", "1", true},
        {"open network", 9, "0", "1", false},
        {"NAT address in use", 10, "1", "1", false},
        {"warning not asked for", 10, "0", "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        panel.Stop();
        // Set between stop and start, because the warning is decided during the start.
        panel.nat = c.nat;
        CZVCfgInterface::SetString("zvsrv.sip.use.nat.addr", c.useNat);
        CZVCfgInterface::SetString("zvphone.show.nat.warning", c.show);
        dialogs.opened.clear();
        panel.Start();
        EXPECT_EQ(dialogs.opened.size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(dialogs.opened[0].rfind("box Warning!: You may not be able to make Internet calls", 0), 0u);
        }
    }
    {
        // The check the dialogs make sees a mutex this thread holds.
        ZVAPI::CMutexLock lock(panel.PanelMutex());
        // Proves that MutexFree() can report a held mutex; without this the check in TearDown()
        // could pass whatever the panel did.
        EXPECT_FALSE(panel.MutexFree());
    }
    // A host handler stops the phone while the box is open: the start is over, the stop holds.
    panel.Stop();
    panel.nat = 10;
    CZVCfgInterface::SetString("zvsrv.sip.use.nat.addr", "0");
    CZVCfgInterface::SetString("zvphone.show.nat.warning", "1");
    // The hook runs while Start() is still waiting for the box, so the start must not bring the
    // phone up again once the box closes.
    dialogs.during = [this] { panel.Stop(); };
    panel.Start();
    dialogs.during = nullptr;
    EXPECT_FALSE(panel.IsEngineRunning());
    // The settings are unchanged, so only the hook made the difference: the same start now leaves
    // the phone running.
    panel.Start();
    EXPECT_TRUE(panel.IsEngineRunning());
}

}  // namespace
