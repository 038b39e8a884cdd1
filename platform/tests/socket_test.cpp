/*
 * Runs the socket layer against the real loopback network: error numbers, IPv4 texts, protocol
 * names, binding, non-blocking connects, sends to a closed peer and empty datagrams. The tests
 * that need a bound socket get it from BoundSocket, where the system picks the port, so no fixed
 * port number has to be free. What the kernel finishes later is awaited with WaitFor, a poll with
 * a time limit. An expected failure is checked in two steps: the call's return value, then
 * WSAGetLastError before another socket call can change it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

#include "zvsocket.h"

namespace {

uint32_t Loopback()
{
    uint32_t ip = 0;
    ZVSockParseIPv4("127.0.0.1", &ip);
    return ip;
}

// A socket bound to loopback on a port the system picks.
SOCKET BoundSocket(int type, uint16_t* port)
{
    SOCKET s = ZVSockOpen(AF_INET, type, 0);
    if (s == INVALID_SOCKET)
        return s;
    // Port 0 asks the system for a free port and the name query then reads which one it chose. If
    // either fails the socket is closed here, so a caller has just INVALID_SOCKET to check for.
    if (ZVSockBind(s, Loopback(), 0) != 0 || ZVSockGetSockName(s, nullptr, port) != 0) {
        ZVSockClose(s);
        return INVALID_SOCKET;
    }
    return s;
}

// True when the poll reports the one item as ready; a timeout or a poll error gives false. A
// non-null got receives the reported events in both cases.
bool WaitFor(SOCKET s, short events, int ms, short* got = nullptr)
{
    ZVPollItem item{s, events, 0};
    int rc = ZVSockPoll(&item, 1, ms);
    if (got)
        *got = item.revents;
    return rc == 1;
}

TEST(Socket, ErrnoMapsToTheEngineNumbers)
{
    // The mapping is not one to one: EPIPE joins ECONNRESET and EBADF joins ENOTSOCK, so code
    // above the layer has one number to test for in each pair.
    struct {
        int err, wsa;
    } cases[] = {
        {0, 0},
        {EAGAIN, WSAEWOULDBLOCK},
        {EINPROGRESS, WSAEINPROGRESS},
        {EADDRINUSE, WSAEADDRINUSE},
        {ECONNREFUSED, WSAECONNREFUSED},
        {ECONNRESET, WSAECONNRESET},
        {EPIPE, WSAECONNRESET},
        {ENOTSOCK, WSAENOTSOCK},
        {EBADF, WSAENOTSOCK},
        {EMSGSIZE, WSAEMSGSIZE},
        {ETIMEDOUT, WSAETIMEDOUT},
        {EHOSTUNREACH, WSAEHOSTUNREACH},
        {EINVAL, WSAEINVAL},
        {ENOENT, ENOENT},  // no engine number: stays as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZVWSAErrorFromErrno(c.err), c.wsa) << c.err;
}

TEST(Socket, StartupIsANoOpThatSucceeds)
{
    EXPECT_TRUE(ZVSockStartup());
    EXPECT_TRUE(ZVSockStartup());
    ZVSockCleanup();
}

TEST(Socket, AddressTextsAndProtocolNames)
{
    uint32_t ip = 0;
    EXPECT_TRUE(ZVSockParseIPv4("10.1.2.3", &ip));
    char text[16];
    EXPECT_STREQ(ZVSockFormatIPv4(ip, text, sizeof(text)), "10.1.2.3");
    for (const char* bad : {"localhost", "1.2.3", "256.1.1.1", "1.2.3.4 ", ""})
        EXPECT_FALSE(ZVSockParseIPv4(bad, &ip)) << bad;
    EXPECT_FALSE(ZVSockParseIPv4(nullptr, &ip));
    EXPECT_TRUE(ZVSockResolveIPv4("127.0.0.1", &ip));
    EXPECT_EQ(ip, Loopback());
    EXPECT_FALSE(ZVSockResolveIPv4("", &ip));
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);

    EXPECT_EQ(ZVSockProtocolByName("tcp"), IPPROTO_TCP);
    EXPECT_EQ(ZVSockProtocolByName("UDP"), IPPROTO_UDP);
    EXPECT_EQ(ZVSockProtocolByName(""), 0);
    // An unknown name gives -1 and sets the error, so it differs from any real protocol number.
    EXPECT_EQ(ZVSockProtocolByName("no-such-protocol"), -1);
    EXPECT_EQ(WSAGetLastError(), WSAEPROTONOSUPPORT);

    // Each listed address must parse as dotted text; the null output asks for the check alone.
    std::vector<std::string> local = ZVSockLocalIPv4Addresses();
    EXPECT_FALSE(local.empty());
    for (const std::string& a : local)
        EXPECT_TRUE(ZVSockParseIPv4(a.c_str(), nullptr)) << a;
}

TEST(Socket, PortInUseIsReported)
{
    uint16_t port = 0;
    SOCKET a = BoundSocket(SOCK_STREAM, &port);
    ASSERT_NE(a, INVALID_SOCKET);
    ASSERT_EQ(ZVSockListen(a, 5), 0);
    SOCKET b = ZVSockOpen(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(b, INVALID_SOCKET);
    // Address reuse lets a port in TIME_WAIT be taken again, never one that is listening.
    ASSERT_EQ(ZVSockSetReuseAddress(b, true), 0);
    EXPECT_EQ(ZVSockBind(b, Loopback(), port), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);
    ZVSockClose(b);
    ZVSockClose(a);
}

TEST(Socket, NonBlockingConnectIsJudgedByThePendingError)
{
    // A listening port, and a port that nobody listens on (bound, then closed).
    uint16_t open = 0, closed = 0;
    SOCKET listener = BoundSocket(SOCK_STREAM, &open);
    ASSERT_NE(listener, INVALID_SOCKET);
    // Set before the accept below, because the accepted socket is expected to take this mode over.
    ASSERT_EQ(ZVSockSetBlocking(listener, false), 0);
    ASSERT_EQ(ZVSockListen(listener, 5), 0);
    SOCKET gone = BoundSocket(SOCK_STREAM, &closed);
    ASSERT_NE(gone, INVALID_SOCKET);
    ZVSockClose(gone);

    struct {
        uint16_t port;
        int outcome;
    } cases[] = {{open, 0}, {closed, WSAECONNREFUSED}};
    for (const auto& c : cases) {
        SOCKET s = ZVSockOpen(AF_INET, SOCK_STREAM, 0);
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_EQ(ZVSockSetBlocking(s, false), 0);
        // A loopback connect may finish, be refused at once or stay pending. The two branches
        // below bring all three to the same expected outcome.
        int rc = ZVSockConnect(s, Loopback(), c.port);
        if (rc != 0) {
            EXPECT_TRUE(WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAECONNREFUSED);
        }
        if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
            // Writable means that the attempt has ended, well or badly. The pending error tells
            // which, and err starts at -1 so that an unwritten value cannot pass for success.
            ASSERT_TRUE(WaitFor(s, ZV_POLL_OUT, 2000));
            int err = -1;
            ASSERT_EQ(ZVSockTakeError(s, &err), 0);
            EXPECT_EQ(err, c.outcome) << c.port;
        } else {
            EXPECT_EQ(rc == 0 ? 0 : WSAGetLastError(), c.outcome);
        }
        if (c.outcome == 0) {
            // The accepted socket is non-blocking like its listener.
            ASSERT_TRUE(WaitFor(listener, ZV_POLL_IN, 2000));
            uint32_t peerIp = 0;
            uint16_t peerPort = 0, localPort = 0;
            SOCKET accepted = ZVSockAccept(listener, &peerIp, &peerPort);
            ASSERT_NE(accepted, INVALID_SOCKET);
            // The port the acceptor sees as its peer's is the local port the system gave to the
            // connecting socket.
            ZVSockGetSockName(s, nullptr, &localPort);
            EXPECT_EQ(peerIp, Loopback());
            EXPECT_EQ(peerPort, localPort);
            char byte;
            // Nothing was sent, so a non-blocking read has to fail at once; a blocking one would
            // hang the test here.
            EXPECT_EQ(ZVSockRecv(accepted, &byte, 1), SOCKET_ERROR);
            EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
            ZVSockClose(accepted);
        }
        ZVSockClose(s);
    }
    ZVSockClose(listener);
}

TEST(Socket, SendToAPeerThatLeftFailsWithoutASignal)
{
    uint16_t port = 0;
    SOCKET listener = BoundSocket(SOCK_STREAM, &port);
    ASSERT_EQ(ZVSockListen(listener, 5), 0);
    SOCKET c = ZVSockOpen(AF_INET, SOCK_STREAM, 0);
    // This blocking connect returns before the accept, in a single thread, because the kernel
    // completes the handshake for a listening socket.
    ASSERT_EQ(ZVSockConnect(c, Loopback(), port), 0);
    SOCKET a = ZVSockAccept(listener, nullptr, nullptr);
    ASSERT_NE(a, INVALID_SOCKET);
    ZVSockClose(a);
    // The first send draws a reset, a later one fails; SIGPIPE would end the test process.
    char data[1024] = {};
    int rc = 0;
    // At most 50 rounds of up to 20 ms, about a second, for the reset to arrive. After a failure
    // the wait is skipped, so the error read below is still the send's.
    for (int i = 0; i < 50 && rc != SOCKET_ERROR; i++) {
        rc = ZVSockSend(c, data, sizeof(data));
        if (rc != SOCKET_ERROR)
            WaitFor(c, ZV_POLL_IN, 20);
    }
    EXPECT_EQ(rc, SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    ZVSockClose(c);
    ZVSockClose(listener);
}

TEST(Socket, EmptyDatagramIsSeenAsZeroPendingAndReadsAsZero)
{
    uint16_t port = 0;
    SOCKET rx = BoundSocket(SOCK_DGRAM, &port);
    ASSERT_NE(rx, INVALID_SOCKET);
    SOCKET tx = ZVSockOpen(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(ZVSockSendTo(tx, "", 0, Loopback(), port), 0);
    ASSERT_EQ(ZVSockSendTo(tx, "abc", 3, Loopback(), port), 3);
    ASSERT_TRUE(WaitFor(rx, ZV_POLL_IN, 2000));
    // Starts at 99 so that the 0 below must have been written by the call.
    uint32_t pending = 99;
    ASSERT_EQ(ZVSockPending(rx, &pending), 0);
    EXPECT_EQ(pending, 0u);
    char buf[16];
    uint32_t ip = 0;
    uint16_t from = 0;
    EXPECT_EQ(ZVSockRecvFrom(rx, buf, sizeof(buf), &ip, &from), 0);
    EXPECT_EQ(ip, Loopback());
    // The count is that of the next datagram, not of the whole queue: 0 while the empty one is in
    // front, 3 once it is read.
    ASSERT_EQ(ZVSockPending(rx, &pending), 0);
    EXPECT_EQ(pending, 3u);
    EXPECT_EQ(ZVSockRecvFrom(rx, buf, sizeof(buf), &ip, &from), 3);
    ZVSockClose(tx);
    ZVSockClose(rx);
}

}  // namespace
