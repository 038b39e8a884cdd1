// The engine program end to end, driven as its user drives it: commands sent with nc, events
// watched with socat. First against sipp, as a registrar that challenges the account and as
// callees that echo what they hear; then two programs, alice and bob, registered at kamailio,
// calling each other through it and sending DTMF each way the engine knows. Every port is found
// at run time; every process is stopped in teardown.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cmd_peer_program.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvapisrv_run.h"
#include "zvtick.h"

using namespace ZVPeer;
using ZVCmdTest::CProgram;
using ZVCmdTest::HaveSocat;
using ZVCmdTest::Nc;

namespace {

const char* const kProgram = ZVPeer::kEngineProgramPath;
const std::string kCmdData = std::string(ZV_CMD_TEST_DATA_DIR);
const std::string kSipData = std::string(ZV_SIP_TEST_DATA_DIR);

const char* const kShutdownIdle = "Idle CH 0|CODE 462|DESC Ostrell SIP SDK Application Shutting Down\n";

// The event lines a socat listener on the command port received, into a file of the folder.
class CEventWatch {
public:
    CEventWatch(const CTempDir& dir, std::string name) : m_path(dir.File(name + "_events.txt")), m_dir(dir) {}
    ~CEventWatch() { m_socat.Stop(1000); }

    bool Start(uint16_t port)
    {
        return m_socat.Start({"/usr/bin/socat", "-u", "TCP:127.0.0.1:" + std::to_string(port), "STDOUT"}, m_path,
                             m_dir.Path());
    }
    std::string Text() const { return ReadFile(m_path); }
    // Waits up to ms for a whole line that begins with prefix, at or after byte from; the line
    // (with its line feed), "" when none came. next is set past it.
    std::string WaitFor(const std::string& prefix, size_t from = 0, int ms = 30000, size_t* next = nullptr) const
    {
        const uint64_t begin = ZVMonotonicMs();
        for (;;) {
            const std::string text = Text();
            for (size_t at = from; at < text.size();) {
                const size_t end = text.find('\n', at);
                if (end == std::string::npos)
                    break;
                if (text.compare(at, prefix.size(), prefix) == 0) {
                    if (next)
                        *next = end + 1;
                    return text.substr(at, end + 1 - at);
                }
                at = end + 1;
            }
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return "";
            ZVSleep(20);
        }
    }
    // The lines at or after byte from that begin with prefix, in order.
    std::vector<std::string> LinesOf(const std::string& prefix, size_t from = 0) const
    {
        std::vector<std::string> out;
        const std::string text = Text();
        for (size_t at = from; at < text.size();) {
            const size_t end = text.find('\n', at);
            if (end == std::string::npos)
                break;
            if (text.compare(at, prefix.size(), prefix) == 0)
                out.push_back(text.substr(at, end + 1 - at));
            at = end + 1;
        }
        return out;
    }
    size_t Size() const { return Text().size(); }

private:
    std::string m_path;
    const CTempDir& m_dir;
    CPeerProcess m_socat;
};

// The lines of an engine's log that tell why a call went wrong: its errors and failures.
std::string TroubleLines(const std::string& log)
{
    std::string out;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(at, end - at);
        for (const char* word : {"rror", "failed", "annot ", "nable to", "not in prefered", "without usable media"})
            if (line.find(word) != std::string::npos) {
                out += line + "\n";
                break;
            }
        at = end + 1;
    }
    return out;
}

// One command line as a user sends it: printf '...\n' | nc -q 1 127.0.0.1 P. What came back.
std::string SendCommand(uint16_t port, const std::string& line)
{
    CProgram nc;
    if (!nc.Start({Nc(), "-q", "1", "127.0.0.1", std::to_string(port)}, line + "\n"))
        return "";
    nc.Finish(20000);
    return nc.Output();
}

class EngineProgramPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!*kProgram)
            GTEST_SKIP() << "the engine program is not built";
        if (!HaveProgram(CSippRuns::kSipp) || !HaveSocat() || !HaveProgram("/bin/nc.openbsd"))
            GTEST_SKIP() << "sipp, socat or openbsd's nc is not installed";
    }
    // Settings every engine of these tests gets: its channels' RTP ports (four each) in a run free
    // now, as other tests and engines run beside this one.
    static std::vector<std::pair<std::string, std::string>> RtpRange(int channels = 2)
    {
        const uint16_t rtp = FreeEvenUdpRun(4 * channels);
        return {{"zvsrv.sip.rtpstartrange", std::to_string(rtp)},
                {"zvsrv.sip.rtpendrange", std::to_string(rtp + 4 * channels - 1)}};
    }
    // Asks for channel 0's registration until the listener saw line.
    static bool WaitRegistered(uint16_t port, const CEventWatch& events, const std::string& line, int ms = 30000)
    {
        const uint64_t begin = ZVMonotonicMs();
        while (events.Text().find(line) == std::string::npos) {
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
            SendCommand(port, "GetRegStatus CH 0");
            ZVSleep(200);
        }
        return true;
    }

    CTempDir dir;
};

