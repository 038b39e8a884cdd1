// STUN: the message codec, server texts, and the NAT-type test against a fake server on loopback
// (127.0.0.1 and 127.0.0.2, ports P and P + 1) that plays each kind of NAT. "Behind NAT" is decided
// by a bind check that the tests replace: every address of 127/8 binds here.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZVAddress.h"
#include "ZVStun.h"
#include "ZVStunReport.h"
#include "zvsocket.h"
#include "zvtick.h"

namespace {

uint32_t Host(const char* dotted)
{
    uint32_t n = 0;
    ZVSockParseIPv4(dotted, &n);
    return ntohl(n);
}

// Opens a UDP socket on the given address, which goes to ZVSockBind in network order while the
// port is in host order. Port 0 lets the system choose, and PortOf reads the choice back. On a
// failed bind the socket is closed here, so the caller owns a socket only when the result is not
// INVALID_SOCKET.
SOCKET Bound(const char* address, uint16_t port)
{
    SOCKET s = ZVSockOpen(AF_INET, SOCK_DGRAM, 0);
    uint32_t n = 0;
    ZVSockParseIPv4(address, &n);
    if (s == INVALID_SOCKET || ZVSockBind(s, n, port) != 0) {
        if (s != INVALID_SOCKET)
            ZVSockClose(s);
        return INVALID_SOCKET;
    }
    return s;
}

// Asks the system for the bound port, which is how a socket opened with port 0 learns its number.
// The result is in host order and stays 0 if the query writes nothing.
uint16_t PortOf(SOCKET s)
{
    uint16_t port = 0;
    ZVSockGetSockName(s, nullptr, &port);
    return port;
}

// A free port P with P + 1 free too, on both test addresses.
uint16_t FreePair()
{
    for (int tries = 0; tries < 200; tries++) {
        SOCKET probe = Bound("127.0.0.1", 0);
        uint16_t p = PortOf(probe);
        ZVSockClose(probe);
        // The highest P let through is 65533, which keeps P + 1 at 65534, the last port the
        // server-name parser accepts.
        if (p == 0 || p >= 65534)
            continue;
        SOCKET s[4] = {Bound("127.0.0.1", p), Bound("127.0.0.1", (uint16_t)(p + 1)), Bound("127.0.0.2", p),
                       Bound("127.0.0.2", (uint16_t)(p + 1))};
        bool ok = true;
        // Runs through all four sockets even after one has failed, so that those that did bind are
        // closed and none leaks. The pair is released again before it is returned; the caller
        // binds it anew.
        for (SOCKET x : s) {
            ok = ok && x != INVALID_SOCKET;
            if (x != INVALID_SOCKET)
                ZVSockClose(x);
        }
        if (ok)
            return p;
    }
    // 0 means that no try found a pair; FreeClientPort takes it as a reason to try again.
    return 0;
}

// What the fake server does to the client's requests.
struct Behaviour {
    bool answerChangeIp = true;     // test II gets through the "filter"
    bool answerChangePort = true;   // test III gets through
    bool natted = true;             // MAPPED-ADDRESS is 127.0.0.9:Q rather than the real source
    bool hairpin = false;           // 127.0.0.9:Q sends what it receives back to the client
    bool dependentMapping = false;  // requests to 127.0.0.2 see another mapped port
    // When set, every answer is replaced by this datagram with the request's id patched in at 4.
    std::vector<uint8_t> hostile;
    bool keepId = true;             // false: the hostile datagram keeps its own id bytes
};

// Four sockets stand for the server's two addresses and two ports, a fifth for the public side of
// the NAT. One thread serves them all, and m_sockets[a][p] is address a on port m_port + p.
// Behaviour, sockets and ports are set before the thread starts and not changed while it runs, so
// they need no lock; what changes later is atomic.
class FakeStunServer {
public:
    FakeStunServer(const Behaviour& b) : m_b(b)
    {
        m_port = FreePair();
        const char* addresses[2] = {"127.0.0.1", "127.0.0.2"};
        for (int a = 0; a < 2; a++)
            for (int p = 0; p < 2; p++)
                m_sockets[a][p] = Bound(addresses[a], (uint16_t)(m_port + p));
        m_mapped = Bound("127.0.0.9", 0);
        m_mappedPort = PortOf(m_mapped);
        // Started last, because Run polls the sockets at once and Handle puts m_port and
        // m_mappedPort into its answers.
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeStunServer()
    {
        // The order matters: stop, join, then close. Closing first would let the thread poll
        // descriptors that are gone or already reused. The join normally takes no longer than one
        // 20 ms poll and the packets in hand.
        m_stop = true;
        m_thread.join();
        for (auto& row : m_sockets)
            for (SOCKET s : row)
                ZVSockClose(s);
        ZVSockClose(m_mapped);
    }
    uint16_t Port() const { return m_port; }
    uint16_t MappedPort() const { return m_mappedPort; }
    std::string Text() const { return "127.0.0.1:" + std::to_string(m_port); }
    int Requests() const { return m_requests.load(); }

private:
    void Run()
    {
        while (!m_stop) {
            ZVPollItem items[5];
            int n = 0;
            // The order of filling gives Handle its index: row * 2 + column for the server
            // sockets, so 0 to 3, and then 4 for the mapped socket.
            for (auto& row : m_sockets)
                for (SOCKET s : row)
                    items[n++] = {s, ZV_POLL_IN, 0};
            items[n++] = {m_mapped, ZV_POLL_IN, 0};
            // The timeout bounds how long a set m_stop goes unnoticed. A quiet poll and a failed
            // one both just start the next turn.
            if (ZVSockPoll(items, (size_t)n, 20) <= 0)
                continue;
            for (int i = 0; i < n; i++)
                if (items[i].revents & ZV_POLL_IN)
                    Handle(i, items[i].fd);
        }
    }

    void Handle(int index, SOCKET s)
    {
        uint8_t buffer[2048];
        uint32_t from = 0;
        uint16_t fromPort = 0;
        int n = ZVSockRecvFrom(s, buffer, sizeof(buffer), &from, &fromPort);
        // Drops receive errors as well as anything shorter than the 20-byte STUN header.
        if (n < 20)
            return;
        if (index == 4) {
            // The NAT's public side: a hairpinning NAT turns the packet back to the inside.
            if (m_b.hairpin)
                ZVSockSendTo(s, buffer, n, from, fromPort);
            return;
        }
        m_requests++;
        stun_Message request;
        if (!stun_ParseMessage(reinterpret_cast<char*>(buffer), (unsigned)n, &request, false))
            return;
        bool changeIp = request.changeRequest & ZV_STUN_CHANGE_IP;
        bool changePort = request.changeRequest & ZV_STUN_CHANGE_PORT;
        // A dropped request is how the fake NAT's filter shows: the answer from the other address
        // or port never reaches the client. A request with both flags needs both permissions, so
        // with answerChangeIp false it gets no answer, while one that asks just for another port
        // still does.
        if ((changeIp && !m_b.answerChangeIp) || (changePort && !m_b.answerChangePort))
            return;
        int a = index / 2, p = index % 2;
        if (changeIp)
            a ^= 1;
        if (changePort)
            p ^= 1;
        SOCKET out = m_sockets[a][p];
        if (!m_b.hostile.empty()) {
            // Works on a copy, so each request gets its own id and the template stays as the test
            // gave it.
            std::vector<uint8_t> d = m_b.hostile;
            // The id fills bytes 4 to 19; the size check keeps the copy inside a datagram shorter
            // than a header.
            if (m_b.keepId && d.size() >= 20)
                std::memcpy(&d[4], request.id, 16);
            ZVSockSendTo(out, d.data(), (int)d.size(), from, fromPort);
            return;
        }
        // Zeroed so that the attributes not set below count as absent when the message is encoded.
        stun_Message answer{};
        answer.msgType = ZV_STUN_BINDING_RESPONSE;
        // The client matches answers to requests by this id; the "wrong id" case shows that an
        // answer with another one is ignored.
        std::memcpy(answer.id, request.id, 16);
        answer.hasMappedAddress = true;
        // Family 1 is IPv4.
        answer.mappedAddress.family = 1;
        if (m_b.natted) {
            answer.mappedAddress.ipv4.address = Host("127.0.0.9");
            answer.mappedAddress.ipv4.port = m_mappedPort;
            // index / 2 is 1 when the request came in on 127.0.0.2. The shifted port makes the
            // mapping depend on the destination: a mapped port of 40000 is seen as 40007 there.
            if (m_b.dependentMapping && index / 2 == 1)
                answer.mappedAddress.ipv4.port = (uint16_t)(m_mappedPort + 7);
        } else {
            // The received address is in network order and must be turned; the port already is in
            // host order.
            answer.mappedAddress.ipv4.address = ntohl(from);
            answer.mappedAddress.ipv4.port = fromPort;
        }
        answer.hasChangedAddress = true;
        answer.changedAddress.family = 1;
        answer.changedAddress.ipv4.address = Host("127.0.0.2");
        answer.changedAddress.ipv4.port = (uint16_t)(m_port + 1);
        char wire[512];
        int length = stun_EncodeMessage(answer, wire, sizeof(wire), "", false);
        ZVSockSendTo(out, wire, length, from, fromPort);
    }

    Behaviour m_b;
    uint16_t m_port = 0;
    SOCKET m_sockets[2][2];
    SOCKET m_mapped;
    uint16_t m_mappedPort = 0;
    // Written by the test's thread in the destructor and read by the server's thread.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
};

// Every address of 127/8 binds on this machine: the tests say which ones count as our own.
bool OnlyLoopbackOneIsLocal(uint32_t address) { return address == Host("127.0.0.1"); }

// The fake server answers on loopback within a millisecond or two when its thread runs: rounds of
// 50 ms give an answer seven times that (a busy machine can keep the server's thread from running
// for a good part of it), and nothing answers a binding after 400 ms.
constexpr stun_Waits kLoopbackWaits{50, 1, 400};

// Swaps the bind check and the waits, which are global to the STUN code, and puts the old ones
// back afterwards. Tests outside this fixture depend on that: StunWaits expects to find the real
// waits.
class StunNat : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = stun_SetBindCheck(OnlyLoopbackOneIsLocal);
        savedWaits = stun_SetWaits(kLoopbackWaits);
    }
    void TearDown() override
    {
        stun_SetBindCheck(saved);
        stun_SetWaits(savedWaits);
    }
    stun_BindCheck saved = nullptr;
    stun_Waits savedWaits{};
};

