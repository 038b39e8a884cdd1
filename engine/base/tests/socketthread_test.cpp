#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVSocket.h"
#include "ZVSocketOutBuffer.h"
#include "ZVTCPClientThread.h"
#include "ZVTCPServerThread.h"
#include "ZVUDPServerThread.h"
#include "zvtick.h"

namespace {

// Waits for a condition that another thread brings about; the limit only keeps a broken build
// from hanging.
bool WaitUntil(const std::function<bool()>& done, uint64_t limitMs = 10000)
{
    uint64_t end = ZVMonotonicMs() + limitMs;
    while (!done()) {
        if (ZVMonotonicMs() > end)
            return false;
        ZVSleep(2);
    }
    return true;
}

std::string Pattern(size_t n, int seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = (char)((i * 7 + (size_t)seed * 13) & 0xFF);
    return s;
}

// A port with nothing listening on it.
uint16_t ClosedPort()
{
    CTCPSocket s;
    s.Create();
    s.Bind(0, "127.0.0.1");
    uint16_t port = 0;
    s.GetLocalAddr(nullptr, &port);
    return port;
}

// Echoes every byte back to the client it came from.
class CEchoServer : public CTCPServerThread {
public:
    ~CEchoServer() override { StopServer(); }
    CTCPSocket* NewSocket() override { return new CTCPBufferedSocket(); }
    void OnNewClient(CTCPSocket*) override { connected++; }
    void OnDisconnected(CTCPSocket* s) override
    {
        CTCPServerThread::OnDisconnected(s);
        disconnected++;
    }
    void OnSocketRead(CTCPSocket* s, int n) override
    {
        int got = s->Recv(m_pRecvBuffer, std::min(n, m_nRecvBufferSize));
        if (got <= 0)
            return;
        received += got;
        if (echo)
            static_cast<CTCPBufferedSocket*>(s)->Write(m_pRecvBuffer, (uint32_t)got);
    }
    std::atomic<int> connected{0}, disconnected{0};
    std::atomic<int64_t> received{0};
    std::atomic<bool> echo{true};
};

// Keeps what each connection receives.
class CCollectClient : public CTCPClientThread {
public:
    ~CCollectClient() override
    {
        StopAndJoin(200);
        CloseAll();
    }
    CTCPSocket* NewSocket() override { return new CTCPBufferedSocket(); }
    void OnNewConnection(CTCPSocket*) override { connected++; }
    void OnDisconnected(CTCPSocket* s) override
    {
        CTCPClientThread::OnDisconnected(s);
        disconnected++;
    }
    void OnSocketError(CTCPSocket* s) override
    {
        CTCPClientThread::OnSocketError(s);
        errors++;
    }
    void OnSocketRead(CTCPSocket* s, int n) override
    {
        int got = s->Recv(m_pRecvBuffer, std::min(n, m_nRecvBufferSize));
        if (got <= 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        data[s].append(m_pRecvBuffer, (size_t)got);
    }
    size_t Received(CTCPSocket* s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return data[s].size();
    }
    std::string Data(CTCPSocket* s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return data[s];
    }
    std::atomic<int> connected{0}, disconnected{0}, errors{0};
    std::mutex mutex;
    std::map<CTCPSocket*, std::string> data;
};

TEST(TCPSocketThreaded, SeveralClientsExchangeDataBothWays)
{
    CEchoServer server;
    ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
    ASSERT_NE(server.GetListenPort(), 0);
    CCollectClient client;
    ASSERT_TRUE(client.Start(true));

    constexpr int kClients = 5;
    constexpr size_t kBytes = 300000;  // many reads and many partial sends on each side
    std::vector<CTCPBufferedSocket*> sockets;
    for (int i = 0; i < kClients; i++) {
        auto* s = static_cast<CTCPBufferedSocket*>(client.Connect("127.0.0.1", server.GetListenPort()));
        ASSERT_NE(s, nullptr);
        // Written while the connection is still under way: it goes out once connected.
        ASSERT_TRUE(s->Write(Pattern(kBytes, i).data(), (uint32_t)kBytes));
        sockets.push_back(s);
    }
    ASSERT_TRUE(WaitUntil([&] {
        for (auto* s : sockets)
            if (client.Received(s) < kBytes)
                return false;
        return true;
    }));
    for (int i = 0; i < kClients; i++)
        EXPECT_EQ(client.Data(sockets[i]), Pattern(kBytes, i)) << i;
    EXPECT_EQ(server.connected.load(), kClients);
    EXPECT_EQ(client.connected.load(), kClients);
    EXPECT_EQ(server.GetClientCount(), kClients);

    // Stopping the server closes every client; the client thread sees each one go.
    server.StopServer();
    EXPECT_EQ(server.GetClientCount(), 0);
    EXPECT_EQ(server.disconnected.load(), kClients);
    // The connection leaves the table before its close is reported: wait for both.
    ASSERT_TRUE(WaitUntil([&] { return client.GetConnectionCount() == 0 && client.disconnected.load() >= kClients; }));
    EXPECT_EQ(client.disconnected.load(), kClients);
}

TEST(TCPSocketThreaded, ClientThatLeavesMidStreamIsClosedAndForgotten)
{
    CEchoServer server;
    server.echo = false;
    ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
    struct {
        const char* how;
        bool reset;
    } cases[] = {{"close", false}, {"reset", true}};
    int n = 0;
    for (const auto& c : cases) {
        CTCPSocket raw;
        ASSERT_TRUE(raw.Create());
        raw.Connect("127.0.0.1", server.GetListenPort());
        ASSERT_TRUE(WaitUntil([&] { return server.connected.load() == n + 1; })) << c.how;
        std::string part = Pattern(5000, n);
        ASSERT_TRUE(WaitUntil([&] { return raw.Send(part.data(), (int)part.size()) == (int)part.size(); }));
        ASSERT_TRUE(WaitUntil([&] { return server.received.load() == 5000 * (n + 1); })) << c.how;
        if (c.reset) {
            linger l{1, 0};
            setsockopt(raw.GetHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        }
        raw.Close();
        n++;
        ASSERT_TRUE(WaitUntil([&] { return server.disconnected.load() == n; })) << c.how;
        EXPECT_EQ(server.GetClientCount(), 0) << c.how;
    }
    EXPECT_TRUE(server.IsThreadAlive());
}

TEST(TCPSocketThreaded, PortInUseGivesFalseAndNoThread)
{
    CTCPSocket holder;
    ASSERT_TRUE(holder.Create());
    ASSERT_TRUE(holder.Bind(0, "127.0.0.1"));
    ASSERT_TRUE(holder.Listen(5));
    uint16_t port = 0;
    holder.GetLocalAddr(nullptr, &port);

    CEchoServer server;
    EXPECT_FALSE(server.StartServer("127.0.0.1", port));
    EXPECT_FALSE(server.IsThreadAlive());
    EXPECT_EQ(server.GetListenSocket().GetHandle(), INVALID_SOCKET);
    EXPECT_FALSE(server.StartServer("not-an-address", 0));
    EXPECT_FALSE(server.IsThreadAlive());
    // The object stays usable.
    EXPECT_TRUE(server.StartServer("127.0.0.1", 0));
    EXPECT_TRUE(server.IsThreadAlive());
}

TEST(TCPSocketThreaded, ClientsBeyondTheLimitAreClosedAtOnce)
{
    CEchoServer server;
    ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
    std::vector<std::unique_ptr<CTCPSocket>> raws;
    for (int i = 0; i < CTCPServerThread::kMaxClients + 1; i++) {
        raws.emplace_back(new CTCPSocket());
        ASSERT_TRUE(raws.back()->Create());
        raws.back()->Connect("127.0.0.1", server.GetListenPort());
        // One at a time, so that the last to be accepted is the last one made.
        ASSERT_TRUE(WaitUntil([&] { return server.connected.load() == std::min(i + 1, (int)CTCPServerThread::kMaxClients); }));
    }
    // The 201st sees its connection end; the first 200 stay.
    CTCPSocket& last = *raws.back();
    char byte;
    ASSERT_TRUE(WaitUntil([&] { return last.Recv(&byte, 1) == 0 || (WSAGetLastError() != WSAEWOULDBLOCK && WSAGetLastError() != WSAENOTCONN); }));
    EXPECT_EQ(server.GetClientCount(), CTCPServerThread::kMaxClients);
    EXPECT_EQ(server.connected.load(), CTCPServerThread::kMaxClients);
    EXPECT_EQ(raws[0]->Recv(&byte, 1), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
}

TEST(TCPSocketThreaded, RefusedConnectionIsReportedNotConnected)
{
    CCollectClient client;
    ASSERT_TRUE(client.Start(true));
    CTCPSocket* s = client.Connect("127.0.0.1", ClosedPort());
    if (s) {  // under way: the thread finds out
        ASSERT_TRUE(WaitUntil([&] { return client.GetConnectionCount() == 0; }));
    }
    EXPECT_EQ(client.connected.load(), 0);
    EXPECT_EQ(client.disconnected.load(), 0);
    EXPECT_EQ(client.errors.load(), s ? 1 : 0);
    EXPECT_EQ(client.Connect("no such host", 80), nullptr);
}

TEST(TCPSocketThreaded, CloseRequestedFromAnotherThread)
{
    CEchoServer server;
    ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
    CCollectClient client;
    ASSERT_TRUE(client.Start(true));
    CTCPSocket* s = client.Connect("127.0.0.1", server.GetListenPort());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return server.connected.load() == 1 && client.connected.load() == 1; }));
    s->RequestClose();
    ASSERT_TRUE(WaitUntil([&] { return client.GetConnectionCount() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; }));
    EXPECT_EQ(client.disconnected.load(), 1);
}

// Keeps every datagram it reads.
class CUDPCollect : public CUDPServerThread {
public:
    ~CUDPCollect() override { Stop(200); }
    void OnSocketOpened(CUDPSocket*) override { opened++; }
    void OnSocketRead(CUDPSocket* s, int n) override
    {
        int got = s->RecvFrom(m_pRecvBuffer, std::min(n, m_nRecvBufferSize), nullptr, nullptr);
        if (got < 0)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        datagrams.emplace_back(m_pRecvBuffer, (size_t)got);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return datagrams.size();
    }
    std::atomic<int> opened{0};
    std::mutex mutex;
    std::vector<std::string> datagrams;
};

TEST(UDPSocketThreaded, DatagramsInOrderAndEmptyOnesDropped)
{
    CUDPCollect server;
    CUDPSocket* s = server.OpenSocket("127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->GetState(), ZV_SOCKET_CONNECTED);
    ZVUDPSocketEntry entry{};
    ASSERT_TRUE(server.GetEntry(s, &entry));
    EXPECT_STREQ(entry.address, "127.0.0.1");
    ASSERT_NE(entry.port, 0);
    ASSERT_TRUE(server.Start(true));

    CUDPSocket tx;
    ASSERT_TRUE(tx.Create());
    const std::string big = Pattern(60000, 3);
    EXPECT_EQ(tx.SendTo("one", 3, entry.port, "127.0.0.1"), 3);
    EXPECT_EQ(tx.SendTo("", 0, entry.port, "127.0.0.1"), 0);
    EXPECT_EQ(tx.SendTo("two", 3, entry.port, "127.0.0.1"), 3);
    EXPECT_EQ(tx.SendTo(big.data(), (int)big.size(), entry.port, "127.0.0.1"), (int)big.size());
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 3; }));
    {
        std::lock_guard<std::mutex> lock(server.mutex);
        EXPECT_EQ(server.datagrams[0], "one");
        EXPECT_EQ(server.datagrams[1], "two");
        EXPECT_EQ(server.datagrams[2], big);
    }
    // The empty datagram left the socket as it was: same object, opened once.
    EXPECT_TRUE(server.GetEntry(s, nullptr));
    EXPECT_EQ(server.opened.load(), 1);
    EXPECT_EQ(server.GetSocketCount(), 1);

    EXPECT_TRUE(server.Stop(200));
    EXPECT_EQ(server.GetSocketCount(), 0);
}

