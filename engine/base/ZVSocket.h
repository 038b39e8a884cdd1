// The engine's IPv4 socket object: a handle with a small state machine and the readiness
// callbacks that the socket threads call. Subsystems derive their own sockets from these classes.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "zvsocket.h"
#include "zvtypes.h"
#include "zvwaker.h"

enum ZVSocketState {
    ZV_SOCKET_NEW = 0,
    ZV_SOCKET_CREATED = 1,
    ZV_SOCKET_LISTENING = 2,
    ZV_SOCKET_CONNECTING = 3,
    ZV_SOCKET_CONNECTED = 4,  // TCP connected, or UDP bound
    ZV_SOCKET_CLOSED = 5,
};

constexpr int ZV_SOCK_STREAM = 1;
constexpr int ZV_SOCK_DGRAM = 2;

class CBaseSocket {
public:
    CBaseSocket() = default;
    virtual ~CBaseSocket();
    CBaseSocket(const CBaseSocket&) = delete;
    CBaseSocket& operator=(const CBaseSocket&) = delete;

    virtual bool Create() { return true; }
    virtual void Close();
    // The socket became connected (TCP) or bound (UDP).
    virtual void OnConnect() {}
    // n > 0 bytes can be read.
    virtual void OnRead(int n) { (void)n; }
    virtual void OnWrite() {}
    virtual void OnError() {}
    // The owning thread closed the socket and is about to delete it.
    virtual void OnClose() {}
    // Whether the owning thread should poll for writability; a socket with nothing to send says
    // no, so that it is not woken on every pass.
    virtual bool WantsWrite() { return true; }
    // Whether the owning thread should poll for input; a socket that another thread reads says
    // no, so that the owner is not woken for datagrams it leaves alone.
    virtual bool WantsRead() { return true; }

    // Each returns -1 (SOCKET_ERROR) or false on failure, the error left for WSAGetLastError.
    SOCKET CreateSocket(int family, int type, const char* protocolName);
    bool SetBlocking(bool on);
    // address: dotted text; any address when null or empty. Anything else fails with WSAEINVAL.
    bool Bind(uint16_t port, const char* address);
    // host: dotted text or a name (WSAEINVAL when it cannot be resolved). A connection under way
    // counts as success: the owning thread sees the outcome when the socket becomes writable.
    bool Connect(const char* host, uint16_t port);
    bool Listen(int backlog);
    // Accepts a pending connection into another socket object, which becomes connected.
    bool Accept(CBaseSocket* into);
    int Recv(void* buffer, int size);
    int Send(const void* data, int length);
    // Sender as numbers (network order address, host order port); both 0 on failure.
    int RecvFrom(void* buffer, int size, uint32_t* ip, uint16_t* port);
    // Sender as dotted text (bounded copy).
    int RecvFromText(void* buffer, int size, char* text, size_t textSize, uint16_t* port);
    int SendTo(const void* data, int length, uint32_t ip, uint16_t port);
    bool GetPeerAddr(uint32_t* ip, uint16_t* port);
    bool GetLocalAddr(uint32_t* ip, uint16_t* port);
    bool GetPeerAddress(char* text, size_t textSize, uint16_t* port);
    bool GetLocalAddress(char* text, size_t textSize, uint16_t* port);

    SOCKET GetHandle() const { return m_hSocket; }
    int32_t GetState() const { return m_nState.load(std::memory_order_acquire); }
    void SetState(int32_t state) { m_nState.store(state, std::memory_order_release); }
    int GetSocketType() const { return m_nSocketType; }
    const char* GetProtocolName() const { return m_szProtocol; }
    bool IsBlocking() const { return m_bBlocking != 0; }

    // Any thread may ask for the socket to be closed; its owning thread closes it on its next pass
    // (its line is rung, so that a thread waiting in poll makes that pass now). The line is read
    // before the request is published: once it is, the owning thread may close and delete the
    // socket at any moment.
    void RequestClose()
    {
        ZVWaker* line = m_ownerLine.load(std::memory_order_acquire);
        m_closeRequested.store(true, std::memory_order_release);
        if (line)
            line->Wake();
    }
    bool IsCloseRequested() const { return m_closeRequested.load(std::memory_order_acquire); }

    // The wake-up line of the thread that polls this socket (set by that thread when it takes the
    // socket in). Whoever hands the socket work its thread must notice without input (output
    // queued from another thread, a close request) rings it with WakeOwner.
    void SetOwnerLine(ZVWaker* line) { m_ownerLine.store(line, std::memory_order_release); }
    void WakeOwner()
    {
        if (ZVWaker* line = m_ownerLine.load(std::memory_order_acquire))
            line->Wake();
    }

protected:
    SOCKET m_hSocket = INVALID_SOCKET;
    std::atomic<int32_t> m_nState{ZV_SOCKET_NEW};
    int m_nSocketType = 0;
    char m_szProtocol[256] = {};
    BYTE m_bBlocking = 1;
    std::atomic<bool> m_closeRequested{false};
    std::atomic<ZVWaker*> m_ownerLine{nullptr};
};

class CTCPSocket : public CBaseSocket {
public:
    // Closes an old handle, opens a non-blocking stream socket (state 1).
    bool Create() override;
};

class CUDPSocket : public CBaseSocket {
public:
    // Closes an old handle, opens a non-blocking datagram socket (state 1).
    bool Create() override;
    using CBaseSocket::SendTo;
    // host: dotted text or a name (WSAEINVAL when it cannot be resolved); null sends to the
    // broadcast address 255.255.255.255.
    int SendTo(const void* data, int length, uint16_t port, const char* host);
};
