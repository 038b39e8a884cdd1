// The phone panel against a fake environment (no engine): start and stop with the control told,
// a failed start, restart by timer 100, the call commands with their refusals, and events that
// reach only the panel whose environment raised them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "QuorvelEnv.h"
#include "Registry.h"
#include "SIPPhoneWnd.h"
#include "ZVConfig.h"
#include "control_test_util.h"
#include "ctrl_test_util.h"

namespace {

// An environment whose Init result the test chooses. The two static counters run on across all
// tests in the process, so a test must compare them with a value saved beforehand and not with a
// fixed number.
struct FakeEnv : CQuorvelEnv {
    static inline int made = 0;
    static inline int destroyed = 0;
    bool initResult = true;
    int shutdowns = 0;
    explicit FakeEnv(bool result) : initResult(result) { ++made; }
    ~FakeEnv() override { ++destroyed; }
    bool Init() override { return initResult; }
    bool Shutdown() override
    {
        ++shutdowns;
        return true;
    }
};

// A panel whose outward steps are overridden: commands to the engine become text lines in sent,
// status reports to the control collect in ready, and line states come from the lines array that
// the test fills in.
class TestPanel : public CSIPPhoneWnd {
public:
    TestPanel() : CSIPPhoneWnd(nullptr) {}
    // Stopping here, and not in the base destructor, keeps the overrides below in effect: once
    // this destructor has ended, virtual calls would reach the base versions.
    ~TestPanel() override { Stop(); }
    bool initResult = true;
    // Borrowed pointer to the environment made last. The panel owns the object and destroys it
    // after a failed Init, so it must not be used after that.
    FakeEnv* env = nullptr;
    std::vector<int> ready;
    std::vector<std::string> sent;
    SIPPhoneLineCopy lines[2];
    // May be lowered but not raised above 2, since ReadLine indexes lines by it.
    int lineCount = 2;

protected:
    CQuorvelEnv* MakeEnvironment() override { return env = new FakeEnv(initResult); }
    void NotifyPhoneReady(int status) override { ready.push_back(status); }
    int EngineLineCount() override { return lineCount; }
    void SendMake(int ch, const char* callee, const char* caller) override
    {
        // An empty caller still leaves its separating blank, which is why some expected lines end
        // in a space.
        sent.push_back("Make " + std::to_string(ch) + " " + callee + " " + caller);
    }
    void SendLine(const std::string& what, int ch, const char* text) override
    {
        sent.push_back(what + " " + std::to_string(ch) + (text ? std::string(" ") + text : ""));
    }
    bool ReadLine(int line, SIPPhoneLineCopy* copy) override
    {
        *copy = SIPPhoneLineCopy{};
        // The copy has been reset by now, so a caller that ignores the false result sees a default
        // line and not stale data.
        if (!IsEngineRunning() || line < 0 || line >= lineCount)
            return false;
        *copy = lines[line];
        return true;
    }
};

// Gives each test a temporary registry and known settings: no preset number and the domain
// e2e.test, which bare numbers in the tests below receive.
class SIPPhoneWndTest : public ZVTempRegistry {
protected:
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        // A preset left set would replace the callee in every call test, so it is cleared before
        // and after each one.
        CZVCfgInterface::SetString("zvphone.preset.phonenum", "");
        CZVCfgInterface::SetString("zvsrv.sip.reg1.domain", "e2e.test");
    }
    void TearDown() override
    {
        CZVCfgInterface::SetString("zvphone.preset.phonenum", "");
        CZVCfgInterface::SetString("zvsrv.sip.reg1.domain", "");
        // The base goes last, in the reverse order of SetUp.
        ZVTempRegistry::TearDown();
    }
    // Reads back the Running value that the panel stores. "(none)" stands for a key that did not
    // open or a value that is absent, which keeps both apart from a stored "0".
    static std::string RunningFlag()
    {
        CRegistry* registry = OpenAppRegistryKey("");
        char value[16] = {};
        bool ok = registry && ReadRegSetting(registry, "Running", value, sizeof(value));
        CloseAppRegistryKey(registry);
        return ok ? value : "(none)";
    }
};

TEST_F(SIPPhoneWndTest, FailedInitLeavesThePanelStopped)
{
    TestPanel panel;
    panel.initResult = false;
    const int destroyed = FakeEnv::destroyed;
    panel.Start();
    EXPECT_FALSE(panel.IsEngineRunning());
    EXPECT_EQ(panel.ready, std::vector<int>({0}));
    // The environment that failed to initialise is destroyed within Start, not kept until the
    // panel goes.
    EXPECT_EQ(FakeEnv::destroyed, destroyed + 1);
    // Either an absent flag or a "0" is acceptable after a failed start, hence the inequality.
    EXPECT_NE(RunningFlag(), "1");
    EXPECT_FALSE(panel.DoHungupCall(0));
    EXPECT_TRUE(panel.sent.empty());
    // A later start that works runs normally.
    panel.initResult = true;
    panel.Start();
    EXPECT_TRUE(panel.IsEngineRunning());
    // The list keeps the earlier report: 0 from the failed start, then 1 from this one.
    EXPECT_EQ(panel.ready, std::vector<int>({0, 1}));
    EXPECT_EQ(RunningFlag(), "1");
}

