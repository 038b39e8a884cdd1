// The configuration server's client: one TCP connection that is kept up (a new attempt every
// 5 s after a loss), messages ended by "|" in both directions, and three events to its owner. It
// has no window: an event loop (the program's wx loop, or a test's poll loop) watches Socket()
// and calls OnSocket and OnTimers; all times come from the clock given at construction.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "OndrelClientEvents.h"
#include "OndrelMain.h"
#include "OndrelServerList.h"
#include <vector>
#include "zvsocket.h"

// Milliseconds of a monotonic clock.
using ZVClientClock = std::function<int64_t()>;
// The system's monotonic clock in milliseconds.
int64_t ZVClientSteadyMs();

// Connection states, numbered as the owner's log and tests know them.
enum ZVClientState {
    ZV_CLIENT_CLOSED = 0,
    ZV_CLIENT_CONNECTING = 6,
    ZV_CLIENT_CONNECTED = 7,
    ZV_CLIENT_CLOSING = 8,
    ZV_CLIENT_ERROR = 9,
};

class CClient final : public CServerClient {
public:
    static constexpr int64_t SEND_INTERVAL_MS = 100;
    static constexpr int64_t TIMEOUT_MS = 5000;
    static constexpr int64_t RECONNECT_MS = 5000;
    // A configuration may hold "|": it ends at a "|" after which the server stays quiet this long,
    // or at the server's close. Data that then arrives and begins with no word the server's
    // messages begin with continues it: the joined configuration is raised again.
    static constexpr int64_t CONFIG_QUIET_MS = 200;
    static constexpr size_t MAX_MESSAGE = 1u << 20;
    static constexpr size_t MAX_UNSENT = 64u << 10;

    CClient(CClientEvents& events, ZVClientClock clock = ZVClientSteadyMs);
    ~CClient() override;
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    bool IsConnected() const { return m_state == ZV_CLIENT_CONNECTED; }
    std::string GetHostName() const { return IsConnected() ? m_host : std::string(); }
    int GetHostPort() const { return IsConnected() ? m_port : 0; }
    bool ConnectToServer(const std::string& serverName);
    bool Connect(const std::string& hostName, int port, const std::string& serverName) override;
    bool Reconnect();
    bool CloseConnection();
    bool SendData(const std::string& data) override;
    bool Observe(const std::string& group) { return SendData("Observe " + group + "|"); }
    bool Unobserve(const std::string& group) { return SendData("Unobserve " + group + "|"); }
    int State() const { return m_state; }
    // The name this computer is known by ("RemoteName").
    static std::string LocalHostName();
    const std::string& ServerName() const { return m_serverName; }

    // For the event loop: the socket to watch (INVALID_SOCKET when none), whether it waits to be
    // writable as well as readable, what it reported, the timers due by now, and when the next
    // timer is due (-1 when none; a pending name look-up asks to be looked at soon).
    SOCKET Socket() const { return m_socket; }
    // True while the server's name is being looked up: the socket has no peer yet.
    bool LookingUp() const { return m_lookup != nullptr; }
    bool WantsWrite() const;
    void OnSocket(short revents);
    void OnTimers();
    int64_t NextDue() const;
    // Waits on the socket at most maxMs (less when a timer is due sooner) and handles what came.
    // For loops that have nothing else to watch (tests, the fake server's own checks).
    void Poll(int maxMs);

    // Set by the owner (the program reads it from the settings store); tests give a file.
    void SetServerListPath(std::function<std::string()> path) { m_serverListPath = std::move(path); }
    // Called when a caller outside the event loop's own calls may have changed the socket or the
    // timers (a connection asked for, a message queued), so that the loop looks again.
    void SetChanged(std::function<void()> changed) { m_changed = std::move(changed); }

private:
    struct Timer {
        bool enabled = false;
        int64_t due = 0;
    };
    struct Lookup;

    void Load();
    void Changed()
    {
        if (m_changed)
            m_changed();
    }
    void RaiseMessage(const std::string& text) { m_events.Message(text, m_serverName); }
    void RaiseNotify(const std::string& text) { m_events.Notify(text, m_serverName); }
    void Enable(Timer& timer, int64_t interval);
    bool StartAttempt();
    void ConnectResolved(uint32_t ip);
    void OnConnected();
    void OnServerClosed();
    void OnError(int number, bool fatal);
    void OnTimeOut();
    void Refuse(const std::string& line);
    void ResetSocket();
    void ReadAll();
    void Frame(std::vector<std::string>& out);
    // Whether the data waiting begins a message of its own (1), continues the configuration raised
    // last (0), or is too short to tell (-1).
    int BeginsMessage() const;
    // Raises the configuration waiting for quiet, which later data may continue.
    void RaiseConfiguration();
    void Raise(std::vector<std::string>& messages);
    void SendNow();
    void Flush();

    CClientEvents& m_events;
    ZVClientClock m_clock;
    std::string m_host;
    int m_port = 0;
    std::string m_serverName;
    bool m_loaded = false;
    int m_state = ZV_CLIENT_CLOSED;
    SOCKET m_socket = INVALID_SOCKET;
    std::shared_ptr<Lookup> m_lookup;
    std::string m_out;     // queued by SendData, not yet handed over
    std::string m_unsent;  // handed over, waiting for the socket to take it
    std::string m_in;      // received, not yet a whole message
    std::string m_lastConfiguration;  // raised last on this connection, while data may continue it
    bool m_sentFlag = false;
    Timer m_sendTimer, m_timeOutTimer, m_reconnectTimer, m_quietTimer;
    std::unique_ptr<CServerConfiguration> m_serverList;
    std::function<std::string()> m_serverListPath;
    std::function<void()> m_changed;
};

// The Winsock-style number's text as the system words it ("Connection refused").
std::string ZVClientErrorText(int number);