TEST(UDPSocketThreaded, PortInUseIsRefused)
{
    CUDPSocket held;
    ASSERT_TRUE(held.Create());
    ASSERT_TRUE(held.Bind(0, "127.0.0.1"));
    uint16_t port = 0;
    held.GetLocalAddr(nullptr, &port);
    CUDPCollect server;
    EXPECT_EQ(server.OpenSocket("127.0.0.1", port), nullptr);
    EXPECT_EQ(server.OpenSocket("localhost", 0), nullptr);
    EXPECT_EQ(server.GetSocketCount(), 0);
    EXPECT_EQ(server.opened.load(), 0);
}

TEST(UDPSocketThreaded, ReopenBindsTheSamePortAfterThePause)
{
    CUDPCollect server;
    CUDPSocket* s = server.OpenSocket("127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    ZVUDPSocketEntry before{};
    server.GetEntry(s, &before);

    DWORD savedOffset = ZVGetTickOffset();
    std::atomic<CUDPSocket*> reopened{nullptr};
    std::atomic<bool> done{false};
    std::thread t([&] {
        reopened = server.ReopenSocket(s);
        done = true;
    });
    // The pause runs on tick time: move it on rather than wait.
    while (!done) {
        ZVAdvanceTicks(CUDPServerThread::kReopenDelayMs);
        ZVSleep(5);
    }
    t.join();
    ZVSetTickOffset(savedOffset);

    ASSERT_NE(reopened.load(), nullptr);
    ZVUDPSocketEntry after{};
    ASSERT_TRUE(server.GetEntry(reopened, &after));
    EXPECT_EQ(after.port, before.port);
    EXPECT_STREQ(after.address, "127.0.0.1");
    EXPECT_EQ(server.GetSocketCount(), 1);
    EXPECT_EQ(server.opened.load(), 2);

    ASSERT_TRUE(server.Start(true));
    CUDPSocket tx;
    ASSERT_TRUE(tx.Create());
    tx.SendTo("again", 5, after.port, "127.0.0.1");
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));
}