// --- against sipp: registration, a call with its echo recorded, HangUp, SIGTERM during a call ---

class EngineProgramSipp : public EngineProgramPeer {
protected:
    void TearDown() override
    {
        engine.Stop();
        sipps.StopAll();
    }
    std::string Logs() const
    {
        return "\nengine output:\n" + engine.Output() + "\nevents:\n" + events.Text() + sipps.Logs() +
               "\nengine log (tail):\n" + Tail(engine.Log(), 12000);
    }
    static std::string Tail(const std::string& text, size_t bytes)
    {
        return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    }
    // A UAS echoing RTP, called on channel 0 until Connected; the UAS.
    CPeerProcess* CallEchoingUas(size_t* mark)
    {
        const uint16_t port = FreeUdpPort();
        CPeerProcess* uas = sipps.StartBuiltIn("uas", port, {"-rtp_echo"});
        if (!uas)
            return nullptr;
        const size_t from = events.Size();
        const std::string callee = "sip:service@127.0.0.1:" + std::to_string(port);
        SendCommand(engine.CommandPort(), "Make CH 0|Callee " + callee);
        size_t at = from;
        for (const char* step : {"Dialing CH 0|", "Ringing CH 0", "Connected CH 0"}) {
            if (events.WaitFor(step, at, 30000, &at).empty()) {
                ADD_FAILURE() << "no " << step << Logs();
                return nullptr;
            }
        }
        *mark = at;
        return uas;
    }

    CSippRuns sipps{dir};
    CEngineProgram engine{dir, "alice"};
    CEventWatch events{dir, "alice"};
};

TEST_F(EngineProgramSipp, RegistersCallsRecordsTheEchoHangsUpAndEndsACallOnSigterm)
{
    const uint16_t registrarPort = FreeUdpPort();
    CPeerProcess* registrar =
        sipps.Start(kCmdData + "/sipp/registrar_auth_once.xml", registrarPort,
                    {"-key", "user", "alice", "-key", "password", "secret", "-key", "expires", "60"});
    ASSERT_NE(registrar, nullptr);
    // The account's domain is not the callee's host: calls go straight to the callee, only the
    // registration goes to the proxy.
    std::vector<std::pair<std::string, std::string>> settings = {
        {"zvsrv.sip.reg.client.num", "1"},
        {"zvsrv.sip.reg1.username", "alice"},
        {"zvsrv.sip.reg1.domain", "e2e.test"},
        {"zvsrv.sip.reg1.proxy", "127.0.0.1:" + std::to_string(registrarPort)},
        {"zvsrv.sip.reg1.password", "secret"},
        {"zvsrv.sip.reg1.expire", "60"}};
    const auto rtp = RtpRange();
    settings.insert(settings.end(), rtp.begin(), rtp.end());
    ASSERT_TRUE(engine.Start(kProgram, settings)) << Logs();
    EXPECT_EQ(engine.Channels(), 2);
    ASSERT_TRUE(events.Start(engine.CommandPort()));
    ASSERT_TRUE(WaitRegistered(engine.CommandPort(), events, "RegStatus CH 0|Status 1|RegTime 60\n")) << Logs();
    EXPECT_EQ(registrar->Wait(30000), 0) << Logs();

    // The first call: its state, then 3 s of tone played into it while 4 s of what comes back
    // are recorded.
    size_t mark = 0;
    CPeerProcess* uas = CallEchoingUas(&mark);
    ASSERT_NE(uas, nullptr);
    // The answer comes among whatever else the engine reports to every client meanwhile.
    EXPECT_NE(SendCommand(engine.CommandPort(), "GetChanStatus CH 0").find("Status CH 0|In 5\n"), std::string::npos)
        << Logs();
    const double kHz = 1000.0, kDbfs = -13.0, kSeconds = 3.0;
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kHz, kDbfs, kSeconds)));
    // Both lines in one go: the recording's time limit runs from its start and must not end the
    // play, which the limit would stop were it still playing then.
    SendCommand(engine.CommandPort(), "RecordAudio CH 0|File " + dir.File("echo.wav") +
                                          "|MaxTime 4000\nPlayAudio CH 0|File " + dir.File("tone.wav"));
    EXPECT_EQ(events.WaitFor("AudioPlayDone ", mark, 30000), "AudioPlayDone DSP 0|CH 0|Reason 3\n") << Logs();
    // The time limit ends the recording (reason 0, as a DTMF time-out).
    EXPECT_EQ(events.WaitFor("AudioRecordDone ", mark, 30000), "AudioRecordDone DSP 0|CH 0|Reason 0\n") << Logs();
    std::vector<int16_t> echo;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dir.File("echo.wav"), echo, rate)) << Logs();
    EXPECT_EQ(rate, 8000);
    const CToneMeasure m = MeasureTone(echo, rate);
    ASSERT_TRUE(m.ok) << echo.size() << " samples" << Logs();
    printf("echo: %.2f Hz %.2f dBFS steady over %.2f s of %.2f s played\n", m.frequency, m.rmsDbfs,
           (double)m.samples / rate, kSeconds);
    EXPECT_NEAR(m.frequency, kHz, 1.0);
    EXPECT_NEAR(m.rmsDbfs, kDbfs, 0.3);
    EXPECT_GE((double)m.samples, 0.8 * kSeconds * rate);

    SendCommand(engine.CommandPort(), "HangUp CH 0|CODE 16|DESC e2e done");
    EXPECT_FALSE(events.WaitFor("Idle CH 0|CODE 16|DESC e2e done\n", mark, 30000).empty()) << Logs();
    EXPECT_EQ(uas->Wait(30000), 0) << Logs();

    // The second call ends with the program: the callee gets its BYE before the program exits.
    uas = CallEchoingUas(&mark);
    ASSERT_NE(uas, nullptr);
    EXPECT_EQ(engine.Terminate(10000), 0) << Logs();
    EXPECT_FALSE(events.WaitFor(kShutdownIdle, mark, 5000).empty()) << Logs();
    EXPECT_EQ(uas->Wait(30000), 0) << Logs();
    EXPECT_NE(sipps.Messages(sipps.Count() - 1).find("BYE sip:"), std::string::npos) << Logs();
}