TEST_F(SIPPhoneWndTest, StartTwiceStopTwiceAndRestartByTimer)
{
    TestPanel panel;
    const int made = FakeEnv::made;
    panel.Start();
    panel.Start();
    // The second Start neither makes another environment nor reports ready again.
    EXPECT_EQ(FakeEnv::made, made + 1);
    EXPECT_EQ(panel.ready, std::vector<int>({1}));
    FakeEnv* env = panel.env;
    panel.Stop();
    panel.Stop();
    EXPECT_FALSE(panel.IsEngineRunning());
    // Likewise the second Stop adds no second 0.
    EXPECT_EQ(panel.ready, std::vector<int>({1, 0}));
    EXPECT_EQ(RunningFlag(), "0");
    (void)env;

    panel.Restart();  // while stopped: starts on the timer
    EXPECT_TRUE(panel.RestartPending());
    EXPECT_FALSE(panel.IsEngineRunning());
    // The test calls the timer handler by hand, so no real time has to pass.
    panel.OnTimer100();
    EXPECT_TRUE(panel.IsEngineRunning());
    EXPECT_FALSE(panel.RestartPending());

    panel.Restart();
    panel.Stop();  // a stop cancels the pending start
    panel.OnTimer100();
    EXPECT_FALSE(panel.IsEngineRunning());
}

