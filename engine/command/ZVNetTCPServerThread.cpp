/*
 * Listens for clients, runs the command lines they send and passes event lines back to them, all
 * from one polling thread. A pass polls, accepts, then reads and cuts input into lines under the
 * client list's lock; it runs the queued lines with that lock released and ends by flushing output
 * and closing finished connections. Broadcast and FlushHeld may run on other threads, so they walk
 * m_clients under its lock, while m_lines, m_pass and m_items belong to the pass. Those lists hold
 * plain pointers, so a listed connection has to go through CloseConnection, which clears them
 * first.
 */
#include "ZVNetTCPServerThread.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetCmdExec.h"
#include "ZVNetCmdTable.h"
#include "ZVPeerUid.h"
#include "ZVServer.h"
#include "zvtick.h"

namespace {

constexpr DWORD kLogCategory = 0x700;
// Spreads a burst over several passes: 40 waiting connections are taken as 16, 16 and 8, with the
// clients served in between.
constexpr int kAcceptsPerPass = 16;
// Bytes per FlushSome call, so that one fast reader does not hold the thread. It is compared
// before each chunk, so the last chunk may carry the total past it.
constexpr uint32_t kFlushBudget = 256 * 1024;
std::atomic<int> g_clientSendBuffer{0};

}  // namespace

CZVNetTCPServerThread::CZVNetTCPServerThread()
{
    m_nBacklog = kListenBacklog;
    // One command server a process: its port would say nothing more.
    m_threadKind = nullptr;
    SetThreadName("zv-cmd");
}

CZVNetTCPServerThread::~CZVNetTCPServerThread()
{
    // The pass uses this class's lists and overrides, so the thread has to end before they are
    // destroyed.
    StopAndJoin(200);
    CZVNetTCPServerThread::CloseAll();
}

bool CZVNetTCPServerThread::Open(const char* address, uint16_t port)
{
    // Tested before anything listens: without the waker, another thread could not end the poll,
    // and its output or a stop would wait for the time-out.
    if (!GetWaker().IsValid()) {
        CZVLogInterface::Log(1, "Command server cannot make its wake-up handle (errno %d)", errno);
        return false;
    }
    return StartServer(address, port);
}

void CZVNetTCPServerThread::Shutdown(int32_t ms)
{
    // Join first: CloseAll removes connections that a running pass still points to.
    StopAndJoin(ms);
    CloseAll();
}

// A hang-up kept after the wait was worked out may be due before that wait ends; ringing this line
// makes the pass work it out again.
void CZVNetTCPServerThread::OnStart() { ZV_CMD_SetKeptHangUpLine(&GetWaker()); }

void CZVNetTCPServerThread::OnStop()
{
    ZV_CMD_ClearKeptHangUpLine(&GetWaker());
    // What the connections have been told so far still goes out, as far as they take it at once.
    DWORD start = GetTickCount();
    for (;;) {
        m_items.clear();
        m_pass.clear();
        m_clients.Lock();
        for (int32_t i = 0; i < m_clients.GetCount(); i++) {
            auto* s = static_cast<CZVNetTCPServerSideSocket*>(m_clients.ItemAt(i));
            // A send is tried before the poll, so the poll covers just the connections that still
            // hold output. One that is closing, has nothing queued, fails or is emptied here is
            // left out, and the loop ends once none remains.
            if (s->IsCloseRequested() || s->GetPendingOutput() == 0 || !FlushSome(s, kFlushBudget) ||
                s->GetPendingOutput() == 0)
                continue;
            m_pass.push_back(s);
            m_items.push_back(ZVPollItem{s->GetHandle(), ZV_POLL_OUT, 0});
        }
        m_clients.Unlock();
        DWORD spent = GetTickCount() - start;
        if (m_items.empty() || (int32_t)spent >= (int32_t)kStopFlushMs)
            break;
        // The wait shrinks with the time used: after 30 of the 100 ms, poll gets at most 70.
        ZVSockPoll(m_items.data(), m_items.size(), (int)(kStopFlushMs - spent));
    }
    m_pass.clear();
    // Command lines still queued at a stop are dropped, not run.
    m_lines.clear();
}

void CZVNetTCPServerThread::CloseAll()
{
    m_clients.Lock();
    m_listenSocket.Close();
    // Ends because closing a connection takes it off the list; the last one is looked up afresh
    // each time.
    while (m_clients.GetCount() > 0)
        CloseConnection(static_cast<CZVNetTCPServerSideSocket*>(m_clients.ItemAt(m_clients.GetCount() - 1)));
    m_clients.Unlock();
}