// Waits a whole minute in poll whenever it is idle, so that anything it notices sooner came from a
// ring of its line.
class CUDPSleepyCollect : public CUDPCollect {
public:
    int PollWaitMs() override
    {
        idleWaits++;
        return 60000;
    }
    std::atomic<int> idleWaits{0};
};

TEST(UDPSocketThreaded, AThreadWaitingInPollLeavesItsSocketListToOtherThreads)
{
    CUDPSleepyCollect server;
    CUDPSocket* first = server.OpenSocket("127.0.0.1", 0);
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(server.Start(true));
    ASSERT_TRUE(WaitUntil([&] { return server.idleWaits.load() >= 1; }));

    // Another thread opens a socket and reads the list while the server waits in poll.
    std::atomic<bool> done{false};
    std::atomic<uint16_t> port{0};
    std::thread other([&] {
        CUDPSocket* second = server.OpenSocket("127.0.0.1", 0);
        ZVUDPSocketEntry entry{};
        if (second && server.GetEntry(second, &entry) && server.GetSocketCount() == 2)
            port = entry.port;
        done = true;
    });
    const bool listFree = WaitUntil([&] { return done.load(); });
    if (!listFree)
        server.SignalStop();  // ends the wait, so that the other thread can finish
    other.join();
    ASSERT_TRUE(listFree);
    ASSERT_NE(port.load(), 0);

    // The new socket is polled at once (its opening rang the line), not after the minute.
    CUDPSocket tx;
    ASSERT_TRUE(tx.Create());
    EXPECT_EQ(tx.SendTo("new", 3, port.load(), "127.0.0.1"), 3);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));

    // A socket closed by another thread leaves the set of the waiting poll; the rest still reads.
    const int waits = server.idleWaits.load();
    ASSERT_TRUE(WaitUntil([&] { return server.idleWaits.load() > waits; }));
    server.CloseSocket(first);
    EXPECT_EQ(server.GetSocketCount(), 1);
    EXPECT_EQ(tx.SendTo("again", 5, port.load(), "127.0.0.1"), 5);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 2; }));
    // The stop rings the line too: the minute's wait ends at once.
    EXPECT_TRUE(server.Stop(2000));
}

