#include "zvsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static_assert(sizeof(ZVPollItem) == sizeof(struct pollfd));
static_assert(offsetof(ZVPollItem, events) == offsetof(struct pollfd, events));
static_assert(offsetof(ZVPollItem, revents) == offsetof(struct pollfd, revents));

const short ZV_POLL_IN = POLLIN;
const short ZV_POLL_OUT = POLLOUT;
const short ZV_POLL_ERR = POLLERR;
const short ZV_POLL_HUP = POLLHUP;
const short ZV_POLL_NVAL = POLLNVAL;

namespace {

thread_local int t_lastError = 0;
thread_local int t_failOpens = 0;
thread_local int t_failOpensError = 0;
thread_local int t_failSends = 0;
thread_local int t_failSendsError = 0;

int FailWith(int wsaError)
{
    t_lastError = wsaError;
    return SOCKET_ERROR;
}

int FailErrno() { return FailWith(ZVWSAErrorFromErrno(errno)); }

sockaddr_in MakeAddr(uint32_t ip, uint16_t port)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ip;
    sa.sin_port = htons(port);
    return sa;
}

void SplitAddr(const sockaddr_in& sa, uint32_t* ip, uint16_t* port)
{
    if (ip)
        *ip = sa.sin_family == AF_INET ? sa.sin_addr.s_addr : 0;
    if (port)
        *port = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
}

}  // namespace

int WSAGetLastError() { return t_lastError; }
void WSASetLastError(int error) { t_lastError = error; }

int ZVWSAErrorFromErrno(int err)
{
    switch (err) {
    case 0: return 0;
    case EINTR: return WSAEINTR;
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case EBADF:
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return err;
    }
}

bool ZVSockStartup() { return true; }
void ZVSockCleanup() {}

int ZVSockProtocolByName(const char* name)
{
    if (!name || !*name)
        return 0;
    // The common names without the system table, which a minimal system may lack.
    static const struct {
        const char* name;
        int number;
    } known[] = {{"ip", IPPROTO_IP}, {"tcp", IPPROTO_TCP}, {"udp", IPPROTO_UDP}, {"icmp", IPPROTO_ICMP}};
    for (const auto& k : known)
        if (strcasecmp(name, k.name) == 0)
            return k.number;
    struct protoent pe {};
    struct protoent* found = nullptr;
    char buf[1024];
    if (getprotobyname_r(name, &pe, buf, sizeof(buf), &found) == 0 && found)
        return found->p_proto;
    FailWith(WSAEPROTONOSUPPORT);
    return -1;
}

void ZVSockFailNextOpens(int count, int wsaError)
{
    t_failOpens = count;
    t_failOpensError = wsaError;
}

SOCKET ZVSockOpen(int family, int type, int protocol)
{
    if (t_failOpens > 0) {
        t_failOpens--;
        return FailWith(t_failOpensError);
    }
    SOCKET s = socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return FailErrno();
    return s;
}

int ZVSockClose(SOCKET s)
{
    if (s < 0)
        return FailWith(WSAENOTSOCK);
    // The handle is gone after close even when it reports EINTR, so it is never retried.
    if (close(s) != 0 && errno != EINTR)
        return FailErrno();
    return 0;
}

int ZVSockSetBlocking(SOCKET s, bool blocking)
{
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0)
        return FailErrno();
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(s, F_SETFL, flags) != 0)
        return FailErrno();
    return 0;
}

int ZVSockSetReuseAddress(SOCKET s, bool on)
{
    int v = on ? 1 : 0;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &v, sizeof(v)) != 0)
        return FailErrno();
    return 0;
}

int ZVSockBind(SOCKET s, uint32_t ip, uint16_t port)
{
    sockaddr_in sa = MakeAddr(ip, port);
    if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
        return FailErrno();
    return 0;
}

int ZVSockConnect(SOCKET s, uint32_t ip, uint16_t port)
{
    sockaddr_in sa = MakeAddr(ip, port);
    int rc;
    do
        rc = connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return FailWith(errno == EINPROGRESS ? WSAEWOULDBLOCK : ZVWSAErrorFromErrno(errno));
    return 0;
}

int ZVSockListen(SOCKET s, int backlog)
{
    if (listen(s, backlog) != 0)
        return FailErrno();
    return 0;
}

SOCKET ZVSockAccept(SOCKET s, uint32_t* ip, uint16_t* port)
{
    int flags = fcntl(s, F_GETFL, 0);
    int acceptFlags = SOCK_CLOEXEC | ((flags >= 0 && (flags & O_NONBLOCK)) ? SOCK_NONBLOCK : 0);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    SOCKET c;
    do
        c = accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, acceptFlags);
    while (c < 0 && errno == EINTR);
    if (c < 0)
        return FailErrno();
    SplitAddr(sa, ip, port);
    return c;
}

