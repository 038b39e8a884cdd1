// Classic STUN (RFC 3489) over UDP/IPv4: Binding Requests with CHANGE-REQUEST, the parser of the
// answers, and the tests that tell the kind of address translation in front of the SIP port and
// the public address of a local port. Plain functions over blocking sockets, run synchronously on
// the thread that opens the SIP stack. Their diagnostics go to the engine log: socket failures at
// level 2, the rest (malformed answers, the verbose trace) at level 4.
#pragma once
#include <cstdint>

#include "zvsocket.h"

// An IPv4 endpoint in host byte order.
struct stun_Endpoint {
    uint16_t port;
    uint32_t address;
};

struct stun_AddressAttr {
    uint8_t pad;
    uint8_t family;
    stun_Endpoint ipv4;
};

struct stun_StringAttr {
    char value[256];
    uint16_t sizeValue;
};

struct stun_Message {
    uint16_t msgType;
    uint16_t msgLength;
    uint8_t id[16];
    bool hasMappedAddress;
    stun_AddressAttr mappedAddress;
    bool hasResponseAddress;
    stun_AddressAttr responseAddress;
    bool hasChangeRequest;
    uint32_t changeRequest;
    bool hasSourceAddress;
    stun_AddressAttr sourceAddress;
    bool hasChangedAddress;
    stun_AddressAttr changedAddress;
    bool hasUsername;
    stun_StringAttr username;
    bool hasPassword;
    stun_StringAttr password;
    bool hasMessageIntegrity;
    uint8_t messageIntegrity[20];
    bool hasErrorCode;
    struct {
        uint16_t pad;
        uint8_t errorClass;
        uint8_t number;
        char reason[256];
        uint16_t sizeReason;
    } errorCode;
    bool hasUnknownAttributes;
    struct {
        uint16_t attrType[8];
        uint16_t numAttributes;
    } unknownAttributes;
    bool hasReflectedFrom;
    stun_AddressAttr reflectedFrom;
    bool hasXorMappedAddress;
    stun_AddressAttr xorMappedAddress;
    bool xorOnly;
    bool hasServerName;
    stun_StringAttr serverName;
    bool hasSecondaryAddress;
    stun_AddressAttr secondaryAddress;
};

constexpr uint16_t ZV_STUN_BINDING_REQUEST = 0x0001;
constexpr uint16_t ZV_STUN_BINDING_RESPONSE = 0x0101;
constexpr uint16_t ZV_STUN_DEFAULT_PORT = 3478;
constexpr uint32_t ZV_STUN_CHANGE_IP = 0x04;
constexpr uint32_t ZV_STUN_CHANGE_PORT = 0x02;

// Results of stun_NatType.
enum : int {
    ZV_STUN_NAT_FAILURE = 1,
    ZV_STUN_NAT_OPEN = 2,
    ZV_STUN_NAT_BLOCKED = 3,
    ZV_STUN_NAT_INDEPENDENT_FILTER = 4,
    ZV_STUN_NAT_ADDRESS_FILTER = 5,
    ZV_STUN_NAT_PORT_FILTER = 6,
    ZV_STUN_NAT_DEPENDENT_MAPPING = 7,
    ZV_STUN_NAT_FIREWALL = 8,
};

// 32 random bits from the system's generator.
uint32_t stun_Rand();
// A random port in 0x4000..0x7FFF.
uint16_t stun_RandomPort();

// host[:port]; the port must lie in 1024..65534. A host that starts with a digit must be a dotted
// address (no name look-up); other hosts are resolved. address and port in host order.
bool stun_ParseHostName(const char* text, uint32_t* address, uint16_t* port, uint16_t defaultPort);
// stun_ParseHostName with port 3478; on failure the endpoint's port becomes 0xFFFF.
bool stun_ParseServerName(const char* text, stun_Endpoint* endpoint);

// A blocking UDP socket bound to port on the interface (any when 0), or INVALID_SOCKET.
SOCKET stun_OpenPort(uint16_t port, uint32_t interfaceAddress, bool verbose);
// sendto the endpoint (send on a connected socket when port is 0); true when every byte left.
bool stun_SendMessage(SOCKET s, const char* data, int length, uint32_t address, uint16_t port, bool verbose);
// One datagram of at most *length - 2 bytes (a larger one is refused); the byte after it is set
// to 0; *length becomes its size; the sender in host order.
bool stun_GetMessage(SOCKET s, char* buffer, int* length, uint32_t* address, uint16_t* port, bool verbose);

// A Binding Request with a fresh transaction id whose first byte is the test number (when not 0)
// and CHANGE-REQUEST always present.
void stun_BuildBindingRequest(stun_Message* msg, const char* username, bool changePort, bool changeIp,
                              unsigned testNumber);
// The wire form of msg into buffer; its size, or 0 when it does not fit.
int stun_EncodeMessage(const stun_Message& msg, char* buffer, unsigned size, const char* password, bool verbose);
// Parses a datagram into a zero-filled message; false for anything malformed. Never reads past
// size.
bool stun_ParseMessage(const char* data, unsigned size, stun_Message* msg, bool verbose);

// Sends the request of a test (1, 10, 11: no change; 2: change IP; 3: change port) with the given
// transaction id, then pauses (10 ms) so that requests don't leave back to back.
bool stun_SendTest(SOCKET s, const stun_Endpoint& destination, const uint8_t id[16], int testNumber, bool verbose);

// The NAT-type test from port (a random one when 0) and port + 1 on the interface; the mapped
// endpoint of test I is reported into *interfaceEndpoint. A result of the enumeration above.
int stun_NatType(const stun_Endpoint& server, bool verbose, bool* preservesPort, bool* hairpin, uint16_t port,
                 stun_Endpoint* interfaceEndpoint);
// One Binding Request from port (a random one when 0) on the interface; waits at most 2150 ms
// (the binding wait of stun_Waits).
// On an answer the mapped endpoint is stored and the still open socket returned (the caller
// closes it); otherwise INVALID_SOCKET.
SOCKET stun_Binding(const stun_Endpoint& server, stun_Endpoint* mapped, uint16_t port,
                    const stun_Endpoint* interfaceEndpoint, bool verbose);

// The waits of the requests: a round of the NAT-type test (seven rounds without an answer end
// it), the pause after each request sent, and how long a binding waits for its answer. Tests on
// loopback shorten them; a field of 0 restores its default. Returns the waits installed before.
struct stun_Waits {
    unsigned roundMs;
    unsigned sendPauseMs;
    unsigned bindingMs;
};
constexpr stun_Waits ZV_STUN_DEFAULT_WAITS{150, 10, 2150};
stun_Waits stun_SetWaits(const stun_Waits& waits);
stun_Waits stun_GetWaits();

// Tests: whether a local socket can be bound to an address (host order) decides "behind NAT" in
// the NAT-type test. Null restores the real check; returns the one installed before.
using stun_BindCheck = bool (*)(uint32_t address);
stun_BindCheck stun_SetBindCheck(stun_BindCheck check);
