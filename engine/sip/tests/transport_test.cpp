// The stack instance and its transports: what a datagram or a TCP read becomes, the bounded
// incoming queue, connection ids, stopping every transport, raw copies and identifiers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZVAddress.h"
#include "ZVNameCache.h"
#include "ZVSIPDialog.h"
#include "ZVSIPIdent.h"
#include "gated_resolver.h"
#include "sip_stack_test_util.h"
#include "temp_log.h"

namespace {

int OpenSocket(int type, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t PortOf(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A port free for both UDP and TCP right now.
uint16_t FreePort()
{
    for (int tries = 0; tries < 50; tries++) {
        int u = OpenSocket(SOCK_DGRAM, 0);
        uint16_t port = PortOf(u);
        int t = OpenSocket(SOCK_STREAM, port);
        close(u);
        if (t >= 0) {
            close(t);
            return port;
        }
    }
    return 0;
}

// A UDP socket on loopback whose reads give up after 100 ms; -1 when it cannot be bound.
int OpenPeerSocket()
{
    const int fd = OpenSocket(SOCK_DGRAM, 0);
    if (fd >= 0) {
        timeval wait{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    return fd;
}

sockaddr_in LoopbackTo(uint16_t port)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    return to;
}

void SendDatagram(uint16_t port, const std::string& data)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    close(fd);
}

// Pops every record that arrives until one holds the marker text; their lengths in order.
std::vector<uint32_t> LengthsUntil(sip_group* stack, const char* marker)
{
    std::vector<uint32_t> lengths;
    const uint64_t start = ZVMonotonicMs();
    while (ZVMonotonicMs() - start < 10000) {
        sip_cmd cmd;
        if (!stack->PopIncoming(&cmd)) {
            ZVSleep(1);
            continue;
        }
        lengths.push_back(cmd.length);
        bool last = strcmp(cmd.buffer, marker) == 0;
        EXPECT_EQ(cmd.buffer[cmd.length], '\0');
        ZVSIPBufferFree(cmd.buffer);
        if (last)
            break;
    }
    return lengths;
}

TEST(SipTransportThreaded, DatagramsUpTo16383BytesAreQueuedLongerAndEmptyOnesAreNot)
{
    TempLog log("zvsiptransport");
    TestStack s;
    SendDatagram(s.port, std::string(16383, 'a'));
    SendDatagram(s.port, std::string(16384, 'b'));
    SendDatagram(s.port, std::string(20000, 'c'));
    SendDatagram(s.port, std::string());
    SendDatagram(s.port, "end");
    std::vector<uint32_t> lengths = LengthsUntil(s.stack, "end");
    EXPECT_EQ(lengths, (std::vector<uint32_t>{16383, 3}));
    // Each dropped datagram is logged with its real length, however it was read.
    EXPECT_EQ(log.Count("a datagram of 16384 bytes"), 1);
    EXPECT_EQ(log.Count("a datagram of 20000 bytes"), 1);
    EXPECT_EQ(log.Count("An empty datagram from 127.0.0.1"), 1);
}

// A burst waiting in the socket is read several datagrams to a system call: every one comes out
// whole, in order, with its sender, and the overlong and empty ones among them drop alone.
TEST(SipTransportThreaded, ABurstComesOutWholeInOrderWithItsSender)
{
    TestStack s;
    const int fd = OpenSocket(SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    const uint16_t from = PortOf(fd);
    sockaddr_in to = LoopbackTo(s.port);
    std::vector<std::string> expected;
    for (int i = 0; i < 40; i++) {
        std::string d;
        if (i == 9)
            d.assign(16384, 'x');  // too long
        else if (i != 23)          // 23: empty
            d = "m" + std::to_string(i) + std::string((size_t)i * 21, '.');
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
        if (!d.empty() && d.size() <= ZV_SIP_MAX_DATAGRAM)
            expected.push_back(d);
    }
    sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    expected.push_back("end");
    close(fd);

    std::vector<std::string> got;
    const uint64_t start = ZVMonotonicMs();
    while (ZVMonotonicMs() - start < 10000 && (got.empty() || got.back() != "end")) {
        sip_cmd cmd;
        if (!s.stack->PopIncoming(&cmd)) {
            ZVSleep(1);
            continue;
        }
        got.emplace_back(cmd.buffer, cmd.length);
        EXPECT_EQ(cmd.buffer[cmd.length], '\0');
        EXPECT_EQ(cmd.src_ip, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(cmd.src_port, from);
        EXPECT_EQ(cmd.dst_port, s.port);
        ZVSIPBufferFree(cmd.buffer);
    }
    EXPECT_EQ(got, expected);
}

// A burst far beyond what the system's default buffer holds (about 90 datagrams of a kilobyte),
// sent at once while nobody pulls the stack's events: the UDP thread reads it whatever the puller
// does, and every datagram is either queued or counted as dropped by the system, the drops logged
// with their number. The socket got the buffer it asked for, as far as the system allows.
TEST(SipTransportThreaded, ABurstIsReadWholeOrItsLossesAreCountedAndLogged)
{
    int most = 0;
    if (FILE* f = fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (fscanf(f, "%d", &most) != 1)
            most = 0;
        fclose(f);
    }
    for (const size_t size : {1000u, 6000u}) {
        SCOPED_TRACE(size);
        TempLog log("zvsiptransport");
        TestStack s;
        EXPECT_GE(s.stack->GetRecvBufferBytes(), std::min(CSIPUDPServerThread::kRecvBufferBytes, most));
        const int fd = OpenSocket(SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in to = LoopbackTo(s.port);
        constexpr int kBurst = 2000;
        const std::string data(size, 'b');
        std::vector<mmsghdr> msgs(kBurst);
        std::vector<iovec> iov(kBurst);
        for (int i = 0; i < kBurst; i++) {
            iov[i] = iovec{const_cast<char*>(data.data()), data.size()};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_name = &to;
            msgs[i].msg_hdr.msg_namelen = sizeof(to);
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int sent = 0;
        while (sent < kBurst) {
            const int r = sendmmsg(fd, msgs.data() + sent, (unsigned)(kBurst - sent), 0);
            ASSERT_GT(r, 0);
            sent += r;
        }
        // The system reports its drops with the next datagram read: small ones follow until every
        // datagram is accounted for.
        int ticks = 0;
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < 20000 &&
               (uint64_t)s.stack->GetIncomingCount() + s.stack->GetSocketDrops() < (uint64_t)(kBurst + ticks)) {
            sendto(fd, "t", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
            ticks++;
            ZVSleep(20);
        }
        close(fd);
        const uint64_t drops = s.stack->GetSocketDrops();
        EXPECT_EQ((uint64_t)s.stack->GetIncomingCount() + drops, (uint64_t)(kBurst + ticks));
        EXPECT_EQ(s.stack->GetIncomingDropped(), 0u);
        ZV_SIP_Stop(s.stack);
        uint64_t logged = 0;
        for (const std::string& line : log.LinesWith("the system dropped ")) {
            const size_t at = line.find("the system dropped ");
            logged += strtoull(line.c_str() + at + strlen("the system dropped "), nullptr, 10);
        }
        EXPECT_EQ(logged, drops);
        printf("burst of %d datagrams of %zu bytes: %llu dropped by the system\n", kBurst, size,
               (unsigned long long)drops);
    }
}

// The system's running drop count becomes drops since the last count, and the lines that report
// them come at once for the first, then at most once a second with all since the last line.
TEST(SipTransport, SystemDropsAreCountedFromTheRunningCountAndLoggedAtMostOnceASecond)
{
    CSIPSocketDrops drops;
    uint64_t dropped = 0;
    EXPECT_EQ(drops.MsUntilDue(5000), -1);
    EXPECT_FALSE(drops.TakeDue(5000, &dropped));
    EXPECT_EQ(drops.Note(0), 0u);
    EXPECT_EQ(drops.Note(3), 3u);
    EXPECT_EQ(drops.MsUntilDue(5000), 0);
    ASSERT_TRUE(drops.TakeDue(5000, &dropped));
    EXPECT_EQ(dropped, 3u);

    struct Step {
        uint32_t running;
        uint64_t nowMs;
        bool logged;
        uint64_t dropped;
    };
    const Step steps[] = {
        {3, 5100, false, 0},    // nothing new
        {7, 5200, false, 0},    // new, but within the second of the last line
        {9, 5999, false, 0},
        {9, 6000, true, 6},     // a second on: everything since the last line
        {10, 6500, false, 0},
        {10, 9000, true, 1},    // waited on alone, without a datagram to bring it
        {0xFFFFFFFEu, 10000, true, 0xFFFFFFF4u},
        {2, 11000, true, 4},    // the system's count wrapped
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.nowMs);
        drops.Note(step.running);
        dropped = 0;
        EXPECT_EQ(drops.TakeDue(step.nowMs, &dropped), step.logged);
        EXPECT_EQ(dropped, step.dropped);
    }
    EXPECT_EQ(drops.Total(), (uint64_t)3 + 6 + 1 + 0xFFFFFFF4u + 4);
    drops.Note(5);
    EXPECT_EQ(drops.MsUntilDue(11400), 600);
    // A socket that closes logs what waits, due or not.
    ASSERT_TRUE(drops.TakeDue(11400, &dropped, true));
    EXPECT_EQ(dropped, 3u);
    EXPECT_FALSE(drops.TakeDue(11400, &dropped, true));
    // A socket opened anew counts from 0 again.
    drops.Restart();
    EXPECT_EQ(drops.Note(2), 2u);
}

TEST(SipTransportThreaded, TcpReadsBecomeRecordsWithThePeerAndLocalAddress)
{
    sip_group* stack = nullptr;
    ASSERT_EQ(ZV_SIP_Open(&stack), 0);
    zv_sip_transport_cfg cfg;
    ZV_SIP_GetConfig(stack, &cfg);
    snprintf(cfg.local_address, sizeof(cfg.local_address), "127.0.0.1");
    cfg.local_port = FreePort();
    cfg.transport = ZV_SIP_TRANSPORT_TCP;
    ZV_SIP_SetConfig(stack, &cfg);
    ASSERT_EQ(ZV_SIP_Start(stack), 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(cfg.local_port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    const char text[] = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\n\r\n";
    ASSERT_EQ(send(fd, text, strlen(text), 0), (ssize_t)strlen(text));
    std::string got;
    sip_cmd cmd{};
    const uint64_t start = ZVMonotonicMs();
    while (got.size() < strlen(text) && ZVMonotonicMs() - start < 10000) {
        if (stack->PopIncoming(&cmd)) {
            got.append(cmd.buffer, cmd.length);
            EXPECT_EQ(cmd.dst_port, cfg.local_port);
            EXPECT_EQ(cmd.src_port, PortOf(fd));
            EXPECT_EQ(cmd.src_ip, htonl(INADDR_LOOPBACK));
            ZVSIPBufferFree(cmd.buffer);
        } else {
            ZVSleep(1);
        }
    }
    EXPECT_EQ(got, text);
    close(fd);
    ZV_SIP_Close(stack);
}

TEST(SipTransportThreaded, StopEndsEveryTransportStartMade)
{
    sip_group* stack = nullptr;
    ASSERT_EQ(ZV_SIP_Open(&stack), 0);
    zv_sip_transport_cfg cfg;
    ZV_SIP_GetConfig(stack, &cfg);
    snprintf(cfg.local_address, sizeof(cfg.local_address), "127.0.0.1");
    cfg.local_port = FreePort();
    cfg.transport = ZV_SIP_TRANSPORT_UDP | ZV_SIP_TRANSPORT_TCP;
    ZV_SIP_SetConfig(stack, &cfg);
    ASSERT_EQ(ZV_SIP_Start(stack), 0);
    EXPECT_EQ(OpenSocket(SOCK_DGRAM, cfg.local_port), -1);
    EXPECT_EQ(OpenSocket(SOCK_STREAM, cfg.local_port), -1);
    EXPECT_EQ(ZV_SIP_Stop(stack), 0);
    EXPECT_EQ(stack->GetBoundPort(), 0);
    int u = OpenSocket(SOCK_DGRAM, cfg.local_port);
    int t = OpenSocket(SOCK_STREAM, cfg.local_port);
    EXPECT_GE(u, 0);
    EXPECT_GE(t, 0);
    // A port in use: nothing opens, and Start says so.
    EXPECT_EQ(ZV_SIP_Start(stack), -1);
    close(u);
    close(t);
    ZV_SIP_Close(stack);
}

TEST(SipTransportThreaded, FailedSendDropsOnlyThatDatagram)
{
    TestStack s;
    TestStack peer;
    // Port 0 cannot be sent to: that datagram goes, the next one is sent.
    EXPECT_EQ(ZV_SIP_SendText(s.stack, "first", 5, "127.0.0.1", 0), 0);
    EXPECT_EQ(ZV_SIP_SendText(s.stack, "second", 6, "127.0.0.1", peer.port), 0);
    std::vector<uint32_t> lengths = LengthsUntil(peer.stack, "second");
    EXPECT_EQ(lengths, (std::vector<uint32_t>{6}));
    const uint64_t start = ZVMonotonicMs();
    while (s.stack->HasOutgoing() && ZVMonotonicMs() - start < 10000)
        ZVSleep(1);
    EXPECT_FALSE(s.stack->HasOutgoing());
}

// Another thread's sends go out at once on the socket while nothing waits in the queue, and into
// the queue while the transport is stopped: as the transport stops and starts under them, no send
// touches a socket that is gone, and what arrives keeps the order it was sent in.
TEST(SipTransportThreaded, SendsFromAnotherThreadSurviveStopsAndStartsInOrder)
{
    TestStack s;
    const int fd = OpenPeerSocket();
    ASSERT_GE(fd, 0);
    const uint16_t peer = PortOf(fd);
    // Read as it comes, so that the peer's socket never fills and drops the last one.
    long last = -1;
    int got = 0;
    bool ordered = true;
    bool ended = false;
    std::thread reader([&] {
        char buffer[64];
        const uint64_t start = ZVMonotonicMs();
        while (!ended && ZVMonotonicMs() - start < 20000) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer) - 1, 0);
            if (n <= 0)
                continue;
            buffer[n] = '\0';
            if (strcmp(buffer, "end") == 0) {
                ended = true;
                break;
            }
            const long number = strtol(buffer + 1, nullptr, 10);
            ordered = ordered && number > last;
            last = number;
            got++;
        }
    });
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; !done.load(); i++) {
            const std::string text = "n" + std::to_string(i);
            ZV_SIP_SendText(s.stack, text.data(), (uint32_t)text.size(), "127.0.0.1", peer);
            if (i % 16 == 0)
                ZVSleep(1);
        }
    });
    for (int round = 0; round < 20; round++) {
        ZVSleep(2);
        EXPECT_EQ(ZV_SIP_Stop(s.stack), 0);
        ZVSleep(1);
        EXPECT_EQ(ZV_SIP_Start(s.stack), 0);
    }
    done.store(true);
    sender.join();
    EXPECT_EQ(ZV_SIP_SendText(s.stack, "end", 3, "127.0.0.1", peer), 0);
    reader.join();
    close(fd);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(ordered);
    EXPECT_GT(got, 0);
    const uint64_t start = ZVMonotonicMs();
    while (s.stack->HasOutgoing() && ZVMonotonicMs() - start < 10000)
        ZVSleep(1);
    EXPECT_FALSE(s.stack->HasOutgoing());
}

// A pass's sends held: nothing leaves until the hold ends, a send of another thread, or a full
// hold; then they leave in order, the filter still drops its own and a refused one still counts as
// a failed send. After the hold, sends leave at once again.
TEST(SipTransportThreaded, HeldSendsLeaveTogetherInOrderBeforeAnyLaterSend)
{
    TestStack s;
    const int fd = OpenPeerSocket();
    ASSERT_GE(fd, 0);
    const uint16_t peer = PortOf(fd);
    auto send = [&](const std::string& text, uint16_t port) {
        return ZV_SIP_SendText(s.stack, text.data(), (uint32_t)text.size(), "127.0.0.1", port);
    };
    // What reaches the peer until it is quiet for 100 ms.
    auto received = [&] {
        std::vector<std::string> got;
        char buffer[64];
        for (;;) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n < 0)
                return got;
            got.emplace_back(buffer, (size_t)n);
        }
    };
    s.stack->SetSendFilter([](void*, const char* data, uint32_t length, uint32_t, uint16_t) {
        return std::string(data, length) == "lost";
    }, nullptr);

