/*
 * Starts and stops the TCP and the UDP command server and answers questions about the TCP one. One
 * pointer per kind holds the running server: ZV_NET_StartServer sets it last, once the server has
 * opened, and ZV_NET_StopServer clears it before it stops and deletes the object. Starting,
 * stopping and the getters use the pointers under ProtocolLock, so a getter cannot meet a server
 * that is being deleted. The TCP server also becomes the receiver of event lines if there is none
 * yet.
 */
#include "ZVNetServer.h"

#include <arpa/inet.h>

#include "ZVEventLines.h"
#include "ZVGlobals.h"
#include "ZVLog.h"
#include "ZVNetCmdExec.h"
#include "ZVNetTCPServerThread.h"
#include "ZVUDPServerThread.h"
#include "zvsocket.h"

namespace {

// Guarded by the command protocol's mutex.
CZVNetTCPServerThread* g_tcpServer = nullptr;
CUDPServerThread* g_udpServer = nullptr;

// The protocol's mutex while the module globals live; the start and stop of the servers are rare,
// so a fallback lock for the time around start-up and unload costs nothing.
class ProtocolLock {
public:
    ProtocolLock() : m_mutex(ZVGetCommandMutex())
    {
        if (m_mutex)
            m_mutex->Lock();
        else
            Fallback().Lock();
    }
    ~ProtocolLock()
    {
        if (m_mutex)
            m_mutex->Unlock();
        else
            Fallback().Unlock();
    }

private:
    static ZVAPI::CMutex& Fallback()
    {
        static ZVAPI::CMutex m;
        return m;
    }
    // Kept from construction, so that the destructor releases the lock that was taken even if
    // ZVGetCommandMutex would answer differently by then.
    ZVAPI::CMutex* m_mutex;
};

}  // namespace

bool ZV_NET_IsLoopbackAddress(const char* address)
{
    uint32_t ip = 0;
    return address && ZVSockParseIPv4(address, &ip) && (ntohl(ip) >> 24) == 127;
}

bool ZV_NET_StartServer(const char* address, int port, int flag)
{
    const char* shown = address ? address : "";
    if (!ZV_NET_IsLoopbackAddress(address)) {
        CZVLogInterface::Log(1, "Command server refused on %s:%d: it listens on a loopback address only", shown, port);
        return false;
    }
    if (port < 0 || port > 65535) {
        CZVLogInterface::Log(1, "Command server refused on %s:%d: no such port", shown, port);
        return false;
    }
    ProtocolLock lock;
    if (flag == 0) {
        if (g_tcpServer)
            return false;
        auto* server = new CZVNetTCPServerThread();
        if (!server->Open(address, (uint16_t)port)) {
            CZVLogInterface::Log(1, "Command server cannot listen on %s:%d", shown, port);
            delete server;
            return false;
        }
        // A refusal here does not end the start: the server still runs, and the flush callback is
        // set only where its own ReceiveLine is the receiver.
        if (!ZV_EVT_SetReceiverIfNone(&CZVNetTCPServerThread::ReceiveLine, server))
            CZVLogInterface::Log(2, "Command server on %s:%d: event lines go to another receiver", shown,
                                 server->GetListenPort());
        else
            ZV_EVT_SetReceiverFlush(&CZVNetTCPServerThread::ReceiveLine, server, &CZVNetTCPServerThread::SendHeld);
        g_tcpServer = server;
        CZVLogInterface::Log(3, "Command server listens on %s:%d", shown, server->GetListenPort());
        return true;
    }
    if (g_udpServer)
        return false;
    auto* udp = new CUDPServerThread();
    udp->SetThreadName("zv-cmd");
    // A thread that fails to start opens no socket; both failures pass through Stop before the
    // delete.
    if (!udp->Start(true) || !udp->OpenSocket(address, (uint16_t)port)) {
        CZVLogInterface::Log(1, "Command server cannot open UDP %s:%d", shown, port);
        udp->Stop(200);
        delete udp;
        return false;
    }
    g_udpServer = udp;
    return true;
}

bool ZV_NET_StopServer()
{
    CZVNetTCPServerThread* tcp = nullptr;
    CUDPServerThread* udp = nullptr;
    {
        ProtocolLock lock;
        tcp = g_tcpServer;
        udp = g_udpServer;
        // Taken and cleared in one locked step, so of two concurrent stops one alone gets the
        // pointer to delete.
        g_tcpServer = nullptr;
        g_udpServer = nullptr;
        // After this no broadcast reaches the server: the receiver's lock waits for one under way.
        if (tcp)
            ZV_EVT_ClearReceiver(&CZVNetTCPServerThread::ReceiveLine, tcp);
    }
    // Joined outside the lock: a command still running may take it.
    if (tcp) {
        tcp->Shutdown(200);
        delete tcp;
        ZV_CMD_ClearKeptHangUps();
    }
    if (udp) {
        udp->Stop(200);
        delete udp;
    }
    return true;
}

uint16_t ZV_NET_GetServerPort()
{
    ProtocolLock lock;
    return g_tcpServer ? g_tcpServer->GetListenPort() : 0;
}

int ZV_NET_GetConnectionCount()
{
    ProtocolLock lock;
    return g_tcpServer ? g_tcpServer->GetClientCount() : 0;
}

uint64_t ZV_NET_GetServerPassCount()
{
    ProtocolLock lock;
    return g_tcpServer ? g_tcpServer->GetPassCount() : 0;
}
