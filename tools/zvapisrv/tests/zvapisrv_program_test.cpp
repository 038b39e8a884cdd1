// zvapisrv run as a user runs it: its exit codes, its ready line, which settings win and how it
// stops. Every run binds port 0 or a port a test holds, and keeps its log in a temporary folder.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "ZVConfigFileThread.h"
#include "peer_util.h"
#include "zvapisrv_options.h"
#include "zvtick.h"

using ZVPeer::CPeerProcess;
using ZVPeer::CTempDir;

namespace {

const std::string kProgram = ZV_ZVAPISRV_PATH;

// A socket that holds a loopback port for as long as it lives.
class CHeldPort {
public:
    CHeldPort(int type)
    {
        m_fd = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            (type == SOCK_STREAM && listen(m_fd, 4) != 0) ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        m_port = ntohs(a.sin_port);
    }
    ~CHeldPort()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// One run of the program in its own temporary folder (its working directory), standard output
// and error in out.txt there.
class CRun {
public:
    // Settings every run gets before the test's own: free ports, the log in the folder.
    std::vector<std::string> BaseArgs()
    {
        return {"--set", "zvsrv.net.port=0", "--set", "zvsrv.sip.ip.port=0", "--set",
                "zvsrv.log.filename=" + m_dir.File("engine.log")};
    }
    bool Start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {kProgram};
        argv.insert(argv.end(), args.begin(), args.end());
        return m_process.Start(argv, m_dir.File("out.txt"), m_dir.Path());
    }
    // Exit status once it ended within ms, -1 when it still runs.
    int Wait(int ms) { return m_process.Wait(ms); }
    std::string Output() { return ZVPeer::ReadFile(m_dir.File("out.txt")); }
    // The ready line's fields; false when it did not come within ms or the program ended.
    bool WaitReady(int ms)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (ZVMonotonicMs() < end) {
            const std::string out = Output();
            const size_t at = out.find("zvapisrv ready: ");
            const size_t eol = at == std::string::npos ? at : out.find('\n', at);
            char address[64] = {}, log[1024] = {};
            if (eol != std::string::npos &&
                sscanf(out.substr(at, eol - at).c_str(),
                       "zvapisrv ready: commands 127.0.0.1:%d, SIP %63[0-9.]:%d, channels %d, log %1023s", &commandPort,
                       address, &sipPort, &channels, log) == 5) {
                sipAddress = address;
                logPath = log;
                return true;
            }
            if (m_process.Wait(20) >= 0)
                return false;
        }
        return false;
    }
    bool Signal(int sig) { return m_process.Signal(sig); }
    pid_t Pid() const { return m_process.Pid(); }
    const CTempDir& Dir() const { return m_dir; }

    int commandPort = 0, sipPort = 0, channels = 0;
    std::string sipAddress, logPath;

private:
    CTempDir m_dir;
    CPeerProcess m_process;
};

}  // namespace

TEST(ZVApiSrvProgram, BadArgumentsExitTwoBeforeAnythingStarts)
{
    const std::vector<std::vector<std::string>> rows = {
        {"--bogus"},
        {"--config", "/nonexistent/ZVAPISrv.ini"},
        {"--set", "no-equals-sign"},
    };
    for (const auto& args : rows) {
        CRun run;
        ASSERT_TRUE(run.Start(args));
        // A sanitized program starts slowly on a loaded machine; it exits at once once it runs.
        EXPECT_EQ(run.Wait(60000), 2) << args[0] << ": " << run.Output();
        const std::string out = run.Output();
        EXPECT_NE(out.find("zvapisrv: "), std::string::npos) << out;
        EXPECT_NE(out.find("usage: zvapisrv"), std::string::npos) << out;
        EXPECT_EQ(out.find("ready"), std::string::npos) << out;
    }
}

TEST(ZVApiSrvProgram, PrintedConfigLoadsAsTheEmbeddedKeys)
{
    CRun run;
    ASSERT_TRUE(run.Start({"--print-config"}));
    ASSERT_EQ(run.Wait(10000), 0) << run.Output();
    const std::string path = run.Dir().File("out.txt");
    CConfigFileThread store(0, false);
    ASSERT_TRUE(store.Load(path.c_str()));
    for (const ZVApiSrvSetting& s : ZVApiSrvDefaults())
        EXPECT_STREQ(store.GetString(s.key, "<absent>"), s.value) << s.key;
    EXPECT_EQ(store.GetCount(), (int)ZVApiSrvDefaults().size());
}

