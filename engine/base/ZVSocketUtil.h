// Module-wide socket services: start-up and clean-up with the list of the host's IPv4 addresses,
// error texts, and the address tests the SIP side uses to pick its local address.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int ZV_MAX_LOCAL_ADDRESSES = 32;
constexpr int ZV_LOCAL_ADDRESS_SIZE = 256;

// Starts the socket library and takes the list of local addresses. A failure is logged and
// reported; the process goes on (without a local address list). Called again it only reports
// whether the first start succeeded.
bool ZVSocketStartup();
void ZVSocketCleanup();

// The module's start-up holder: starts sockets when built, cleans up when destroyed.
class CZVSocketHolder {
public:
    CZVSocketHolder() : m_started(ZVSocketStartup()) {}
    virtual ~CZVSocketHolder() { ZVSocketCleanup(); }
    CZVSocketHolder(const CZVSocketHolder&) = delete;
    CZVSocketHolder& operator=(const CZVSocketHolder&) = delete;
    bool IsStarted() const { return m_started; }

private:
    bool m_started;
};

// Text of an engine socket error number; unknown numbers give "Winsock error code: %d" (in a
// buffer of the calling thread, valid until its next call).
const char* ZVSocketErrorText(int code);
// Dotted text of a network-order address (buffer of the calling thread).
const char* ZVInetNtoa(uint32_t ip);

// Private ranges: "10.", "192.168.", "172." with 16..31, "169.254." with 1..254 in the third
// number, and "127.0.0.1". On true the matching prefix text is copied to prefix when given.
bool ZVIsPrivateAddress(const char* text, char* prefix = nullptr, size_t prefixSize = 16);
// Among the local addresses with the remote's private prefix, the one sharing the longest leading
// run of characters with it (the earlier on a tie); null when the remote is public or none fits.
const char* ZVFindLocalAddressFor(const char* remote);
bool ZVIsLocalAddress(const char* text);
bool ZVIsLocalPrivateAddress(const char* text);
// true when a UDP socket can be bound to address (any when null or empty) and port right now.
bool ZVIsUdpPortFree(uint16_t port, const char* address);

int ZVGetLocalAddressCount();
// The i-th local address, or null.
const char* ZVGetLocalAddress(int i);
// Replaces the local address list (tests, and hosts that know better than the interface list).
void ZVSetLocalAddresses(const char* const* list, int count);
