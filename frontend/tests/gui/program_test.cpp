// ondrelfon run as a user runs it, on the test's own display, with the fake control registered in
// a temporary store: the tray (trayer) brings the closed window back and its menu's "&Exit" ends
// the program with status 0 after stopping the control; a second start hands over to the first
// and exits 0; a start after the first was killed runs; SIGTERM stops the control, and ends the
// program within 2 s (by its own measure, from the signal's arrival to its end) with the settings
// form open or a camera hanging; beside the fake configuration server it takes and applies its
// configuration and finds the server again after a restart. Every process is stopped by its pid
// and every wait is bounded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop_util.h"
#include "frontend_test_util.h"
#include "x11_close.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace ZVDesktop;

// Polls cond every 50 ms for at most ms milliseconds: the program runs in another process, and
// this is how long it may take.
bool WaitFor(const std::function<bool()>& cond, int ms)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The exit status; -1 when it did not exit normally in time (then the caller still owns it),
// 128 + the signal when a signal ended it.
int WaitExit(pid_t pid, int ms)
{
    int status = 0;
    bool done = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, ms);
    if (!done)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// Where a process that does not end hangs, for the failure's message.
std::string Backtrace(pid_t pid)
{
    return Shell("timeout 30 gdb -p " + std::to_string(pid) +
                 " -batch -ex 'thread apply all bt 12' 2>/dev/null | grep -E '^#|^Thread'");
}

void Stop(pid_t& pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    if (WaitExit(pid, 10000) == -1) {
        kill(pid, SIGKILL);
        WaitExit(pid, 10000);
    }
    pid = -1;
}

class OndrelfonRun : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        calls = folder + "/calls.txt";
        output = folder + "/output.txt";
        runtime = folder + "/run";
        ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("ZV_FAKECTRL_LOG", calls.c_str(), 1);
        setenv("ZV_FAKECTRL_EVENTS", (folder + "/events").c_str(), 1);
        // No configuration server to try.
        ASSERT_TRUE(SaveSetting("morquent", "Trelvane", "URL", ""));
        std::string cmd = std::string(ZV_QUORVEL_REGSVR) + " " + ZV_FAKECTRL_LIBRARY + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void TearDown() override
    {
        for (pid_t& p : programs)
            Stop(p);
        Stop(trayer);
        unsetenv("XDG_RUNTIME_DIR");
        unsetenv("ZV_FAKECTRL_LOG");
        unsetenv("ZV_FAKECTRL_EVENTS");
        if (HasFailure())
            fprintf(stderr, "program output:\n%s\ncalls:\n%s\n", Read(output).c_str(), Read(calls).c_str());
        ZVFrontendTemp::TearDown();
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream f(path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    pid_t Start()
    {
        pid_t pid = Spawn({ZV_ONDRELFON}, output);
        programs.push_back(pid);
        return pid;
    }
    void StartTrayer()
    {
        trayer = Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                        "--height", "24", "--SetDockType", "false"},
                       folder + "/trayer.txt");
        ASSERT_GT(trayer, 0);
        ASSERT_TRUE(WaitFor([] { return Shell("xwininfo -root -tree").find("\"panel\"") != std::string::npos; },
                            kSlowMs));
    }
    // Lines of the fake control's file naming member, e.g. "18 Stop".
    int CallCount(const std::string& member)
    {
        std::istringstream in(Read(calls));
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            n += line.find(" " + member) != std::string::npos && line.size() == line.find(" " + member) + member.size() + 1;
        return n;
    }
    std::string calls, output, runtime;
    std::vector<pid_t> programs;
    pid_t trayer = -1;
};