void ZVSockFailNextSends(int count, int wsaError)
{
    t_failSends = count;
    t_failSendsError = wsaError;
}

int ZVSockSend(SOCKET s, const void* data, int length)
{
    if (length < 0)
        return FailWith(WSAEINVAL);
    if (t_failSends > 0) {
        t_failSends--;
        return FailWith(t_failSendsError);
    }
    ssize_t n;
    do
        n = send(s, data, (size_t)length, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    return (int)n;
}

int ZVSockRecv(SOCKET s, void* buffer, int size)
{
    if (size < 0)
        return FailWith(WSAEINVAL);
    ssize_t n;
    do
        n = recv(s, buffer, (size_t)size, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    return (int)n;
}

int ZVSockSendTo(SOCKET s, const void* data, int length, uint32_t ip, uint16_t port)
{
    if (length < 0)
        return FailWith(WSAEINVAL);
    sockaddr_in sa = MakeAddr(ip, port);
    ssize_t n;
    do
        n = sendto(s, data, (size_t)length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    return (int)n;
}

int ZVSockRecvFrom(SOCKET s, void* buffer, int size, uint32_t* ip, uint16_t* port)
{
    if (ip)
        *ip = 0;
    if (port)
        *port = 0;
    if (size < 0)
        return FailWith(WSAEINVAL);
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    ssize_t n;
    do
        n = recvfrom(s, buffer, (size_t)size, 0, reinterpret_cast<sockaddr*>(&sa), &len);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return FailErrno();
    SplitAddr(sa, ip, port);
    return (int)n;
}

int ZVSockPending(SOCKET s, uint32_t* bytes)
{
    int n = 0;
    if (ioctl(s, FIONREAD, &n) != 0)
        return FailErrno();
    if (bytes)
        *bytes = n < 0 ? 0 : (uint32_t)n;
    return 0;
}

int ZVSockTakeError(SOCKET s, int* error)
{
    int e = 0;
    socklen_t len = sizeof(e);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &e, &len) != 0)
        return FailErrno();
    if (error)
        *error = ZVWSAErrorFromErrno(e);
    return 0;
}

int ZVSockGetPeerName(SOCKET s, uint32_t* ip, uint16_t* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return FailErrno();
    SplitAddr(sa, ip, port);
    return 0;
}

int ZVSockGetSockName(SOCKET s, uint32_t* ip, uint16_t* port)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return FailErrno();
    SplitAddr(sa, ip, port);
    return 0;
}

int ZVSockPoll(ZVPollItem* items, size_t count, int ms)
{
    int rc;
    do
        rc = poll(reinterpret_cast<struct pollfd*>(items), count, ms);
    while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return FailErrno();
    return rc;
}

bool ZVSockParseIPv4(const char* text, uint32_t* ip)
{
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    if (ip)
        *ip = a.s_addr;
    return true;
}

bool ZVSockResolveIPv4(const char* host, uint32_t* ip)
{
    if (!host || !*host) {
        FailWith(WSAHOST_NOT_FOUND);
        return false;
    }
    if (ZVSockParseIPv4(host, ip))
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || !res) {
        FailWith(rc == EAI_AGAIN ? WSATRY_AGAIN : WSAHOST_NOT_FOUND);
        if (res)
            freeaddrinfo(res);
        return false;
    }
    if (ip)
        *ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(res);
    return true;
}

char* ZVSockFormatIPv4(uint32_t ip, char* out, size_t size)
{
    if (!out || size == 0)
        return out;
    in_addr a{};
    a.s_addr = ip;
    if (!inet_ntop(AF_INET, &a, out, (socklen_t)size))
        out[0] = '\0';
    return out;
}

bool ZVSockHostName(char* out, size_t size)
{
    if (!out || size == 0)
        return false;
    if (gethostname(out, size) != 0) {
        out[0] = '\0';
        FailErrno();
        return false;
    }
    out[size - 1] = '\0';
    return true;
}

std::vector<std::string> ZVSockLocalIPv4Addresses()
{
    std::vector<std::string> list;
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        FailErrno();
        return list;
    }
    bool loopback = false;
    for (ifaddrs* i = all; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        if (i->ifa_flags & IFF_LOOPBACK) {
            loopback = true;
            continue;
        }
        char text[INET_ADDRSTRLEN];
        ZVSockFormatIPv4(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr, text, sizeof(text));
        list.emplace_back(text);
    }
    freeifaddrs(all);
    if (list.empty() && loopback)
        list.emplace_back("127.0.0.1");
    return list;
}