TEST_F(SIPPhoneWndTest, CallCommandsSendTheirLinesOrRefuse)
{
    const std::string longText(300, '7');
    const struct {
        const char* name;
        int state0;
        // std::function is needed because one row captures longText; a plain function pointer
        // could not hold that lambda.
        std::function<bool(TestPanel&)> call;
        const char* sent;  // null: refused
    } cases[] = {
        {"make 1234 with the domain", SIPPHONE_IDLE, [](TestPanel& p) { return p.DoMakeCall(0, "1234", ""); },
         "Make 0 <sip:1234@e2e.test> "},
        {"make with a caller", SIPPHONE_IDLE,
         [](TestPanel& p) { return p.DoMakeCall(0, "<sip:a@b>", "sip:me@e2e.test"); },
         "Make 0 <sip:a@b> sip:me@e2e.test"},
        {"make on a busy line", SIPPHONE_DIALING, [](TestPanel& p) { return p.DoMakeCall(0, "1234", ""); }, nullptr},
        {"make on a line the engine lacks", SIPPHONE_IDLE, [](TestPanel& p) { return p.DoMakeCall(2, "1234", ""); },
         nullptr},
        {"make to a text with '|'", SIPPHONE_IDLE,
         [](TestPanel& p) { return p.DoMakeCall(0, "1|Caller x", ""); }, nullptr},
        {"make from a caller with CR LF", SIPPHONE_IDLE,
         [](TestPanel& p) { return p.DoMakeCall(0, "1234", "me\r\nHangUp CH 1"); }, nullptr},
        {"make to 300 bytes", SIPPHONE_IDLE,
         [&](TestPanel& p) { return p.DoMakeCall(0, longText.c_str(), ""); }, nullptr},
        {"make with nothing to dial", SIPPHONE_IDLE, [](TestPanel& p) { return p.DoMakeCall(0, "", ""); }, nullptr},
        {"answer an offered line", SIPPHONE_OFFERED, [](TestPanel& p) { return p.DoAnswerCall(0); }, "Answer 0"},
        {"answer a connected line", SIPPHONE_CONNECTED, [](TestPanel& p) { return p.DoAnswerCall(0); }, nullptr},
        {"hold a connected line", SIPPHONE_CONNECTED, [](TestPanel& p) { return p.DoHoldCall(0); }, "Hold 0"},
        {"hold an idle line", SIPPHONE_IDLE, [](TestPanel& p) { return p.DoHoldCall(0); }, nullptr},
        {"hang up any line", SIPPHONE_IDLE, [](TestPanel& p) { return p.DoHungupCall(1); }, "HangUp 1"},
        {"hang up line -1", SIPPHONE_IDLE, [](TestPanel& p) { return p.DoHungupCall(-1); }, nullptr},
        {"transfer unchanged", SIPPHONE_CONNECTED,
         [](TestPanel& p) { return p.DoTransferCall(0, "sip:200@e2e.test"); }, "Transfer 0 sip:200@e2e.test"},
        {"transfer to a text with '|'", SIPPHONE_CONNECTED,
         [](TestPanel& p) { return p.DoTransferCall(0, "200|CH1 1"); }, nullptr},
        {"digits unchanged", SIPPHONE_CONNECTED, [](TestPanel& p) { return p.DoSendDTMF(0, "12#"); },
         "PlayDTMF 0 12#"},
        {"digits with LF", SIPPHONE_CONNECTED, [](TestPanel& p) { return p.DoSendDTMF(0, "1\n"); }, nullptr},
        {"digits on an offered line", SIPPHONE_OFFERED, [](TestPanel& p) { return p.DoSendDTMF(0, "1"); }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPanel panel;
        // Before Start every command must be refused, including those that succeed once the engine
        // runs.
        EXPECT_FALSE(c.call(panel));  // stopped: refused
        panel.Start();
        // Drops whatever the start itself sent, so that the comparison covers the command alone.
        panel.sent.clear();
        // Set after Start; ReadLine hands out the array's current content at the moment of the
        // call.
        panel.lines[0].state = c.state0;
        EXPECT_EQ(c.call(panel), c.sent != nullptr);
        if (c.sent) {
            EXPECT_EQ(panel.sent, std::vector<std::string>({c.sent}));
        } else {
            EXPECT_TRUE(panel.sent.empty());
        }
    }
}

TEST_F(SIPPhoneWndTest, PresetNumberReplacesEveryCallee)
{
    CZVCfgInterface::SetString("zvphone.preset.phonenum", "5550");
    TestPanel panel;
    panel.Start();
    panel.sent.clear();
    EXPECT_TRUE(panel.DoMakeCall(0, "sip:other@host", ""));
    EXPECT_EQ(panel.sent, std::vector<std::string>({"Make 0 <sip:5550@e2e.test> "}));
}

TEST_F(SIPPhoneWndTest, EventsReachOnlyThePanelOfTheirEnvironment)
{
    TestPanel first, second;
    first.Start();
    second.Start();
    first.lines[0].state = SIPPHONE_CONNECTED;
    second.lines[0].state = SIPPHONE_CONNECTED;
    // Raised on the first environment only. The event waits in a queue until OnTimer4 takes it, so
    // both panels run their timer before the hold states are compared.
    first.env->On_RecvHolding(0, 1);
    first.OnTimer4();
    second.OnTimer4();
    EXPECT_EQ(first.Lines().HoldState(0), 2);
    EXPECT_EQ(second.Lines().HoldState(0), 0);
    // Taking the hold event also makes the panel send a command for that line.
    EXPECT_EQ(first.sent.back(), "StopDXAudio 0");

    // An event for a line the engine does not have is refused, not stored.
    first.env->On_RecvHolding(7, 1);
    first.OnTimer4();
    // Asking for the state of a line out of range gives 0.
    EXPECT_EQ(first.Lines().HoldState(7), 0);

    // After the stop the environment's events reach no panel; what a run left queued is gone
    // at the next start.
    second.env->On_RecvHolding(0, 1);
    second.Stop();
    // The event raised before the stop was not yet taken by a timer, so this start is what must
    // discard it.
    second.Start();
    second.OnTimer4();
    EXPECT_EQ(second.Lines().HoldState(0), 0);
}

// A panel of a real control, with the fake environment.
class CtrlPanel : public CSIPPhoneWnd {
public:
    explicit CtrlPanel(CQuorvelCtrl* ctrl) : CSIPPhoneWnd(ctrl) {}

protected:
    CQuorvelEnv* MakeEnvironment() override { return new FakeEnv(true); }
    int EngineLineCount() override { return 2; }
};
IQuorvelPanel* MakeCtrlPanel(CQuorvelCtrl* ctrl) { return new CtrlPanel(ctrl); }

// Values set on the control before Start are held back and delivered by Start. Even with no
// registry to pass through they must arrive in the configuration store.
TEST_F(SIPPhoneWndTest, QueuedValuesReachTheStoreWhenTheRegistryDoesNotOpen)
{
    // Installed before the control is created, so that the panel it makes is a CtrlPanel with a
    // fake environment.
    QuorvelPanelFactory previous = QuorvelSetPanelFactory(&MakeCtrlPanel);
    IDispatch* object = ZVCtrlTest::Create();
    ASSERT_NE(object, nullptr);
    auto* ctrl = static_cast<CQuorvelCtrl*>(object);
    // The store's file lies under a plain file: it can never be opened.
    std::ofstream(folder + "/plain") << "x";
    setenv("QUORVEL_REGISTRY", (folder + "/plain/registry.db").c_str(), 1);
    // Checks the precondition: if the registry did open, the test would pass without covering the
    // case it is meant for.
    EXPECT_EQ(OpenAppRegistryKey(""), nullptr);
    // Both settings are emptied first, so the values found after Start can only be the queued
    // ones.
    CZVCfgInterface::SetString("zvsrv.sip.ip.port", "");
    CZVCfgInterface::SetString("zvsrv.sip.reg1.username", "");
    const std::string port = "zvsrv.sip.ip.port", user = "zvsrv.sip.reg1.username";
    // The lengths are given explicitly and leave out the terminating zero: 4 for "5999", 3 for
    // "zoe".
    ctrl->SetConfigValue(port.c_str(), port.size(), "5999", 4);
    ctrl->SetConfigValue(user.c_str(), user.size(), "zoe", 3);
    ctrl->Start();
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.ip.port", ""), "5999");
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.reg1.username", ""), "zoe");
    ctrl->Stop();
    object->Release();
    // The factory is process-wide and goes back only after the control has been released.
    QuorvelSetPanelFactory(previous);
    CZVCfgInterface::SetString("zvsrv.sip.ip.port", "");
    CZVCfgInterface::SetString("zvsrv.sip.reg1.username", "");
}

}  // namespace