TEST_F(OndrelfonRun, TrayBringsTheClosedWindowBackAndExitEndsTheProgram)
{
    StartTrayer();
    pid_t first = Start();
    ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().size() == 1; }, kSlowMs));
    int x = 0, y = 0;
    ASSERT_TRUE(WaitFor([&] { return TrayIconCentre(&x, &y); }, kSlowMs)) << Shell("xwininfo -root -tree");
    unsigned long window = VisibleMainWindows()[0];
    // The control is created once the window stands.
    EXPECT_TRUE(WaitFor([&] { return CallCount("Create") == 1; }, kSlowMs));

    // The close box hides the window in the tray; a left click on the icon brings it back.
    ASSERT_TRUE(SendDeleteWindow(window));
    ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().empty(); }, kSlowMs));
    // A loaded machine may drop a synthetic click on a window that is still settling: it is
    // given three tries.
    bool restored = false;
    for (int attempt = 0; attempt < 3 && !restored; attempt++) {
        Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1");
        restored = WaitFor([] { return VisibleMainWindows().size() == 1; }, 10000);
    }
    ASSERT_TRUE(restored);

    // Hidden again, a second start brings it back and exits 0 without an icon of its own.
    ASSERT_TRUE(SendDeleteWindow(window));
    ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().empty(); }, kSlowMs));
    pid_t second = Start();
    EXPECT_EQ(WaitExit(second, kSlowMs), 0);
    programs.back() = -1;
    EXPECT_TRUE(WaitFor([] { return VisibleMainWindows().size() == 1; }, kSlowMs));
    EXPECT_EQ(CallCount("Create"), 1);

    // A right click opens the menu; Down Down Return picks "&Exit".
    // Keys sent before the menu holds the keyboard are lost: then Escape and another try. The
    // shutdown stops the control first thing; the exit after it may take long on a loaded machine.
    size_t before = VisibleWindowsOfClass("ondrelfon");
    auto exiting = [&] { return CallCount("Stop") > 0; };
    for (int attempt = 0; attempt < 3 && !exiting(); attempt++) {
        Shell("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 3");
        ASSERT_TRUE(WaitFor([&] { return VisibleWindowsOfClass("ondrelfon") > before || exiting(); }, kSlowMs));
        Shell("xdotool key Down Down Return");
        if (!WaitFor(exiting, 10000))
            Shell("xdotool key Escape");
    }
    const int status = WaitExit(first, kSlowMs);
    EXPECT_EQ(status, 0) << (status == -1 ? Backtrace(first) : "");
    programs.front() = -1;
    EXPECT_EQ(CallCount("Stop"), 1);
    EXPECT_EQ(CallCount("Destroy"), 1);
    // The icon went with it.
    EXPECT_FALSE(TrayIconCentre(&x, &y));
}

TEST_F(OndrelfonRun, SecondStartHandsOverAndAKilledFirstIsTakenOver)
{
    pid_t first = Start();
    ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().size() == 1; }, kSlowMs));
    ASSERT_TRUE(WaitFor([&] { return CallCount("Create") == 1; }, kSlowMs));
    pid_t second = Start();
    EXPECT_EQ(WaitExit(second, kSlowMs), 0);
    programs.back() = -1;
    EXPECT_EQ(VisibleMainWindows().size(), 1u);
    EXPECT_EQ(CallCount("Create"), 1);

    // Killed, the first leaves its lock and socket behind; the next start runs all the same.
    kill(first, SIGKILL);
    EXPECT_EQ(WaitExit(first, kSlowMs), 128 + SIGKILL);
    programs.front() = -1;
    ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().empty(); }, kSlowMs));
    pid_t third = Start();
    ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().size() == 1; }, kSlowMs));
    EXPECT_TRUE(WaitFor([&] { return CallCount("Create") == 2; }, kSlowMs));

    // SIGTERM runs the "&Exit" shutdown.
    kill(third, SIGTERM);
    int status = WaitExit(third, kSlowMs);
    EXPECT_EQ(status, 0) << (status == -1 ? Backtrace(third) : "");
    programs.back() = -1;
    EXPECT_EQ(CallCount("Stop"), 1);
    EXPECT_NE(Read(output).find("No notification area"), std::string::npos);
}

// The number after "listening on 127.0.0.1:" in the fake server's output; 0 before it is there.
int ListeningPort(const std::string& output)
{
    const std::string mark = "listening on 127.0.0.1:";
    const size_t at = output.find(mark);
    return at == std::string::npos ? 0 : atoi(output.c_str() + at + mark.size());
}

