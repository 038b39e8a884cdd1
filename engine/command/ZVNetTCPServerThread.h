// The command server: one thread that listens on a loopback address, keeps the accepted
// connections, frames each connection's bytes into command lines, runs the lines one at a time
// through the executors, and sends event lines to every connection whose channel range covers
// the line's channel. A pass waits in poll for at most a millisecond, woken early by input or by
// output for an idle connection.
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

    // The receiver through which event lines reach Broadcast.
    static void ReceiveLine(void* context, int channel, const char* line);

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

    int m_wakeFd = -1;
    std::atomic<bool> m_wakePending{false};
    bool m_unframed = false;  // a connection holds bytes not yet cut into lines
    std::deque<std::pair<CZVNetTCPServerSideSocket*, std::string>> m_lines;
    std::vector<CZVNetTCPServerSideSocket*> m_pass;
    std::vector<ZVPollItem> m_items;
};