    s.stack->HoldSends();
    EXPECT_EQ(send("a", peer), 0);
    EXPECT_EQ(send("lost", peer), 0);
    EXPECT_EQ(send("b", peer), 0);
    EXPECT_EQ(send("refused", 0), 0);  // port 0 cannot be sent to
    EXPECT_EQ(send("c", peer), 0);
    EXPECT_TRUE(received().empty());
    EXPECT_FALSE(s.stack->HasSendFailures());
    std::thread other([&] { send("other", peer); });
    other.join();
    EXPECT_EQ(received(), (std::vector<std::string>{"a", "b", "c", "other"}));
    EXPECT_TRUE(s.stack->HasSendFailures());

    // A full hold leaves at once; the rest at the end of the hold.
    std::vector<std::string> sent;
    for (size_t i = 0; i < sip_group::kHeldSends + 5; i++) {
        sent.push_back("n" + std::to_string(i));
        EXPECT_EQ(send(sent.back(), peer), 0);
    }
    EXPECT_EQ(received(), std::vector<std::string>(sent.begin(), sent.begin() + sip_group::kHeldSends));
    s.stack->ReleaseSends();
    EXPECT_EQ(received(), std::vector<std::string>(sent.begin() + sip_group::kHeldSends, sent.end()));

    EXPECT_EQ(send("after", peer), 0);
    EXPECT_EQ(received(), (std::vector<std::string>{"after"}));
    // A release by a thread that holds nothing leaves another thread's hold alone.
    s.stack->HoldSends();
    EXPECT_EQ(send("held", peer), 0);
    std::thread stranger([&] { s.stack->ReleaseSends(); });
    stranger.join();
    EXPECT_TRUE(received().empty());
    s.stack->ReleaseSends();
    EXPECT_EQ(received(), (std::vector<std::string>{"held"}));
    close(fd);
}