// --- two programs through kamailio: alice calls bob, sends DTMF, hangs up ---

struct DtmfRow {
    const char* name;
    int method;        // zvsrv.sip.dtmf.method of both programs
    int infoRequests;  // INFO requests crossing the proxy: one per digit sent that way
};

void PrintTo(const DtmfRow& row, std::ostream* os) { *os << row.name; }

class EngineProgramKamailio : public EngineProgramPeer, public ::testing::WithParamInterface<DtmfRow> {
protected:
    void SetUp() override
    {
        EngineProgramPeer::SetUp();
        if (!IsSkipped() && !CKamailio::Installed())
            GTEST_SKIP() << "kamailio is not installed";
    }
    void TearDown() override
    {
        alice.Stop();
        bob.Stop();
        kamailio.Stop();
    }
    std::string Logs() const
    {
        return "\nalice's events:\n" + aliceEvents.Text() + "\nbob's events:\n" + bobEvents.Text() + "\nkamailio:\n" +
               kamailio.Log() + "\nalice's output:\n" + alice.Output() + "\nbob's output:\n" + bob.Output() +
               "\nalice's log, errors:\n" + TroubleLines(alice.Log()) + "\nbob's log, errors:\n" +
               TroubleLines(bob.Log());
    }
    // user's program registered at kamailio with its password, watched by events.
    void StartUser(CEngineProgram& program, CEventWatch& events, const std::string& user, const std::string& password)
    {
        std::vector<std::pair<std::string, std::string>> settings = {
            {"zvsrv.sip.reg.client.num", "1"},
            {"zvsrv.sip.reg1.username", user},
            {"zvsrv.sip.reg1.domain", "127.0.0.1"},
            {"zvsrv.sip.reg1.proxy", "127.0.0.1:" + std::to_string(kamailio.Port())},
            {"zvsrv.sip.reg1.password", password},
            {"zvsrv.sip.reg1.expire", "60"},
            {"zvsrv.sip.dtmf.method", std::to_string(GetParam().method)}};
        const auto rtp = RtpRange();
        settings.insert(settings.end(), rtp.begin(), rtp.end());
        ASSERT_TRUE(program.Start(kProgram, settings)) << Logs();
        ASSERT_TRUE(events.Start(program.CommandPort()));
        ASSERT_TRUE(WaitRegistered(program.CommandPort(), events, "RegStatus CH 0|Status 1|")) << Logs();
        ASSERT_TRUE(kamailio.WaitForContact("AoR: " + user, 20000)) << Logs();
    }

