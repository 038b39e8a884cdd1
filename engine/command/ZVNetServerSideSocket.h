// One accepted connection of the command server: its channel range, the event lines waiting to
// go out to it (bounded), and the framing of the command lines it sends. Broadcasting threads
// append to the output and send a line that found it empty; the rest is sent by the server
// thread, which also reads and closes.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "ZVMutex.h"
#include "ZVNetLineFramer.h"
#include "ZVSocket.h"
#include "zvtypes.h"

class CZVNetTCPServerThread;

// The channels a connection receives the event lines of, Begin to End, both included.
struct ZVRange {
    virtual ~ZVRange() = default;
    int32_t Begin = 1;
    int32_t End = 0;
};

class CZVNetTCPServerSideSocket : public CTCPSocket {
public:
    // A client that lets this much output pile up does not read: it is closed.
    static constexpr uint32_t kOutputLimit = 1024 * 1024;
    // The limit in force, kOutputLimit unless a test lowered it (0 restores it); returns the one
    // before.
    static uint32_t SetOutputLimit(uint32_t bytes);
    static uint32_t GetOutputLimit();
    // Bytes taken from the socket per read; a connection is read at most once per pass.
    static constexpr int kReadChunk = 16384;

    explicit CZVNetTCPServerSideSocket(CZVNetTCPServerThread* server);
    ~CZVNetTCPServerSideSocket() override;

    // Whether an event line for channel goes to this connection. Channel -1 goes to every
    // connection. A connection that follows all channels covers 0 .. channelCount - 1, the count
    // taken at the time of the line, so that connections accepted before the channels existed
    // still receive their events.
    bool Covers(int channel, int channelCount) const;
    void SetRange(int32_t begin, int32_t end);
    void FollowAllChannels();

    // Any thread. Appends the whole line or nothing. false when the output would pass its limit:
    // the waiting output is then dropped and the connection asked to close (logged once).
    // wasEmpty tells whether the output was empty before.
    bool AppendOutput(const char* line, uint32_t length, bool* wasEmpty);
    // Offers the socket one chunk of the output (ZVNetCmd::FlushChunk; together: all of it, up to
    // kTogetherLimit cut after a line) and removes what it took. Returns the bytes sent, 0 when the
    // socket takes nothing now, -1 when the send failed for good (the connection is then asked to
    // close).
    int Flush(bool together = false);
    static constexpr size_t kTogetherLimit = 65536;
    // Any thread that holds the server's connection list (which keeps the socket open): sends
    // what waits, together, while the socket takes it whole (one send for the lines a held pass
    // gathered, rather than one each 512 bytes); true when no output waits any more and the
    // connection is not asked to close.
    bool SendWaiting();
    void OnWrite() override { Flush(); }
    bool WantsWrite() override { return GetPendingOutput() > 0; }
    uint32_t GetPendingOutput();
    // A line appended to empty output by a thread that holds its sends: that thread sends it (and
    // what follows) when its hold closes. Taken (cleared) by the one that sends.
    void NoteHeldOutput() { m_heldOutput.store(true, std::memory_order_relaxed); }
    bool TakeHeldOutput()
    {
        return m_heldOutput.load(std::memory_order_relaxed) && m_heldOutput.exchange(false, std::memory_order_relaxed);
    }

    // Server thread. Reads one chunk, which is cut into lines a few at a time (FrameLines).
    // Returns the bytes read, 0 at the end of input, -1 on a failed read, -2 when nothing is
    // ready or the last chunk is not cut up yet.
    int ReadInput();
    // Server thread. Hands the server up to maxLines lines of the chunk read; true when bytes of
    // it remain.
    bool FrameLines(size_t maxLines);
    bool HasUnframedInput() const { return m_rawStart < m_raw.size(); }
    // Read is allowed: the input goes on, the last chunk is cut up and few lines wait.
    bool WantsRead(int32_t maxWaiting) const
    {
        return !m_inputEnded && !HasUnframedInput() && m_waitingLines < maxWaiting;
    }

    // Peer as "a.b.c.d:port", taken at accept.
    void NotePeer();
    const char* GetPeerText() const { return m_peerText; }

    // Server thread state.
    int32_t m_waitingLines = 0;  // complete lines queued and not yet run
    bool m_inputEnded = false;   // the peer sent its last byte
    DWORD m_inputEndTick = 0;

private:
    CZVNetTCPServerThread* m_server;
    ZVRange m_range;
    std::atomic<bool> m_allChannels{false};
    ZVAPI::CMutex m_outMutex;
    std::vector<char> m_out;
    uint32_t m_outStart = 0;  // first byte not yet sent
    std::atomic<uint32_t> m_pending{0};
    std::atomic<bool> m_heldOutput{false};
    bool m_overflowed = false;
    CZVNetLineFramer m_framer;
    std::vector<char> m_raw;  // the last chunk read
    size_t m_rawStart = 0;    // its first byte not yet cut into lines
    std::vector<std::string> m_readLines;
    char m_peerText[64] = "?";
};
