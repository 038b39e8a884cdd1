// The command server: one thread that listens on a loopback address, keeps the accepted
// connections, frames each connection's bytes into command lines, runs the lines one at a time
// through the executors, and sends event lines to every connection whose channel range covers
// the line's channel. A pass with nothing left to run waits in poll, its wake-up line beside the
// sockets, until input, a ring (output for an idle connection, a close request, a kept hang-up, a
// stop, a moved tick offset) or its next due work (a kept hang-up, the end of a connection's
// grace), at most kIdleWaitMs.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ZVNetServerSideSocket.h"
#include "ZVTCPServerThread.h"

class CZVNetTCPServerThread : public CTCPServerThread {
public:
    static constexpr int kListenBacklog = 64;
    // A connection with this many lines waiting is not read until they ran.
    static constexpr int32_t kMaxWaitingLines = 64;
    // Lines run per pass before the sockets are served again.
    static constexpr int kLinesPerPass = 64;
    // Lines a connection gives per turn, so that one busy client does not hold the others up.
    static constexpr size_t kLinesPerTurn = 8;
    // A connection whose input ended has this long to take the output queued for it.
    static constexpr DWORD kEndOfInputGraceMs = 5000;
    // What stop spends on sending the output still queued.
    static constexpr DWORD kStopFlushMs = 100;

    CZVNetTCPServerThread();
    ~CZVNetTCPServerThread() override;

    // The kernel's send buffer of each connection accepted from now on: 0 leaves the system's own,
    // which grows to megabytes. Tests shrink it, so that a client that does not read shows with
    // little output. Returns the size before.
    static int SetClientSendBuffer(int bytes);

    // Listens on address:port (port 0: a free one) and starts the thread; false, with no thread
    // and no listener left, when either fails.
    bool Open(const char* address, uint16_t port);
    // Stops the thread (its last pass sends what is queued, within kStopFlushMs), then closes the
    // listener and every connection.
    void Shutdown(int32_t ms);

    // Any thread: appends line to the output of every connection that covers channel.
    void Broadcast(int channel, const char* line);
    // Runs one command line; false only for an empty line.
    bool handleServerCmd(const char* line);

    bool RunOnce() override;
    // Passes that served the connections (their sends included), counted when each ends: a test
    // tells by it whether a pass of this thread could have sent what it received.
    uint64_t GetPassCount() const { return m_passes.load(); }
    void OnStart() override;
    void OnStop() override;
    CTCPSocket* NewSocket() override;
    void Accept() override;
    void OnConnected(CTCPSocket* s) override;
    void OnDisconnected(CTCPSocket* s) override;
    void CloseAll() override;

    // Server thread: a complete line of from joins the queue.
    void QueueLine(CZVNetTCPServerSideSocket* from, std::string&& line);
    // Wakes the pass out of its poll.
    void Wake();
    // Until the next kept hang-up or the end of a connection's grace; 0 while lines wait.
    int PollWaitMs() override;

    // The receiver through which event lines reach Broadcast.
    static void ReceiveLine(void* context, int channel, const char* line);
    // The receiver's flush: sends what a thread's lines held back (FlushHeld).
    static void SendHeld(void* context);
    // Any thread: sends the output of every connection that a held line found empty; the server
    // thread is woken for what a socket does not take whole.
    void FlushHeld();

private:
    bool AcceptOne();
    bool IsPeerAllowed(CZVNetTCPServerSideSocket* s);
    void CloseConnection(CZVNetTCPServerSideSocket* s);
    // Sends while the socket takes whole chunks, up to budget bytes; false when it failed.
    bool FlushSome(CZVNetTCPServerSideSocket* s, uint32_t budget);
    void ServeConnection(size_t index, short got);
    void FrameTurns();
    int RunLines();
    // Runs the hang-ups the executors kept for calls that had only just dialed, once due.
    void RunKeptLines();
    void AfterLines();

    // Tick at which the earliest grace of a connection whose input ended runs out (valid with
    // m_graceDue set); the thread's own.
    DWORD m_graceEnd = 0;
    bool m_graceDue = false;
    bool m_unframed = false;  // a connection holds bytes not yet cut into lines
    std::deque<std::pair<CZVNetTCPServerSideSocket*, std::string>> m_lines;
    std::vector<CZVNetTCPServerSideSocket*> m_pass;
    std::vector<ZVPollItem> m_items;
    std::atomic<uint64_t> m_passes{0};
};
