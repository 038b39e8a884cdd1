#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "ZVEventLines.h"
#include "ZVNetServer.h"
#include "ZVNetServerSideSocket.h"
#include "ZVNetTCPServerThread.h"
#include "cmd_test_util.h"

using namespace ZVCmdTest;

namespace {

class CommandServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        Recorder::The().Clear();
        ZVNetCmdExecutors x = RecordingExecutors();
        ZV_NET_SetExecutors(&x);
        server.reset(new CCountServer(8));
        ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
        port = ZV_NET_GetServerPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override
    {
        ZV_NET_StopServer();
        server.reset();
        ZV_NET_SetExecutors(nullptr);
    }
    static bool WaitForCalls(size_t n) { return WaitUntil([n] { return Recorder::The().Count() >= n; }); }
    static bool WaitForConnections(int n) { return WaitUntil([n] { return ZV_NET_GetConnectionCount() == n; }); }
    // A line through another connection has run: what reached the server before it was read.
    void Settle()
    {
        CClient probe(port);
        ASSERT_TRUE(probe.Send("GetChanStatus CH 7\n"));
        ASSERT_TRUE(probe.WaitForLine("Status CH 7|In 0\n"));
    }
    static std::vector<std::string> CallsExceptProbes()
    {
        std::vector<std::string> out;
        for (const std::string& c : Recorder::The().Calls())
            if (c != "GetChanStatus|7")
                out.push_back(c);
        return out;
    }

    std::unique_ptr<CCountServer> server;
    uint16_t port = 0;
};

TEST_F(CommandServer, ALineOverTwoSegmentsRunsOnceWhole)
{
    CClient c(port);
    ASSERT_TRUE(WaitForConnections(1));
    ASSERT_TRUE(c.Send("Make CH 1|Callee 10"));
    Settle();
    EXPECT_TRUE(CallsExceptProbes().empty());
    ASSERT_TRUE(c.Send("01|Caller 20\r\n"));
    ASSERT_TRUE(WaitUntil([] { return CallsExceptProbes().size() == 1; }));
    Settle();
    EXPECT_EQ(CallsExceptProbes(), std::vector<std::string>{"Make|1|1001|20"});
}

TEST_F(CommandServer, TwoClientsInterleavingByteByByteKeepTheirLines)
{
    CClient a(port), b(port);
    ASSERT_TRUE(WaitForConnections(2));
    std::string la = "Make CH 1|Callee aaaa|Caller AAAA\n";
    std::string lb = "Make CH 2|Callee bbbb|Caller BBBB\n";
    for (size_t i = 0; i < la.size(); i++) {
        ASSERT_TRUE(a.Send(&la[i], 1));
        ASSERT_TRUE(b.Send(&lb[i], 1));
    }
    ASSERT_TRUE(WaitForCalls(2));
    Settle();
    // Both complete in the same pass or two; which runs first is the order of reading.
    std::vector<std::string> calls = CallsExceptProbes();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, (std::vector<std::string>{"Make|1|aaaa|AAAA", "Make|2|bbbb|BBBB"}));
}

TEST_F(CommandServer, AClientLeavingMidLineTakesOnlyItsFragment)
{
    {
        CClient a(port);
        ASSERT_TRUE(a.Send("Answer CH 5\nMake CH 3|Callee x"));
    }
    CClient b(port);
    ASSERT_TRUE(b.Send("Callee y\nMake CH 4|Callee z\n"));
    ASSERT_TRUE(WaitForCalls(2));
    ASSERT_TRUE(WaitForConnections(1));
    Settle();
    EXPECT_EQ(CallsExceptProbes(), (std::vector<std::string>{"Answer|5", "Make|4|z|"}));
}

std::atomic<bool> g_gateOpen{true};

