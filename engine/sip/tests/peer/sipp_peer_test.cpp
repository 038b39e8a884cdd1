// The SIP stack against sipp, through sipua (a user agent over the stack's entry table and group
// object): sipp's built-in caller and callee, scenarios of our own for retransmissions, CANCEL and
// record-routing, and a lossy run. Every port is found at run time; every wait is generous.
#include <signal.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_util.h"
#include "zvtick.h"

using namespace ZVPeer;

namespace {

const char* kSipp = "/usr/bin/sipp";
const std::string kData = std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/";

// The last line of sipp's statistics file, by column name.
std::map<std::string, long> SippStats(const std::string& path)
{
    std::map<std::string, long> stats;
    std::istringstream in(ReadFile(path));
    std::string line, header, last;
    while (std::getline(in, line)) {
        if (line.rfind("StartTime", 0) == 0)
            header = line;
        else if (!line.empty())
            last = line;
    }
    std::vector<std::string> names, values;
    auto split = [](const std::string& s, std::vector<std::string>& out) {
        std::istringstream f(s);
        std::string item;
        while (std::getline(f, item, ';'))
            out.push_back(item);
    };
    split(header, names);
    split(last, values);
    for (size_t i = 0; i < names.size() && i < values.size(); i++)
        stats[names[i]] = atol(values[i].c_str());
    return stats;
}

int CountLines(const std::string& text, const std::string& prefix)
{
    int n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0)
            n++;
    return n;
}

class SippPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kSipp))
            GTEST_SKIP() << "sipp is not installed";
        ASSERT_TRUE(HaveProgram(ZV_SIPUA_PATH));
    }

    void TearDown() override
    {
        sipp.Stop(500);
        ua.Stop(3000);
    }

    // Starts sipua and waits for the port it announces; 0 when it does not come up.
    uint16_t StartUa(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {ZV_SIPUA_PATH, "--bind", "127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        if (!ua.Start(argv, UaLog(), dir.Path()))
            return 0;
        // A minute: the sanitized program starts slowly on a loaded machine.
        const uint64_t end = ZVMonotonicMs() + 60000;
        while (ZVMonotonicMs() < end) {
            std::string out = ReadFile(UaLog());
            size_t at = out.find("listening on 127.0.0.1:");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos)
                return (uint16_t)atoi(out.c_str() + at + strlen("listening on 127.0.0.1:"));
            ZVSleep(20);
        }
        return 0;
    }

    // sipp with free ports for its SIP, media and control sockets, statistics into a file, and a
    // global time-out of its own.
    std::vector<std::string> Sipp(const std::vector<std::string>& args, uint16_t sipPort = 0)
    {
        std::vector<std::string> argv = {kSipp};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::vector<std::string> common = {
            "-i", "127.0.0.1", "-p", std::to_string(sipPort ? sipPort : FreeUdpPort()),
            "-mp", std::to_string(FreeEvenUdpRun(4)), "-cp", std::to_string(FreeUdpPort()),
            "-nostdin", "-timeout", "90s", "-trace_err", "-error_file", dir.File("sipp_errors.log"),
            "-trace_stat", "-stf", StatFile(), "-fd", "1", "-trace_msg", "-message_file", dir.File("sipp_msg.log")};
        argv.insert(argv.end(), common.begin(), common.end());
        return argv;
    }

    // Runs sipp to its end; its exit status, or -1 when it overran the limit (it is then killed).
    int RunSipp(const std::vector<std::string>& argv, int limitMs = 100000)
    {
        if (!sipp.Start(argv, dir.File("sipp.out"), dir.Path()))
            return -2;
        int status = sipp.Wait(limitMs);
        if (status < 0)
            sipp.Stop(500);
        return status;
    }

    std::string UaLog() const { return dir.File("sipua.out"); }
    std::string StatFile() const { return dir.File("sipp_stats.csv"); }
    std::string Diagnostics()
    {
        return "sipua:\n" + ReadFile(UaLog()) + "\nsipp:\n" + ReadFile(dir.File("sipp.out")) + "\nsipp errors:\n" +
               ReadFile(dir.File("sipp_errors.log"));
    }

    CTempDir dir;
    CPeerProcess ua;
    CPeerProcess sipp;
};

