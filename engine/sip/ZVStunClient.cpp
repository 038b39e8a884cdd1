// STUN over sockets: the NAT-type test and the binding query.
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZVSocketUtil.h"
#include "ZVLog.h"
#include "ZVStun.h"
#include "zvtick.h"

namespace {

// Asks a STUN server how the network treats this host, over plain UDP sockets. stun_NatType
// repeats a set of tests from two neighbouring ports and turns the pattern of answers into a
// verdict, while stun_Binding sends a single request and hands over its open socket with the
// mapped endpoint. Both take transaction ids from MakeId, send through stun_SendTest, wait in
// ZVSockPoll and read through Receive. The waits and the bind check are process-wide atomics, so a
// setter called during a run can still affect it.
bool RealBindCheck(uint32_t address)
{
    SOCKET s = ZVSockOpen(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET)
        return false;
    // Port 0 leaves the choice of port to the system, so a busy port can't fail the bind and the
    // address decides.
    bool bound = ZVSockBind(s, htonl(address), 0) == 0;
    ZVSockClose(s);
    return bound;
}

// Not null at any time: the setter turns null into RealBindCheck, so stun_NatType calls it without
// a test.
std::atomic<stun_BindCheck> g_bindCheck{RealBindCheck};

// Milliseconds. stun_NatType loads the round wait once per run, but stun_SendTest loads the pause
// after every request, so a new pause takes effect in the middle of a run.
std::atomic<unsigned> g_roundMs{ZV_STUN_DEFAULT_WAITS.roundMs};
std::atomic<unsigned> g_sendPauseMs{ZV_STUN_DEFAULT_WAITS.sendPauseMs};
std::atomic<unsigned> g_bindingMs{ZV_STUN_DEFAULT_WAITS.bindingMs};

// The tests of the NAT-type run, by the first byte of their transaction ids.
enum : int { kTestI = 1, kTestII = 2, kTestIII = 3, kTestI2 = 10, kTestHairpin = 11 };

// A test keeps its id through all rounds of a run, so a late answer to an earlier round still
// matches.
struct TestId {
    int number;
    uint8_t id[16];
};

// Builds a throwaway request and keeps its id: byte 0 is the test number, the other 15 bytes are
// random. The number must not be 0, or byte 0 stays random and no longer names the test.
void MakeId(int number, uint8_t id[16])
{
    stun_Message m;
    stun_BuildBindingRequest(&m, "", false, false, (unsigned)number);
    std::memcpy(id, m.id, 16);
}

// An answer to a test counts only when it carries that test's whole transaction id and is a
// Binding Response with a mapped address (an error answer answers nothing).
bool IsAnswer(const stun_Message& m, const uint8_t id[16])
{
    return std::memcmp(m.id, id, 16) == 0 && m.msgType == ZV_STUN_BINDING_RESPONSE && m.hasMappedAddress;
}

// Reads one datagram off s into a parsed message; false when nothing usable came.
bool Receive(SOCKET s, stun_Message* m, bool verbose)
{
    char buffer[2048];
    int length = (int)sizeof(buffer);
    // The sender is fetched but not compared: test II asks for an answer from another address, so
    // the transaction id has to identify the answer.
    uint32_t from = 0;
    uint16_t port = 0;
    if (!stun_GetMessage(s, buffer, &length, &from, &port, verbose))
        return false;
    return stun_ParseMessage(buffer, (unsigned)length, m, verbose);
}

}  // namespace

stun_BindCheck stun_SetBindCheck(stun_BindCheck check) { return g_bindCheck.exchange(check ? check : RealBindCheck); }

// Swaps the fields one by one, so a concurrent reader may see a mix of old and new. {20, 0, 0}
// gives rounds of 20 ms with the default pause of 10 and binding wait of 2150. Stored values are
// never 0, so passing the result back restores them exactly.
stun_Waits stun_SetWaits(const stun_Waits& waits)
{
    auto set = [](std::atomic<unsigned>& wait, unsigned value, unsigned defaultValue) {
        return wait.exchange(value ? value : defaultValue);
    };
    stun_Waits before;
    before.roundMs = set(g_roundMs, waits.roundMs, ZV_STUN_DEFAULT_WAITS.roundMs);
    before.sendPauseMs = set(g_sendPauseMs, waits.sendPauseMs, ZV_STUN_DEFAULT_WAITS.sendPauseMs);
    before.bindingMs = set(g_bindingMs, waits.bindingMs, ZV_STUN_DEFAULT_WAITS.bindingMs);
    return before;
}

