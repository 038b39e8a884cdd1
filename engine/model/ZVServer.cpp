/*
 * Owns the boards and runs the thread that hands queued switch packets to the channels. Init makes
 * the plain boards first and the SIP boards after them, then numbers spans and channels across all
 * of them; lookups by global number walk the boards in that same order. A new call gets its
 * channel under the allocation mutex, but the channel's own reservation has the last word on
 * whether it is free. The event reporting settings live outside the server object, under their own
 * mutex, so they can be set before a server exists.
 */
#include "ZVServer.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "ZVBoard.h"
#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVNetServer.h"
#include "ZVObjectFactory.h"
#include "ZVSocketUtil.h"
#include "ZVSpan.h"
#include "ZVString.h"
#include "ZVUDPSwitch.h"
#include "zvtick.h"

namespace {

std::atomic<CZVServer*> g_server{nullptr};

struct NetCmdServer {
    std::mutex mutex;
    bool on = false;
    char address[256] = {};
    int port = 0;
    int flag = 0;
};

NetCmdServer& TheNetCmdServer()
{
    // Built on first use, which C++ makes thread-safe, so a caller running during static
    // initialisation finds it ready too.
    static NetCmdServer s;
    return s;
}

constexpr int kRealtimePriorityClass = 256;
constexpr int kHighPriorityClass = 128;

}  // namespace

CZVServer* ZVGetServer() { return g_server.load(); }

void ZVSetNetCmdServer(const char* address, int port, int flag)
{
    NetCmdServer& s = TheNetCmdServer();
    std::lock_guard<std::mutex> lock(s.mutex);
    ZVStrCopyN(s.address, sizeof(s.address), address ? address : "");
    s.port = port;
    s.flag = flag;
    s.on = true;
}

// A snapshot: the lock is released on return, so the answer may change before the caller acts on
// it.
bool ZVIsEventReportingOn()
{
    NetCmdServer& s = TheNetCmdServer();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.on;
}

void ZVClearNetCmdServer()
{
    NetCmdServer& s = TheNetCmdServer();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the flag drops; address, port and flag word stay stored until the next
    // ZVSetNetCmdServer.
    s.on = false;
}

int ZVGetLocalIPCount() { return ZVGetLocalAddressCount(); }

const char* ZVGetLocalIPByIndex(int n)
{
    const char* address = ZVGetLocalAddress(n);
    return address ? address : "";
}

// The result may be the caller's own pointer, so it is valid no longer than preferred itself. A
// preferred address that is private is passed over even when the host has it, and a host with
// private addresses only yields "".
const char* ZVSelectLocalIP(const char* preferred)
{
    if (preferred && *preferred && ZVIsLocalAddress(preferred) && !ZVIsPrivateAddress(preferred))
        return preferred;
    const int count = ZVGetLocalAddressCount();
    for (int i = 0; i < count; i++) {
        const char* address = ZVGetLocalAddress(i);
        if (address && !ZVIsPrivateAddress(address))
            return address;
    }
    return "";
}

CZVServer::CZVServer()
{
    SetThreadName("zv-server");
    m_startTime = (int64_t)time(nullptr);
    srand((unsigned)((uintptr_t)this + (uintptr_t)time(nullptr)));
    // The queue is made before the server registers as the switch's event sink, so that the first
    // packet event already has a queue to go to.
    CreateQueue(200);
    g_server.store(this);
    ZVSwitchSetEventSink(this);
}

CZVServer::~CZVServer()
{
    // The sink goes first, so that the switch is detached from this server before its thread is
    // stopped and its members are destroyed.
    ZVSwitchClearEventSink(this);
    StopAndJoin(1000);
    CZVServer* self = this;
    // Clears the global pointer only if it still names this server; one constructed later stays
    // published.
    g_server.compare_exchange_strong(self, nullptr);
}

