/*
 * Exercises the socket objects over loopback: their states, the addresses they accept, datagrams
 * with their sender, and buffered output to a peer that stalls or leaves. The TCP tests that need
 * both ends build them with TcpPair, which the test hands the object to accept into, so that plain
 * and buffered sockets share one setup. Calls do not block, so a test polls through WaitFor before
 * it relies on data or on a finished connect.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZVAddress.h"
#include "ZVSocket.h"
#include "ZVSocketOutBuffer.h"
#include "ZVSocketUtil.h"

namespace {

// A timeout gives false. True says only that poll reported something on the socket: an error or
// hang-up counts too, since the returned events are not looked at.
bool WaitFor(CBaseSocket& s, short events, int ms = 2000)
{
    ZVPollItem item{s.GetHandle(), events, 0};
    return ZVSockPoll(&item, 1, ms) == 1;
}

// A connected loopback pair: a listener, a client and the accepted end.
struct TcpPair {
    CTCPSocket listener;
    CTCPSocket client;
    // Belongs to the caller, whose object must outlive its use through the pair.
    CTCPSocket* server = nullptr;
    uint16_t port = 0;

    // The order matters: the system picks the port at Bind, so it is read back before the client
    // connects to it. Accept waits until the listener is readable, and the last wait lets the
    // client's own connect finish, so that a test can send at once.
    bool Open(CTCPSocket* accepted)
    {
        server = accepted;
        if (!listener.Create() || !listener.Bind(0, "127.0.0.1") || !listener.Listen(5))
            return false;
        listener.GetLocalAddr(nullptr, &port);
        if (!client.Create() || !client.Connect("127.0.0.1", port))
            return false;
        if (!WaitFor(listener, ZV_POLL_IN) || !listener.Accept(server))
            return false;
        return WaitFor(client, ZV_POLL_OUT);
    }
};

TEST(SocketObject, StatesThroughCreateListenAcceptClose)
{
    CTCPSocket accepted;
    TcpPair pair;
    EXPECT_EQ(pair.listener.GetState(), ZV_SOCKET_NEW);
    ASSERT_TRUE(pair.Open(&accepted));
    EXPECT_EQ(pair.listener.GetState(), ZV_SOCKET_LISTENING);
    // The client is writable by now, but its state has not moved on: neither the poll nor the
    // accept at the other end changes it.
    EXPECT_EQ(pair.client.GetState(), ZV_SOCKET_CONNECTING);
    EXPECT_EQ(accepted.GetState(), ZV_SOCKET_CONNECTED);
    EXPECT_EQ(accepted.GetSocketType(), ZV_SOCK_STREAM);
    EXPECT_FALSE(accepted.IsBlocking());
    EXPECT_STREQ(pair.client.GetProtocolName(), "tcp");

    char text[64];
    uint16_t port = 0, clientPort = 0;
    ASSERT_TRUE(accepted.GetPeerAddress(text, sizeof(text), &port));
    EXPECT_STREQ(text, "127.0.0.1");
    ASSERT_TRUE(pair.client.GetLocalAddr(nullptr, &clientPort));
    // The peer port seen by the accepted end is the client's own local port, which shows that the
    // two objects are ends of one connection.
    EXPECT_EQ(port, clientPort);

    EXPECT_EQ(pair.client.Send("ping", 4), 4);
    ASSERT_TRUE(WaitFor(accepted, ZV_POLL_IN));
    char buf[8] = {};
    EXPECT_EQ(accepted.Recv(buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "ping");

    accepted.Close();
    EXPECT_EQ(accepted.GetState(), ZV_SOCKET_CLOSED);
    EXPECT_EQ(accepted.GetHandle(), INVALID_SOCKET);
    accepted.Close();  // twice is harmless
}

// Names resolve through the engine's resolver; this one knows a single name and never asks the
// network.
bool TestResolver(const char* name, uint32_t* ip)
{
    if (strcmp(name, "peer.test") != 0)
        return false;
    return ZVSockParseIPv4("127.0.0.1", ip);
}

// Installs the test resolver when constructed and puts the earlier one back when the scope ends,
// also when an ASSERT leaves the test early.
struct ResolverGuard {
    ZVHostResolver saved = ZVSetHostResolver(TestResolver);
    ~ResolverGuard() { ZVSetHostResolver(saved); }
};

TEST(SocketObject, AddressTextsThatAreRefused)
{
    ResolverGuard resolver;
    CUDPSocket u;
    ASSERT_TRUE(u.Create());
    EXPECT_EQ(u.GetState(), ZV_SOCKET_CREATED);
    EXPECT_FALSE(u.Bind(0, "localhost"));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_FALSE(u.Bind(0, "1.2.3.4.5"));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    EXPECT_EQ(u.SendTo("x", 1, 9, "no-such-host.invalid"), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // The two refused binds have not spoiled the socket: it can still be bound.
    ASSERT_TRUE(u.Bind(0, "127.0.0.1"));
    uint16_t own = 0;
    u.GetLocalAddr(nullptr, &own);
    // The socket sends to its own port, so the name has to resolve to loopback without a second
    // socket.
    EXPECT_EQ(u.SendTo("x", 1, own, "peer.test"), 1);

    CTCPSocket t;
    ASSERT_TRUE(t.Create());
    EXPECT_FALSE(t.Connect("no-such-host.invalid", 80));
    EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
    // A name that fails to resolve leaves the state as it was, not at connecting.
    EXPECT_EQ(t.GetState(), ZV_SOCKET_CREATED);
}

TEST(SocketObject, RefusedConnectIsNeverTakenForConnected)
{
    // A port nobody listens on.
    uint16_t port = 0;
    {
        CTCPSocket gone;
        ASSERT_TRUE(gone.Create());
        ASSERT_TRUE(gone.Bind(0, "127.0.0.1"));
        gone.GetLocalAddr(nullptr, &port);
    }
    CTCPSocket s;
    ASSERT_TRUE(s.Create());
    // A refusal on loopback may come back from Connect itself or only later, so both outcomes are
    // accepted.
    if (s.Connect("127.0.0.1", port)) {
        // Under way: the outcome waits in the pending error.
        ASSERT_TRUE(WaitFor(s, ZV_POLL_OUT));
        int err = 0;
        // Writable means only that the attempt has ended. Without reading the pending error, a
        // refused connect would look like a successful one.
        ASSERT_EQ(ZVSockTakeError(s.GetHandle(), &err), 0);
        EXPECT_EQ(err, WSAECONNREFUSED);
    } else {
        EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);
        EXPECT_NE(s.GetState(), ZV_SOCKET_CONNECTING);
    }
}

TEST(SocketObject, DatagramsWithTheirSender)
{
    CUDPSocket rx, tx;
    ASSERT_TRUE(rx.Create());
    ASSERT_TRUE(rx.Bind(0, "127.0.0.1"));
    uint16_t port = 0;
    rx.GetLocalAddr(nullptr, &port);
    ASSERT_TRUE(tx.Create());
    // Bound before sending so that its port is already known when the receiver's report is
    // compared with it.
    ASSERT_TRUE(tx.Bind(0, nullptr));
    uint16_t txPort = 0;
    tx.GetLocalAddr(nullptr, &txPort);

    EXPECT_EQ(tx.SendTo("hello", 5, port, "127.0.0.1"), 5);
    ASSERT_TRUE(WaitFor(rx, ZV_POLL_IN));
    char buf[16] = {}, from[32] = {};
    uint16_t fromPort = 0;
    EXPECT_EQ(rx.RecvFromText(buf, sizeof(buf), from, sizeof(from), &fromPort), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_STREQ(from, "127.0.0.1");
    EXPECT_EQ(fromPort, txPort);

    // Nothing waiting: a failed read reports no sender.
    uint32_t ip = 1;
    // Both start at 1 so that the zeros below prove the failed read overwrote them.
    uint16_t p = 1;
    EXPECT_EQ(rx.RecvFrom(buf, sizeof(buf), &ip, &p), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(p, 0);
}

TEST(SocketOutBuffer, AppendsWholeWritesUpToTheLimit)
{
    // The limit itself may be reached: 5 + 6 = 11 is refused whole, then 5 + 5 = 10 is taken.
    CSocketOutBuffer b(10);
    EXPECT_TRUE(b.Append("12345", 5));
    EXPECT_TRUE(b.Append("", 0));
    EXPECT_FALSE(b.Append("123456", 6));  // would pass the limit: nothing of it is kept
    EXPECT_EQ(b.GetPending(), 5u);
    EXPECT_TRUE(b.Append("67890", 5));
    EXPECT_EQ(b.GetPending(), 10u);
    EXPECT_FALSE(b.Append(nullptr, 3));
}

TEST(SocketOutBuffer, PeerThatStopsReadingIsClosedNotGrownFor)
{
    CTCPBufferedSocket accepted(64 * 1024);
    TcpPair pair;
    ASSERT_TRUE(pair.Open(&accepted));
    // A small kernel buffer makes sends stall early, so that output soon piles up in the object's
    // own buffer.
    int small = 4096;
    setsockopt(accepted.GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));

    // The client never reads; the engine keeps writing and flushing.
    std::string line(1000, 'x');
    line.back() = '\n';
    int written = 0;
    // The bound of 10000 lines, about 10 MB, ends the loop even if writes were never refused. Only
    // accepted lines are counted, which the byte total at the end relies on.
    while (written < 10000 && accepted.Write(line.c_str())) {
        accepted.OnWrite();
        written++;
    }
    EXPECT_LT(written, 10000);
    EXPECT_TRUE(accepted.IsCloseRequested());
    EXPECT_LE(accepted.GetOutBuffer().GetPending(), 64u * 1024u);
    // Once a close has been requested, even these five bytes are turned away.
    EXPECT_FALSE(accepted.Write("more\n"));

    // Once the peer reads again it gets every accepted write whole, and nothing of the refused one.
    std::vector<char> got;
    char buf[65536];
    // Ends after 50 waits of 10 ms in a row without data, about half a second of silence; any data
    // starts the count again.
    for (int idle = 0; idle < 50;) {
        int n = pair.client.Recv(buf, sizeof(buf));
        if (n > 0) {
            got.insert(got.end(), buf, buf + n);
            idle = 0;
            continue;
        }
        // Reading at the client made room, so the next part of the pending output can go out,
        // although a close has been requested.
        accepted.OnWrite();
        if (!WaitFor(pair.client, ZV_POLL_IN, 10))
            idle++;
    }
    EXPECT_EQ(accepted.GetOutBuffer().GetPending(), 0u);
    // An exact multiple of 1000 bytes: a part of the refused line would show up as a surplus.
    EXPECT_EQ(got.size(), (size_t)written * line.size());
}

TEST(SocketOutBuffer, FlushOnAFailedSocketEmptiesTheBufferAndAsksToClose)
{
    CTCPBufferedSocket accepted;
    TcpPair pair;
    ASSERT_TRUE(pair.Open(&accepted));
    pair.client.Close();
    bool failed = false;
    // The first sends after the peer has closed can still succeed, because the failure shows only
    // once the peer's reset arrives. Hence repeated tries with a short wait between them.
    for (int i = 0; i < 100 && !failed; i++) {
        // A refused write is acceptable only when the socket has already asked to be closed.
        ASSERT_TRUE(accepted.Write("data\n") || accepted.IsCloseRequested());
        accepted.OnWrite();
        failed = accepted.IsCloseRequested();
        if (!failed)
            WaitFor(accepted, ZV_POLL_IN, 10);
    }
    EXPECT_TRUE(failed);
    EXPECT_EQ(accepted.GetOutBuffer().GetPending(), 0u);
    // With nothing left to send, the socket must not go on asking for writable events.
    EXPECT_FALSE(accepted.WantsWrite());
}

}  // namespace
