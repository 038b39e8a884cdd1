/*
 * Runs real nc and socat processes against the command server living in this test process, over
 * loopback TCP. The fixture installs recording executors and starts the server; each test then
 * launches clients on its port and compares their output and exit status. Covered are clients that
 * send a command and half-close, clients that only listen for events, and a client run under
 * another user id.
 */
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
#include "cmd_peer_program.h"
#include "cmd_test_util.h"

using namespace ZVCmdTest;

namespace {

class CommandPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recorder is shared between tests, and one of them compares its whole list of calls.
        Recorder::The().Clear();
        ZVNetCmdExecutors x = RecordingExecutors();
        ZV_NET_SetExecutors(&x);
        server.reset(new CCountServer(8));
        ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
        // The server was started with port 0, so the number actually in use has to be read back
        // for the clients' command lines.
        port = std::to_string(ZV_NET_GetServerPort());
    }
    void TearDown() override
    {
        // The listening test has already stopped the server itself, so this can be a second stop.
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
    // The -C and crlf variants end the command with CR LF and must get the same answer.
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
        // GTEST_SKIP leaves the whole test, so the nc entries come first and have run by then.
        if (c.needsSocat && !HaveSocat())
            GTEST_SKIP() << "socat is not installed";
        CProgram p;
        ASSERT_TRUE(p.Start(c.argv, "GetChanStatus CH 0\n"));
        EXPECT_EQ(p.Finish(30000), 0) << c.argv[0];
        EXPECT_EQ(p.Output(), "Status CH 0|In 0\n") << c.argv[0] << " " << c.argv[1];
    }
    // The server may notice a client's exit a little later, so the count is waited for.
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
    // Both clients must be connected before the broadcasts, or one could miss the first line.
    ASSERT_TRUE(WaitUntil([] { return ZV_NET_GetConnectionCount() == 2; }));
    ZV_EVT_Broadcast(3, "Connected CH 3\n");
    ZV_EVT_Broadcast(-1, "Status Begin 0|End 7\n");
    // Closing the connections is what ends the clients; otherwise Finish would time out, kill them
    // and return -1.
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
    // The refused client asked for channel 0, so a list holding only channel 1 proves its command
    // never reached an executor.
    EXPECT_EQ(Recorder::The().Calls(), std::vector<std::string>{"GetChanStatus|1"});
}

}  // namespace