bool CZVServer::RunOnce()
{
    // Cleared before the queue is read: an event posted from here on (by a handler too) rings the
    // line again and the wait ends at once.
    m_serverLine.Clear();
    ProcessEvents();
    if (!IsStopRequested())
        m_serverLine.WaitMs(m_idleWaitMs);
    return true;
}

int CZVServer::PostEvent(const TZVEvent& event, int32_t ms)
{
    // The line is rung after the event is queued, so the woken pass finds it. An event that was
    // not queued rings nothing.
    const int queued = CZVEventInterface::PostEvent(event, ms);
    if (queued)
        m_serverLine.Wake();
    return queued;
}

void CZVServer::SignalStop()
{
    // The request is recorded before the ring; the other way round, the thread could wake, see no
    // request and start another full wait.
    CBaseThread::SignalStop();
    m_serverLine.Wake();
}

// Maps the class by threshold: 256 gives nice -10, 128 gives -5 and anything lower, such as 64,
// gives 0.
bool CZVServer::SetProcessPriority(int priorityClass)
{
    // The nice value stands for the priority class. Linux keeps it per thread: set here, before
    // the server, span and media threads exist, it is the value they inherit. Refusals (no right
    // to raise it) are reported to the caller, which logs them and goes on.
    int nice = priorityClass >= kRealtimePriorityClass ? -10 : priorityClass >= kHighPriorityClass ? -5 : 0;
    if (setpriority(PRIO_PROCESS, 0, nice) == 0)
        return true;
    return false;
}

bool CZVServer::Init()
{
    if (CZVCfgInterface::GetInt("zvsrv.set.process.priority", 1)) {
        if (!SetProcessPriority(kRealtimePriorityClass)) {
            CZVLogInterface::Log(1,
                                 "Failed to set current process as REALTIME_PRIORITY_CLASS, error code is %d. "
                                 "Trying to set it as HIGH_PRIORITY_CLASS.",
                                 errno);
            // The second try asks for -5, which a system limit may allow where it refused -10. If
            // this fails too, Init goes on at the priority it has.
            if (!SetProcessPriority(kHighPriorityClass))
                CZVLogInterface::Log(1, "Cannot set process priority to HIGH_PRIORITY_CLASS, error code is %d.", errno);
        }
    }
    {
        NetCmdServer& s = TheNetCmdServer();
        std::string address;
        int port = 0, flag = 0;
        bool on;
        {
            // The settings are copied out and the lock is released before the command server
            // starts. The mutex is not recursive, so a call to ZVIsEventReportingOn from within
            // that start would otherwise deadlock.
            std::lock_guard<std::mutex> lock(s.mutex);
            on = s.on;
            address = s.address;
            port = s.port;
            flag = s.flag;
        }
        if (on)
            ZV_NET_StartServer(address.c_str(), port, flag);
    }
    m_firstKindCount = GetPlainBoardCount();
    m_secondKindCount = GetSIPBoardCount();
    // Keeps the total within m_boards, with plain boards taking precedence: 500 + 100 becomes 500
    // + 12, and 600 + 5 becomes 512 + 0.
    if (m_firstKindCount < 0 || m_secondKindCount < 0 || m_firstKindCount + m_secondKindCount > kMaxBoards) {
        CZVLogInterface::Log(1, "CZVServer::Init: board counts %d + %d outside 0..%d, clamped", m_firstKindCount,
                             m_secondKindCount, kMaxBoards);
        if (m_firstKindCount < 0)
            m_firstKindCount = 0;
        if (m_secondKindCount < 0)
            m_secondKindCount = 0;
        if (m_firstKindCount > kMaxBoards)
            m_firstKindCount = kMaxBoards;
        if (m_firstKindCount + m_secondKindCount > kMaxBoards)
            m_secondKindCount = kMaxBoards - m_firstKindCount;
    }
    m_boardCount = m_firstKindCount + m_secondKindCount;
    bool result = true;
    for (int i = 0; i < m_boardCount; i++) {
        CZVBoard* board = CreateBoard(i, i >= m_firstKindCount ? 1 : 0);
        // Stored before its Init is tried, so that a board that fails there is still found and
        // destroyed by DestroyAll. The slots after it stay null while m_boardCount keeps the full
        // total, which is why the loops over boards test for null.
        m_boards[i] = board;
        if (!board || !board->Init()) {
            result = false;
            break;
        }
    }
    // Runs after a failed board as well, so the boards made so far have their numbers even when
    // Init returns false.
    NumberAll();
    CreateConferenceRooms();
    return result;
}