size_t Occurrences(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Beside tools/fakecfgsrv (on a free port, found by the name "localhost" as a new user's settings
// have it) the program registers, asks for its configuration and applies it: the doors in its log,
// the account in the control. Killed, the server leaves the program trying every 5 s; a server
// started again on the same port with a changed account gets a fresh registration, and the
// control is restarted with the new account.
TEST_F(OndrelfonRun, ServedConfigurationIsAppliedAndTheServerIsFoundAgainAfterARestart)
{
    const std::string first = folder + "/first.cfg", second = folder + "/second.cfg";
    std::ofstream(first) << "SIPServerURL=pbx;SIPServerPort=5070;SIPUsername=100;SIPPassword=secret1\n\n"
                         << "DoorName=Gate;MSN=17;AnswerDoorDTMF=1;OpenDoorDTMF=#7;HangUpDTMF=9\n"
                         << "DoorName=Side;MSN=18;OpenDoorDTMF=2\n";
    std::ofstream(second) << "SIPServerURL=pbx;SIPServerPort=5070;SIPUsername=101;SIPPassword=secret2\n\n"
                          << "DoorName=Back;MSN=19;OpenDoorDTMF=3\n";
    const std::string served1 = folder + "/server1.txt", served2 = folder + "/server2.txt";
    programs.push_back(Spawn({ZV_FAKECFGSRV, "--port", "0", "--config", first}, served1));
    const size_t server = programs.size() - 1;
    ASSERT_GT(programs[server], 0);
    int port = 0;
    ASSERT_TRUE(WaitFor([&] { return (port = ListeningPort(Read(served1))) > 0; }, kSlowMs)) << Read(served1);
    ASSERT_TRUE(SaveSetting("morquent", "Trelvane", "URL", "localhost"));
    ASSERT_TRUE(SaveSetting("morquent", "Trelvane", "Port", std::to_string(port)));

    Start();
    ASSERT_TRUE(WaitFor([&] { return CallCount("Start") == 1; }, kSlowMs)) << Read(served1);
    // The doors reach the log in their order, the account the control in one go before Start.
    const std::string log = Read(output);
    const size_t gate = log.find("Name=Gate: DTMF Answer=1, Open=#7, HangUp=9");
    EXPECT_NE(gate, std::string::npos);
    EXPECT_NE(log.find("Name=Side: DTMF Answer=, Open=2, HangUp=", gate), std::string::npos);
    // The password travels to the control but never into the log on screen.
    EXPECT_EQ(log.find("secret1"), std::string::npos);
    std::istringstream in(Read(calls));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        if (line.find(" SetZone ") != std::string::npos || line.find(" SetConfigValue ") != std::string::npos ||
            line.find(" Start") != std::string::npos)
            lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));  // after time and number
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "SetZone \"AnyZoneName\"",
                         "SetConfigValue \"zvsrv.sip.reg1.username\" \"100\"",
                         "SetConfigValue \"zvsrv.sip.reg1.authorization\" \"100\"",
                         "SetConfigValue \"zvsrv.sip.reg1.domain\" \"pbx:5070\"",
                         "SetConfigValue \"zvsrv.sip.reg1.proxy\" \"pbx:5070\"",
                         "SetConfigValue \"zvsrv.sip.reg1.password\" \"secret1\"",
                         "SetConfigValue \"zvsrv.sip.reg1.register\" \"1\"",
                         "SetConfigValue \"zvsrv.sip.dtmf.method\" \"3\"",
                         "Start",
                     }));
    // The server saw one well-formed registration and one request.
    const std::string seen = Read(served1);
    EXPECT_EQ(Occurrences(seen, "received: Register PC"), 1u) << seen;
    EXPECT_EQ(Occurrences(seen, "received: configurationa PC"), 1u) << seen;

    // The server goes away: the program sees the close and keeps trying.
    Stop(programs[server]);
    EXPECT_EQ(Read(served1).find("fakecfgsrv: first write"), std::string::npos) << Read(served1);
    EXPECT_EQ(Read(served1).find("fakecfgsrv: request"), std::string::npos) << Read(served1);
    ASSERT_TRUE(WaitFor([&] { return Read(output).find("connection closed by server") != std::string::npos; },
                        kSlowMs));
    ASSERT_TRUE(WaitFor([&] { return Read(output).find("Connection refused (10061)") != std::string::npos; },
                        kSlowMs));

    programs[server] = Spawn({ZV_FAKECFGSRV, "--port", std::to_string(port), "--config", second}, served2);
    ASSERT_GT(programs[server], 0);
    ASSERT_TRUE(WaitFor([&] { return CallCount("Restart") == 1; }, kSlowMs)) << Read(served2) << Read(output);
    EXPECT_NE(Read(output).find("Name=Back: DTMF Answer=, Open=3, HangUp="), std::string::npos);
    EXPECT_NE(Read(calls).find("SetConfigValue \"zvsrv.sip.reg1.username\" \"101\""), std::string::npos);
    EXPECT_EQ(CallCount("Start"), 1);
    const std::string seenAgain = Read(served2);
    EXPECT_EQ(Occurrences(seenAgain, "received: Register PC"), 1u) << seenAgain;
    // The same identifier in both conversations: it was made once and kept.
    const std::string mark = "received: Register PC";
    EXPECT_EQ(seen.substr(seen.find(mark), mark.size() + 36), seenAgain.substr(seenAgain.find(mark), mark.size() + 36));
}

}  // namespace