TEST_F(CommandServer, ABusyClientDoesNotHoldUpAnother)
{
    ZVNetCmdExecutors x = RecordingExecutors();
    x.Answer = [](int ch) {
        Recorder::The().Add(Join({"Answer", I(ch)}));
        while (!g_gateOpen.load())
            ZVSleep(1);
    };
    ZV_NET_SetExecutors(&x);
    g_gateOpen = false;
    CClient busy(port), other(port);
    ASSERT_TRUE(WaitForConnections(2));
    std::string flood;
    for (int i = 0; i < 2000; i++)
        flood += "Answer CH 1\n";
    std::thread t([&] { busy.Send(flood); });
    // The first line runs and holds the server while the other client's line arrives.
    ASSERT_TRUE(WaitForCalls(1));
    ASSERT_TRUE(other.Send("Answer CH 2\n"));
    g_gateOpen = true;
    t.join();
    ASSERT_TRUE(WaitForCalls(2001));
    std::vector<std::string> calls = Recorder::The().Calls();
    size_t at = std::find(calls.begin(), calls.end(), "Answer|2") - calls.begin();
    EXPECT_LT(at, 200u);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Answer|1"), 2000);
}

TEST_F(CommandServer, HostileBytesAreDroppedAndTheNextGoodLineRuns)
{
    CClient c(port);
    std::string big(1 << 20, 'M');
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(c.Send(big));
    std::mt19937 rng(7);
    std::string noise(5 << 20, '\0');
    for (char& ch : noise)
        ch = (char)(rng() & 0xFF);
    ASSERT_TRUE(c.Send(noise));
    ASSERT_TRUE(c.Send("\nMake CH 1|Callee 9\x01\nMake CH 2|Callee 8\r\n"));
    ASSERT_TRUE(WaitUntil([] { return !CallsExceptProbes().empty(); }, 60000));
    Settle();
    EXPECT_EQ(CallsExceptProbes(), std::vector<std::string>{"Make|2|8|"});
    EXPECT_TRUE(WaitForConnections(1));
}

// The output limit and the kernel's buffers are lowered, so that the client that never reads
// passes the limit after a hundred kilobytes rather than megabytes; ten times that still goes out.
TEST_F(CommandServer, AClientThatNeverReadsIsClosedAndAnotherGetsEveryLineInOrder)
{
    constexpr uint32_t kLimit = 128 * 1024;
    constexpr int kLines = 10000;
    constexpr int kAhead = 200;  // lines the writer runs ahead of the reader: 20 KB, well below the limit
    struct Restore {
        uint32_t limit = CZVNetTCPServerSideSocket::SetOutputLimit(kLimit);
        int sendBuffer = CZVNetTCPServerThread::SetClientSendBuffer(8192);
        ~Restore()
        {
            CZVNetTCPServerSideSocket::SetOutputLimit(limit);
            CZVNetTCPServerThread::SetClientSendBuffer(sendBuffer);
        }
    } restore;
    CClient idle(port, 8192), reader(port);
    ASSERT_TRUE(WaitForConnections(2));
    std::atomic<int> received{0};
    std::atomic<bool> inOrder{true};
    std::thread t([&] {
        for (;;) {
            std::string line = reader.ReadLine(60000);
            if (line.empty())
                return;
            int seq = -1;
            if (sscanf(line.c_str(), "Connected CH 0|Seq %d|", &seq) != 1 || seq != received.load())
                inOrder = false;
            if (++received == kLines)
                return;
        }
    });
    std::string pad(70, 'p');
    char line[160];
    for (int i = 0; i < kLines; i++) {
        snprintf(line, sizeof(line), "Connected CH 0|Seq %08d|Pad %s\n", i, pad.c_str());
        ZV_EVT_Broadcast(0, line);
        // The reader is never more than a few hundred lines behind; the idle client falls
        // behind by all of it.
        if (i % kAhead == kAhead - 1) {
            ASSERT_TRUE(WaitUntil([&] { return received.load() >= i - kAhead; }, 60000));
        }
    }
    t.join();
    EXPECT_EQ(received.load(), kLines);
    EXPECT_TRUE(inOrder.load());
    EXPECT_TRUE(idle.WaitForEnd());
    EXPECT_TRUE(WaitForConnections(1));
}