// A message to a host name not known yet waits for the answer without holding its sender, goes
// out when the answer comes, and its retransmission (from the copy a transaction keeps) finds the
// address in the kept answer. A name that does not resolve sends nothing, now or later.
TEST(SipTransportThreaded, AMessageToANameNotKnownYetLeavesWithTheAnswerAndIsResentThere)
{
    ZVForgetNames();
    const ZVHostResolver previous = ZVSetHostResolver(&GatedResolver::Resolve);
    GatedResolver::SetOpen(false);
    TestStack s;
    const int fd = OpenPeerSocket();
    ASSERT_GE(fd, 0);
    const uint16_t peer = PortOf(fd);
    // The next datagram within a bound of seconds, or "" when none came.
    auto next = [&](int boundMs) {
        char buffer[2048];
        for (int waited = 0; waited < boundMs; waited += 100) {
            const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
            if (n > 0)
                return std::string(buffer, (size_t)n);
        }
        return std::string();
    };
    auto request = [](const char* host) {
        const std::string text = std::string("OPTIONS sip:") + host +
                                 " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKnamed\r\n"
                                 "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@" + host + ">\r\nCall-ID: named@1\r\n"
                                 "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
        auto m = std::make_shared<sip_msg>();
        ZVSIPEvent ev;
        m->Parse(text.c_str(), &ev, ZV_SIP_FRAMING_DATAGRAM);
        return m;
    };

    auto msg = request("registrar.example");
    ASSERT_TRUE(msg->IsRequest());
    EXPECT_EQ(s.stack->SendTo(msg.get(), "registrar.example", peer), 0);
    sip_msg_ref kept = sip_CopyRef(*msg);
    ASSERT_TRUE(kept);
    EXPECT_EQ(next(300), "") << "sent before its name was known";
    EXPECT_EQ(s.stack->Resend(kept.get()), -1) << "no address to resend to yet";
    GatedResolver::SetOpen(true);
    const std::string first = next(10000);
    EXPECT_EQ(first.rfind("OPTIONS sip:registrar.example SIP/2.0", 0), 0u) << first;
    EXPECT_EQ(s.stack->Resend(kept.get()), 0);
    EXPECT_EQ(next(10000), first);

    auto bad = request("bad.example");
    EXPECT_EQ(s.stack->SendTo(bad.get(), "bad.example", peer), 0);
    sip_msg_ref badKept = sip_CopyRef(*bad);
    uint32_t ip = 0;
    for (int i = 0; i < 1000 && ZVLookupName("bad.example", &ip) == ZV_NAME_PENDING; i++)
        ZVSleep(10);
    EXPECT_EQ(ZVLookupName("bad.example", &ip), ZV_NAME_FAILED);
    EXPECT_EQ(s.stack->Resend(badKept.get()), -1);
    EXPECT_EQ(next(300), "");
    close(fd);
    ZVSetHostResolver(previous);
    ZVForgetNames();
}