// A socket that asks to write only while its owner holds a request to write: each writable
// event answers one request.
class CUDPAskingSocket : public CUDPSocket {
public:
    bool WantsWrite() override { return requests.load() > 0; }
    std::atomic<int> requests{0};
};

class CUDPSleepyWriter : public CUDPSleepyCollect {
public:
    CUDPSocket* NewSocket() override { return new CUDPAskingSocket(); }
    void OnSocketWrite(CUDPSocket* s) override
    {
        auto* asking = static_cast<CUDPAskingSocket*>(s);
        if (asking->requests.load() > 0) {
            asking->requests--;
            writes++;
        }
    }
    std::atomic<int> writes{0};
};

// The line is read only in passes it was rung for: a ring that comes after passes that only
// datagrams woke (or while a burst is read) still ends the minute's wait, every time.
TEST(UDPSocketThreaded, RingsBetweenAndDuringReadsAreNeverLost)
{
    CUDPSleepyWriter server;
    auto* s = static_cast<CUDPAskingSocket*>(server.OpenSocket("127.0.0.1", 0));
    ASSERT_NE(s, nullptr);
    ZVUDPSocketEntry entry{};
    ASSERT_TRUE(server.GetEntry(s, &entry));
    ASSERT_TRUE(server.Start(true));
    CUDPSocket tx;
    ASSERT_TRUE(tx.Create());
    size_t sent = 0;
    struct Step {
        const char* name;
        int datagramsBefore;  // read (and waited for) before the ring
        bool ringDuringBurst;  // the ring goes out right behind a burst still being read
    };
    const Step steps[] = {
        {"ring with nothing read before", 0, false},
        {"ring after one datagram's pass", 1, false},
        {"ring after a burst's passes", 40, false},
        {"ring behind a burst", 40, true},
        {"ring behind one datagram", 1, true},
    };
    for (int round = 0; round < 20; round++) {
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            for (int i = 0; i < step.datagramsBefore; i++, sent++) {
                ASSERT_EQ(tx.SendTo("d", 1, entry.port, "127.0.0.1"), 1);
            }
            if (!step.ringDuringBurst) {
                ASSERT_TRUE(WaitUntil([&] { return server.Count() == sent; }));
            }
            const int writes = server.writes.load();
            s->requests++;
            server.GetWaker().Wake();
            ASSERT_TRUE(WaitUntil([&] { return server.writes.load() == writes + 1; }, 5000)) << "round " << round;
            ASSERT_TRUE(WaitUntil([&] { return server.Count() == sent; }));
        }
    }
    EXPECT_TRUE(server.Stop(2000));
}