TEST(CommandServerLimits, TheRealOutputLimitAndSendBufferUnlessATestSetsOthers)
{
    EXPECT_EQ(CZVNetTCPServerSideSocket::GetOutputLimit(), 1024u * 1024u);
    EXPECT_EQ(CZVNetTCPServerSideSocket::SetOutputLimit(4096), 1024u * 1024u);
    EXPECT_EQ(CZVNetTCPServerSideSocket::SetOutputLimit(0), 4096u);
    EXPECT_EQ(CZVNetTCPServerSideSocket::GetOutputLimit(), 1024u * 1024u) << "0 restores the real limit";
    EXPECT_EQ(CZVNetTCPServerThread::SetClientSendBuffer(8192), 0) << "the system's own by default";
    EXPECT_EQ(CZVNetTCPServerThread::SetClientSendBuffer(0), 8192);
}

TEST_F(CommandServer, ManyClientsAreServedAndThe201stIsClosed)
{
    std::vector<std::unique_ptr<CClient>> clients;
    for (int i = 0; i < 150; i++)
        clients.emplace_back(new CClient(port));
    ASSERT_TRUE(WaitForConnections(150));
    for (int i = 0; i < 150; i++)
        ASSERT_TRUE(clients[i]->Send("GetChanStatus CH " + std::to_string(i % 8) + "\n"));
    for (int i = 0; i < 150; i++)
        EXPECT_TRUE(clients[i]->WaitForLine("Status CH " + std::to_string(i % 8) + "|In 0\n")) << i;
    ASSERT_TRUE(WaitForCalls(150));
    for (int i = 150; i < 200; i++)
        clients.emplace_back(new CClient(port));
    ASSERT_TRUE(WaitForConnections(200));
    CClient extra(port);
    EXPECT_TRUE(extra.WaitForEnd());
    EXPECT_EQ(ZV_NET_GetConnectionCount(), 200);
    clients.pop_back();
    ASSERT_TRUE(WaitForConnections(199));
    CClient again(port);
    ASSERT_TRUE(WaitForConnections(200));
}

TEST_F(CommandServer, EndOfInputRunsTheLinesAndSendsTheAnswerBeforeClosing)
{
    CClient c(port);
    ASSERT_TRUE(c.Send("GetChanStatus CH 3\nGetChanStatus CH 4\n"));
    c.ShutdownWrite();
    ASSERT_TRUE(c.WaitForEnd());
    EXPECT_EQ(c.Input(), "Status CH 3|In 0\nStatus CH 4|In 0\n");
    EXPECT_TRUE(WaitForConnections(0));
}

TEST_F(CommandServer, EventsFollowTheChannelsAndMinusOneReachesEveryone)
{
    server.reset();
    CClient early(port);
    ASSERT_TRUE(WaitForConnections(1));
    ZV_EVT_Broadcast(2, "Connected CH 2\n");
    server.reset(new CCountServer(4));
    ZV_EVT_Broadcast(4, "Connected CH 4\n");
    ZV_EVT_Broadcast(3, "Connected CH 3\n");
    CClient late(port);
    ASSERT_TRUE(WaitForConnections(2));
    ASSERT_TRUE(late.Send("GetStatus CH -1\n"));
    EXPECT_EQ(early.ReadLine(), "Connected CH 3\n");
    EXPECT_EQ(early.ReadLine(), "Status Begin 0|End 7\n");
    EXPECT_EQ(late.ReadLine(), "Status Begin 0|End 7\n");
}

TEST_F(CommandServer, OutputGoesOutWholeAndStopSendsWhatIsQueued)
{
    CClient c(port);
    ASSERT_TRUE(WaitForConnections(1));
    std::string first = "Idle CH 1|CODE 0|DESC " + std::string(527, 'd') + "\n";
    std::string second = "Idle CH 1|CODE 0|DESC " + std::string(27, 'e') + "\n";
    ASSERT_EQ(first.size() + second.size(), 600u);
    ZV_EVT_Broadcast(1, first.c_str());
    ZV_EVT_Broadcast(1, second.c_str());
    ZV_EVT_Broadcast(1, "Connected CH 1\n");
    ZV_NET_StopServer();
    ZV_EVT_Broadcast(1, "Ringing CH 1\n");
    ASSERT_TRUE(c.WaitForEnd());
    EXPECT_EQ(c.Input(), first + second + "Connected CH 1\n");
}

