// One connection of the command client to a command server: the command lines waiting to go out
// (bounded), and the framing of the event lines that come back. Writers on any thread only append
// to the output; the client thread reads, sends and closes.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ZVMutex.h"
#include "ZVNetLineFramer.h"
#include "ZVSocket.h"

class CZVNetTCPClientThread;
struct ZVClientTarget;

class CZVNetTCPClientSideSocket : public CTCPSocket {
public:
    // A server that lets this much of our output pile up does not read: further lines are
    // dropped (and counted by the caller) until it takes some.
    static constexpr uint32_t kOutputLimit = 1024 * 1024;
    // Bytes taken from the socket per read, whatever the socket says is ready: the port may be
    // another program's, which must not make us hold more.
    static constexpr int kReadChunk = 16384;
    static constexpr uint32_t kWriteBudget = 65536;

    CZVNetTCPClientSideSocket(CZVNetTCPClientThread* owner, ZVClientTarget* target);
    ~CZVNetTCPClientSideSocket() override;

    void OnConnect() override;
    // Client thread: reads one chunk and hands its complete lines to the owner.
    void OnRead(int ready) override;
    // Sends chunks while the socket takes them whole, up to kWriteBudget bytes a pass.
    void OnWrite() override;
    bool WantsWrite() override { return GetPendingOutput() > 0; }

    // Any thread. Appends the whole line or nothing; false when the output would pass its limit.
    bool AppendOutput(const char* line, uint32_t length);
    // Offers the socket one chunk of the output (ZVNetCmd::FlushChunk) and removes what it took.
    // Returns the bytes sent, 0 when the socket takes nothing now, -1 when the send failed for
    // good (the connection is then asked to close).
    int Flush();
    uint32_t GetPendingOutput() const { return m_pending.load(); }

    // The connection's target; guarded by the owner's target lock.
    ZVClientTarget* GetTarget() const { return m_target; }
    void DetachTarget() { m_target = nullptr; }
    const char* GetPeerText() const { return m_peerText; }

private:
    CZVNetTCPClientThread* m_owner;
    ZVClientTarget* m_target;
    ZVAPI::CMutex m_outMutex;
    std::string m_out;
    size_t m_outStart = 0;  // first byte not yet sent
    std::atomic<uint32_t> m_pending{0};
    CZVNetLineFramer m_framer;
    std::vector<char> m_raw;
    std::vector<std::string> m_readLines;
    char m_peerText[64] = "?";
};
