/*
 * Wraps a raw IPv4 handle in objects that keep its state next to it and leave errors in
 * WSAGetLastError for the caller. Create opens a handle and makes it non-blocking; then a server
 * calls Bind, Listen and Accept, a client calls Connect, and a datagram socket calls Bind or sends
 * at once. Each step that succeeds moves m_nState, except Bind, which leaves it alone. Accept is
 * the one place here that sets ZV_SOCKET_CONNECTED, so after Connect the thread that polls the
 * socket has to record the outcome.
 */
#include "ZVSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "ZVAddress.h"
#include "ZVLog.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace {

// Dotted text to a number; null or empty is the any address. false (WSAEINVAL) for other texts.
bool ParseBindAddress(const char* address, uint32_t* ip)
{
    if (!address || !*address) {
        *ip = htonl(INADDR_ANY);
        return true;
    }
    if (ZVSockParseIPv4(address, ip))
        return true;
    WSASetLastError(WSAEINVAL);
    return false;
}

// Whatever error the lookup left behind is replaced by WSAEINVAL, so callers see one code for a
// null host and for a name that cannot be resolved.
bool ResolveHost(const char* host, uint32_t* ip)
{
    if (host && ZVResolveHostName(host, ip))
        return true;
    WSASetLastError(WSAEINVAL);
    return false;
}

}  // namespace

// Closes the handle directly instead of calling Close: during destruction a virtual call reaches
// no override of a derived class, and nobody can read the state afterwards.
CBaseSocket::~CBaseSocket()
{
    if (m_hSocket != INVALID_SOCKET)
        ZVSockClose(m_hSocket);
}

void CBaseSocket::Close()
{
    if (m_hSocket != INVALID_SOCKET) {
        ZVSockClose(m_hSocket);
        // Forgetting the handle makes a second Close, or the destructor, skip it. Otherwise the
        // same number could be closed again after the system had given it to another socket.
        m_hSocket = INVALID_SOCKET;
    }
    SetState(ZV_SOCKET_CLOSED);
}

// Opens the handle and stores it, but does not close one that is already held, so a caller that
// reuses the object must call Close first, as both Create methods do. On failure m_hSocket keeps
// its old value.
SOCKET CBaseSocket::CreateSocket(int family, int type, const char* protocolName)
{
    m_nSocketType = type == SOCK_DGRAM ? ZV_SOCK_DGRAM : ZV_SOCK_STREAM;
    ZVStrCopyN(m_szProtocol, sizeof(m_szProtocol), protocolName ? protocolName : "");
    int protocol = 0;
    // Without a protocol name the number stays 0, which lets the system choose the default
    // protocol for the socket type.
    if (protocolName && *protocolName) {
        protocol = ZVSockProtocolByName(protocolName);
        if (protocol < 0) {
            int e = WSAGetLastError();
            CZVLogInterface::Log(1, "getprotobyname error: %d, %s", e, ZVSocketErrorText(e));
            return SOCKET_ERROR;
        }
    }
    SOCKET s = ZVSockOpen(family, type, protocol);
    if (s == INVALID_SOCKET) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "socket error: %d, %s", e, ZVSocketErrorText(e));
        return SOCKET_ERROR;
    }
    m_hSocket = s;
    m_bBlocking = 1;
    return s;
}

bool CBaseSocket::SetBlocking(bool on)
{
    if (ZVSockSetBlocking(m_hSocket, on) != 0) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "ioctlsocket(FIONBIO) error, %d, %s", e, ZVSocketErrorText(e));
        return false;
    }
    // Updated after the call has succeeded, so IsBlocking still tells the mode in force when the
    // change fails.
    m_bBlocking = on ? 1 : 0;
    return true;
}

bool CBaseSocket::Bind(uint16_t port, const char* address)
{
    uint32_t ip = 0;
    if (!ParseBindAddress(address, &ip))
        return false;
    return ZVSockBind(m_hSocket, ip, port) == 0;
}

bool CBaseSocket::Connect(const char* host, uint16_t port)
{
    uint32_t ip = 0;
    if (!ResolveHost(host, &ip))
        return false;
    // A refusal reported at once must not be mistaken later for a finished connection (the
    // pending error it leaves is already cleared), so only "under way" counts as success.
    if (ZVSockConnect(m_hSocket, ip, port) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)
        return false;
    // A connection that completes at once takes this state too, so the polling thread handles
    // immediate and delayed connections in the same way.
    SetState(ZV_SOCKET_CONNECTING);
    return true;
}

bool CBaseSocket::Listen(int backlog)
{
    if (ZVSockListen(m_hSocket, backlog) != 0)
        return false;
    SetState(ZV_SOCKET_LISTENING);
    return true;
}