// Empties a readable socket in one go and notes which pass read each datagram; rests as long as
// the test says once traffic is steady, and reports its next due work as the test says.
class CUDPRestingCollect : public CUDPCollect {
public:
    bool OnSocketDrain(CUDPSocket* s) override
    {
        const int pass = ++passes;
        char buffer[64];
        for (;;) {
            int got = s->RecvFrom(buffer, sizeof(buffer), nullptr, nullptr);
            if (got < 0)
                return true;
            std::lock_guard<std::mutex> lock(mutex);
            datagrams.emplace_back(buffer, (size_t)got);
            passOf.push_back(pass);
        }
    }
    int BusyRestUs() override { return restUs.load(); }
    int PollWaitMs() override { return dueMs.load(); }
    std::vector<int> Passes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return passOf;
    }
    std::atomic<int> passes{0};
    std::atomic<int> restUs{60 * 1000 * 1000};
    std::atomic<int> dueMs{60000};
    std::vector<int> passOf;
};

// Under steady traffic the thread rests after a read and takes what came meanwhile in one pass;
// the rest ends early at a ring (a stop among them) and at the thread's next due work.
TEST(UDPSocketThreaded, SteadyTrafficIsReadTogetherAfterARestThatRingsAndDueWorkCutShort)
{
    CUDPRestingCollect server;
    CUDPSocket* s = server.OpenSocket("127.0.0.1", 0);
    ASSERT_NE(s, nullptr);
    ZVUDPSocketEntry entry{};
    ASSERT_TRUE(server.GetEntry(s, &entry));
    ASSERT_TRUE(server.Start(true));
    CUDPSocket tx;
    ASSERT_TRUE(tx.Create());
    auto send = [&](const char* text) { return tx.SendTo(text, (int)strlen(text), entry.port, "127.0.0.1"); };

    // The first datagram after quiet is read at once, and so is the next (nothing was read
    // recently when it came in): two passes, then the thread rests for a minute.
    ASSERT_EQ(send("a"), 1);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 1; }));
    ASSERT_EQ(send("b"), 1);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 2; }));
    ASSERT_EQ(send("c"), 1);
    ASSERT_EQ(send("d"), 1);
    ASSERT_EQ(send("e"), 1);
    ZVSleep(100);
    EXPECT_EQ(server.Count(), 2u) << "datagrams were read during the rest";

    // A ring ends the rest: the three are read in one pass.
    server.dueMs = 20;
    server.GetWaker().Wake();
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 5; }, 5000));
    std::vector<int> passes = server.Passes();
    ASSERT_EQ(passes.size(), 5u);
    EXPECT_NE(passes[0], passes[1]);
    EXPECT_NE(passes[1], passes[2]);
    EXPECT_EQ(passes[2], passes[3]);
    EXPECT_EQ(passes[3], passes[4]);

    // Work due in 20 ms cuts the minute's rest short: a datagram sent meanwhile is read soon.
    ASSERT_EQ(send("f"), 1);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 6; }, 5000));
    ASSERT_EQ(send("g"), 1);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 7; }, 5000));

    // A stop rings the line: it does not wait for the end of a minute's rest.
    server.dueMs = 60000;
    ASSERT_EQ(send("h"), 1);
    ASSERT_TRUE(WaitUntil([&] { return server.Count() == 8; }, 5000));
    const uint64_t before = ZVMonotonicMs();
    EXPECT_TRUE(server.Stop(5000));
    EXPECT_LT(ZVMonotonicMs() - before, 5000u);
}

