// The phone panel over the control's own environment on the engine's test factory: the lines it
// shows are read from the environment's record copies as the command client thread changes them,
// the call clock runs on a clock the test sets, and the client thread's callbacks meet the host's
// stop and timers (the Threaded suite, run again under ThreadSanitizer).
#include <atomic>
#include <ctime>
#include <functional>
#include <string>
#include <thread>

#include "QuorvelApp.h"
#include "SIPPhoneWnd.h"
#include "quorvel_env_fixture.h"

namespace qenvtest {
namespace {

// The control's environment as a host's start leaves it: the command port and SIP address the
// test chose count as the host's, so Init keeps them.
class HostedEnv : public CQuorvelEnv {
public:
    bool Init() override
    {
        SetHostConfigKeys({"zvsrv.net.port", "zvsrv.sip.ip.address"});
        return CQuorvelEnv::Init();
    }
};

class EnginePanel : public CSIPPhoneWnd {
public:
    EnginePanel() : CSIPPhoneWnd(nullptr) {}
    ~EnginePanel() override { Stop(); }

    bool Read(int line, SIPPhoneLineCopy* copy) { return ReadLine(line, copy); }
    // Records waiting in the panel's queue are applied, as timer 4 does, until done() or 5 s.
    bool PumpUntil(const std::function<bool()>& done)
    {
        return WaitUntil([&] {
            OnTimer4();
            return done();
        }, 5000);
    }
    std::atomic<int64_t> now{0};

protected:
    CQuorvelEnv* MakeEnvironment() override
    {
        auto* env = new HostedEnv();
        env->SetObjectMaker(envtest::CreateTestObject, envtest::DestroyTestObject);
        const ZVNetCmdExecutors x = Executors();
        env->SetCommandExecutors(&x);
        env->SetConferencePause(1);
        SetCfg("zvsrv.net.port", "0");
        SetCfg("zvsrv.sip.ip.address", "127.0.0.1");
        return env;
    }
    int64_t Now() override { return now.load() ? now.load() : CSIPPhoneWnd::Now(); }
};

class SIPPhoneEngine : public QuorvelEnvTest {
protected:
    void SetUp() override
    {
        QuorvelEnvTest::SetUp();
        SetCfg("zvphone.preset.phonenum", "");
        Put("LogPath", folder);
    }
    void TearDown() override
    {
        SetCfg("zvphone.preset.phonenum", "");
        QuorvelEnvTest::TearDown();
    }
};

// An outgoing call through dialing, connected and idle: each line the panel shows is one copy
// of the record, and the clock counts from the connect time, never below zero.
TEST_F(SIPPhoneEngine, LinesComeFromTheEnvironmentsCopiesAndTheClockNeverGoesNegative)
{
    EnginePanel panel;
    panel.Start();
    ASSERT_TRUE(panel.IsEngineRunning());
    ASSERT_EQ(panel.Lines().LineCount(), 2);
    SIPPhoneLineCopy copy;
    EXPECT_TRUE(panel.Read(1, &copy));
    EXPECT_EQ(copy.state, SIPPHONE_IDLE);
    EXPECT_FALSE(panel.Read(2, &copy));
    EXPECT_FALSE(panel.Read(-1, &copy));

    const int64_t before = (int64_t)time(nullptr);
    ASSERT_TRUE(panel.DoMakeCall(0, "sip:bob@127.0.0.1", ""));
    ASSERT_TRUE(panel.PumpUntil([&] { return panel.Lines().StatusText(0) == "Dialing"; }));
    ASSERT_TRUE(panel.Read(0, &copy));
    EXPECT_EQ(copy.state, SIPPHONE_DIALING);
    EXPECT_EQ(copy.direction, 1);
    EXPECT_EQ(copy.callee, "<sip:bob@127.0.0.1>");
    EXPECT_EQ(CSIPPhoneLines::RemoteParty(copy), "<sip:bob@127.0.0.1>");
    EXPECT_EQ(copy.codec, -1);

    ZV_CLI_Answer(0);
    ASSERT_TRUE(panel.PumpUntil([&] { return panel.Lines().StatusText(0) == "Connected"; }));
    ASSERT_TRUE(panel.Read(0, &copy));
    EXPECT_EQ(copy.state, SIPPHONE_CONNECTED);
    EXPECT_EQ(copy.callee, "<sip:bob@127.0.0.1>");
    EXPECT_GE(copy.connectTime, before);
    EXPECT_EQ(panel.Lines().Image(0), SIPPHONE_IMG_BUSY);

    // The test factory's calls carry no codec: the clock has no name before it.
    struct {
        int64_t offset;
        const char* text;
    } clocks[] = {{65, " 00:01:05"}, {3 * 3600 + 1, " 03:00:01"}, {-1, " 00:00:00"}, {-86400, " 00:00:00"}};
    for (const auto& c : clocks) {
        panel.now = copy.connectTime + c.offset;
        panel.OnTimer1();
        EXPECT_EQ(panel.Lines().StatusText(0), c.text) << c.offset;
    }
    EXPECT_EQ(panel.Lines().StatusText(1), "");

    ASSERT_TRUE(panel.DoHungupCall(0));
    // The panel's idle event is handed over while the environment still holds the ended call's
    // record (its direction and connected flag go with the event); the record is reset just after.
    ASSERT_TRUE(panel.PumpUntil([&] {
        return panel.Lines().StatusText(0) == "Idle" && panel.Read(0, &copy) && copy.state == SIPPHONE_IDLE;
    }));
    ASSERT_TRUE(panel.Read(0, &copy));
    EXPECT_EQ(copy.state, SIPPHONE_IDLE);
    EXPECT_EQ(copy.callee, "");
    EXPECT_EQ(copy.connectTime, 0);

    panel.Stop();
    EXPECT_FALSE(panel.IsEngineRunning());
    EXPECT_FALSE(panel.Read(0, &copy));
    EXPECT_EQ(copy.state, SIPPHONE_IDLE);
}

// A running panel is one of the module's engines (stopped by the module if the host exits with
// it running), from its start until its stop or its end.
TEST_F(SIPPhoneEngine, RunningPanelHoldsTheModuleUntilItStops)
{
    CQuorvelApp& app = CQuorvelApp::Get();
    const int before = app.RunningEngineCount();
    {
        EnginePanel panel;
        panel.Start();
        ASSERT_TRUE(panel.IsEngineRunning());
        EXPECT_EQ(app.RunningEngineCount(), before + 1);
        EXPECT_EQ(app.CanUnloadNow(), S_FALSE);
        panel.Start();
        EXPECT_EQ(app.RunningEngineCount(), before + 1);
        panel.Stop();
        EXPECT_EQ(app.RunningEngineCount(), before);
        panel.Start();
        EXPECT_EQ(app.RunningEngineCount(), before + 1);
    }
    EXPECT_EQ(app.RunningEngineCount(), before);
}

class SIPPhoneWndThreaded : public SIPPhoneEngine {};

// Calls come and go on both lines from a driver thread, so that the command client thread runs
// the callbacks the whole time, while the host's thread runs the timers, reads the lines and stops
// the engine under them; then starts it again. Every line read is one event's record.
TEST_F(SIPPhoneWndThreaded, CallbacksWhileTheHostStopsTheEngineAndTimersReadTheLines)
{
    EnginePanel panel;
    for (int round = 0; round < 3; round++) {
        panel.Start();
        ASSERT_TRUE(panel.IsEngineRunning()) << round;
        std::atomic<bool> stop{false};
        std::atomic<int> calls{0};
        std::thread driver([&] {
            for (int n = 0; !stop.load(); n++) {
                const std::string tag = std::to_string(n);
                ZV_CLI_Make(n % 2, ("sip:callee" + tag + "@127.0.0.1").c_str(), ("caller" + tag).c_str());
                ZV_CLI_Answer(n % 2);
                ZV_CLI_HangUp(n % 2, 16, "Normal");
                calls++;
                ZVSleep(1);
            }
        });
        int torn = 0, busy = 0;
        const uint64_t end = ZVMonotonicMs() + 300;
        while (ZVMonotonicMs() < end || calls.load() < 20) {
            panel.OnTimer4();
            panel.OnTimer1();
            panel.OnTimer2();
            for (int line = 0; line < 2; line++) {
                SIPPhoneLineCopy copy;
                ASSERT_TRUE(panel.Read(line, &copy));
                if (copy.state == SIPPHONE_IDLE) {
                    torn += !copy.caller.empty() || !copy.callee.empty() || copy.connectTime != 0;
                } else {
                    busy++;
                    torn += copy.caller.rfind("caller", 0) != 0 ||
                            copy.callee != "sip:callee" + copy.caller.substr(6) + "@127.0.0.1" ||
                            copy.connectTime == 0;
                }
            }
            ZVSleep(1);
        }
        // Stopped while the driver still sends and the client thread still calls back.
        panel.Stop();
        EXPECT_FALSE(panel.IsEngineRunning());
        panel.OnTimer1();
        panel.OnTimer4();
        stop = true;
        driver.join();
        EXPECT_EQ(torn, 0) << "round " << round << ": " << busy << " busy copies";
    }
}

}  // namespace
}  // namespace qenvtest