TEST(SipTransport, IncomingQueueIsBoundedAndCountsWhatItDrops)
{
    sip_group stack;
    auto push = [&stack](uint32_t length) {
        char* buffer = static_cast<char*>(ZVMalloc(4));
        memcpy(buffer, "abc", 4);
        return stack.PushIncoming(sip_cmd{0, 0, 0, 0, buffer, length, 0});
    };
    for (int i = 0; i < sip_group::kIncomingMaxRecords; i++)
        ASSERT_TRUE(push(3));
    EXPECT_FALSE(push(3));
    EXPECT_FALSE(push(3));
    EXPECT_EQ(stack.GetIncomingDropped(), 2u);
    EXPECT_EQ(stack.GetIncomingCount(), sip_group::kIncomingMaxRecords);
    ASSERT_TRUE(stack.PopIncoming(nullptr));
    EXPECT_TRUE(push(3));
    // The byte bound holds too.
    while (stack.PopIncoming(nullptr)) {
    }
    EXPECT_FALSE(push((uint32_t)sip_group::kIncomingMaxBytes + 1));
    EXPECT_TRUE(push(3));
    EXPECT_EQ(stack.GetIncomingDropped(), 3u);
}

TEST(SipTransport, EveryIncomingRecordRingsThePullersLine)
{
    sip_group stack;
    ZVWaker line;
    auto push = [&stack]() {
        char* buffer = static_cast<char*>(ZVMalloc(4));
        memcpy(buffer, "abc", 4);
        return stack.PushIncoming(sip_cmd{0, 0, 0, 0, buffer, 3, 0});
    };
    stack.SetIncomingLine(&line);
    for (int i = 0; i < 2; i++) {
        line.Clear();
        ASSERT_TRUE(push());
        EXPECT_TRUE(line.IsRung());
    }
    // A record the full queue drops rings nobody: there is nothing new to pull.
    line.Clear();
    for (int i = stack.GetIncomingCount(); i < sip_group::kIncomingMaxRecords; i++)
        ASSERT_TRUE(push());
    line.Clear();
    EXPECT_FALSE(push());
    EXPECT_FALSE(line.IsRung());
    stack.SetIncomingLine(nullptr);
    while (stack.PopIncoming(nullptr)) {
    }
}

