/*
 * Holds one non-blocking TCP connection to a server, cuts what arrives into messages for the event
 * handler and sends in batches. Poll drives it: it waits for the socket or the next timer, lets
 * OnSocket finish a connect, read or write, and then runs OnTimers, which takes up look-up results
 * and handles batches, time-outs and retries. When an attempt or connection fails, ResetSocket
 * drops the per-connection state and the reconnect timer starts a new attempt later. Handlers run
 * inside these calls and may close or reopen the connection, so the code checks its state again
 * after raising messages.
 */
#include "OndrelClient.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <strings.h>
#include <algorithm>
#include <thread>

#include "OndrelSettings.h"
#include "zvthread.h"

// A name look-up runs on a thread of its own so that the loop never waits for it; the client
// only looks at the result, and a client gone before the answer leaves it to the thread.
struct CClient::Lookup {
    // Written last by the look-up thread and tested first by OnTimers; the plain fields below may
    // be read only once it is true.
    std::atomic<bool> done{false};
    bool ok = false;
    uint32_t ip = 0;
    int error = 0;
};

int64_t ZVClientSteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string ZVClientErrorText(int number)
{
    if (number == WSAHOST_NOT_FOUND)
        return "Host not found";
    if (number == WSATRY_AGAIN)
        return "Host not found, try again";
    // There is no reverse table, so errno values 1 to 199 are mapped forward until one gives this
    // number, and the system's text for that errno is used.
    for (int e = 1; e < 200; e++)
        if (ZVWSAErrorFromErrno(e) == number)
            return strerror(e);
    return "Socket error";
}

CClient::CClient(CClientEvents& events, ZVClientClock clock) : m_events(events), m_clock(std::move(clock))
{
    // The path is read only when ConnectToServer needs the list, so a setting made after
    // construction still counts.
    m_serverListPath = [] { return GetSetting(ZV_SERVER_LIST_APP, ZV_SERVER_LIST_SECTION, ZV_SERVER_LIST_KEY); };
}

CClient::~CClient()
{
    if (m_socket != INVALID_SOCKET)
        ZVSockClose(m_socket);
}

std::string CClient::LocalHostName()
{
    char name[256] = {};
    if (!ZVSockHostName(name, sizeof(name)))
        return std::string();
    return name;
}

void CClient::Load()
{
    if (m_loaded)
        return;
    // Set before the event goes out, so a handler that calls Load or Connect does not raise
    // "Initialize" a second time.
    m_loaded = true;
    RaiseNotify("Initialize");
}

void CClient::Enable(Timer& timer, int64_t interval)
{
    // A running timer keeps its due time. Repeated calls therefore cannot push back a pending
    // batch, time-out or retry.
    if (timer.enabled)
        return;
    timer.enabled = true;
    timer.due = m_clock() + interval;
}

bool CClient::ConnectToServer(const std::string& serverName)
{
    if (!m_serverList)
        m_serverList = std::make_unique<CServerConfiguration>();
    // The list is read only while it is not initialized; later calls search the one already
    // loaded. Names are compared without regard to case, and the first match wins.
    if (!m_serverList->IsInitialized()) {
        if (!m_serverList->Read(m_serverListPath ? m_serverListPath() : std::string()))
            RaiseMessage("'Kestrin' may not have been started or configuration file is invalid.");
        else if (!m_serverList->LastError().empty())
            RaiseMessage(m_serverList->LastError());
    }
    for (int i = 0; i < m_serverList->ServerCount(); i++) {
        std::string a = m_serverList->ServerName(i), b = serverName;
        for (char& c : a)
            c = (char)tolower((unsigned char)c);
        for (char& c : b)
            c = (char)tolower((unsigned char)c);
        if (a == b)
            return Connect(m_serverList->ServerHost(i), m_serverList->ServerPort(i), m_serverList->ServerName(i));
    }
    return false;
}

bool CClient::Connect(const std::string& hostName, int port, const std::string& serverName)
{
    // The target is stored first because later retries from the reconnect timer take it from these
    // members.
    m_host = hostName;
    m_port = port;
    m_serverName = serverName;
    Load();
    return Reconnect();
}

