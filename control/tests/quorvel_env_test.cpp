// The environment's start on the test factory (the keys it fixes, the host's keys that win, the
// log file) and its call-event overrides: the lines each sends, the sound each plays, the
// callback each reaches.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "quorvel_env_fixture.h"

namespace qenvtest {
namespace {

// What the callbacks were handed, in order.
struct Calls {
    // The callbacks below capture nothing, so their record is static and shared by all tests in
    // the process. It outlives a test, which is why the fixture's SetUp empties it. The list is
    // only touched with the mutex held.
    static std::mutex mutex;
    static std::vector<std::string> list;
    static void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(s);
    }
    // Hands over the list and leaves it empty, so each expectation sees just the callbacks since
    // the previous Take.
    static std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(list);
        return out;
    }
};
std::mutex Calls::mutex;
std::vector<std::string> Calls::list;

// Makes a null argument visible as "(null)"; building a std::string from a null pointer is
// undefined.
std::string S(const char* t) { return t ? t : "(null)"; }

// Fills the callbacks with recorders that write the event's name and its arguments, joined by "|".
// Those given a channel record read its index without a null check, so they rely on the
// environment calling none of them for a channel that has no record.
CQuorvelEnvCallbacks AllCallbacks()
{
    CQuorvelEnvCallbacks c;
    c.connected = [](ZVAPI_Channel* r) { Calls::Add("connected|" + std::to_string(r->index)); };
    c.offered = [](ZVAPI_Channel* r, const char* caller, const char* callee, const char* request, const char* via,
                   const char* ip, int port) {
        Calls::Add("offered|" + std::to_string(r->index) + "|" + S(caller) + "|" + S(callee) + "|" + S(request) + "|" +
                   S(via) + "|" + S(ip) + "|" + std::to_string(port));
    };
    c.dialing = [](ZVAPI_Channel* r, const char* caller, const char* callee) {
        Calls::Add("dialing|" + std::to_string(r->index) + "|" + S(caller) + "|" + S(callee));
    };
    c.idle = [](CQuorvelEnv* e, ZVAPI_Channel* r, int code, const char* description) {
        // Handed before the record is reset.
        Calls::Add("idle|" + std::to_string(r->index) + "|" + std::to_string(code) + "|" + S(description) + "|" +
                   (r->wasConnected ? "was-connected" : "never") + "|" + (e ? "env" : "no-env"));
    };
    c.ringing = [](ZVAPI_Channel* r) { Calls::Add("ringing|" + std::to_string(r->index)); };
    c.sessionProgress = [](ZVAPI_Channel* r) { Calls::Add("progress|" + std::to_string(r->index)); };
    c.regStatus = [](int account, int status, int time) {
        Calls::Add("reg|" + std::to_string(account) + "|" + std::to_string(status) + "|" + std::to_string(time));
    };
    c.holding = [](int ch, int status) { Calls::Add("holding|" + std::to_string(ch) + "|" + std::to_string(status)); };
    c.transfering = [](int ch, const char* target, const char* callId, const char* from, const char* to) {
        Calls::Add("transfer|" + std::to_string(ch) + "|" + S(target) + "|" + S(callId) + "|" + S(from) + "|" + S(to));
    };
    c.messageSummary = [](const char* waiting, const char* account, const char* voice) {
        Calls::Add("summary|" + S(waiting) + "|" + S(account) + "|" + S(voice));
    };
    return c;
}

using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