// An echo server that waits a whole minute in poll whenever it is idle.
class CSleepyEchoServer : public CEchoServer {
public:
    int PollWaitMs() override { return 60000; }
};

TEST(TCPSocketThreaded, OutputAndCloseRequestsFromAnotherThreadWakeAWaitingPoll)
{
    CSleepyEchoServer server;
    ASSERT_TRUE(server.StartServer("127.0.0.1", 0));
    CCollectClient client;
    ASSERT_TRUE(client.Start(true));
    CTCPSocket* s = client.Connect("127.0.0.1", server.GetListenPort());
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return server.connected.load() == 1 && client.connected.load() == 1; }));
    // Only the server's thread deletes its clients, and this one is closed only below.
    server.GetClients().Lock();
    auto* accepted = static_cast<CTCPBufferedSocket*>(server.GetClients().ItemAt(0));
    server.GetClients().Unlock();

    // Output queued by this thread: the server polled without asking to write, and is rung.
    ASSERT_TRUE(accepted->Write("hello", 5));
    ASSERT_TRUE(WaitUntil([&] { return client.Received(s) == 5; }));
    EXPECT_EQ(client.Data(s), "hello");
    // A close asked for by this thread: the server closes it now, and the client sees the end.
    accepted->RequestClose();
    ASSERT_TRUE(WaitUntil([&] { return server.GetClientCount() == 0; }));
    ASSERT_TRUE(WaitUntil([&] { return client.GetConnectionCount() == 0; }));
    EXPECT_TRUE(server.Stop(2000));
}

}  // namespace

namespace {

TEST(SocketFailureThreaded, SocketThatCannotBeCreatedIsReportedToTheCaller)
{
    CEchoServer server;
    CUDPCollect udp;
    CCollectClient client;
    ZVSockFailNextOpens(4, WSAEMFILE);
    CTCPSocket s;
    EXPECT_FALSE(s.Create());
    EXPECT_EQ(WSAGetLastError(), WSAEMFILE);
    EXPECT_FALSE(server.StartServer("127.0.0.1", 0));
    EXPECT_EQ(udp.OpenSocket("127.0.0.1", 0), nullptr);
    EXPECT_EQ(client.Connect("127.0.0.1", 9), nullptr);
    EXPECT_FALSE(server.IsThreadAlive());
    EXPECT_EQ(udp.GetSocketCount(), 0);
    EXPECT_EQ(client.GetConnectionCount(), 0);
    // Once handles are there again, everything works.
    EXPECT_TRUE(server.StartServer("127.0.0.1", 0));
}

}  // namespace