// Embedded settings, then the file (--config or found in the working directory), then --set.
TEST(ZVApiSrvProgram, FileOverridesEmbeddedAndSetOverridesFile)
{
    struct Row {
        const char* name;
        const char* file;  // null: none
        bool byOption;     // --config, else ZVAPISrv.ini in the working directory
        std::vector<std::string> sets;
        int channels;
    } rows[] = {
        {"embedded", nullptr, false, {}, 2},
        {"--config", "zvsrv.sip.spannum.per.board = 2\nzvsrv.sip.channum.per.span = 3\n", true, {}, 6},
        {"found in the working directory", "zvsrv.sip.channum.per.span = 5\n", false, {}, 5},
        {"--set over --config", "zvsrv.sip.spannum.per.board = 2\nzvsrv.sip.channum.per.span = 3\n", true,
         {"--set", "zvsrv.sip.channum.per.span=4"}, 8},
        {"--set over the embedded", nullptr, false, {"--set", "zvsrv.sip.channum.per.span=1"}, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CRun run;
        std::vector<std::string> args = run.BaseArgs();
        if (row.file) {
            const std::string path = run.Dir().File(row.byOption ? "chosen.ini" : "ZVAPISrv.ini");
            ASSERT_TRUE(ZVPeer::WriteFile(path, row.file));
            if (row.byOption)
                args.insert(args.end(), {"--config", path});
        }
        args.insert(args.end(), row.sets.begin(), row.sets.end());
        ASSERT_TRUE(run.Start(args));
        ASSERT_TRUE(run.WaitReady(20000)) << run.Output();
        EXPECT_EQ(run.channels, row.channels) << run.Output();
        ASSERT_TRUE(run.Signal(SIGTERM));
        EXPECT_EQ(run.Wait(15000), 0) << run.Output();
    }
}

TEST(ZVApiSrvProgram, ReadyLineNamesBoundPortsAndTheLog)
{
    CRun run;
    ASSERT_TRUE(run.Start(run.BaseArgs()));
    ASSERT_TRUE(run.WaitReady(20000)) << run.Output();
    EXPECT_GT(run.commandPort, 0);
    EXPECT_GT(run.sipPort, 0);
    EXPECT_EQ(run.sipAddress, "127.0.0.1");
    EXPECT_EQ(run.logPath, run.Dir().File("engine.log"));
    const std::string out = run.Output();
    const std::string port = std::to_string(run.commandPort);
    EXPECT_NE(out.find("nc -d 127.0.0.1 " + port), std::string::npos) << out;
    EXPECT_NE(out.find("socat -u TCP:127.0.0.1:" + port + " STDOUT"), std::string::npos) << out;
    EXPECT_NE(out.find("printf 'Make CH 0|Callee sip:bob@127.0.0.1:5070\\n' | nc -q 1 127.0.0.1 " + port),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("printf 'HangUp CH 0\\n' | nc -q 1 127.0.0.1 " + port), std::string::npos) << out;
    // The engine's log lines go to the file, not among the program's own.
    EXPECT_EQ(out.find("] "), std::string::npos) << out;
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(15000), 0) << run.Output();
}

// top -H, ps -L and a debugger tell the engine's threads apart: none but the main one carries the
// program's name, and the ones a user looks for are there under the name of what they serve.
TEST(ZVApiSrvProgram, EveryThreadIsNamedAfterWhatItServes)
{
    CRun run;
    ASSERT_TRUE(run.Start(run.BaseArgs()));
    ASSERT_TRUE(run.WaitReady(20000)) << run.Output();
    const pid_t pid = run.Pid();
    std::set<std::string> names;
    std::string listing;
    for (const ZVPeer::CThreadName& t : ZVPeer::ListThreads(pid)) {
        if (t.tid != pid)
            names.insert(t.name);
        listing += std::to_string(t.tid) + " " + t.name + "\n";
    }
    EXPECT_EQ(ZVPeer::UnnamedThreads(pid), std::vector<std::string>{}) << listing;
    EXPECT_EQ(names.count("zvapisrv"), 0u) << listing;
    for (const std::string& wanted : {std::string("zv-sip"), "zv-udp:" + std::to_string(run.sipPort), std::string("zv-span0"),
                                      std::string("zv-cmd"), std::string("zv-log"), std::string("zv-timer")})
        EXPECT_EQ(names.count(wanted), 1u) << wanted << " missing from\n" << listing;
    for (const std::string& name : names)
        EXPECT_EQ(name.rfind("zv-", 0), 0u) << listing;
    ASSERT_TRUE(run.Signal(SIGTERM));
    EXPECT_EQ(run.Wait(15000), 0) << run.Output();
}

TEST(ZVApiSrvProgram, SigintAndSigtermShutDownAndExitZero)
{
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        CRun run;
        ASSERT_TRUE(run.Start(run.BaseArgs()));
        ASSERT_TRUE(run.WaitReady(20000)) << run.Output();
        ASSERT_TRUE(run.Signal(sig));
        EXPECT_EQ(run.Wait(15000), 0) << run.Output();
        EXPECT_NE(run.Output().find("zvapisrv: stopped"), std::string::npos) << run.Output();
    }
}

TEST(ZVApiSrvProgram, EngineThatCannotStartExitsOneWithTheReason)
{
    CHeldPort udp(SOCK_DGRAM);
    CHeldPort tcp(SOCK_STREAM);
    ASSERT_GT(udp.Port(), 0);
    ASSERT_GT(tcp.Port(), 0);
    const std::string sipTaken = std::to_string(udp.Port());
    const std::string commandTaken = std::to_string(tcp.Port());
    struct Row {
        const char* name;
        std::vector<std::string> sets;
        std::vector<std::string> reasonParts;
    } rows[] = {
        {"SIP port in use",
         {"--set", "zvsrv.sip.ip.port=" + sipTaken},
         {"127.0.0.1:" + sipTaken, "--set zvsrv.sip.ip.port="}},
        {"command port in use", {"--set", "zvsrv.net.port=" + commandTaken}, {commandTaken}},
        {"command port out of range", {"--set", "zvsrv.net.port=70000"}, {"70000"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CRun run;
        std::vector<std::string> args = run.BaseArgs();
        args.insert(args.end(), row.sets.begin(), row.sets.end());
        ASSERT_TRUE(run.Start(args));
        EXPECT_EQ(run.Wait(20000), 1) << run.Output();
        const std::string out = run.Output();
        EXPECT_NE(out.find("zvapisrv: the engine did not start: "), std::string::npos) << out;
        for (const std::string& part : row.reasonParts)
            EXPECT_NE(out.find(part), std::string::npos) << part << " missing in: " << out;
        EXPECT_EQ(out.find("ready"), std::string::npos) << out;
    }
}