class QuorvelEnvEvents : public QuorvelEnvTest {
protected:
    // Starts a real engine on the test factory, then throws away what the start itself produced.
    // LinesSoFar waits until the lines already sent have run, so a late line of the start cannot
    // turn up in a test's first expectation.
    void SetUp() override
    {
        QuorvelEnvTest::SetUp();
        Calls::Take();
        Start();
        ASSERT_NE(env->GetServer(), nullptr);
        env->SetCallbacks(AllCallbacks());
        LinesSoFar();
        sounds.Take();
    }
    // Brings a channel to the connected state through the same two events the engine would send,
    // and drops the lines, sounds and callbacks they caused. Outside conference mode the dropped
    // line is StartDXAudio for that channel.
    void Connect(int ch)
    {
        env->On_RecvOffered(ch, "sip:a@h", "sip:b@h", "sip:b@h", "h:5060", "10.0.0.1", 5060);
        env->On_RecvConnected(ch);
        LinesSoFar();
        sounds.Take();
        Calls::Take();
    }
};

TEST_F(QuorvelEnvTest, InitFixesTheControlsKeysAndStartsTheEngine)
{
    Make();
    // Replaces the LogPath that Make has just written, so it has to come after Make and before
    // Init, which reads it.
    Put("LogPath", folder + "/");
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    // The last two entries are the host's: Make names them in SetHostConfigKeys, and Init must
    // leave them as they were. The others were emptied in SetUp, so their values come from Init.
    const struct {
        const char* key;
        const char* value;
    } fixed[] = {
        {"zvsrv.sip.conference.room", "1"},      {"zvsrv.sip.g729a.channum", "0"},
        {"zvsrv.sip.boardnum.per.server", "1"},  {"zvsrv.sip.spannum.per.board", "1"},
        {"zvsrv.sip.server.model", "0"},         {"zvsrv.app.version", "1.200"},
        {"zvsrv.sip.audio.driver", "1"},         {"zvsrv.sip.reg.client.num", "1"},
        {"zvsrv.net.port", "0"},                 {"zvsrv.sip.ip.address", "127.0.0.1"},
    };
    for (const auto& f : fixed)
        EXPECT_EQ(Cfg(f.key), f.value) << f.key;
    // No doubled separator for a folder that ends in one.
    EXPECT_EQ(Cfg("zvsrv.log.filename"), folder + "/QuorvelLog.txt");
    EXPECT_STREQ(env->GetLogPath(), (folder + "/QuorvelLog.txt").c_str());
    // The configured port is 0, which asks for a free one; the environment must report the port
    // really in use.
    EXPECT_NE(env->GetCommandPort(), 0);
    EXPECT_EQ(env->GetChannelCount(), 2);
    EXPECT_EQ(env->GetLocalSIPPort(), "7720");
    EXPECT_EQ(env->GetLocalRTPPort(), "16400");
    env->On_RecvNoAudio(1, nullptr);
    // A second Init on a running environment is refused, and the server already running must
    // survive the attempt.
    EXPECT_FALSE(env->Init());
    EXPECT_NE(env->GetServer(), nullptr);
    StopEnv();
    EXPECT_NE(ReadFile(LogFile()).find("CQuorvelEnv::On_RecvNoAudio arrived on channel 1"), std::string::npos);
}

// Without the host's values Init forces the control's own; they are checked here without
// starting an engine on them (the command port would be 9110).
TEST_F(QuorvelEnvTest, WithoutHostValuesTheControlsPortAndAddressAreForced)
{
    // The same two values as in the other tests, but Make(false) does not name them as the host's
    // keys. It is that list, not a key having text, that protects a value: here "0" becomes 9110
    // and the address is emptied.
    SetCfg("zvsrv.net.port", "0");
    SetCfg("zvsrv.sip.ip.address", "127.0.0.1");
    Make(false);
    // An object maker that makes no server stops Init right after the keys are set.
    env->SetObjectMaker([](int) -> void* { return nullptr; }, [](int, void*) {});
    EXPECT_FALSE(env->Init());
    EXPECT_EQ(Cfg("zvsrv.net.port"), "9110");
    EXPECT_EQ(Cfg("zvsrv.sip.ip.address"), "");
}