// Takes a pair because the NAT test uses the client port and the one after it. Repeats until the
// port is above 1024, which also skips the 0 of a failed search.
uint16_t FreeClientPort()
{
    for (;;) {
        uint16_t p = FreePair();
        if (p > 1024)
            return p;
    }
}

// Plays each kind of NAT with and without hairpinning and checks both entry points: stun_NatType
// with its out parameters, and ZVStunDetectNATType with its packed number.
TEST_F(StunNat, KindsOfNatAsTheServerSeesThem)
{
    struct Case {
        const char* name;
        Behaviour b;
        int type;
        int detected;  // ZVStunDetectNATType without flags
    };
    Behaviour independent;
    Behaviour address;
    // Just the change of address is held back. Answers from the other port still arrive, which
    // sets this case apart from the port filter below, where neither does.
    address.answerChangeIp = false;
    Behaviour port;
    port.answerChangeIp = false;
    port.answerChangePort = false;
    Behaviour dependent;
    dependent.answerChangeIp = false;
    dependent.dependentMapping = true;
    Behaviour open;
    open.natted = false;
    Behaviour firewall;
    // The client sees its own address as the mapped one, so there is no NAT, yet the answer from
    // the other address is missing.
    firewall.natted = false;
    firewall.answerChangeIp = false;
    const Case cases[] = {
        {"independent", independent, ZV_STUN_NAT_INDEPENDENT_FILTER, 2},
        {"address filter", address, ZV_STUN_NAT_ADDRESS_FILTER, 4},
        {"port filter", port, ZV_STUN_NAT_PORT_FILTER, 6},
        {"dependent mapping", dependent, ZV_STUN_NAT_DEPENDENT_MAPPING, 8},
        {"open", open, ZV_STUN_NAT_OPEN, 0},
        {"firewall", firewall, ZV_STUN_NAT_FIREWALL, 10},
    };
    for (const Case& c : cases) {
        for (bool hairpin : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (hairpin ? " hairpin" : ""));
            Behaviour b = c.b;
            b.hairpin = hairpin;
            FakeStunServer server(b);
            stun_Endpoint endpoint{server.Port(), Host("127.0.0.1")};
            // Goes in as the local address to use and comes back as the mapped address when the
            // server reports one, so it has to be set afresh for each run.
            stun_Endpoint iface{0, Host("127.0.0.1")};
            // preserves starts as true so that the EXPECT_FALSE below can pass only if the call
            // wrote it.
            bool preserves = true, pinned = false;
            int type = stun_NatType(endpoint, false, &preserves, &pinned, FreeClientPort(), &iface);
            EXPECT_EQ(type, c.type);
            if (b.natted) {
                EXPECT_EQ(iface.address, Host("127.0.0.9"));
                EXPECT_EQ(iface.port, server.MappedPort());
                EXPECT_FALSE(preserves);
                EXPECT_EQ(pinned, hairpin);
            } else {
                EXPECT_TRUE(preserves);
            }
            if (!hairpin) {
                int detected = ZVStunDetectNATType(server.Text().c_str(), "127.0.0.1", FreeClientPort());
                // Clears the flag bits 0x01 and 0x10 before comparing, so that a result of 3 or
                // 0x12 would still count as type 2.
                EXPECT_EQ(detected & ~0x11, c.detected);
            }
        }
    }
}