TEST_F(SippPeer, BuiltInCallerPlaces200CallsAt50PerSecondWithoutAFailure)
{
    uint16_t port = StartUa({"uas", "--max-calls", "200"});
    ASSERT_NE(port, 0) << Diagnostics();
    int status = RunSipp(Sipp({"-sn", "uac", "-r", "50", "-m", "200", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_EQ(status, 0) << Diagnostics();
    auto stats = SippStats(StatFile());
    EXPECT_EQ(stats["SuccessfulCall(C)"], 200) << Diagnostics();
    EXPECT_EQ(stats["FailedCall(C)"], 0);
    EXPECT_EQ(ua.Wait(30000), 0) << Diagnostics();
    const std::string out = ReadFile(UaLog());
    EXPECT_NE(out.find("calls: 200 ok, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(CountLines(out, "call "), 200);
}

TEST_F(SippPeer, BuiltInCalleeAnswersEveryCallOfOurs)
{
    const uint16_t sippPort = FreeUdpPort();
    ASSERT_TRUE(sipp.Start(Sipp({"-sn", "uas", "-m", "5"}, sippPort), dir.File("sipp.out"), dir.Path()));
    ASSERT_TRUE(ua.Start({ZV_SIPUA_PATH, "--bind", "127.0.0.1:0", "uac",
                          "sip:service@127.0.0.1:" + std::to_string(sippPort), "--calls", "5", "--hold-ms", "20"},
                         UaLog(), dir.Path()));
    EXPECT_EQ(ua.Wait(90000), 0) << Diagnostics();
    EXPECT_EQ(sipp.Wait(30000), 0) << Diagnostics();
    const std::string out = ReadFile(UaLog());
    EXPECT_NE(out.find("calls: 5 ok, 0 failed"), std::string::npos) << out;
    EXPECT_EQ(SippStats(StatFile())["SuccessfulCall(C)"], 5);
}

// Scenarios of ours against sipua answering one call.
struct ScenarioCase {
    const char* file;
    const char* ringMs;
    const char* summary;  // sipua's last line
    const char* line;     // a text sipua's call line must hold
};

class SippScenario : public SippPeer, public ::testing::WithParamInterface<ScenarioCase> {};

TEST_P(SippScenario, EndsAsTheScenarioExpects)
{
    const ScenarioCase& c = GetParam();
    uint16_t port = StartUa({"uas", "--max-calls", "1", "--ring-ms", c.ringMs});
    ASSERT_NE(port, 0) << Diagnostics();
    int status = RunSipp(Sipp({"-sf", kData + c.file, "-m", "1", "127.0.0.1:" + std::to_string(port)}));
    EXPECT_EQ(status, 0) << Diagnostics();
    EXPECT_EQ(ua.Wait(30000), 0) << Diagnostics();
    const std::string out = ReadFile(UaLog());
    EXPECT_NE(out.find(c.summary), std::string::npos) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(CountLines(out, "call "), 1) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Sipua, SippScenario,
    ::testing::Values(
        // The INVITE sent twice makes one call, answered once.
        ScenarioCase{"retrans_invite.xml", "0", "calls: 1 ok, 0 failed", "call 1 ok"},
        // The 200 whose ACK is late comes again; the call then ends with its BYE.
        ScenarioCase{"lost_ack.xml", "0", "calls: 1 ok, 0 failed", "call 1 ok"},
        // The caller cancels while the phone rings: 200 to the CANCEL, 487 to the INVITE.
        ScenarioCase{"cancel.xml", "20000", "calls: 0 ok, 1 failed", "cancelled"}),
    [](const ::testing::TestParamInfo<ScenarioCase>& info) {
        std::string name = info.param.file;
        return name.substr(0, name.find('.'));
    });

TEST_F(SippPeer, LateAckGetsThe200Again)
{
    uint16_t port = StartUa({"uas", "--max-calls", "1"});
    ASSERT_NE(port, 0) << Diagnostics();
    ASSERT_EQ(RunSipp(Sipp({"-sf", kData + "lost_ack.xml", "-m", "1", "127.0.0.1:" + std::to_string(port)})), 0)
        << Diagnostics();
    const std::string log = ReadFile(dir.File("sipp_msg.log"));
    EXPECT_GE(CountLines(log, "SIP/2.0 200 OK"), 3) << "the 200 of the INVITE twice, and the BYE's\n" << log;
}

TEST_F(SippPeer, InviteWithAViaTooLongIsAnswered400AndNeverSentAgain)
{
    uint16_t port = StartUa({"uas", "--max-calls", "1"});
    ASSERT_NE(port, 0) << Diagnostics();
    ASSERT_EQ(RunSipp(Sipp({"-sf", kData + "invite_via_too_long.xml", "-m", "1", "127.0.0.1:" + std::to_string(port)})),
              0)
        << Diagnostics();
    auto stats = SippStats(StatFile());
    EXPECT_EQ(stats["SuccessfulCall(C)"], 1) << Diagnostics();
    EXPECT_EQ(stats["Retransmissions(C)"], 0) << Diagnostics();
    const std::string log = ReadFile(dir.File("sipp_msg.log"));
    EXPECT_EQ(CountLines(log, "SIP/2.0 400 Bad Request (Via too long)"), 1) << log;
    EXPECT_EQ(CountLines(ReadFile(UaLog()), "call "), 0) << Diagnostics();
}

TEST_F(SippPeer, AckAndByeFollowTheRouteSetOfARecordRoutingCallee)
{
    // The callee's Contact names a port where nothing listens: only the route set leads to sipp.
    const uint16_t sippPort = FreeUdpPort();
    const uint16_t deadPort = FreeUdpPort();
    ASSERT_TRUE(sipp.Start(Sipp({"-sf", kData + "record_route_uas.xml", "-key", "deadport", std::to_string(deadPort),
                                 "-m", "1"},
                                sippPort),
                           dir.File("sipp.out"), dir.Path()));
    ASSERT_TRUE(ua.Start({ZV_SIPUA_PATH, "--bind", "127.0.0.1:0", "uac",
                          "sip:callee@127.0.0.1:" + std::to_string(sippPort), "--calls", "1"},
                         UaLog(), dir.Path()));
    EXPECT_EQ(ua.Wait(90000), 0) << Diagnostics();
    EXPECT_EQ(sipp.Wait(30000), 0) << Diagnostics();
    EXPECT_NE(ReadFile(UaLog()).find("calls: 1 ok, 0 failed"), std::string::npos) << Diagnostics();
}

TEST_F(SippPeer, EveryCallEndsWhenTenPercentOfTheMessagesAreLost)
{
    uint16_t port = StartUa({"uas"});
    ASSERT_NE(port, 0) << Diagnostics();
    // Once a 180 has come, sipp's caller waits for the 200 without end; our 200 goes out three
    // times over 7 s, and when sipp drops all three the call would hold sipp for ever. Its receive
    // time-out fails such a call instead.
    int status = RunSipp(Sipp({"-sn", "uac", "-lost", "10", "-r", "10", "-m", "40", "-recv_timeout", "20000",
                               "127.0.0.1:" + std::to_string(port)}));
    // 0: every call succeeded; 1: some failed. Either way sipp ended before its own time-out.
    EXPECT_TRUE(status == 0 || status == 1) << status << "\n" << Diagnostics();
    auto stats = SippStats(StatFile());
    EXPECT_EQ(stats["SuccessfulCall(C)"] + stats["FailedCall(C)"], 40) << Diagnostics();
    EXPECT_EQ(stats["CurrentCall"], 0);
    // Our side ends its calls too: by BYE, or by the dialog time-outs (9 s without an ACK). Each
    // call sipua saw gives its line when it ends.
    const uint64_t end = ZVMonotonicMs() + 40000;
    while (CountLines(ReadFile(UaLog()), "call ") < 40 && ZVMonotonicMs() < end)
        ZVSleep(100);
    ua.Stop(5000);
    const std::string out = ReadFile(UaLog());
    EXPECT_EQ(out.find("unfinished"), std::string::npos) << out;
    EXPECT_NE(out.find("calls: "), std::string::npos) << out;
}

}  // namespace
