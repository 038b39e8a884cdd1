// Bytes waiting to go out on a stream socket. Any thread appends; the socket's own thread sends
// when the socket is writable. The buffer is bounded: a peer that stops reading cannot make the
// engine grow without limit.
#pragma once
#include <cstdint>
#include <vector>

#include "ZVMutex.h"
#include "ZVSocket.h"

class CSocketOutBuffer {
public:
    static constexpr uint32_t kDefaultLimit = 1024 * 1024;

    explicit CSocketOutBuffer(uint32_t limit = kDefaultLimit) : m_limit(limit) {}
    virtual ~CSocketOutBuffer() = default;
    CSocketOutBuffer(const CSocketOutBuffer&) = delete;
    CSocketOutBuffer& operator=(const CSocketOutBuffer&) = delete;

    // Appends all of data or nothing (a message is never cut), false when it would pass the limit.
    bool Append(const void* data, uint32_t length);
    // Sends what the socket takes now. Returns the bytes sent, or -1 when the socket failed (the
    // buffer is then emptied: nothing more can go out on it).
    int Flush(CBaseSocket* socket);
    uint32_t GetPending();
    uint32_t GetLimit() const { return m_limit; }
    void Clear();

private:
    ZVAPI::CMutex m_mutex;
    std::vector<char> m_bytes;
    uint32_t m_start = 0;  // first byte not yet sent
    uint32_t m_limit;
};

// A stream socket with an output buffer: Write from any thread, sent by the owning thread. A
// write that does not fit closes the connection: the peer has stopped reading, and a gap in the
// middle of the stream would be worse than an end it can see.
class CTCPBufferedSocket : public CTCPSocket {
public:
    explicit CTCPBufferedSocket(uint32_t limit = CSocketOutBuffer::kDefaultLimit) : m_out(limit) {}

    bool Write(const void* data, uint32_t length);
    bool Write(const char* text);
    void OnWrite() override;
    bool WantsWrite() override { return m_out.GetPending() > 0; }
    CSocketOutBuffer& GetOutBuffer() { return m_out; }

private:
    CSocketOutBuffer m_out;
};