bool CClient::Reconnect()
{
    if (m_state == ZV_CLIENT_CONNECTED)
        return false;
    // The range check also protects the cast to uint16_t in ConnectResolved, where 70000 would
    // turn into port 4464. A true result below means an attempt was begun or is already running,
    // not that the server answered.
    if (m_host.empty() || m_port < 1 || m_port > 65535)
        return false;
    // One attempt at a time: a tick while one is under way leaves it to end by itself.
    if (m_state != ZV_CLIENT_CONNECTING && !StartAttempt()) {
        Changed();
        return false;
    }
    Enable(m_timeOutTimer, TIMEOUT_MS);
    Changed();
    return true;
}

bool CClient::StartAttempt()
{
    ResetSocket();
    m_socket = ZVSockOpen(2 /* AF_INET */, 1 /* SOCK_STREAM */, 0);
    if (m_socket == INVALID_SOCKET) {
        OnError(WSAGetLastError(), true);
        return false;
    }
    ZVSockSetBlocking(m_socket, false);
    // A server that dies without a word is found by the system's probes.
    int on = 1, idle = 60, interval = 10, count = 3;
    // With these values an idle connection is probed after 60 s and given up after three
    // unanswered probes 10 s apart, about 90 s in all. The socket then reports an error.
    setsockopt(m_socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    setsockopt(m_socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
    // Must be set before ConnectResolved, which can reach OnConnected at once; set afterwards, it
    // would overwrite the connected state.
    m_state = ZV_CLIENT_CONNECTING;
    uint32_t ip = 0;
    if (ZVSockParseIPv4(m_host.c_str(), &ip)) {
        ConnectResolved(ip);
        return true;
    }
    // The client and the thread share this record, and the thread gets its own copy of the host
    // name, so it never touches the client. If the attempt is given up, its answer lands in a
    // record that is no longer looked at.
    auto lookup = std::make_shared<Lookup>();
    m_lookup = lookup;
    std::string host = m_host;
    std::thread([lookup, host] {
        ZVSetThreadName("ondrel-resolve");
        uint32_t found = 0;
        lookup->ok = ZVSockResolveIPv4(host.c_str(), &found);
        lookup->ip = found;
        lookup->error = lookup->ok ? 0 : WSAGetLastError();
        lookup->done = true;
    }).detach();
    return true;
}

void CClient::ConnectResolved(uint32_t ip)
{
    if (ZVSockConnect(m_socket, ip, (uint16_t)m_port) == 0) {
        OnConnected();
        return;
    }
    int error = WSAGetLastError();
    // On a non-blocking socket these two codes mean the connect is under way; OnSocket learns its
    // outcome when the socket becomes writable.
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS)
        OnError(error, true);
}

void CClient::ResetSocket()
{
    m_lookup.reset();
    if (m_socket != INVALID_SOCKET)
        ZVSockClose(m_socket);
    m_socket = INVALID_SOCKET;
    m_state = ZV_CLIENT_CLOSED;
    m_in.clear();
    m_unsent.clear();
    // Together with the two buffers this must not outlive the connection, or Frame would join an
    // old configuration to the bytes of a new one.
    m_lastConfiguration.clear();
    m_quietTimer.enabled = false;
}

bool CClient::CloseConnection()
{
    // An attempt still under way is left running and gives false; an already closed client gives
    // true without another "Closed". Unlike the failure paths, this one starts no reconnect timer.
    if (m_state == ZV_CLIENT_CONNECTED || m_state == ZV_CLIENT_CLOSING || m_state == ZV_CLIENT_ERROR) {
        ResetSocket();
        RaiseNotify("Closed");
        Changed();
        return true;
    }
    return m_state == ZV_CLIENT_CLOSED;
}

bool CClient::SendData(const std::string& data)
{
    if (m_state != ZV_CLIENT_CONNECTED)
        return false;
    m_out += data;
    m_out += '|';
    // The first message of a batch starts the timer and later ones join it: "A" and "B" sent
    // within the interval leave together as "A|B|".
    Enable(m_sendTimer, SEND_INTERVAL_MS);
    Changed();
    return true;
}

void CClient::SendNow()
{
    if (m_out.empty()) {
        m_sentFlag = false;
        return;
    }
    if (m_state != ZV_CLIENT_CONNECTED) {
        m_out.clear();
        return;
    }
    // m_out waits for the timer, m_unsent for the socket. When the limit is passed only the new
    // batch is dropped, since the front of m_unsent may already be partly sent and cutting there
    // would break a message.
    if (m_unsent.size() + m_out.size() > MAX_UNSENT) {
        RaiseMessage("server does not take data: " + std::to_string(m_out.size()) + " bytes dropped");
        m_out.clear();
        return;
    }
    m_unsent += m_out;
    m_out.clear();
    m_sentFlag = true;
    Flush();
}

void CClient::Flush()
{
    while (!m_unsent.empty() && m_state == ZV_CLIENT_CONNECTED) {
        int n = ZVSockSend(m_socket, m_unsent.data(), (int)m_unsent.size());
        if (n > 0) {
            m_unsent.erase(0, (size_t)n);
            continue;
        }
        int error = WSAGetLastError();
        // The rest stays in m_unsent; WantsWrite then makes Poll ask for writability, and OnSocket
        // calls Flush again.
        if (error == WSAEWOULDBLOCK)
            return;
        OnError(error, error != WSAENOBUFS && error != WSAEINTR);
        return;
    }
}

bool CClient::WantsWrite() const
{
    // A connect under way reports its end through writability, so it is asked for then, but not
    // during a name look-up, when no connect has been started yet.
    return m_socket != INVALID_SOCKET &&
           (m_state == ZV_CLIENT_CONNECTING ? !m_lookup : (m_state == ZV_CLIENT_CONNECTED && !m_unsent.empty()));
}

void CClient::OnConnected()
{
    // The state comes first because SendData refuses anything while not connected. The host name
    // is queued before "Connected" is raised, so it goes ahead of whatever that handler sends.
    m_state = ZV_CLIENT_CONNECTED;
    m_timeOutTimer.enabled = false;
    m_reconnectTimer.enabled = false;
    RaiseMessage("connected Server ");
    SendData("RemoteName " + LocalHostName() + "|");
    RaiseNotify("Connected");
}

void CClient::OnServerClosed()
{
    RaiseMessage("connection closed by server");
    ResetSocket();
    RaiseNotify("Closed");
    Enable(m_reconnectTimer, RECONNECT_MS);
}

void CClient::OnError(int number, bool fatal)
{
    m_timeOutTimer.enabled = false;
    RaiseMessage(ZVClientErrorText(number) + " (" + std::to_string(number) + ")");
    // A non-fatal error spares only an established connection, whose unsent data stays queued.
    // While connecting, any error ends the attempt.
    if (m_state == ZV_CLIENT_CONNECTED && !fatal) {
        RaiseNotify("Connected");
        return;
    }
    ResetSocket();
    Enable(m_reconnectTimer, RECONNECT_MS);
    RaiseNotify("Closed");
}

void CClient::OnTimeOut()
{
    RaiseMessage("connection timeout");
    m_timeOutTimer.enabled = false;
    ResetSocket();
    RaiseNotify("Closed");
    Enable(m_reconnectTimer, RECONNECT_MS);
}

void CClient::Refuse(const std::string& line)
{
    RaiseMessage(line);
    ResetSocket();
    RaiseNotify("Closed");
    Enable(m_reconnectTimer, RECONNECT_MS);
}

void CClient::OnSocket(short revents)
{
    if (m_socket == INVALID_SOCKET || revents == 0)
        return;
    if (m_state == ZV_CLIENT_CONNECTING) {
        if (m_lookup)
            return;
        int error = 0;
        // A failed connect can make the socket writable too, so the pending error is taken first;
        // only 0 together with readiness counts as connected.
        if (ZVSockTakeError(m_socket, &error) != 0)
            error = WSAGetLastError();
        if (error != 0)
            OnError(error, true);
        else if (revents & (ZV_POLL_OUT | ZV_POLL_IN))
            OnConnected();
        return;
    }
    if (m_state != ZV_CLIENT_CONNECTED)
        return;
    // Hang-up and error also go through reading, so data received before the end is still
    // delivered before the close is handled.
    if (revents & (ZV_POLL_IN | ZV_POLL_HUP | ZV_POLL_ERR))
        ReadAll();
    if (m_state == ZV_CLIENT_CONNECTED && (revents & ZV_POLL_OUT))
        Flush();
}

void CClient::ReadAll()
{
    char chunk[16384];
    for (;;) {
        const SOCKET socket = m_socket;
        int n = ZVSockRecv(socket, chunk, sizeof(chunk));
        if (n > 0) {
            m_in.append(chunk, (size_t)n);
            std::vector<std::string> messages;
            Frame(messages);
            // Worked out before Raise, since a handler may close the connection and empty m_in.
            // Frame has already taken out the finished messages, so the limit applies to what is
            // still collecting.
            bool tooLong = m_in.size() > MAX_MESSAGE;
            Raise(messages);
            // A handler may have closed the connection or opened a new one.
            if (m_socket != socket || m_state != ZV_CLIENT_CONNECTED)
                return;
            if (tooLong) {
                Refuse("message from the server longer than " + std::to_string(MAX_MESSAGE) +
                       " bytes refused, connection closed");
                return;
            }
            continue;
        }
        if (n == 0) {
            // Whatever ends in "|" is whole; a configuration waiting for quiet is complete too.
            if (m_quietTimer.enabled) {
                RaiseConfiguration();
                if (m_socket != socket)
                    return;
            }
            if (!m_in.empty())
                RaiseMessage("incomplete message of " + std::to_string(m_in.size()) + " bytes dropped");
            OnServerClosed();
            return;
        }
        int error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
            return;
        OnError(error, true);
        return;
    }
}

static bool StartsWithConfig(const std::string& s)
{
    static const char word[] = "config";
    // A split word such as "conf" gives false, but Frame finds no "|" in it and waits for more
    // bytes.
    if (s.size() < 6)
        return false;
    for (size_t i = 0; i < 6; i++)
        if (tolower((unsigned char)s[i]) != word[i])
            return false;
    return true;
}

// The words the server's messages begin with; a configuration is known by its first six letters.
static const char* const kMessageWords[] = {"config", "registered"};

int CClient::BeginsMessage() const
{
    // Returns 1 for a known word, 0 for anything else and -1 while the bytes are too few to tell:
    // "config x" gives 1, "abc" 0 and "reg" -1. Leading spaces are skipped; with nothing but
    // spaces, have is 0 and the answer is -1.
    const size_t start = std::min(m_in.size(), m_in.find_first_not_of(' '));
    bool undecided = false;
    for (const char* word : kMessageWords) {
        const size_t n = strlen(word);
        const size_t have = std::min(n, m_in.size() - start);
        if (strncasecmp(m_in.data() + start, word, have) != 0)
            continue;
        if (have == n)
            return 1;
        undecided = true;
    }
    return undecided ? -1 : 0;
}

void CClient::RaiseConfiguration()
{
    m_quietTimer.enabled = false;
    // Runs only while the quiet timer is set, which means m_in ends in the "|" cut off here. The
    // copy in m_lastConfiguration must be stored before Raise, so that a handler closing the
    // connection clears it again.
    std::vector<std::string> message{m_in.substr(0, m_in.size() - 1)};
    m_in.clear();
    m_lastConfiguration = message[0];
    Raise(message);
}

void CClient::Frame(std::vector<std::string>& out)
{
    // New bytes cancel the wait, so the quiet time counts from the last arrival. A configuration
    // may hold "|" itself, and only silence after a final "|" marks its end: "config a|b|" is
    // raised as "config a|b". If "c|" comes later, it is joined on and the whole is raised again
    // as "config a|b|c".
    m_quietTimer.enabled = false;
    if (!m_lastConfiguration.empty() && !m_in.empty()) {
        const int begins = BeginsMessage();
        if (begins < 0)
            return;
        if (begins == 0) {
            // The "|" that ended the configuration was one of its own: the rest follows here.
            RaiseMessage("configuration continued by " + std::to_string(m_in.size()) + " more bytes");
            m_in.insert(0, m_lastConfiguration + "|");
        }
        m_lastConfiguration.clear();
    }
    while (!m_in.empty()) {
        // From here on the rest of the buffer belongs to the configuration. In "registered
        // 1|config x|" the first message is split off at once, and the second waits for quiet.
        if (StartsWithConfig(m_in)) {
            if (m_in.back() == '|') {
                m_quietTimer.enabled = true;
                m_quietTimer.due = m_clock() + CONFIG_QUIET_MS;
            }
            return;
        }
        size_t bar = m_in.find('|');
        if (bar == std::string::npos)
            return;
        out.push_back(m_in.substr(0, bar));
        m_in.erase(0, bar + 1);
    }
}

void CClient::Raise(std::vector<std::string>& messages)
{
    // The messages are already out of m_in, so those left in the vector are still delivered when a
    // handler closes the connection.
    for (std::string& message : messages)
        m_events.HandleClientData(std::move(message), m_serverName);
}

void CClient::OnTimers()
{
    const int64_t now = m_clock();
    if (m_lookup && m_lookup->done) {
        auto lookup = m_lookup;
        // Cleared before connecting, because OnSocket and WantsWrite take a set m_lookup to mean
        // that no connect has begun.
        m_lookup.reset();
        if (lookup->ok)
            ConnectResolved(lookup->ip);
        else
            OnError(lookup->error ? lookup->error : WSAHOST_NOT_FOUND, true);
    }
    if (m_quietTimer.enabled && now >= m_quietTimer.due)
        RaiseConfiguration();
    if (m_sendTimer.enabled && now >= m_sendTimer.due) {
        // Switched off before sending, so that a SendData from a handler during SendNow can start
        // the timer anew.
        m_sendTimer.enabled = false;
        SendNow();
    }
    if (m_timeOutTimer.enabled && now >= m_timeOutTimer.due)
        OnTimeOut();
    if (m_reconnectTimer.enabled && now >= m_reconnectTimer.due) {
        // Keeps firing until a connection stops it; the next tick is a full interval on.
        m_reconnectTimer.due = now + RECONNECT_MS;
        Reconnect();
    }
}

int64_t CClient::NextDue() const
{
    int64_t due = -1;
    for (const Timer* t : {&m_sendTimer, &m_timeOutTimer, &m_reconnectTimer, &m_quietTimer})
        if (t->enabled && (due < 0 || t->due < due))
            due = t->due;
    if (m_lookup) {
        // The look-up thread does not wake the loop, so the result is checked about every 20 ms.
        // Without any timer or look-up the method returns -1.
        const int64_t soon = m_clock() + 20;
        if (due < 0 || soon < due)
            due = soon;
    }
    return due;
}

void CClient::Poll(int maxMs)
{
    int wait = maxMs;
    const int64_t due = NextDue();
    if (due >= 0) {
        const int64_t left = due - m_clock();
        // The wait is cut to the nearest due time: with maxMs 1000 and a timer due in 20 ms it is
        // 20, and for an overdue one 0.
        if (left < wait)
            wait = left < 0 ? 0 : (int)left;
    }
    if (m_socket != INVALID_SOCKET) {
        ZVPollItem item{m_socket, (short)(ZV_POLL_IN | (WantsWrite() ? ZV_POLL_OUT : 0)), 0};
        if (ZVSockPoll(&item, 1, wait) > 0)
            OnSocket(item.revents);
    } else if (wait > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    // Timers run after the socket: bytes that arrive just as the quiet time ends are framed first
    // and restart it, so the configuration is not raised without them.
    OnTimers();
}
