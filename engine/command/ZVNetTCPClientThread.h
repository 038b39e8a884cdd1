// The command client: one thread that keeps the connections to the command servers it was asked
// to reach, sends each command line on every one of them, cuts the event lines that come back and
// hands each to the process-wide environment, then drains the environment's event queue; so every
// event operation of the environment runs on this thread, one at a time. A connection that is lost
// while the thread runs is made again, at most once a second; lines written meanwhile are dropped
// and counted. While idle the thread waits on its line until its next due work (an attempt's
// time-out, a reconnection, at most kIdleWaitMs): read lines, a new or cancelled target and the
// events an engine environment queues ring it. An environment of another kind, whose posters do
// not ring the line, keeps the thread at a 1 ms pace.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZVNetClientSideSocket.h"
#include "ZVNetCmdClientI.h"
#include "ZVTCPClientThread.h"

// One host and port the client keeps a connection to.
struct ZVClientTarget {
    enum State { kConnecting, kLinked, kLost, kFailed };

    std::string host;
    uint32_t ip = 0;  // the host's address when it could be read, so that two names of it match
    uint16_t port = 0;
    State state = kConnecting;
    // The connection that serves the target or the attempt under way; null while lost.
    CZVNetTCPClientSideSocket* socket = nullptr;
    // Not yet linked once: a failure ends the target instead of making it again.
    bool first = true;
    // A caller of ConnectTo waits on it: only that caller removes it then.
    bool awaited = false;
    // The caller gave up waiting: the attempt is closed and the target ends.
    bool cancelled = false;
    DWORD attemptTick = 0;
    uint64_t dropped = 0;     // lines not sent since the link was last made
    uint64_t droppedAll = 0;  // lines not sent in all
};

class CZVNetTCPClientThread : public CTCPClientThread {
public:
    // How long a connection attempt may take.
    static constexpr DWORD kConnectWaitMs = 3000;
    // Least time between two attempts to make a lost link again.
    static constexpr DWORD kReconnectIntervalMs = 1000;
    // A command line holds at most this many bytes, its line feed included.
    static constexpr size_t kMaxLine = 1024;
    // An event line whose handling takes longer than this is logged.
    static constexpr DWORD kSlowLineMs = 10;

    CZVNetTCPClientThread();
    ~CZVNetTCPClientThread() override;

    // Not on the thread itself. Opens a connection to host:port and waits up to ms for it to be
    // made (true). false when the host and port are served already (every command would run
    // twice), when the attempt fails or does not end in time; the target is then forgotten.
    bool ConnectTo(const char* host, uint16_t port, DWORD ms);
    // Any thread: appends line (length bytes) to every connection that is made; a target without
    // one, or whose output is full, drops it and counts it.
    void SendLine(const char* line, size_t length);

    // Runs one event line through the client parser to the process-wide environment. false for
    // an empty line or when there is no environment.
    bool handleClientCmd(const char* line);
    // One pass: the lines read by the last one, the environment's queued events, the lost links
    // due again, then the socket pass.
    bool DoUnblockedLoop();
    bool RunOnce() override { return DoUnblockedLoop(); }
    // 0 when work waits already, else the time to the next attempt time-out or reconnection.
    int PollWaitMs() override;

    void OnStart() override;
    // Whether the caller runs on a client thread (whose own pass would have to wait for itself).
    static bool IsClientThread();

    CTCPSocket* NewSocket() override;
    void DeleteSocket(CTCPSocket* s) override;
    void OnConnected(CTCPSocket* s) override;
    void OnDisconnected(CTCPSocket* s) override;

    // Client thread: complete lines read from a connection (moved out of lines).
    void QueueLines(std::vector<std::string>& lines);

    // 1 after a connection reported itself made, 0 after one reported its end.
    int IsConnected() const { return m_bConnected.load(); }
    int GetLinkCount();
    uint64_t GetDroppedLineCount();

private:
    void ReconnectDue();
    void CloseStaleAttempts();
    void ForgetEndedTargets();
    // Client thread, environment use held, before each wait: points an engine environment's
    // event line at this thread's line.
    void ServeEnvironment(ZVNetCmdClientI* env);
    // Takes this thread's line off the current environment (before the line goes away).
    void LeaveEnvironment();
    // Starts an attempt for target; the connect lock is held.
    CTCPSocket* StartAttempt(ZVClientTarget* target);

    std::atomic<int> m_bConnected{0};

    // Whether the environment's posters ring this thread's line; the thread's own.
    bool m_envRings = true;

    std::mutex m_inputMutex;
    std::vector<std::string> m_input;
    std::vector<std::string> m_lines;  // the lines of this pass

    // Guards the targets, their sockets' links and m_attemptTarget's handover.
    std::mutex m_targetsMutex;
    std::condition_variable m_targetsChanged;
    std::vector<std::unique_ptr<ZVClientTarget>> m_targets;
    // Serialises attempts: NewSocket takes its target from here.
    std::mutex m_connectMutex;
    ZVClientTarget* m_attemptTarget = nullptr;
};