// Lines a thread broadcasts while it holds its sends wait on their connection (through nested
// holds) until its outermost hold closes, then arrive in their order, with a line another thread
// wrote meanwhile behind them; an open hold that broadcast nothing holds up no other thread, and a
// release without a hold changes nothing. A pass of the server's own thread takes waiting lines
// along: on a busy machine the pass after the accept can come late enough for that, so lines that
// leave early must have a pass to show for it.
TEST_F(CommandServer, HeldLinesGoOutInOrderWhenTheOutermostHoldCloses)
{
    CClient c(port);
    ASSERT_TRUE(WaitForConnections(1));
    const uint64_t passes = ZV_NET_GetServerPassCount();
    ZV_EVT_HoldSends();
    EXPECT_TRUE(ZV_EVT_SendsHeld());
    std::thread([] { ZV_EVT_Broadcast(1, "Ringing CH 1\n"); }).join();
    EXPECT_EQ(c.ReadLine(), "Ringing CH 1\n");
    ZV_EVT_Broadcast(1, "Offered CH 1\n");
    {
        CZVEventSendHold inner;
        ZV_EVT_Broadcast(2, "Connected CH 2\n");
    }
    EXPECT_TRUE(ZV_EVT_SendsHeld());
    std::thread([] {
        EXPECT_FALSE(ZV_EVT_SendsHeld());
        ZV_EVT_Broadcast(3, "Idle CH 3|CODE 0|DESC \n");
    }).join();
    std::vector<std::string> got;
    for (std::string line = c.ReadLine(50); !line.empty(); line = c.ReadLine(50))
        got.push_back(line);
    if (!got.empty())
        EXPECT_TRUE(WaitUntil([&] { return ZV_NET_GetServerPassCount() > passes; })) << got[0];
    ZV_EVT_ReleaseSends();
    EXPECT_FALSE(ZV_EVT_SendsHeld());
    while (got.size() < 3) {
        std::string line = c.ReadLine();
        if (line.empty())
            break;
        got.push_back(line);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Offered CH 1\n", "Connected CH 2\n", "Idle CH 3|CODE 0|DESC \n"}));
    ZV_EVT_ReleaseSends();
    EXPECT_FALSE(ZV_EVT_SendsHeld());
    ZV_EVT_Broadcast(1, "Connected CH 1\n");
    EXPECT_EQ(c.ReadLine(), "Connected CH 1\n");
    // Held lines still queued when the server stops go out with its last pass.
    ZV_EVT_HoldSends();
    ZV_EVT_Broadcast(1, "Idle CH 1|CODE 0|DESC \n");
    ZV_NET_StopServer();
    ZV_EVT_ReleaseSends();
    ASSERT_TRUE(c.WaitForEnd());
    EXPECT_EQ(c.Input(), "Idle CH 1|CODE 0|DESC \n");
}

// A hold closed keeping its lines leaves them queued, with another thread's later line behind
// them, until anyone sends what holds left (or a pass of the server thread does: when they leave
// is not looked at here, only that they all do, in their order); a hold closed inside another
// keeps nothing.
TEST_F(CommandServer, LinesKeptByAClosedHoldWaitUntilSentInTheirOrder)
{
    CClient c(port);
    ASSERT_TRUE(WaitForConnections(1));
    EXPECT_FALSE(ZV_EVT_ReleaseSendsKeeping());  // no hold
    ZV_EVT_HoldSends();
    EXPECT_FALSE(ZV_EVT_ReleaseSendsKeeping());  // held nothing
    ZV_EVT_HoldSends();
    ZV_EVT_HoldSends();
    ZV_EVT_Broadcast(1, "Offered CH 1\n");
    EXPECT_FALSE(ZV_EVT_ReleaseSendsKeeping());  // the outer hold is still open
    EXPECT_TRUE(ZV_EVT_SendsHeld());
    EXPECT_TRUE(ZV_EVT_ReleaseSendsKeeping());
    EXPECT_FALSE(ZV_EVT_SendsHeld());
    std::thread([] { ZV_EVT_Broadcast(2, "Ringing CH 2\n"); }).join();
    ZV_EVT_Broadcast(1, "Connected CH 1\n");
    std::thread([] { ZV_EVT_SendHeld(); }).join();
    EXPECT_EQ(c.ReadLine(), "Offered CH 1\n");
    EXPECT_EQ(c.ReadLine(), "Ringing CH 2\n");
    EXPECT_EQ(c.ReadLine(), "Connected CH 1\n");
    // Kept lines also go with the next hold that closes the usual way.
    ZV_EVT_HoldSends();
    ZV_EVT_Broadcast(1, "Idle CH 1|CODE 0|DESC \n");
    EXPECT_TRUE(ZV_EVT_ReleaseSendsKeeping());
    {
        CZVEventSendHold hold;
        ZV_EVT_Broadcast(2, "Idle CH 2|CODE 0|DESC \n");
    }
    EXPECT_EQ(c.ReadLine(), "Idle CH 1|CODE 0|DESC \n");
    EXPECT_EQ(c.ReadLine(), "Idle CH 2|CODE 0|DESC \n");
}

TEST_F(CommandServer, AHeldPassOfManyLinesArrivesWholeAndInOrder)
{
    // More than one send's worth (64 KB) gathered by a hold: the sends are cut after a line and
    // what the socket does not take at once follows from the server thread.
    CClient c(port);
    ASSERT_TRUE(WaitForConnections(1));
    constexpr int kLines = 3000;
    std::thread([] {
        CZVEventSendHold hold;
        for (int i = 0; i < kLines; ++i) {
            char line[96];
            snprintf(line, sizeof line, "Status CH %d|In %d|%0*d\n", i % 4, i, 20 + i % 40, i);
            ZV_EVT_Broadcast(i % 4, line);
        }
    }).join();
    for (int i = 0; i < kLines; ++i) {
        char line[96];
        snprintf(line, sizeof line, "Status CH %d|In %d|%0*d\n", i % 4, i, 20 + i % 40, i);
        ASSERT_EQ(c.ReadLine(), line) << i;
    }
}

TEST_F(CommandServer, StartingTwiceKeepsTheFirstAndAPortInUseLeavesNothing)
{
    EXPECT_FALSE(ZV_NET_StartServer("127.0.0.1", 0, 0));
    EXPECT_EQ(ZV_NET_GetServerPort(), port);
    ZV_NET_StopServer();
    EXPECT_EQ(ZV_NET_GetServerPort(), 0);

    // Another program holds the port.
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(other, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(other, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(other, (sockaddr*)&a, &len);
    EXPECT_FALSE(ZV_NET_StartServer("127.0.0.1", ntohs(a.sin_port), 0));
    EXPECT_EQ(ZV_NET_GetServerPort(), 0);
    EXPECT_EQ(ZV_NET_GetConnectionCount(), 0);
    close(other);
    EXPECT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
}

TEST_F(CommandServer, OnlyLoopbackAddressesAreServed)
{
    ZV_NET_StopServer();
    const char* refused[] = {nullptr, "", "0.0.0.0", "192.168.1.10", "10.0.0.1", "128.0.0.1", "localhost",
                             "127.0.0.1 ", "127.1", "::1", "255.255.255.255"};
    for (const char* address : refused) {
        EXPECT_FALSE(ZV_NET_StartServer(address, 0, 0)) << (address ? address : "(null)");
        EXPECT_FALSE(ZV_NET_StartServer(address, 0, 1)) << (address ? address : "(null)");
    }
    EXPECT_FALSE(ZV_NET_StartServer("127.0.0.1", 70000, 0));
    EXPECT_FALSE(ZV_NET_StartServer("127.0.0.1", -1, 0));
    EXPECT_EQ(ZV_NET_GetServerPort(), 0);
    EXPECT_TRUE(ZV_NET_StartServer("127.0.0.2", 0, 0));
    EXPECT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 1));
    EXPECT_FALSE(ZV_NET_StartServer("127.0.0.1", 0, 1));
}

}  // namespace
