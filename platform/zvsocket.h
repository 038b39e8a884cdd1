// IPv4 sockets as the engine uses them: handles, the WSA error numbers it reports and compares,
// readiness polling, and address texts. Every call that fails leaves the engine's error number
// for WSAGetLastError (per thread), mapped from errno.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zvtypes.h"

typedef int SOCKET;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int SOCKET_ERROR = -1;

// The error numbers of the engine's socket layer.
constexpr int WSAEINTR = 10004;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAESOCKTNOSUPPORT = 10044;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEPFNOSUPPORT = 10046;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTDOWN = 10064;
constexpr int WSAEHOSTUNREACH = 10065;
constexpr int WSAEPROCLIM = 10067;
constexpr int WSASYSNOTREADY = 10091;
constexpr int WSAVERNOTSUPPORTED = 10092;
constexpr int WSANOTINITIALISED = 10093;
constexpr int WSAEDISCON = 10101;
constexpr int WSATYPE_NOT_FOUND = 10109;
constexpr int WSAHOST_NOT_FOUND = 11001;
constexpr int WSATRY_AGAIN = 11002;
constexpr int WSANO_RECOVERY = 11003;
constexpr int WSANO_DATA = 11004;

int WSAGetLastError();
void WSASetLastError(int error);
// The engine's number for an errno value; unknown values keep their errno number.
int ZVWSAErrorFromErrno(int err);

// The socket library needs no start-up here; both succeed and may be called any number of times.
bool ZVSockStartup();
void ZVSockCleanup();

// Protocol number for "tcp", "udp", "icmp", "ip" (and what the system's table knows); 0 for an
// empty name; -1 (error WSAEPROTONOSUPPORT) for an unknown one.
int ZVSockProtocolByName(const char* name);

// A new socket (close-on-exec), or INVALID_SOCKET.
SOCKET ZVSockOpen(int family, int type, int protocol);
// Tests: the next count opens made by the calling thread fail with wsaError, as when the process
// runs out of handles (lowering the handle limit instead would also break the sanitizers).
void ZVSockFailNextOpens(int count, int wsaError);
int ZVSockClose(SOCKET s);
int ZVSockSetBlocking(SOCKET s, bool blocking);
int ZVSockSetReuseAddress(SOCKET s, bool on);
// Addresses are IPv4 in network byte order, ports in host order.
int ZVSockBind(SOCKET s, uint32_t ip, uint16_t port);
// On a non-blocking socket a connection that is still under way fails with WSAEWOULDBLOCK, as
// the engine expects; the outcome is read later with ZVSockTakeError once the socket is writable.
int ZVSockConnect(SOCKET s, uint32_t ip, uint16_t port);
int ZVSockListen(SOCKET s, int backlog);
// The accepted socket is non-blocking like its listener would be on the engine's system; ip and
// port may be null.
SOCKET ZVSockAccept(SOCKET s, uint32_t* ip, uint16_t* port);
// send never raises SIGPIPE; a peer that went away gives WSAECONNRESET or WSAESHUTDOWN.
int ZVSockSend(SOCKET s, const void* data, int length);
// Tests: the next count sends made by the calling thread fail with wsaError and send nothing, as
// when the system is short of buffers or the peer reset the connection.
void ZVSockFailNextSends(int count, int wsaError);
int ZVSockRecv(SOCKET s, void* buffer, int size);
int ZVSockSendTo(SOCKET s, const void* data, int length, uint32_t ip, uint16_t port);
// On failure ip and port are set to 0.
int ZVSockRecvFrom(SOCKET s, void* buffer, int size, uint32_t* ip, uint16_t* port);
// Bytes that a read would return now (for a datagram socket: the size of the next datagram).
int ZVSockPending(SOCKET s, uint32_t* bytes);
// Reads and clears the socket's pending error (SO_ERROR) as an engine error number (0 for none).
int ZVSockTakeError(SOCKET s, int* error);
int ZVSockGetPeerName(SOCKET s, uint32_t* ip, uint16_t* port);
int ZVSockGetSockName(SOCKET s, uint32_t* ip, uint16_t* port);

// Readiness, laid out as the system's pollfd so that an array goes to poll as it is.
struct ZVPollItem {
    SOCKET fd;
    short events;
    short revents;
};
extern const short ZV_POLL_IN;   // readable (or the peer closed)
extern const short ZV_POLL_OUT;  // writable (or a connection attempt finished)
extern const short ZV_POLL_ERR;  // error condition; reported without being asked for
extern const short ZV_POLL_HUP;  // hung up; reported without being asked for
extern const short ZV_POLL_NVAL; // not an open handle; reported without being asked for
// Number of items with events, 0 on time-out, SOCKET_ERROR on failure. An interrupted wait is
// resumed. ms -1 waits without limit.
int ZVSockPoll(ZVPollItem* items, size_t count, int ms);

// Strict dotted IPv4 text; false for anything else (names included).
bool ZVSockParseIPv4(const char* text, uint32_t* ip);
// Dotted text, or a name resolved to its first IPv4 address; false with WSAHOST_NOT_FOUND (or
// WSATRY_AGAIN) when it cannot be resolved.
bool ZVSockResolveIPv4(const char* host, uint32_t* ip);
// Dotted text of ip into out (at least 16 bytes); returns out.
char* ZVSockFormatIPv4(uint32_t ip, char* out, size_t size);

bool ZVSockHostName(char* out, size_t size);
// IPv4 addresses of the interfaces that are up, in the system's order, loopback left out; the
// loopback address alone when no other interface has one.
std::vector<std::string> ZVSockLocalIPv4Addresses();