// Both counters run on across boards: with two boards of one span and 30 channels each, the spans
// get 0 and 1 and the channels 0..29 and 30..59.
void CZVServer::NumberAll()
{
    int span = 0, channel = 0;
    for (int b = 0; b < m_boardCount; b++) {
        CZVBoard* board = m_boards[b];
        if (!board)
            continue;
        for (int s = 0; s < board->GetSpanCount(); s++) {
            CZVSpan* sp = board->GetSpan(s);
            if (!sp)
                continue;
            sp->SetSpanNumber(span++);
            for (int c = 0; c < sp->GetChannelCount(); c++)
                if (CZVChannel* ch = sp->GetChannel(c))
                    ch->SetGlobalIndex(channel++);
        }
    }
}

bool CZVServer::StartAll()
{
    // The server thread starts before the boards. The first board that is missing or fails ends
    // the loop, and what has already started keeps running until StopAll.
    bool started = Start(true);
    for (int b = 0; b < m_boardCount; b++)
        if (!m_boards[b] || !m_boards[b]->StartAll())
            return false;
    return started;
}

bool CZVServer::StopAll()
{
    // Boards stop before the server thread, the reverse of StartAll.
    for (int b = 0; b < m_boardCount; b++)
        if (m_boards[b])
            m_boards[b]->StopAll();
    return Stop(1000);
}

int CZVServer::DestroyAll()
{
    DestroyConferenceRooms();
    for (int b = 0; b < m_boardCount; b++) {
        if (CZVBoard* board = m_boards[b]) {
            // The board takes down what it holds before the factory destroys the board object
            // itself.
            board->DestroyAll();
            // Through the same factory type it was made with, whatever type it reports itself.
            DestroyBoard(board, b >= m_firstKindCount ? 1 : 0);
            m_boards[b] = nullptr;
        }
    }
    // With the count at 0, a second call finds no boards to destroy.
    m_boardCount = 0;
    if (ZVIsEventReportingOn())
        ZV_NET_StopServer();
    return 1;
}

int CZVServer::GetSpanCount()
{
    int n = 0;
    for (int b = 0; b < m_boardCount; b++)
        if (m_boards[b])
            n += m_boards[b]->GetSpanCount();
    return n;
}

int CZVServer::GetChannelCount()
{
    int n = 0;
    for (int b = 0; b < m_boardCount; b++)
        if (m_boards[b])
            n += m_boards[b]->GetChannelCount();
    return n;
}

CZVBoard* CZVServer::CreateBoard(int index, int kind)
{
    // Kind 0 is a plain board and kind 1 a SIP board; DestroyBoard maps them to the same factory
    // types, so the caller must pass the kind used here.
    if (kind != 0 && kind != 1)
        return nullptr;
    auto* board = static_cast<CZVBoard*>(ZVFactoryCreate(kind == 0 ? ZV_OBJ_BOARD : ZV_OBJ_SIP_BOARD));
    if (!board)
        return nullptr;
    board->SetServer(this);
    board->SetBoardIndex(index);
    return board;
}

void CZVServer::DestroyBoard(CZVBoard* board, int kind)
{
    if (!board || (kind != 0 && kind != 1))
        return;
    ZVFactoryDestroy(kind == 0 ? ZV_OBJ_BOARD : ZV_OBJ_SIP_BOARD, board);
}

