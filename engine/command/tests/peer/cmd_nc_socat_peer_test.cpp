#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ZVEventLines.h"
#include "ZVNetServer.h"
#include "cmd_test_util.h"

using namespace ZVCmdTest;

namespace {

// A plain client program with its standard input fed from a string (closed after it, as a shell
// pipe does) and its standard output collected.
class CProgram {
public:
    ~CProgram() { Finish(0); }
    bool Start(const std::vector<std::string>& argv, const std::string& input, bool closeInput = true)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_out = out[0];
        m_in = in[1];
        if (!input.empty() && write(m_in, input.data(), input.size()) != (ssize_t)input.size())
            return false;
        if (closeInput)
            CloseInput();
        return m_pid > 0;
    }
    void CloseInput()
    {
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }
    // Reads the output until the program ends (or ms pass: then it is killed); the exit status,
    // -1 when it had to be killed.
    int Finish(int ms)
    {
        if (m_pid <= 0)
            return m_status;
        uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        for (;;) {
            pollfd p{m_out, POLLIN, 0};
            uint64_t now = ZVMonotonicMs();
            if (now >= end || poll(&p, 1, (int)(end - now)) <= 0)
                break;
            char buf[4096];
            ssize_t n = read(m_out, buf, sizeof(buf));
            if (n <= 0)
                break;
            m_text.append(buf, (size_t)n);
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == 0) {
            uint64_t grace = ZVMonotonicMs() + 5000;
            while (waitpid(m_pid, &status, WNOHANG) == 0) {
                if (ZVMonotonicMs() > grace || ms == 0) {
                    kill(m_pid, SIGKILL);
                    waitpid(m_pid, &status, 0);
                    status = -1;
                    break;
                }
                ZVSleep(10);
            }
        }
        m_status = status == -1 ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        m_pid = -1;
        CloseInput();
        close(m_out);
        return m_status;
    }
    const std::string& Output() const { return m_text; }

private:
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1;
    int m_status = -1;
    std::string m_text;
};

const char* Nc() { return access("/bin/nc.openbsd", X_OK) == 0 ? "/bin/nc.openbsd" : "nc"; }
bool HaveSocat() { return access("/usr/bin/socat", X_OK) == 0; }

class CommandPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::The().Clear();
        ZVNetCmdExecutors x = RecordingExecutors();
        ZV_NET_SetExecutors(&x);
        server.reset(new CCountServer(8));
        ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
        port = std::to_string(ZV_NET_GetServerPort());
    }
    void TearDown() override
    {
        ZV_NET_StopServer();
        server.reset();
        ZV_NET_SetExecutors(nullptr);
    }
    std::unique_ptr<CCountServer> server;
    std::string port;
};

// nc and socat send their line, half-close when their input ends, then read: the answer must
// come before the server closes.
TEST_F(CommandPeer, ClientsThatHalfCloseGetTheirAnswer)
{
    struct {
        std::vector<std::string> argv;
        bool needsSocat;
    } clients[] = {
        {{Nc(), "-q", "1", "127.0.0.1", port}, false},
        {{Nc(), "-C", "-q", "1", "127.0.0.1", port}, false},
        {{"socat", "-t", "1", "-", "TCP:127.0.0.1:" + port}, true},
        {{"socat", "-t", "1", "-", "TCP:127.0.0.1:" + port + ",crlf"}, true},
    };
    for (auto& c : clients) {
        if (c.needsSocat && !HaveSocat())
            GTEST_SKIP() << "socat is not installed";
        CProgram p;
        ASSERT_TRUE(p.Start(c.argv, "GetChanStatus CH 0\n"));
        EXPECT_EQ(p.Finish(30000), 0) << c.argv[0];
        EXPECT_EQ(p.Output(), "Status CH 0|In 0\n") << c.argv[0] << " " << c.argv[1];
    }
    EXPECT_TRUE(WaitUntil([] { return ZV_NET_GetConnectionCount() == 0; }));
}

// Listening clients receive the event lines and end with status 0 when the server closes.
TEST_F(CommandPeer, ListeningClientsGetEventsAndEndAtClose)
{
    if (!HaveSocat())
        GTEST_SKIP() << "socat is not installed";
    CProgram nc, socat;
    ASSERT_TRUE(nc.Start({Nc(), "-d", "127.0.0.1", port}, "", false));
    ASSERT_TRUE(socat.Start({"socat", "-u", "TCP:127.0.0.1:" + port, "STDOUT"}, "", false));
    ASSERT_TRUE(WaitUntil([] { return ZV_NET_GetConnectionCount() == 2; }));
    ZV_EVT_Broadcast(3, "Connected CH 3\n");
    ZV_EVT_Broadcast(-1, "Status Begin 0|End 7\n");
    ZV_NET_StopServer();
    EXPECT_EQ(nc.Finish(30000), 0);
    EXPECT_EQ(socat.Finish(30000), 0);
    EXPECT_EQ(nc.Output(), "Connected CH 3\nStatus Begin 0|End 7\n");
    EXPECT_EQ(socat.Output(), "Connected CH 3\nStatus Begin 0|End 7\n");
}

// Only the engine's own user (and root) may drive it.
TEST_F(CommandPeer, AnotherUsersClientIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    CProgram other;
    ASSERT_TRUE(other.Start({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", Nc(), "-q", "1",
                             "127.0.0.1", port},
                            "GetChanStatus CH 0\n"));
    EXPECT_EQ(other.Finish(30000), 0);  // it ran, and the server closed on it
    EXPECT_EQ(other.Output(), "");
    CProgram own;
    ASSERT_TRUE(own.Start({Nc(), "-q", "1", "127.0.0.1", port}, "GetChanStatus CH 1\n"));
    EXPECT_EQ(own.Finish(30000), 0);
    EXPECT_EQ(own.Output(), "Status CH 1|In 0\n");
    EXPECT_EQ(Recorder::The().Calls(), std::vector<std::string>{"GetChanStatus|1"});
}

}  // namespace