    CKamailio kamailio{dir};
    CEngineProgram alice{dir, "alice"};
    CEngineProgram bob{dir, "bob"};
    CEventWatch aliceEvents{dir, "alice"};
    CEventWatch bobEvents{dir, "bob"};
};

TEST_P(EngineProgramKamailio, AliceCallsBobThroughTheProxyAndBobCollectsHerDigits)
{
    ASSERT_TRUE(kamailio.Start(kSipData + "/kamailio/proxy_auth.cfg", {{"@QOP@", "1"}})) << kamailio.Log();
    ASSERT_NO_FATAL_FAILURE(StartUser(alice, aliceEvents, "alice", "alice-pw"));
    ASSERT_NO_FATAL_FAILURE(StartUser(bob, bobEvents, "bob", "bob-pw"));
    EXPECT_NE(kamailio.Log().find("CHALLENGE 401 alice"), std::string::npos) << Logs();
    EXPECT_NE(kamailio.Log().find("CHALLENGE 401 bob"), std::string::npos) << Logs();

    const size_t aliceFrom = aliceEvents.Size(), bobFrom = bobEvents.Size();
    SendCommand(alice.CommandPort(), "Make CH 0|Caller <sip:alice@127.0.0.1>|Callee sip:bob@127.0.0.1");
    size_t bobAt = bobFrom;
    const std::string offered = bobEvents.WaitFor("Offered CH ", bobFrom, 30000, &bobAt);
    ASSERT_FALSE(offered.empty()) << Logs();
    const std::string ch = std::to_string(atoi(offered.c_str() + 11));
    EXPECT_NE(kamailio.Log().find("CHALLENGE 407 alice"), std::string::npos) << Logs();
    SendCommand(bob.CommandPort(), "Answer CH " + ch);
    SendCommand(bob.CommandPort(), "EnableDTMF CH " + ch + "|MaxDigit 8|TermStr #|MaxTime 20000");
    ASSERT_FALSE(aliceEvents.WaitFor("Connected CH 0", aliceFrom, 30000).empty()) << Logs();
    ASSERT_FALSE(bobEvents.WaitFor("Connected CH " + ch, bobFrom, 30000).empty()) << Logs();

    SendCommand(alice.CommandPort(), "PlayDTMF CH 0|Str 123#");
    const std::string done = "DTMFDone CH " + ch + "|Reason 2|DTMF 123#\n";
    ASSERT_FALSE(bobEvents.WaitFor(done, bobAt, 30000).empty()) << Logs();
    // Each key down and up, in the order sent, before the collection ended.
    std::vector<std::string> keys;
    for (const std::string& line : bobEvents.LinesOf("DTMFKey", bobAt)) {
        const size_t ticks = line.find("|Ticks");
        keys.push_back(line.substr(0, ticks));
    }
    std::vector<std::string> want;
    for (int key : {49, 50, 51, 35}) {
        want.push_back("DTMFKeyDown CH " + ch + "|Key " + std::to_string(key));
        want.push_back("DTMFKeyUp CH " + ch + "|Key " + std::to_string(key));
    }
    EXPECT_EQ(keys, want) << Logs();

    SendCommand(alice.CommandPort(), "HangUp CH 0");
    EXPECT_FALSE(aliceEvents.WaitFor("Idle CH 0", aliceFrom, 30000).empty()) << Logs();
    EXPECT_FALSE(bobEvents.WaitFor("Idle CH " + ch, bobAt, 30000).empty()) << Logs();
    // The call was record-routed: its requests after the INVITE crossed the proxy.
    const std::string log = kamailio.Log();
    EXPECT_NE(log.find("REQUEST ACK sip:bob@"), std::string::npos) << Logs();
    EXPECT_NE(log.find("REQUEST BYE sip:bob@"), std::string::npos) << Logs();
    int infos = 0;
    for (size_t at = log.find("REQUEST INFO sip:bob@"); at != std::string::npos;
         at = log.find("REQUEST INFO sip:bob@", at + 1))
        infos++;
    EXPECT_EQ(infos, GetParam().infoRequests) << Logs();
    EXPECT_EQ(alice.Terminate(10000), 0) << Logs();
    EXPECT_EQ(bob.Terminate(10000), 0) << Logs();
}

INSTANTIATE_TEST_SUITE_P(DtmfMethods, EngineProgramKamailio,
                         ::testing::Values(DtmfRow{"rfc2833", 2, 0}, DtmfRow{"info", 1, 4}),
                         [](const ::testing::TestParamInfo<DtmfRow>& info) { return std::string(info.param.name); });

}  // namespace