bool CBaseSocket::Accept(CBaseSocket* into)
{
    if (!into) {
        WSASetLastError(WSAEFAULT);
        return false;
    }
    // The accept comes before anything in the target changes: when nothing is pending, the target
    // keeps its old handle and state. Its old handle is closed once the new one is in hand.
    SOCKET s = ZVSockAccept(m_hSocket, nullptr, nullptr);
    if (s == INVALID_SOCKET)
        return false;
    if (into->m_hSocket != INVALID_SOCKET)
        ZVSockClose(into->m_hSocket);
    into->m_hSocket = s;
    into->m_nSocketType = ZV_SOCK_STREAM;
    ZVStrCopyN(into->m_szProtocol, sizeof(into->m_szProtocol), m_szProtocol);
    into->m_bBlocking = m_bBlocking;
    into->SetState(ZV_SOCKET_CONNECTED);
    return true;
}

int CBaseSocket::Recv(void* buffer, int size) { return ZVSockRecv(m_hSocket, buffer, size); }

int CBaseSocket::Send(const void* data, int length) { return ZVSockSend(m_hSocket, data, length); }

int CBaseSocket::RecvFrom(void* buffer, int size, uint32_t* ip, uint16_t* port)
{
    return ZVSockRecvFrom(m_hSocket, buffer, size, ip, port);
}

int CBaseSocket::RecvFromText(void* buffer, int size, char* text, size_t textSize, uint16_t* port)
{
    uint32_t ip = 0;
    int n = ZVSockRecvFrom(m_hSocket, buffer, size, &ip, port);
    if (text && textSize) {
        char dotted[16];
        ZVStrCopyN(text, textSize, n >= 0 ? ZVSockFormatIPv4(ip, dotted, sizeof(dotted)) : "");
    }
    return n;
}

int CBaseSocket::SendTo(const void* data, int length, uint32_t ip, uint16_t port)
{
    return ZVSockSendTo(m_hSocket, data, length, ip, port);
}

bool CBaseSocket::GetPeerAddr(uint32_t* ip, uint16_t* port) { return ZVSockGetPeerName(m_hSocket, ip, port) == 0; }

bool CBaseSocket::GetLocalAddr(uint32_t* ip, uint16_t* port) { return ZVSockGetSockName(m_hSocket, ip, port) == 0; }

bool CBaseSocket::GetPeerAddress(char* text, size_t textSize, uint16_t* port)
{
    uint32_t ip = 0;
    if (!GetPeerAddr(&ip, port))
        return false;
    char dotted[16];
    ZVStrCopyN(text, textSize, ZVSockFormatIPv4(ip, dotted, sizeof(dotted)));
    return true;
}

bool CBaseSocket::GetLocalAddress(char* text, size_t textSize, uint16_t* port)
{
    uint32_t ip = 0;
    if (!GetLocalAddr(&ip, port))
        return false;
    char dotted[16];
    ZVStrCopyN(text, textSize, ZVSockFormatIPv4(ip, dotted, sizeof(dotted)));
    return true;
}

bool CTCPSocket::Create()
{
    if (m_hSocket != INVALID_SOCKET)
        Close();
    if (CreateSocket(AF_INET, SOCK_STREAM, "tcp") == SOCKET_ERROR)
        return false;
    // A listener restarted while its old connections linger in TIME_WAIT must still bind its port;
    // a port that is really in use is refused all the same.
    ZVSockSetReuseAddress(m_hSocket, true);
    if (!SetBlocking(false)) {
        // A socket left in blocking mode could stall the thread that serves it, so it is given up
        // here and the state ends as ZV_SOCKET_CLOSED.
        Close();
        return false;
    }
    SetState(ZV_SOCKET_CREATED);
    return true;
}

// Unlike the TCP version this does not turn on address reuse, so binding a port that another
// socket holds is refused; ZVIsUdpPortFree depends on that.
bool CUDPSocket::Create()
{
    if (m_hSocket != INVALID_SOCKET)
        Close();
    if (CreateSocket(AF_INET, SOCK_DGRAM, "udp") == SOCKET_ERROR)
        return false;
    if (!SetBlocking(false)) {
        Close();
        return false;
    }
    SetState(ZV_SOCKET_CREATED);
    return true;
}

// The port comes before the host here, while the numeric overload takes the address first. A name
// is looked up on each call, so a caller that sends often can resolve it once and use the numeric
// overload.
int CUDPSocket::SendTo(const void* data, int length, uint16_t port, const char* host)
{
    uint32_t ip = htonl(INADDR_BROADCAST);
    if (host && !ResolveHost(host, &ip))
        return SOCKET_ERROR;
    return CBaseSocket::SendTo(data, length, ip, port);
}