// A log folder too long for the engine's log is refused, never cut: the temporary folder.
TEST_F(QuorvelEnvTest, LogPathThatDoesNotFitFallsBackToTheTemporaryFolder)
{
    // The text is copied before setenv, which may invalidate the pointer getenv returned.
    // Afterwards tmp only tells whether the variable was set, so that the end of the test can
    // restore it or unset it.
    const char* tmp = getenv("TMPDIR");
    const std::string savedTmp = tmp ? tmp : "";
    mkdir((folder + "/tmp").c_str(), 0700);
    setenv("TMPDIR", (folder + "/tmp").c_str(), 1);
    Make();
    // 251 characters for the folder, and 15 more for "/QuorvelLog.txt", make a path of 266.
    Put("LogPath", "/" + std::string(250, 'd'));
    env->SetObjectMaker([](int) -> void* { return nullptr; }, [](int, void*) {});
    EXPECT_FALSE(env->Init());
    EXPECT_EQ(Cfg("zvsrv.log.filename"), folder + "/tmp/QuorvelLog.txt");
    StopEnv();
    Make();
    CRegistry* r = OpenAppRegistryKey("");
    ASSERT_NE(r, nullptr);
    // The second Make has stored LogPath again, so it must be deleted to test the missing value,
    // which leads to the same temporary folder as the one too long.
    r->Store().DeleteValue(r->KeyPath(), "LogPath");
    CloseAppRegistryKey(r);
    env->SetObjectMaker([](int) -> void* { return nullptr; }, [](int, void*) {});
    EXPECT_FALSE(env->Init());
    EXPECT_EQ(Cfg("zvsrv.log.filename"), folder + "/tmp/QuorvelLog.txt");
    StopEnv();
    if (tmp)
        setenv("TMPDIR", savedTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// A value too long for its buffer is named in the log, its text never written there.
TEST_F(QuorvelEnvTest, TooLongValueIsLoggedByNameOnly)
{
    const std::string secret = "Secret" + std::string(300, 'z');
    // Stored before Start, whose Make writes only LogPath and leaves the password alone. The log
    // must give the length, 6 + 300 = 306, and nothing of the text.
    Put("Password", secret);
    Start();
    EXPECT_EQ(Cfg("zvsrv.sip.reg1.password"), "");
    StopEnv();
    const std::string log = ReadFile(LogFile());
    EXPECT_NE(log.find("Password is 306 characters long"), std::string::npos) << log;
    EXPECT_EQ(log.find("Secretzzz"), std::string::npos);
}

TEST_F(QuorvelEnvEvents, OfferedRingsUnlessForwardedAnsweredOrDoNotDisturb)
{
    env->On_RecvOffered(0, "sip:a@h", "sip:b@h", "sip:b@h", "h:5060", "10.0.0.1", 5062);
    EXPECT_EQ(Calls::Take(), Names({"offered|0|sip:a@h|sip:b@h|sip:b@h|h:5060|10.0.0.1|5062"}));
    EXPECT_EQ(sounds.Take(), Names({"ring(loop)"}));
    EXPECT_EQ(env->GetChannel(0)->state.load(), ZV_APICH_OFFERED);
    EXPECT_EQ(LinesSoFar(), Lines{});

    // Each switch alone silences the ring, yet the offer still reaches its callback. The usual
    // value is put back each time, so that no case is silent because of the one before.
    const struct {
        const char* key;
        const char* value;
        const char* usual;
    } silent[] = {{"zvsrv.sip.callcontrol.auto.answercall", "1", "0"},
                  {"zvsrv.sip.callcontrol.dnd", "1", "0"},
                  {"zvphone.play.local.ring.sound", "0", "1"}};
    for (const auto& s : silent) {
        SCOPED_TRACE(s.key);
        SetCfg(s.key, s.value);
        env->On_RecvOffered(1, "sip:a@h", "sip:b@h", "", "", "", 0);
        EXPECT_EQ(Calls::Take().size(), 1u);
        EXPECT_EQ(sounds.Take(), Names{});
        SetCfg(s.key, s.usual);
    }

    ASSERT_TRUE(QuorvelSetCallForwarding(true, "sip:desk@10.0.0.5"));
    env->On_RecvOffered(1, "sip:a@h", "sip:b@h", "", "", "", 0);
    // A forwarded call is answered with a redirect line alone: no callback, no ring. The lines
    // were not taken during the loop above, so this also shows that the silent offers sent none,
    // not even with automatic answering on.
    EXPECT_EQ(LinesSoFar(), Lines({"Redirect|1|sip:desk@10.0.0.5|302|Moved Temporarily"}));
    EXPECT_EQ(Calls::Take(), Names{});
    EXPECT_EQ(sounds.Take(), Names{});
    // A target too long leaves forwarding as it was.
    EXPECT_FALSE(QuorvelSetCallForwarding(true, std::string(300, 't').c_str()));
    std::string target;
    EXPECT_TRUE(QuorvelGetCallForwarding(&target));
    EXPECT_EQ(target, "sip:desk@10.0.0.5");
}

TEST_F(QuorvelEnvEvents, ConnectedAttachesTheSoundDeviceOrTheConference)
{
    env->On_RecvOffered(0, "sip:a@h", "sip:b@h", "", "", "", 0);
    sounds.Take();
    Calls::Take();
    // Connecting stops the ring before anything else is heard and attaches the sound device to the
    // channel.
    env->On_RecvConnected(0);
    EXPECT_EQ(sounds.Take(), Names({"stop"}));
    EXPECT_EQ(Calls::Take(), Names({"connected|0"}));
    EXPECT_EQ(LinesSoFar(), Lines({"StartDXAudio|0"}));

    // In conference mode the channel joins the conference instead of getting the sound device, and
    // its end takes it out again. In these lines the second number is the channel and the last is
    // 1 for in, 0 for out.
    QuorvelSetConferenceMode(1);
    env->On_RecvConnected(1);
    EXPECT_EQ(LinesSoFar(), Lines({"SetChanInConference|0|1|1"}));
    env->On_RecvIdle(1, 16, "Normal");
    EXPECT_EQ(LinesSoFar(), Lines({"SetChanInConference|0|1|0"}));
}

TEST_F(QuorvelEnvEvents, IdleRecordsTheCallThenResetsAndPlaysBusyOnce)
{
    env->On_RecvDialing(0, "sip:me@h", "sip:you@h");
    EXPECT_EQ(Calls::Take(), Names({"dialing|0|sip:me@h|sip:you@h"}));
    env->On_RecvRinging(0);
    EXPECT_EQ(Calls::Take(), Names({"ringing|0"}));
    EXPECT_EQ(sounds.Take(), Names({"ringback(loop)"}));
    env->On_RecvConnected(0);
    sounds.Take();
    Calls::Take();
    // The order inside this event matters: the history entry and the callback need the record as
    // the call left it, with its parties, its connected state and its times. Only then is it
    // reset, so the caller is empty afterwards although the history has it.
    env->On_RecvIdle(0, 16, "Normal Clearing");
    EXPECT_EQ(Calls::Take(), Names({"idle|0|16|Normal Clearing|was-connected|env"}));
    EXPECT_EQ(sounds.Take(), Names({"busy"}));
    EXPECT_EQ(env->GetChannel(0)->state.load(), ZV_APICH_IDLE);
    EXPECT_STREQ(env->GetChannel(0)->caller, "");
    const std::vector<CQuorvelCallLog> history = env->GetCallHistory();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_STREQ(history[0].caller, "sip:me@h");
    EXPECT_STREQ(history[0].callee, "sip:you@h");
    EXPECT_EQ(history[0].direction, 1);
    EXPECT_EQ(history[0].state, ZV_APICH_CONNECTED);
    EXPECT_GT(history[0].endTime, 0);
    EXPECT_GE(history[0].endTime, history[0].startTime);

    // With both switches off, neither the far end's ringing nor the end of the call makes a sound.
    SetCfg("zvphone.play.busy.sound", "0");
    SetCfg("zvphone.play.remote.ring.sound", "0");
    env->On_RecvRinging(1);
    env->On_RecvIdle(1, 486, "Busy Here");
    EXPECT_EQ(sounds.Take(), Names{});
}

TEST_F(QuorvelEnvEvents, PlainEventsReachTheirCallbacks)
{
    env->On_RecvSessionProgress(1);
    env->On_RecvHolding(1, 1);
    env->On_RecvTransfering(0, "sip:t@h", "cid-1", "sip:f@h", "sip:to@h");
    env->On_RecvRegStatus(0, 1, 3600);
    env->On_RecvNotifySMS("yes", "sip:vm@h", "2/8");
    EXPECT_EQ(Calls::Take(), Names({"progress|1", "holding|1|1", "transfer|0|sip:t@h|cid-1|sip:f@h|sip:to@h",
                                    "reg|0|1|3600", "summary|yes|sip:vm@h|2/8"}));
    // A channel without a record reaches no callback that would be handed one.
    env->On_RecvSessionProgress(7);
    // The fixture has channels 0 and 1 only. Ringing and idle on other numbers still play their
    // sounds, since those need no record; only the callback is left out.
    env->On_RecvRinging(-1);
    env->On_RecvIdle(9, 0, "");
    EXPECT_EQ(Calls::Take(), Names{});
    EXPECT_EQ(sounds.Take(), Names({"ringback(loop)", "busy"}));

    // Unset callbacks are skipped; the lines and sounds do not depend on them.
    env->ClearCallbacks();
    env->On_RecvOffered(0, "sip:a@h", "sip:b@h", "", "", "", 0);
    env->On_RecvConnected(0);
    env->On_RecvIdle(0, 16, "x");
    env->On_RecvHolding(0, 0);
    env->On_RecvNotifySMS(nullptr, nullptr, nullptr);
    EXPECT_EQ(Calls::Take(), Names{});
    EXPECT_EQ(sounds.Take(), Names({"ring(loop)", "stop", "busy"}));
    // The first LinesSoFar of this test, so it covers every event above: connecting sends the
    // single line, and idle outside a conference sends none to stop the device.
    EXPECT_EQ(LinesSoFar(), Lines({"StartDXAudio|0"}));
}

TEST_F(QuorvelEnvEvents, PressKeySendsTheDigitOnlyOnAConnectedChannel)
{
    // Key numbers 0 to 9 are the digits, 10 is "*" and 11 is "#". Channel 0 has no call here, so
    // the key is heard but no digit is sent.
    env->PressKey(10, 0);
    EXPECT_EQ(sounds.Take(), Names({"key*"}));
    EXPECT_EQ(LinesSoFar(), Lines{});
    Connect(1);
    const struct {
        int key;
        const char* line;
        const char* sound;
    } keys[] = {{0, "PlayDTMF|1|0", "key0"}, {9, "PlayDTMF|1|9", "key9"}, {10, "PlayDTMF|1|*", "key*"},
                {11, "PlayDTMF|1|#", "key#"}};
    for (const auto& k : keys) {
        env->PressKey(k.key, 1);
        EXPECT_EQ(sounds.Take(), Names({k.sound}));
        EXPECT_EQ(LinesSoFar(), Lines({k.line}));
    }
    // 48 is the character code of "0": the key is an index, not a character. Numbers outside 0 to
    // 11 neither sound nor send, and the check after the loop covers the lines of all four.
    for (int bad : {-1, 12, 48, INT32_MIN}) {
        env->PressKey(bad, 1);
        EXPECT_EQ(sounds.Take(), Names{}) << bad;
    }
    EXPECT_EQ(LinesSoFar(), Lines{});
    // A channel without a record only sounds.
    env->PressKey(5, 7);
    EXPECT_EQ(sounds.Take(), Names({"key5"}));
    EXPECT_EQ(LinesSoFar(), Lines{});
}

TEST_F(QuorvelEnvEvents, ConferenceSwitchesOnceAndMovesConnectedChannels)
{
    Connect(1);
    // Going in, the channel's sound device is stopped before the channel joins, and the line with
    // -1 comes last. Going out runs in reverse, with the device started at the end. Channel 0 is
    // not connected and gets no lines.
    env->EnableConference(1);
    EXPECT_EQ(LinesSoFar(), Lines({"StopDXAudio|1", "SetChanInConference|0|1|1", "SetChanInConference|0|-1|1"}));
    EXPECT_EQ(QuorvelGetConferenceMode(), 1);
    // Neither asking for the mode already on nor passing 5 sends anything or ends the conference;
    // the next switch to 0 still has work to do.
    env->EnableConference(1);
    env->EnableConference(5);
    EXPECT_EQ(LinesSoFar(), Lines{});
    env->EnableConference(0);
    EXPECT_EQ(LinesSoFar(), Lines({"SetChanInConference|0|-1|0", "SetChanInConference|0|1|0", "StartDXAudio|1"}));
    EXPECT_EQ(QuorvelGetConferenceMode(), 0);
    env->EnableConference(0);
    EXPECT_EQ(LinesSoFar(), Lines{});
}

TEST_F(QuorvelEnvTest, ConferenceDoesNothingWithoutARunningEngine)
{
    // Make builds the environment but does not call Init, so the mode has to stay 0 rather than be
    // noted for later.
    Make();
    env->EnableConference(1);
    EXPECT_EQ(QuorvelGetConferenceMode(), 0);
}

// The control's whole key goes, with its zone; a sibling whose name only begins the same stays.
TEST_F(QuorvelEnvTest, CleanupRemovesTheControlsKeyOnlyWhenAsked)
{
    // Set before the Put calls, so both values land under Lobby; CallLogs shows that sub-keys go
    // too. The keys outside the zone are written with full paths.
    ASSERT_TRUE(SetAppRegistryZone("Lobby"));
    Put("UserName", "u");
    Put("CallLog0_Caller", "sip:a@h", "CallLogs");
    {
        CZVRegStore store;
        ASSERT_TRUE(store.Open(path));
        ASSERT_TRUE(store.SetString("Software\\Ostrellnet\\Brevant2", "Keep", "1"));
        ASSERT_TRUE(store.SetString("Software\\Ostrellnet\\Brevant", "Other", "1"));
    }
    CQuorvelEnv e;
    // SetUp left zvphone.cleanup empty, so this call must delete nothing.
    e.CleanupIfRequested();
    CZVRegStore store;
    ASSERT_TRUE(store.Open(path));
    EXPECT_TRUE(store.KeyExists("Software\\Ostrellnet\\Brevant\\Lobby\\CallLogs"));
    SetCfg("zvphone.cleanup", "1");
    e.CleanupIfRequested();
    EXPECT_FALSE(store.KeyExists("Software\\Ostrellnet\\Brevant\\Lobby"));
    EXPECT_TRUE(store.KeyExists("Software\\Ostrellnet\\Brevant"));
    EXPECT_TRUE(store.KeyExists("Software\\Ostrellnet\\Brevant2"));
    // With the zone set, the cleanup removed only Lobby. Clearing the zone makes the same call aim
    // at the base key, which then goes with its remaining value, while Brevant2 stays because keys
    // are matched by whole names and not by prefix.
    ASSERT_TRUE(SetAppRegistryZone(""));
    e.CleanupIfRequested();
    EXPECT_FALSE(store.KeyExists("Software\\Ostrellnet\\Brevant"));
    std::string text;
    EXPECT_TRUE(store.GetString("Software\\Ostrellnet\\Brevant2", "Keep", &text));
    // Nothing left to delete counts as deleted.
    EXPECT_TRUE(DeleteAppRegistryKey(""));
}

}  // namespace
}  // namespace qenvtest