stun_Waits stun_GetWaits() { return {g_roundMs.load(), g_sendPauseMs.load(), g_bindingMs.load()}; }

SOCKET stun_OpenPort(uint16_t port, uint32_t interfaceAddress, bool verbose)
{
    SOCKET s = ZVSockOpen(AF_INET, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET) {
        CZVLogInterface::Log(2, "Could not create a UDP socket: %d", WSAGetLastError());
        return INVALID_SOCKET;
    }
    ZVSockSetBlocking(s, true);
    if (ZVSockBind(s, htonl(interfaceAddress), port) != 0) {
        // Read before logging and closing, which may overwrite the error.
        int e = WSAGetLastError();
        if (e == WSAEADDRINUSE)
            CZVLogInterface::Log(2, "Port %u for receiving UDP is in use", port);
        else if (e == WSAEADDRNOTAVAIL) {
            if (verbose)
                CZVLogInterface::Log(4, "Cannot assign requested address");
        } else
            CZVLogInterface::Log(2, "Could not bind UDP receive port Error=%d %s", e, ZVSocketErrorText(e));
        ZVSockClose(s);
        return INVALID_SOCKET;
    }
    if (verbose)
        CZVLogInterface::Log(4, "Binding to interface 0x%x; Opened port %u with fd %d", interfaceAddress, port, (int)s);
    return s;
}

bool stun_SendMessage(SOCKET s, const char* data, int length, uint32_t address, uint16_t port, bool verbose)
{
    int sent = port == 0 ? ZVSockSend(s, data, length) : ZVSockSendTo(s, data, length, htonl(address), port);
    if (sent < 0) {
        int e = WSAGetLastError();
        // These errors mean an absent or refusing peer, and fail without a log line.
        if (e == WSAECONNREFUSED || e == WSAEHOSTDOWN || e == WSAEHOSTUNREACH)
            return false;
        if (e == WSAEAFNOSUPPORT)
            CZVLogInterface::Log(4, "err EAFNOSUPPORT in send");
        else
            CZVLogInterface::Log(4, "err %d %s in send", e, ZVSocketErrorText(e));
        return false;
    }
    if (sent == 0) {
        CZVLogInterface::Log(4, "no data sent in send");
        return false;
    }
    if (sent != length) {
        if (verbose)
            CZVLogInterface::Log(4, "only %d out of %d bytes sent", sent, length);
        return false;
    }
    return true;
}

bool stun_GetMessage(SOCKET s, char* buffer, int* length, uint32_t* address, uint16_t* port, bool verbose)
{
    if (!buffer || !length || *length < 3)
        return false;
    const int size = *length;
    uint32_t from = 0;
    uint16_t fromPort = 0;
    // One byte more than the largest accepted datagram shows whether it was larger.
    int n = ZVSockRecvFrom(s, buffer, size - 1, &from, &fromPort);
    if (n < 0) {
        int e = WSAGetLastError();
        if (e == WSAENOTSOCK)
            CZVLogInterface::Log(4, "Error fd not a socket");
        else if (e == WSAECONNRESET)
            CZVLogInterface::Log(4, "Error connection reset - host not reachable");
        else
            CZVLogInterface::Log(4, "Socket Error=%d", e);
        return false;
    }
    if (n == 0) {
        CZVLogInterface::Log(4, "socket closed? zero len");
        return false;
    }
    // With a 2048-byte buffer the receive asks for 2047 bytes: a result of 2047 is refused, and
    // 2046 leaves index 2046 for the terminator.
    if (n > size - 2) {
        if (verbose)
            CZVLogInterface::Log(4, "Received a message that was too large");
        return false;
    }
    buffer[n] = '\0';
    *length = n;
    if (address)
        *address = ntohl(from);
    if (port)
        *port = fromPort;
    return true;
}

bool stun_SendTest(SOCKET s, const stun_Endpoint& destination, const uint8_t id[16], int testNumber, bool verbose)
{
    stun_Message m;
    // Test II sets change IP (4), test III change port (2), the others neither. The id made here
    // is replaced by the caller's, so that repeats of a test share one.
    stun_BuildBindingRequest(&m, "", testNumber == kTestIII, testNumber == kTestII, (unsigned)testNumber);
    std::memcpy(m.id, id, 16);
    char buffer[2048];
    int length = stun_EncodeMessage(m, buffer, sizeof(buffer), "", verbose);
    bool sent = length > 0 && stun_SendMessage(s, buffer, length, destination.address, destination.port, verbose);
    ZVSleep(g_sendPauseMs.load());
    return sent;
}