TEST(SipTransport, ConnectionIdsStartAtOneAndNeverGiveZero)
{
    sip_group stack;
    uint32_t id = 0;
    ASSERT_EQ(ZV_SIP_NextConnectionId(&stack, &id), 0);
    EXPECT_EQ(id, 1u);
    ZV_SIP_NextConnectionId(&stack, &id);
    EXPECT_EQ(id, 2u);
    stack.SetConnectionCounter(0xFFFFFFFFu);
    ZV_SIP_NextConnectionId(&stack, &id);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(ZV_SIP_NextConnectionId(nullptr, &id), (int)ZV_SIP_ERR_NULL_HANDLE);
    EXPECT_EQ(ZV_SIP_Start(nullptr), (int)ZV_SIP_ERR_NULL_HANDLE);
    EXPECT_EQ(ZV_SIP_SendMessage(&stack, nullptr, nullptr, 0, 1), (int)ZV_SIP_ERR_NULL_HANDLE);
    EXPECT_EQ(ZV_SIP_Unsupported(&stack), -1);
    int32_t value = 0;
    ZV_SIP_SetParam(&stack, 42);
    ZV_SIP_GetParam(&stack, &value);
    EXPECT_EQ(value, 42);
}

std::vector<std::string> g_copies;

void KeepCopy(int direction, const char* src, uint16_t srcPort, const char*, uint16_t dstPort, const char* data, int length)
{
    g_copies.push_back(std::to_string(direction) + "|" + src + "|" + std::to_string(srcPort) + "|" +
                       std::to_string(dstPort) + "|" + std::string(data, (size_t)length));
}