int CZVServer::WantedStatus() const { return m_waitForCallMode ? ZV_CALL_WAIT : ZV_CALL_IDLE; }

// A filter only: the status can change right after it is read. The direction test needs one common
// bit, so mask 3 accepts a channel whose mask is 2.
bool CZVServer::IsAllocatable(CZVChannel* ch, int directionMask, int wanted) const
{
    CZVCallControl* cc = ch ? ch->GetCallControl() : nullptr;
    return cc && cc->GetCallStatus() == wanted && (ch->GetDirectionMask() & directionMask) && !cc->IsBlocked();
}

CZVChannel* CZVServer::AllocateChannel(int boardType, int directionMask)
{
    const int count = GetChannelCount();
    ZVAPI::CMutexLock lock(m_allocMutex);
    CZVChannel* chosen = nullptr;
    // Call type 1 picks the channel that has been idle longest. Any other value takes the first
    // channel a board offers, in board order, and boardType 0 matches every board.
    if (m_inboundCallType != 1) {
        // A channel whose media failed lately (its RTP port held by another program) would fail
        // the call again: it is taken only when every other channel is busy.
        for (int pass = 0; pass < 2 && !chosen; pass++)
            for (int b = 0; b < m_boardCount && !chosen; b++) {
                CZVBoard* board = m_boards[b];
                if (board && (boardType == 0 || board->GetBoardType() == boardType))
                    chosen = board->AllocateChannel(directionMask, pass == 1);
            }
        return chosen;
    }
    // Longest idle: the channel whose idle stamp lies furthest back. Stamps are compared as signed
    // tick differences, so a stamp taken just after the 32-bit wrap counts as later than one taken
    // just before it.
    const int wanted = WantedStatus();
    std::vector<bool> refused;
    for (;;) {
        int chosenIndex = -1;
        DWORD chosenStamp = 0;
        bool chosenFailing = false;
        for (int i = 0; i < count; i++) {
            if (i < (int)refused.size() && refused[i])
                continue;
            CZVChannel* ch = GetChannelByIndex(i);
            if (!IsAllocatable(ch, directionMask, wanted))
                continue;
            // A channel whose media failed lately comes after every other free one.
            const bool failing = ch->GetCallControl()->IsMediaFailing();
            const DWORD stamp = ch->GetCallControl()->GetIdleSince();
            // A candidate wins if it is the first, if it is healthy and the choice so far is
            // failing, or if both are alike and its stamp is older. Stamp 0xFFFFFFF0 against
            // 0x00000010 differs by -32, so it counts as the older one.
            if (chosenIndex < 0 || (chosenFailing && !failing) ||
                (failing == chosenFailing && ZVTickDiff(stamp, chosenStamp) < 0)) {
                chosenIndex = i;
                chosenStamp = stamp;
                chosenFailing = failing;
                chosen = ch;
            }
        }
        // Returns null outright, because chosen may still point to a channel refused in an earlier
        // round.
        if (chosenIndex < 0)
            return nullptr;
        // The status was read without the channel mutex: a call that arrived on the channel
        // meanwhile keeps it, and the next candidate is tried.
        if (chosen->GetCallControl()->TryReserve(wanted))
            return chosen;
        // Sized at the first refusal, so an allocation that succeeds at once needs no list. Each
        // further round rules out one more index, so the search ends after at most count refusals.
        if (refused.empty())
            refused.assign(count, false);
        refused[chosenIndex] = true;
    }
}

// Leaves the choice of channel to the named board; the longest-idle rule of AllocateChannel is not
// applied here.
CZVChannel* CZVServer::AllocateChannelOnBoard(int boardIndex, int boardType, int directionMask)
{
    ZVAPI::CMutexLock lock(m_allocMutex);
    if (boardIndex < 0 || boardIndex >= m_boardCount || !m_boards[boardIndex])
        return nullptr;
    CZVBoard* board = m_boards[boardIndex];
    if (boardType != 0 && board->GetBoardType() != boardType)
        return nullptr;
    return board->AllocateChannel(directionMask);
}