int stun_NatType(const stun_Endpoint& server, bool verbose, bool* preservesPort, bool* hairpin, uint16_t port,
                 stun_Endpoint* interfaceEndpoint)
{
    if (port == 0)
        port = stun_RandomPort();
    // Taken now, because interfaceEndpoint is overwritten with the mapped endpoint later.
    uint32_t iface = interfaceEndpoint ? interfaceEndpoint->address : 0;
    if (preservesPort)
        *preservesPort = false;
    if (hairpin)
        *hairpin = false;
    // Port 65535 is refused, as port + 1 would wrap to 0.
    SOCKET a = port < 65535 ? stun_OpenPort(port, iface, verbose) : INVALID_SOCKET;
    SOCKET b = a != INVALID_SOCKET ? stun_OpenPort((uint16_t)(port + 1), iface, verbose) : INVALID_SOCKET;
    if (a == INVALID_SOCKET || b == INVALID_SOCKET) {
        CZVLogInterface::Log(2, "Some problem opening port/interface to send on");
        if (a != INVALID_SOCKET)
            ZVSockClose(a);
        return ZV_STUN_NAT_FAILURE;
    }

    TestId ids[] = {{kTestI, {}}, {kTestII, {}}, {kTestIII, {}}, {kTestI2, {}}, {kTestHairpin, {}}};
    for (TestId& t : ids)
        MakeId(t.number, t.id);
    auto idOf = [&](int number) -> const uint8_t* {
        for (const TestId& t : ids)
            if (t.number == number)
                return t.id;
        return nullptr;
    };

    bool respTestI = false, respTestII = false, respTestIII = false, respTestI2 = false, respTestHairpin = false;
    // mappedIpSame stays true when test I(2) gets no answer, so behind a NAT the verdict then
    // rests on tests II and III.
    bool mappedIpSame = true, preserved = false;
    stun_Endpoint testIMapped{};
    stun_Endpoint testI2Dest = server;
    const int roundMs = (int)g_roundMs.load();
    int count = 0;
    while (count < 7) {
        ZVPollItem items[2] = {{a, ZV_POLL_IN, 0}, {b, ZV_POLL_IN, 0}};
        int ready = ZVSockPoll(items, 2, count == 0 ? 0 : roundMs);
        if (ready < 0) {
            CZVLogInterface::Log(2, "Error %d %s in select", errno, strerror(errno));
            ZVSockClose(a);
            ZVSockClose(b);
            return ZV_STUN_NAT_FAILURE;
        }
        if (ready == 0) {
            count++;
            if (!respTestI)
                stun_SendTest(a, server, idOf(kTestI), kTestI, verbose);
            // Leaves from the same socket as test I, so that the two mapped endpoints can be
            // compared.
            if (respTestI && !respTestI2 && testI2Dest.address != 0 && testI2Dest.port != 0)
                stun_SendTest(a, testI2Dest, idOf(kTestI2), kTestI2, verbose);
            // Tests II and III use socket b, which sends to server alone. Socket a also sends to
            // the changed address, and that could itself open the translation to answers from
            // there.
            if (!respTestII)
                stun_SendTest(b, server, idOf(kTestII), kTestII, verbose);
            if (!respTestIII)
                stun_SendTest(b, server, idOf(kTestIII), kTestIII, verbose);
            if (respTestI && !respTestHairpin && testIMapped.address != 0 && testIMapped.port != 0)
                stun_SendTest(a, testIMapped, idOf(kTestHairpin), kTestHairpin, verbose);
            continue;
        }
        for (const ZVPollItem& item : items) {
            // A pending socket error is read too, since it would otherwise keep the poll returning
            // at once.
            if (!(item.revents & (ZV_POLL_IN | ZV_POLL_ERR)))
                continue;
            stun_Message m;
            if (!Receive(item.fd, &m, verbose))
                continue;
            // The first byte picks the test; the whole id is still compared before a message
            // counts.
            switch (m.id[0]) {
            case kTestI:
                if (!respTestI && IsAnswer(m, idOf(kTestI))) {
                    testIMapped = m.mappedAddress.ipv4;
                    preserved = testIMapped.port == port;
                    if (m.hasChangedAddress)
                        testI2Dest.address = m.changedAddress.ipv4.address;
                    if (interfaceEndpoint)
                        *interfaceEndpoint = testIMapped;
                    // Gives test I(2) and the hairpin test, which can't start before this answer,
                    // their full seven rounds.
                    count = 0;
                    respTestI = true;
                }
                break;
            case kTestII:
                if (IsAnswer(m, idOf(kTestII)))
                    respTestII = true;
                break;
            case kTestIII:
                if (IsAnswer(m, idOf(kTestIII)))
                    respTestIII = true;
                break;
            case kTestI2:
                if (!respTestI2 && IsAnswer(m, idOf(kTestI2))) {
                    mappedIpSame = m.mappedAddress.ipv4.address == testIMapped.address &&
                                   m.mappedAddress.ipv4.port == testIMapped.port;
                    respTestI2 = true;
                }
                break;
            case kTestHairpin:
                // The hairpin test succeeds when our own request comes back through the NAT.
                if (std::memcmp(m.id, idOf(kTestHairpin), 16) == 0 && m.msgType == ZV_STUN_BINDING_REQUEST)
                    respTestHairpin = true;
                break;
            default: break;
            }
        }
    }
    ZVSockClose(a);
    ZVSockClose(b);

    bool isNat = respTestI && !g_bindCheck.load()(testIMapped.address);
    if (verbose)
        CZVLogInterface::Log(4,
                "test I = %d, test II = %d, test III = %d, test I(2) = %d, is nat  = %d, mapped IP same = %d, "
                "hairpin = %d, preserver port = %d",
                respTestI, respTestII, respTestIII, respTestI2, isNat, mappedIpSame, respTestHairpin, preserved);
    if (preservesPort)
        *preservesPort = preserved;
    if (hairpin)
        *hairpin = respTestHairpin;
    if (!respTestI)
        return ZV_STUN_NAT_BLOCKED;
    if (!isNat)
        return respTestII ? ZV_STUN_NAT_OPEN : ZV_STUN_NAT_FIREWALL;
    // The host is behind a NAT from here on. An answer to test II gives 4; otherwise equal
    // mappings give 5 with test III answered and 6 without, and differing mappings give 7.
    if (respTestII)
        return ZV_STUN_NAT_INDEPENDENT_FILTER;
    if (mappedIpSame)
        return respTestIII ? ZV_STUN_NAT_ADDRESS_FILTER : ZV_STUN_NAT_PORT_FILTER;
    return ZV_STUN_NAT_DEPENDENT_MAPPING;
}