TEST(SipTransport, RawCopiesAreMadeFor5To2047BytesWhenAsked)
{
    sip_group stack;
    stack.SetRawCopyFlag(true);
    ZVSIPSetRawMessageHook(KeepCopy);
    g_copies.clear();
    EXPECT_EQ(ZV_SIP_SendText(&stack, "abcde", 5, "127.0.0.1", 7000), 0);
    EXPECT_EQ(ZV_SIP_SendText(&stack, "abcd", 4, "127.0.0.1", 7000), 0);
    std::string big(2048, 'x');
    EXPECT_EQ(ZV_SIP_SendText(&stack, big.c_str(), 2048, "127.0.0.1", 7000), 0);
    EXPECT_EQ(ZV_SIP_SendText(&stack, big.c_str(), 2047, "127.0.0.1", 7000), 0);
    ASSERT_EQ(g_copies.size(), 2u);
    EXPECT_EQ(g_copies[0], "1||0|7000|abcde");
    stack.SetRawCopyFlag(false);
    EXPECT_EQ(ZV_SIP_SendText(&stack, "abcde", 5, "127.0.0.1", 7000), 0);
    EXPECT_EQ(g_copies.size(), 2u);
    ZVSIPSetRawMessageHook(nullptr);
}

TEST(SipIdentThreaded, BranchesTagsAndCallIdsAreUniqueAcrossThreads)
{
    constexpr int kEach = 20000;
    std::vector<std::string> made[2];
    auto make = [](std::vector<std::string>* out) {
        for (int i = 0; i < kEach; i++) {
            out->push_back(sip_MakeBranch());
            out->push_back(sip_MakeTag());
            out->push_back(sip_MakeCallId());
        }
    };
    std::thread t0(make, &made[0]), t1(make, &made[1]);
    t0.join();
    t1.join();
    std::set<std::string> all;
    for (auto& v : made)
        for (auto& s : v)
            all.insert(s);
    EXPECT_EQ(all.size(), (size_t)kEach * 6);
    EXPECT_EQ(made[0][0].rfind("z9hG4bK", 0), 0u);
    for (int i = 0; i < 1000; i++) {
        uint32_t c = sip_FirstCSeq();
        ASSERT_GE(c, 1000u);
        ASSERT_LE(c, 9000u);
    }
}

}  // namespace