// Each datagram breaks one rule and must leave the client as if nothing had arrived: the NAT test
// reports blocked, the interface keeps its address, and a binding returns no socket.
TEST_F(StunNat, HostileAnswersAnswerNothing)
{
    // Builds a zeroed message with type and length in big-endian order. The length counts the body
    // alone, so the vector is 20 bytes longer.
    auto header = [](uint16_t type, uint16_t length) {
        std::vector<uint8_t> d(20 + length, 0);
        d[0] = (uint8_t)(type >> 8);
        d[1] = (uint8_t)type;
        d[2] = (uint8_t)(length >> 8);
        d[3] = (uint8_t)length;
        return d;
    };
    auto mapped = [&](std::vector<uint8_t> d, size_t at) {
        // A valid MAPPED-ADDRESS: type 1, length 8, family 1, port 0x1388 = 5000, address
        // 127.0.0.9. Being valid, it leaves the flaw of each case as the one reason to refuse the
        // datagram.
        const uint8_t attr[12] = {0, 1, 0, 8, 0, 1, 0x13, 0x88, 127, 0, 0, 9};
        std::memcpy(&d[at], attr, sizeof(attr));
        return d;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool keepId;
    };
    std::vector<uint8_t> truncated = mapped(header(0x0101, 12), 20);
    truncated[23] = 40;  // attribute claims more than the message holds
    // The body of 265 bytes is the 4-byte attribute header plus a value of 261, written below as
    // 0x01 0x05.
    std::vector<uint8_t> error = header(0x0111, 265);
    error[20] = 0;
    error[21] = 9;
    error[22] = 1;
    error[23] = 5;  // ERROR-CODE of 261 bytes: parses, but an error answers nothing
    // The attribute takes 12 of the 14 bytes; the 2 left over cannot hold another 4-byte attribute
    // header.
    std::vector<uint8_t> trailing = mapped(header(0x0101, 14), 20);  // 2 bytes after the attribute
    // The header's length is right for the 2047 bytes in total; the size is one more than
    // stun_GetMessage accepts.
    std::vector<uint8_t> big = header(0x0101, 2047 - 20);
    const Case cases[] = {
        {"wrong id", mapped(header(0x0101, 12), 20), false},
        {"truncated attribute", truncated, true},
        {"error code 261 bytes", error, true},
        {"2047 bytes", big, true},
        {"2 trailing bytes", trailing, true},
        {"request instead of response", mapped(header(0x0001, 12), 20), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Behaviour b;
        b.hostile = c.datagram;
        b.keepId = c.keepId;
        FakeStunServer server(b);
        stun_Endpoint endpoint{server.Port(), Host("127.0.0.1")};
        stun_Endpoint iface{0, Host("127.0.0.1")};
        bool preserves, pinned;
        EXPECT_EQ(stun_NatType(endpoint, false, &preserves, &pinned, FreeClientPort(), &iface), ZV_STUN_NAT_BLOCKED);
        EXPECT_EQ(iface.address, Host("127.0.0.1")) << "nothing reported";
        stun_Endpoint out{};
        EXPECT_EQ(stun_Binding(endpoint, &out, FreeClientPort(), nullptr, false), INVALID_SOCKET);
    }
}

// Seven rounds without an answer: about a second with the real waits.
TEST_F(StunNat, SilentServerIsBlockedAfterSevenQuietRounds)
{
    // Bound but never read: the port is taken, so no other program can answer on it, and requests
    // sent there stay unanswered.
    SOCKET silent = Bound("127.0.0.1", 0);
    std::string text = "127.0.0.1:" + std::to_string(PortOf(silent));
    uint64_t start = ZVMonotonicMs();
    EXPECT_EQ(ZVStunDetectNATType(text.c_str(), "127.0.0.1", FreeClientPort()), 12);
    uint64_t took = ZVMonotonicMs() - start;
    // The first requests leave at once; each of the six rounds after them waits its whole time.
    EXPECT_GE(took, 6u * kLoopbackWaits.roundMs);
    // The quiet rounds add up to about 300 ms with the test's waits; the wide upper limit catches
    // a hang without failing on a slow machine.
    EXPECT_LT(took, 30000u);
    ZVSockClose(silent);
}

// Uses plain TEST, since the StunNat fixture would already have replaced the waits. It has to end
// with the defaults in place for whatever runs next.
TEST(StunWaits, TheRealWaitsUnlessATestSetsOthersAndZeroRestoresThem)
{
    const stun_Waits now = stun_GetWaits();
    EXPECT_EQ(now.roundMs, 150u);
    EXPECT_EQ(now.sendPauseMs, 10u);
    EXPECT_EQ(now.bindingMs, 2150u);
    // The setter returns the waits that were in force, which is what lets the fixture restore
    // them.
    const stun_Waits before = stun_SetWaits({30, 0, 400});
    EXPECT_EQ(before.roundMs, 150u);
    EXPECT_EQ(before.bindingMs, 2150u);
    const stun_Waits set = stun_GetWaits();
    EXPECT_EQ(set.roundMs, 30u);
    EXPECT_EQ(set.sendPauseMs, 10u) << "0 keeps the default";
    EXPECT_EQ(set.bindingMs, 400u);
    // A zero falls back to the built-in default and not to the last value set: the round goes from
    // 30 back to 150.
    stun_SetWaits({0, 0, 0});
    const stun_Waits restored = stun_GetWaits();
    EXPECT_EQ(restored.roundMs, 150u);
    EXPECT_EQ(restored.sendPauseMs, 10u);
    EXPECT_EQ(restored.bindingMs, 2150u);
}

// A binding nobody answers gives up after its wait, not before.
TEST_F(StunNat, BindingWithoutAnAnswerWaitsItsWholeWait)
{
    SOCKET silent = Bound("127.0.0.1", 0);
    stun_Endpoint endpoint{PortOf(silent), Host("127.0.0.1")};
    stun_Endpoint out{};
    const uint64_t start = ZVMonotonicMs();
    EXPECT_EQ(stun_Binding(endpoint, &out, FreeClientPort(), nullptr, false), INVALID_SOCKET);
    EXPECT_GE(ZVMonotonicMs() - start, (uint64_t)kLoopbackWaits.bindingMs);
    ZVSockClose(silent);
}

// The silent server is in slot 0 and the answering one in slot 1, so a filled report proves that
// the search went on past the first.
TEST_F(StunNat, ReportTakesTheFirstServerThatAnswersAndItsMappedAddress)
{
    SOCKET silent = Bound("127.0.0.1", 0);
    Behaviour b;
    b.hairpin = true;
    FakeStunServer server(b);
    ZVStunNatReport r{};
    snprintf(r.servers[0], sizeof(r.servers[0]), "127.0.0.1:%u", PortOf(silent));
    snprintf(r.servers[1], sizeof(r.servers[1]), "%s", server.Text().c_str());
    snprintf(r.userAgent, sizeof(r.userAgent), "Quorvel");
    ZVStunReportNATType(&r, "127.0.0.1", FreeClientPort());
    // 2 is the same number that ZVStunDetectNATType gives for an independent filter.
    EXPECT_EQ(r.natType, 2);
    EXPECT_TRUE(r.hairpin);
    EXPECT_FALSE(r.preservesPort);
    EXPECT_TRUE(r.behindNat);
    EXPECT_STREQ(r.sipAddress, "127.0.0.9");
    EXPECT_EQ(r.sipPort, server.MappedPort());
    // The suffix repeats the fields checked above: type 2 after N, preservesPort 0 after P,
    // hairpin 1 after H.
    EXPECT_STREQ(r.userAgent, "Quorvel-N2P0H1");
    ZVSockClose(silent);
}

// With every server slot empty the report falls back to type 0, the given local address and, as
// the port passed in is 0, to 5060.
TEST(StunReport, NoServerIsOpenWithoutARequestAndTheSuffixIsReplacedNotAppended)
{
    ZVStunNatReport r{};
    snprintf(r.userAgent, sizeof(r.userAgent), "Quorvel");
    ZVStunReportNATType(&r, "127.0.0.1", 0);
    EXPECT_EQ(r.natType, 0);
    EXPECT_EQ(r.sipPort, 5060);
    EXPECT_STREQ(r.sipAddress, "127.0.0.1");
    EXPECT_STREQ(r.userAgent, "Quorvel-N0P0H0");
    // Runs again on the same report, whose user agent already ends in a suffix; a second one must
    // not be added.
    ZVStunReportNATType(&r, "127.0.0.1", 0);
    EXPECT_STREQ(r.userAgent, "Quorvel-N0P0H0");
}

// Explicit ports from 1024 to 65534 are accepted. No port, or one that is not a number, gives
// 3478, and a refused name leaves 0xFFFF in the port.
TEST(StunText, ServerNames)
{
    struct Case {
        const char* text;
        bool ok;
        uint32_t address;
        uint16_t port;
    } cases[] = {
        {"127.0.0.1", true, 0x7F000001, 3478},
        {"127.0.0.1:1024", true, 0x7F000001, 1024},
        {"127.0.0.1:65534", true, 0x7F000001, 65534},
        {"127.0.0.1:1023", false, 0, 0xFFFF},
        {"127.0.0.1:65535", false, 0, 0xFFFF},
        {"127.0.0.1:abc", true, 0x7F000001, 3478},
        {"127.0.0.1:", false, 0, 0xFFFF},  // an empty port counts as 0
        {"999.1.1.1", false, 0, 0xFFFF},
        {"1stun.example", false, 0, 0xFFFF},  // digit-led but no address: never 255.255.255.255
        {"", false, 0, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        stun_Endpoint e{};
        EXPECT_EQ(stun_ParseServerName(c.text, &e), c.ok);
        EXPECT_EQ(e.port, c.port);
        // The address is compared for accepted names only; for refused ones the port alone is
        // checked.
        if (c.ok) {
            EXPECT_EQ(e.address, c.address);
        }
    }
    EXPECT_FALSE(stun_ParseServerName(nullptr, nullptr));
}

TEST(StunText, RandomPortsAndNumbers)
{
    bool high = false;
    for (int i = 0; i < 200; i++) {
        uint16_t p = stun_RandomPort();
        EXPECT_GE(p, 0x4000);
        EXPECT_LE(p, 0x7FFF);
        // A generator that yields 31 bits would never set the top one. With a random top bit, 200
        // draws without a single 1 are practically impossible.
        high = high || (stun_Rand() >> 31) != 0;
    }
    EXPECT_TRUE(high) << "all 32 bits vary";
}

TEST(StunMessage, RequestRoundTripAndParserLimits)
{
    stun_Message m;
    // The flags are change port first, then change address: true, false comes back below as
    // ZV_STUN_CHANGE_PORT alone. The final 3 becomes the first byte of the id.
    stun_BuildBindingRequest(&m, "", true, false, 3);
    char wire[64];
    // 28 is the 20-byte header plus one CHANGE-REQUEST, 4 bytes of attribute header and 4 of
    // value. The 27-byte buffer further down is therefore one byte short.
    ASSERT_EQ(stun_EncodeMessage(m, wire, sizeof(wire), "", false), 28);
    stun_Message back;
    ASSERT_TRUE(stun_ParseMessage(wire, 28, &back, false));
    EXPECT_EQ(back.msgType, ZV_STUN_BINDING_REQUEST);
    EXPECT_EQ(back.id[0], 3);
    EXPECT_EQ(std::memcmp(back.id, m.id, 16), 0);
    EXPECT_TRUE(back.hasChangeRequest);
    EXPECT_EQ(back.changeRequest, ZV_STUN_CHANGE_PORT);
    EXPECT_EQ(stun_EncodeMessage(m, wire, 27, "", false), 0) << "a buffer too small is refused";

    // Wraps attribute bytes in a binding request header with an all-zero id. The length is taken
    // after the insert so that it always fits the data, and a refusal is then due to the
    // attribute.
    auto with = [](std::vector<uint8_t> attr) {
        std::vector<uint8_t> d(20, 0);
        d[1] = 1;
        d.insert(d.end(), attr.begin(), attr.end());
        d[2] = (uint8_t)((d.size() - 20) >> 8);
        d[3] = (uint8_t)(d.size() - 20);
        return d;
    };
    // Unknown attributes are skipped from type 0x8000 up and refused below it. The remaining rows
    // give known attributes a size or family that the parser does not take.
    struct Case {
        const char* name;
        std::vector<uint8_t> d;
        bool ok;
    } cases[] = {
        {"unknown optional 0x8001", with({0x80, 0x01, 0, 4, 1, 2, 3, 4}), true},
        {"unknown mandatory 0x0030", with({0x00, 0x30, 0, 4, 1, 2, 3, 4}), false},
        {"attribute header cut", with({0x00, 0x01}), false},
        {"address of 7 bytes", with({0, 1, 0, 7, 0, 1, 0, 1, 1, 2, 3, 0}), false},
        {"ipv6 family", with({0, 1, 0, 8, 0, 2, 0, 1, 1, 2, 3, 4}), false},
        {"change request of 8", with({0, 3, 0, 8, 0, 0, 0, 4, 0, 0, 0, 0}), false},
        {"error code of 3", with({0, 9, 0, 3, 0, 4, 1, 0}), false},
        {"username not a multiple of 4", with({0, 6, 0, 3, 'a', 'b', 'c', 0}), false},
        {"integrity of 16", with(std::vector<uint8_t>{0, 8, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stun_Message out;
        EXPECT_EQ(stun_ParseMessage(reinterpret_cast<const char*>(c.d.data()), (unsigned)c.d.size(), &out, false), c.ok);
    }
    // An error reason longer than its field is cut to it.
    std::vector<uint8_t> attr = {0, 9, 0x01, 0x05, 0, 0, 4, 20};
    // 4 bytes of attribute header plus the 261 that 0x0105 announces. The first 4 value bytes hold
    // class 4 and number 20, which leaves 257 letters of reason, more than the field can hold.
    attr.resize(4 + 261, 'r');
    stun_Message out;
    std::vector<uint8_t> d = with(attr);
    ASSERT_TRUE(stun_ParseMessage(reinterpret_cast<const char*>(d.data()), (unsigned)d.size(), &out, false));
    EXPECT_EQ(out.errorCode.errorClass, 4);
    EXPECT_EQ(out.errorCode.number, 20);
    EXPECT_EQ(strlen(out.errorCode.reason), sizeof(out.errorCode.reason) - 1);
    // The header still announces 265 bytes of body while one fewer is passed in.
    EXPECT_FALSE(stun_ParseMessage(reinterpret_cast<const char*>(d.data()), (unsigned)d.size() - 1, &out, false))
        << "length and size disagree";
}

TEST(StunSocket, DatagramSizeLimitOfTheReceiveBuffer)
{
    SOCKET rx = stun_OpenPort(0, Host("127.0.0.1"), false);
    ASSERT_NE(rx, INVALID_SOCKET);
    SOCKET tx = Bound("127.0.0.1", 0);
    // The two sizes lie on either side of the limit: 2046 bytes are delivered, 2047 are refused
    // although the 2048-byte buffer could hold them.
    for (int size : {2046, 2047}) {
        std::vector<char> d((size_t)size, 'x');
        uint32_t n = 0;
        ZVSockParseIPv4("127.0.0.1", &n);
        ZVSockSendTo(tx, d.data(), size, n, PortOf(rx));
        char buffer[2048];
        // Carries the buffer's capacity into the call, so it is set anew for each datagram.
        int length = sizeof(buffer);
        uint32_t from;
        uint16_t port;
        EXPECT_EQ(stun_GetMessage(rx, buffer, &length, &from, &port, false), size == 2046) << size;
    }
    ZVSockClose(rx);
    ZVSockClose(tx);
    // Binding to an address that no interface of the machine holds fails, and the failure comes
    // back as INVALID_SOCKET.
    EXPECT_EQ(stun_OpenPort(0, Host("10.254.254.254"), false), INVALID_SOCKET) << "an address not ours";
    bool preserves, hairpin;
    stun_Endpoint server{3478, Host("127.0.0.1")};
    EXPECT_EQ(stun_NatType(server, false, &preserves, &hairpin, 65535, nullptr), ZV_STUN_NAT_FAILURE)
        << "port + 1 would not exist";
}

}  // namespace