CTCPSocket* CZVNetTCPServerThread::NewSocket() { return new (std::nothrow) CZVNetTCPServerSideSocket(this); }

// A negative size counts as 0, which leaves SO_SNDBUF alone. Connections accepted earlier keep
// their buffer.
int CZVNetTCPServerThread::SetClientSendBuffer(int bytes) { return g_clientSendBuffer.exchange(bytes > 0 ? bytes : 0); }

void CZVNetTCPServerThread::Accept()
{
    for (int i = 0; i < kAcceptsPerPass && AcceptOne(); i++) {
    }
}

// False when no connection was taken, which ends Accept's loop. A refused peer returns true, so
// that those waiting behind it still get their turn.
bool CZVNetTCPServerThread::AcceptOne()
{
    auto* s = static_cast<CZVNetTCPServerSideSocket*>(NewSocket());
    if (!s)
        return false;
    if (!m_listenSocket.Accept(s)) {
        DeleteSocket(s);
        return false;
    }
    s->NotePeer();
    s->SetOwnerLine(&GetWaker());
    // Answers and events are small lines that should leave at once, not wait for an ACK.
    int one = 1;
    setsockopt(s->GetHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (const int sendBuffer = g_clientSendBuffer.load(std::memory_order_relaxed); sendBuffer > 0)
        setsockopt(s->GetHandle(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
    // Decided before the connection joins m_clients, so a refused peer is sent no event line and
    // none of its commands is read.
    if (!IsPeerAllowed(s)) {
        s->Close();
        DeleteSocket(s);
        return true;
    }
    // Set before Add, because from then on a Broadcast on another thread can already ask what the
    // connection covers.
    s->FollowAllChannels();
    m_clients.Lock();
    // The count and the Add share one lock. At the limit Add is not tried, and a negative result
    // from it is refused in the same way.
    bool room = m_clients.GetCount() < m_nMaxClients && m_clients.Add(s) >= 0;
    m_clients.Unlock();
    if (!room) {
        CZVLogInterface::LogCat(kLogCategory, 2, "%s is refused: the server holds %d clients already.",
                                s->GetPeerText(), m_nMaxClients);
        s->Close();
        DeleteSocket(s);
        return true;
    }
    OnConnected(s);
    return true;
}

// Admits a peer whose socket belongs to the engine's effective uid or to root: an engine running
// as uid 1000 takes 1000 and 0 and refuses 1001. An address or owner that cannot be found out also
// refuses.
bool CZVNetTCPServerThread::IsPeerAllowed(CZVNetTCPServerSideSocket* s)
{
    uint32_t peerIp = 0, ourIp = 0;
    uint16_t peerPort = 0, ourPort = 0;
    uint32_t uid = 0;
    if (!s->GetPeerAddr(&peerIp, &peerPort) || !s->GetLocalAddr(&ourIp, &ourPort)) {
        CZVLogInterface::LogCat(kLogCategory, 1, "Connection refused: its addresses cannot be read");
        return false;
    }
    if (!ZVLookupPeerUid(peerIp, peerPort, ourIp, ourPort, &uid)) {
        CZVLogInterface::LogCat(kLogCategory, 1, "Connection from %s refused: the owner of its socket is unknown",
                                s->GetPeerText());
        return false;
    }
    uid_t own = geteuid();
    if (uid != own && uid != 0) {
        CZVLogInterface::LogCat(kLogCategory, 1,
                                "Connection from %s refused: its socket belongs to uid %u, the engine runs as uid %u",
                                s->GetPeerText(), uid, (unsigned)own);
        return false;
    }
    return true;
}

void CZVNetTCPServerThread::OnConnected(CTCPSocket* s)
{
    CZVLogInterface::LogCat(kLogCategory, 3, "Connected from %s",
                            static_cast<CZVNetTCPServerSideSocket*>(s)->GetPeerText());
}

void CZVNetTCPServerThread::OnDisconnected(CTCPSocket* s)
{
    CZVLogInterface::LogCat(kLogCategory, 3, "Disconnected from %s",
                            static_cast<CZVNetTCPServerSideSocket*>(s)->GetPeerText());
}

void CZVNetTCPServerThread::CloseConnection(CZVNetTCPServerSideSocket* s)
{
    // Entries are set to null, not erased, since m_pass[i] is matched with m_items[i + 2] by
    // position.
    for (auto& p : m_pass)
        if (p == s)
            p = nullptr;
    // Its complete lines still run; only the connection is gone.
    for (auto& line : m_lines)
        if (line.first == s)
            line.first = nullptr;
    CloseClient(s);
}

void CZVNetTCPServerThread::QueueLine(CZVNetTCPServerSideSocket* from, std::string&& line)
{
    if (ZVLogGetLevel() >= 3)
        CZVLogInterface::LogCat(kLogCategory, 3, "NetTCPServerSideSocket - get tcp message[%s] from %s",
                                ZVNetCmd::TextForLog(line).c_str(), from->GetPeerText());
    // Lowered again by RunLines. At kMaxWaitingLines the connection is neither read nor framed
    // further, which bounds what one client can queue.
    from->m_waitingLines++;
    m_lines.emplace_back(from, std::move(line));
}

void CZVNetTCPServerThread::Wake() { GetWaker().Wake(); }

int CZVNetTCPServerThread::PollWaitMs()
{
    // This work is already in memory, so no socket event would announce it and a wait would only
    // delay it.
    if (!m_lines.empty() || m_unframed)
        return 0;
    int32_t wait = kIdleWaitMs;
    DWORD kept = 0;
    if (ZV_CMD_MsUntilNextHangUp(&kept) && (int32_t)kept < wait)
        wait = (int32_t)kept;
    if (m_graceDue) {
        // Checked by the pass once the grace has run out, so a millisecond past it.
        const int32_t left = ZVTickDiff(m_graceEnd, GetTickCount()) + 1;
        // With the grace ending at tick 6000, the wait is at most 11 ms at tick 5990; at 6005 left
        // is -4 and the wait becomes 0.
        wait = left < wait ? (left > 0 ? left : 0) : wait;
    }
    return wait;
}

void CZVNetTCPServerThread::ReceiveLine(void* context, int channel, const char* line)
{
    static_cast<CZVNetTCPServerThread*>(context)->Broadcast(channel, line);
}

void CZVNetTCPServerThread::Broadcast(int channel, const char* line)
{
    if (!line)
        return;
    size_t length = strlen(line);
    // A line longer than the whole output limit would not fit even an empty connection.
    if (length == 0 || length > CZVNetTCPServerSideSocket::GetOutputLimit())
        return;
    CZVServer* server = ZVGetServer();
    int channels = server ? server->GetChannelCount() : 0;
    // Another thread's line that finds a connection's output empty is sent from here at once: the
    // server thread is woken only for what the socket does not take whole (or a failed send, for
    // it to close the connection). The server thread's own lines go out together after its pass;
    // so do those of a thread that holds its sends, when its hold closes (FlushHeld).
    const bool serverThread = IsCurrentThread();
    const bool held = !serverThread && ZV_EVT_SendsHeld();
    bool wake = false;
    m_clients.Lock();
    for (int32_t i = 0; i < m_clients.GetCount(); i++) {
        auto* s = static_cast<CZVNetTCPServerSideSocket*>(m_clients.ItemAt(i));
        if (!s || !s->Covers(channel, channels))
            continue;
        bool wasEmpty = false;
        // Output that was not empty needs nothing more here: whoever queued its first bytes has
        // already seen to the sending. A failed append asks for a pass of the server thread.
        if (!s->AppendOutput(line, (uint32_t)length, &wasEmpty))
            wake = true;
        else if (wasEmpty && held)
            s->NoteHeldOutput();
        else if (wasEmpty && (serverThread || !s->SendWaiting()))
            wake = true;
    }
    m_clients.Unlock();
    if (wake && !serverThread)
        Wake();
}

void CZVNetTCPServerThread::SendHeld(void* context) { static_cast<CZVNetTCPServerThread*>(context)->FlushHeld(); }

void CZVNetTCPServerThread::FlushHeld()
{
    bool wake = false;
    m_clients.Lock();
    for (int32_t i = 0; i < m_clients.GetCount(); i++) {
        auto* s = static_cast<CZVNetTCPServerSideSocket*>(m_clients.ItemAt(i));
        // The mark is taken first, so a connection that no held line marked is passed over without
        // a send.
        if (s && s->TakeHeldOutput() && !s->SendWaiting())
            wake = true;
    }
    m_clients.Unlock();
    if (wake)
        Wake();
}

bool CZVNetTCPServerThread::handleServerCmd(const char* line)
{
    if (!line || !*line)
        return false;
    DWORD start = GetTickCount();
    // An exception ends just the line that raised it; it is logged, and the lines behind it still
    // run.
    try {
        ZVNetCmd::RunServerLine(line, ZV_NET_GetExecutors());
    } catch (...) {
        CZVLogInterface::Log(1, "********handleServerCmd reached exception. [%s]", ZVNetCmd::TextForLog(line, strlen(line)).c_str());
    }
    DWORD took = GetTickCount() - start;
    if ((int32_t)took > 2)
        CZVLogInterface::Log(2, "handleServerCmd takes %u ms to run[%s]", took,
                             ZVNetCmd::TextForLog(line, strlen(line)).c_str());
    return true;
}

// A Flush result of 0 means the socket takes no more for now: the rest stays queued and the call
// still succeeds. Only a negative result returns false, on which the callers give the connection
// up.
bool CZVNetTCPServerThread::FlushSome(CZVNetTCPServerSideSocket* s, uint32_t budget)
{
    uint32_t sent = 0;
    while (sent < budget && s->GetPendingOutput() > 0) {
        int n = s->Flush();
        if (n < 0)
            return false;
        if (n == 0)
            break;
        sent += (uint32_t)n;
    }
    return true;
}

void CZVNetTCPServerThread::ServeConnection(size_t index, short got)
{
    CZVNetTCPServerSideSocket* s = m_pass[index];
    if (s->IsCloseRequested()) {
        CloseConnection(s);
        return;
    }
    // Remembered for the error test at the end, because ReadInput may change what WantsRead
    // answers.
    bool reading = s->WantsRead(kMaxWaitingLines);
    // A hang-up or an error also leads to a read, which takes the bytes still buffered and then
    // reports the end or the failure.
    if (reading && (got & (ZV_POLL_IN | ZV_POLL_HUP | ZV_POLL_ERR))) {
        int n = s->ReadInput();
        // The end of input does not close the connection yet: a client may send its commands, shut
        // its sending side and still wait for output. AfterLines closes it later. Of the other
        // results, -1 closes at once.
        if (n == 0) {
            s->m_inputEnded = true;
            s->m_inputEndTick = GetTickCount();
        } else if (n == -1) {
            CloseConnection(s);
            return;
        }
    }
    if ((got & ZV_POLL_OUT) && !FlushSome(s, kFlushBudget)) {
        CloseConnection(s);
        return;
    }
    // When reading, the read above has dealt with the error. When not, nothing else would notice
    // it and poll would keep returning at once.
    if ((got & ZV_POLL_NVAL) || ((got & ZV_POLL_ERR) && !reading))
        CloseConnection(s);
}

void CZVNetTCPServerThread::FrameTurns()
{
    // Round by round, each connection gives a few lines, until a pass's worth waits.
    bool more = true;
    // The size is compared between rounds, so the queue may pass 64: three busy connections give
    // 24 lines a round, and it stops at 72 after 24 and 48.
    while (more && m_lines.size() < (size_t)kLinesPerPass) {
        more = false;
        for (CZVNetTCPServerSideSocket* s : m_pass)
            if (s && s->m_waitingLines < kMaxWaitingLines && s->FrameLines(kLinesPerTurn))
                more = true;
    }
    // Worked out anew after framing, since the limits above can leave whole lines uncut.
    m_unframed = false;
    for (CZVNetTCPServerSideSocket* s : m_pass)
        if (s && s->HasUnframedInput())
            m_unframed = true;
}

int CZVNetTCPServerThread::RunLines()
{
    int ran = 0;
    while (!m_lines.empty() && ran < kLinesPerPass && !IsStopRequested()) {
        // Taken off the queue before it runs, so the queue holds only lines yet to come.
        auto [from, line] = std::move(m_lines.front());
        m_lines.pop_front();
        // Null once the sender was closed: its line still runs, but there is no count to lower.
        if (from)
            from->m_waitingLines--;
        handleServerCmd(line.c_str());
        ran++;
    }
    return ran;
}

void CZVNetTCPServerThread::AfterLines()
{
    DWORD now = GetTickCount();
    m_graceDue = false;
    m_clients.Lock();
    // Backwards, so that removing a connection does not shift those still to be visited.
    for (int32_t i = m_clients.GetCount() - 1; i >= 0; i--) {
        auto* s = static_cast<CZVNetTCPServerSideSocket*>(m_clients.ItemAt(i));
        if (s->IsCloseRequested()) {
            CloseConnection(s);
            continue;
        }
        if (s->GetPendingOutput() > 0 && !FlushSome(s, kFlushBudget)) {
            CloseConnection(s);
            continue;
        }
        // A connection whose input ended stays while lines of it are waiting or uncut, since
        // running them may still produce output for it.
        if (!s->m_inputEnded || s->m_waitingLines > 0 || s->HasUnframedInput())
            continue;
        if (s->GetPendingOutput() == 0) {
            CloseConnection(s);
        } else if ((int32_t)(now - s->m_inputEndTick) > (int32_t)kEndOfInputGraceMs) {
            CZVLogInterface::LogCat(kLogCategory, 2, "%s ended its input and takes no output: the connection is closed",
                                    s->GetPeerText());
            CloseConnection(s);
        } else {
            const DWORD end = s->m_inputEndTick + kEndOfInputGraceMs;
            // Keeps the earliest end: input that ended at ticks 1000 and 3000 gives 6000 and 8000,
            // and 6000 stays whichever comes first.
            if (!m_graceDue || ZVTickDiff(end, m_graceEnd) < 0)
                m_graceEnd = end;
            m_graceDue = true;
        }
    }
    m_clients.Unlock();
}

bool CZVNetTCPServerThread::RunOnce()
{
    ZVWaker& line = GetWaker();
    // Cleared before the set and the wait are worked out: a ring from here on ends the wait.
    line.Clear();
    m_pass.clear();
    m_items.clear();
    // The waker and the listener take items 0 and 1, so the connections start at item 2. Another
    // fixed item would have to move that offset where revents are read.
    m_items.push_back(ZVPollItem{line.Fd(), ZV_POLL_IN, 0});
    m_items.push_back(ZVPollItem{m_listenSocket.GetHandle(), ZV_POLL_IN, 0});
    bool closing = false;
    m_clients.Lock();
    for (int32_t i = 0; i < m_clients.GetCount(); i++) {
        auto* s = static_cast<CZVNetTCPServerSideSocket*>(m_clients.ItemAt(i));
        // A close request must not sit through a wait, so it makes the poll return at once.
        closing = closing || s->IsCloseRequested();
        short events = 0;
        if (s->WantsRead(kMaxWaitingLines))
            events |= ZV_POLL_IN;
        if (s->WantsWrite())
            events |= ZV_POLL_OUT;
        m_pass.push_back(s);
        m_items.push_back(ZVPollItem{s->GetHandle(), events, 0});
    }
    m_clients.Unlock();

    // Only this thread removes connections, so the pass list stays valid while poll waits.
    int wait = closing || IsStopRequested() ? 0 : PollWaitMs();
    // A pass driven by hand from another thread (tests) is not rung: it keeps the 1 ms pace.
    if (!IsCurrentThread() && wait > 1)
        wait = 1;
    if (ZVSockPoll(m_items.data(), m_items.size(), wait) < 0) {
        int e = WSAGetLastError();
        CZVLogInterface::Log(1, "CZVNetTCPServerThread: poll failed (%d)", e);
        // Keeps a poll that goes on failing from spinning the thread; the results are not looked
        // at in this pass.
        SleepWhileRunning(1);
        return true;
    }
    short listenGot = m_items[1].revents;
    // Connections accepted here join m_clients but not m_pass, so they are first polled in the
    // next pass.
    if ((listenGot & ZV_POLL_IN) && m_listenSocket.GetState() == ZV_SOCKET_LISTENING)
        Accept();
    else if (listenGot & (ZV_POLL_ERR | ZV_POLL_NVAL))
        OnListenError();

    m_clients.Lock();
    for (size_t i = 0; i < m_pass.size(); i++)
        if (m_pass[i])
            ServeConnection(i, m_items[i + 2].revents);
    FrameTurns();
    m_clients.Unlock();
    m_passes.fetch_add(1);

    DWORD start = GetTickCount();
    // Run without the client lock, so that other threads can broadcast while a command is at work.
    if (RunLines() > 0) {
        DWORD took = GetTickCount() - start;
        if ((int32_t)took > 2)
            CZVLogInterface::Log(2, "CZVNetTCPServerThread::DoUnblockedLoop takes %u ms", took);
    }
    RunKeptLines();
    // Comes last, so that output caused by the lines and the kept hang-ups leaves in the same
    // pass.
    AfterLines();
    return true;
}

void CZVNetTCPServerThread::RunKeptLines()
{
    // Caught here so that a failing hang-up does not keep AfterLines from running.
    try {
        ZV_CMD_RunDueHangUps();
    } catch (...) {
        CZVLogInterface::Log(1, "********handleServerCmd reached exception. [kept HangUp]");
    }
}