namespace {

TEST(SipDialogTable, PeersCannotOpenDialogsBeyondTheBound)
{
    sip_group stack;
    stack.GetDialogs().SetMaxPeerDialogs(10);
    for (int i = 0; i < 12; i++) {
        sip_msg m;
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE");
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:bob@127.0.0.1");
        m.AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
        m.AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, "127.0.0.1:5070");
        m.AddIE(ZV_IE_SIP_VIA_BRANCH, 0, ("z9hG4bK" + std::to_string(i)).c_str());
        m.AddIE(ZV_IE_SIP_CALLID, 0, ("flood-" + std::to_string(i)).c_str());
        m.AddIE(ZV_IE_SIP_FROM_TAG, 0, "t");
        m.AddIE(ZV_IE_SIP_CSEQ_NUMBER, 0, "1");
        m.AddIE(ZV_IE_SIP_CSEQ_METHOD, 0, "INVITE");
        uint32_t conn = 0;
        EXPECT_EQ(stack.GetDialogs().SaveDialog(&m, &conn), i < 10) << i;
    }
    EXPECT_EQ(stack.GetDialogs().GetCount(), 10u);
    EXPECT_EQ(stack.GetDialogs().GetRefusedCount(), 2u);
    // A message without a Call-ID is no one's.
    sip_msg none;
    none.AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "OPTIONS");
    EXPECT_FALSE(stack.GetDialogs().SaveDialog(&none, nullptr));
}

}  // namespace