SOCKET stun_Binding(const stun_Endpoint& server, stun_Endpoint* mapped, uint16_t port,
                    const stun_Endpoint* interfaceEndpoint, bool verbose)
{
    if (port == 0)
        port = stun_RandomPort();
    SOCKET s = stun_OpenPort(port, interfaceEndpoint ? interfaceEndpoint->address : 0, verbose);
    if (s == INVALID_SOCKET)
        return INVALID_SOCKET;
    uint8_t id[16];
    MakeId(kTestI, id);
    stun_SendTest(s, server, id, kTestI, verbose);
    // A fixed deadline, set after the send pause, so stray datagrams can't prolong the wait: one
    // arriving at 500 ms leaves 1650 of the default 2150.
    const uint64_t deadline = ZVMonotonicMs() + g_bindingMs.load();
    for (;;) {
        uint64_t now = ZVMonotonicMs();
        if (now >= deadline) {
            CZVLogInterface::Log(4, "Timeout");
            break;
        }
        ZVPollItem item{s, ZV_POLL_IN, 0};
        int ready = ZVSockPoll(&item, 1, (int)(deadline - now));
        if (ready < 0) {
            CZVLogInterface::Log(2, "Error %d %s in select", errno, strerror(errno));
            break;
        }
        if (ready == 0)
            continue;
        stun_Message m;
        // Anything but the answer to our own request (stray or forged datagrams) is passed over.
        if (!Receive(s, &m, verbose) || !IsAnswer(m, id))
            continue;
        if (mapped)
            *mapped = m.mappedAddress.ipv4;
        return s;
    }
    ZVSockClose(s);
    return INVALID_SOCKET;
}