void CZVServer::LogChannels(int level)
{
    const int count = GetChannelCount();
    // One tick for the whole table, so that the lines describe their channels against the same
    // moment.
    const DWORD now = GetTickCount();
    CZVLogInterface::Log(level, "Channel table: %d channels", count);
    for (int i = 0; i < count; i++) {
        if (CZVChannel* ch = GetChannelByIndex(i)) {
            char line[256];
            ch->Describe(line, sizeof(line), now);
            // One line per channel, however many: a listing, not a repeat.
            ZVLogWrite(level, line);
        }
    }
}

void CZVServer::ReportDXAudioStatus(int channel, int status, const char* file)
{
    ZV_EVT_DXAudioStatus(channel, status, file);
}

CZVSpan* CZVServer::GetSpanByIndex(int index)
{
    if (index < 0)
        return nullptr;
    for (int b = 0; b < m_boardCount; b++) {
        CZVBoard* board = m_boards[b];
        if (!board)
            continue;
        if (index < board->GetSpanCount())
            return board->GetSpan(index);
        // The index becomes relative to the next board: with 2 spans on the first board, global
        // span 3 is span 1 of the second.
        index -= board->GetSpanCount();
    }
    return nullptr;
}

CZVChannel* CZVServer::GetChannelByIndex(int index)
{
    if (index < 0)
        return nullptr;
    for (int b = 0; b < m_boardCount; b++) {
        CZVBoard* board = m_boards[b];
        if (!board)
            continue;
        int c = board->GetChannelCount();
        if (index < c)
            return board->GetChannelByIndex(index);
        // With 30 channels on the first board, global index 35 becomes 5 on the second.
        index -= c;
    }
    return nullptr;
}

// The first match in board order wins; boards of another type are not searched.
CZVChannel* CZVServer::FindChannel(int boardType, int callId)
{
    for (int b = 0; b < m_boardCount; b++) {
        CZVBoard* board = m_boards[b];
        if (board && board->GetBoardType() == boardType)
            if (CZVChannel* ch = board->FindChannel(callId))
                return ch;
    }
    return nullptr;
}

// A channel without a call control is skipped but still counted, and its pointer is still returned
// for a single index, so the result does not tell whether the value was set.
uintptr_t CZVServer::SetChannelBlocked(int index, int value)
{
    if (index < 0) {
        int count = GetChannelCount();
        for (int i = 0; i < count; i++) {
            CZVChannel* ch = GetChannelByIndex(i);
            if (ch && ch->GetCallControl())
                ch->GetCallControl()->SetBlocked(value);
        }
        return (uintptr_t)count;
    }
    CZVChannel* ch = GetChannelByIndex(index);
    if (ch && ch->GetCallControl())
        ch->GetCallControl()->SetBlocked(value);
    return (uintptr_t)ch;
}

void CZVServer::OnEvent(const TZVEvent& event)
{
    if (event.type != ZV_EVENT_SWITCH_DTMF || !event.object)
        return;
    // The event carries its packet as an untyped pointer, and the type test above is what makes
    // this cast valid. From here on the handler owns the packet.
    auto* packet = static_cast<ZVSwitchPacketEvent*>(event.object);
    if (CZVChannel* ch = GetChannelByIndex(event.channel)) {
        int length = packet->length;
        if (length < 0)
            length = 0;
        // The length is held within 0 and the packet buffer's size, so the channel is never told
        // to read past the buffer.
        if (length > (int)sizeof(packet->packet))
            length = (int)sizeof(packet->packet);
        packet->senderIP[sizeof(packet->senderIP) - 1] = '\0';
        ch->OnSwitchPacket(packet->packet, length, packet->senderIP, packet->senderPort);
    }
    // Freed whether or not the channel number was found. OnSwitchPacket gets pointers into this
    // packet, so they must not be kept after it returns.
    delete packet;
}