namespace {

// The pid's exit status after a SIGTERM, -1 when it still ran after kSlowMs (the caller then owns
// it). How long the program took is its own measure (MsAfterStopSignal): from the signal's arrival
// to its end, without the time a loaded machine kept the test from looking.
int Terminate(pid_t pid) { return kill(pid, SIGTERM) == 0 ? WaitExit(pid, kSlowMs) : -1; }

// LeakSanitizer's scan at the program's exit takes about 1.5 s of its own here (more under load),
// which is the tool's time rather than the program's: the runs that time the exit leave it out;
// the other runs of the program (a SIGTERM among them) keep it.
class CNoLeakCheckAtExit {
public:
    CNoLeakCheckAtExit()
    {
        const char* old = getenv("ASAN_OPTIONS");
        m_had = old != nullptr;
        m_old = old ? old : "";
        setenv("ASAN_OPTIONS", (m_old.empty() ? std::string() : m_old + ":").append("detect_leaks=0").c_str(), 1);
    }
    ~CNoLeakCheckAtExit()
    {
        if (m_had)
            setenv("ASAN_OPTIONS", m_old.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }

private:
    bool m_had = false;
    std::string m_old;
};

// SIGTERM ends the program within 2 s with status 0 in each state an unattended intercom may be
// in, the control stopped on the way (the control hangs up its calls at Stop): with the settings
// form open (a modal loop of its own), and with a camera that hangs in its connect (a configured
// RTSP camera that takes the connection and never answers).
TEST_F(OndrelfonRun, SigtermEndsTheProgramWithinTwoSecondsWithTheSettingsFormOpen)
{
    CNoLeakCheckAtExit timed;
    pid_t pid = Start();
    ASSERT_TRUE(WaitFor([] { return VisibleMainWindows().size() == 1; }, kSlowMs));
    ASSERT_TRUE(WaitFor([&] { return CallCount("Create") == 1; }, kSlowMs));
    const unsigned long window = VisibleMainWindows()[0];
    // A click on the status line opens the form; a click lost to a window still settling is
    // tried again.
    bool open = false;
    for (int attempt = 0; attempt < 3 && !open; attempt++) {
        Shell("xdotool mousemove --window " + std::to_string(window) + " 100 380 click 1");
        open = WaitFor([] { return !Shell("xdotool search --onlyvisible --name '^Info - Settings$' 2>/dev/null").empty(); },
                       10000);
    }
    ASSERT_TRUE(open);
    const int status = Terminate(pid);
    EXPECT_EQ(status, 0) << (status == -1 ? Backtrace(pid) : "");
    if (status != -1)
        programs.back() = -1;
    const long took = MsAfterStopSignal(Read(output));
    EXPECT_GE(took, 0) << "no line of the program's end";
    EXPECT_LT(took, 2000);
    EXPECT_EQ(CallCount("Stop"), 1);
}

TEST_F(OndrelfonRun, SigtermEndsTheProgramWithinTwoSecondsWithACameraHangingInItsConnect)
{
    // Takes connections (the system completes them) and never answers.
    const int camera = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(camera, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(getsockname(camera, (sockaddr*)&a, &len), 0);
    ASSERT_EQ(listen(camera, 8), 0);
    const std::string config = folder + "/camera.cfg";
    std::ofstream(config) << "SIPServerURL=pbx;SIPServerPort=5070;SIPUsername=100;SIPPassword=pw\n\n"
                          << "CameraName=Gate;CameraURL=rtsp://127.0.0.1:" << ntohs(a.sin_port) << "/cam\n";
    const std::string served = folder + "/server.txt";
    programs.push_back(Spawn({ZV_FAKECFGSRV, "--port", "0", "--config", config}, served));
    int port = 0;
    ASSERT_TRUE(WaitFor([&] { return (port = ListeningPort(Read(served))) > 0; }, kSlowMs)) << Read(served);
    ASSERT_TRUE(SaveSetting("morquent", "Trelvane", "URL", "127.0.0.1"));
    ASSERT_TRUE(SaveSetting("morquent", "Trelvane", "Port", std::to_string(port)));

    CNoLeakCheckAtExit timed;
    pid_t pid = Start();
    ASSERT_TRUE(WaitFor([&] { return CallCount("Start") == 1; }, kSlowMs)) << Read(served);
    // The camera's connection is there; its request stays unanswered.
    pollfd p{camera, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kSlowMs), 1);
    const int held = accept(camera, nullptr, nullptr);
    ASSERT_GE(held, 0);
    const int status = Terminate(pid);
    EXPECT_EQ(status, 0) << (status == -1 ? Backtrace(pid) : "");
    if (status != -1)
        programs.back() = -1;
    const long took = MsAfterStopSignal(Read(output));
    EXPECT_GE(took, 0) << "no line of the program's end";
    EXPECT_LT(took, 2000);
    EXPECT_EQ(CallCount("Stop"), 1);
    close(held);
    close(camera);
}

}  // namespace
