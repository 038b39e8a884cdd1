// The server's conference rooms: one conference DSP per room, made at Init from
// "zvsrv.sip.conference.room" and destroyed (threads joined) by DestroyAll; channels and the main
// DSP join and leave them.
#include <cstdint>

#include "ZVChannel.h"
#include "ZVConferDSP.h"  // media: the server makes and owns each conference room's DSP
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVServer.h"

namespace {
// Shortens a pointer for the %x fields of the log; where pointers have 64 bits only the low 32
// remain, so the result is a label and not an address.
unsigned Id(const void* p) { return (unsigned)(uintptr_t)p; }
}  // namespace

// Brings m_rooms up to the configured number and never shrinks it; a room's index in the array is
// the room number that GetConferenceDSP takes.
void CZVServer::CreateConferenceRooms()
{
    int rooms = CZVCfgInterface::GetInt("zvsrv.sip.conference.room", 0);
    if (rooms < 0 || rooms > kMaxConferenceRooms) {
        CZVLogInterface::Log(1, "zvsrv.sip.conference.room %d outside 0..%d, clamped", rooms, kMaxConferenceRooms);
        rooms = rooms < 0 ? 0 : kMaxConferenceRooms;
    }
    // Counting from the rooms already there makes a second call add only what is missing: with 3
    // rooms present and 5 configured, it makes numbers 3 and 4.
    for (int i = m_rooms.GetCount(); i < rooms; i++) {
        auto* room = new CZVConferDSP(this);
        if (m_rooms.Add(room) < 0) {
            CZVLogInterface::Log(1, "CZVServer: no room for conference room %d", i);
            delete room;
            break;
        }
    }
}

void CZVServer::DestroyConferenceRooms()
{
    // No channel keeps a room that is about to go.
    const int count = GetChannelCount();
    for (int i = 0; i < count; i++) {
        CZVChannel* ch = GetChannelByIndex(i);
        if (!ch || !ch->m_conferenceRoom)
            continue;
        ZVAPI::CMutexLock lock(ch->GetChannelMutex());
        LeaveConference(ch);
        ch->m_conferenceRoom = nullptr;
        // The two-way branch of LeaveConference does not touch the one-way fields. A peer that is
        // one of the rooms is dropped here, while m_rooms still lists them; another peer is kept.
        if (ch->m_oneWayLink && ch->m_peerDSP && m_rooms.Find(ch->m_peerDSP, nullptr)) {
            ch->m_oneWayLink = 0;
            ch->m_peerDSP = nullptr;
        }
    }
    for (int32_t i = 0; i < m_rooms.GetCount(); i++)
        delete static_cast<CZVConferDSP*>(m_rooms.ItemAt(i));
    m_rooms.SetCountUnlocked(0);
}

CZVConferDSP* CZVServer::GetConferenceDSP(int room)
{
    if (room < 0 || room >= m_rooms.GetCount())
        return nullptr;
    return static_cast<CZVConferDSP*>(m_rooms.ItemAt(room));
}

int CZVServer::StartConference(int room)
{
    CZVConferDSP* dsp = GetConferenceDSP(room);
    if (!dsp)
        return 0;
    dsp->StartTick(CZVConferDSP::kRoomPeriod);
    CZVLogInterface::Log(4, "StartConference room(%x)!", Id(dsp));
    return 1;
}

int CZVServer::StopConference(int room)
{
    CZVConferDSP* dsp = GetConferenceDSP(room);
    if (!dsp)
        return 0;
    dsp->StopTick();
    CZVLogInterface::Log(4, "StopConference room(%x)!", Id(dsp));
    return 1;
}

// Undoes whichever link ties the channel to its room. It takes no lock itself: both callers here
// hold the channel mutex. The answer is 1 even when there was nothing to leave.
int CZVServer::LeaveConference(CZVChannel* ch)
{
    if (!ch->m_conferenceRoom)
        return 1;
    if (ch->m_twoWayLink) {
        ch->LeaveJoin();
        ch->m_conferenceRoom = nullptr;
    } else if (ch->m_oneWayLink) {
        if (ch->m_peerDSP)
            ch->m_peerDSP->LeavePipes(ch->GetDSP());
        ch->m_conferenceRoom = nullptr;
        ch->m_oneWayLink = 0;
        ch->m_peerDSP = nullptr;
    }
    return 1;
}

// Mode 0 leaves, 1 joins both ways, 2 only listens; another mode changes nothing and answers 1.
// Channel -1 stands for the server's main DSP, other numbers are channel indexes. A null room
// answers 0 even for mode 0.
int CZVServer::SetChanInConference(CZVConferDSP* room, int channel, int mode)
{
    CZVLogInterface::Log(4, "SetChanInConference CH:%d Add:%d room(%x)!", channel, mode, Id(room));
    if (!room)
        return 0;
    if (channel == -1) {
        CZVLogInterface::Log(4, "CZVServer::SetChanInConference CH:-1 Add:%d room(%x)!", mode, Id(room));
        CZVDSP* main = GetMainDSP();
        if (!main) {
            CZVLogInterface::Log(1, "CZVServer::SetChanInConference CH:-1: no main DSP");
            return 0;
        }
        switch (mode) {
        case 0:
            StopDXAudio(-1);
            // Nothing here records whether the main DSP came in by mode 1 or 2, so both kinds of
            // link are undone.
            room->LeavePipesBoth(main);
            room->LeavePipes(main);
            break;
        case 1:
            if (!room->JoinPipesBoth(main)) {
                CZVLogInterface::Log(1, "CZVServer::SetChanInConference CH:-1: joining room(%x) failed", Id(room));
                return 0;
            }
            StartDXAudio(-1);
            break;
        case 2:
            if (!room->JoinPipes(main)) {
                CZVLogInterface::Log(1, "CZVServer::SetChanInConference CH:-1: listening to room(%x) failed", Id(room));
                return 0;
            }
            StartDXAudio(-1);
            break;
        default: break;
        }
        return 1;
    }
    CZVChannel* ch = GetChannelByIndex(channel);
    if (!ch)
        return 0;
    ZVAPI::CMutexLock lock(ch->GetChannelMutex());
    // The room argument plays no part in leaving: the channel leaves the room it is in, whichever
    // was named.
    if (mode == 0)
        return LeaveConference(ch);
    if (mode != 1 && mode != 2)
        return 1;
    CZVDSP* dsp = ch->GetDSP();
    if (!dsp) {
        CZVLogInterface::Log(1, "SetChanInConference CH:%d has no DSP, refused", channel);
        return 0;
    }
    // The old room goes first, since a channel has a single m_conferenceRoom; if the join below
    // then fails, the channel is in no room.
    if (ch->m_conferenceRoom)
        LeaveConference(ch);
    if (mode == 1) {
        // The channel's join answers 0 for success.
        if (ch->JoinDSP(room) != 0) {
            CZVLogInterface::Log(1, "SetChanInConference CH:%d cannot join room(%x)", channel, Id(room));
            return 0;
        }
        ch->m_conferenceRoom = room;
        return 1;
    }
    if (!room->JoinPipes(dsp)) {
        CZVLogInterface::Log(1, "SetChanInConference CH:%d cannot listen to room(%x)", channel, Id(room));
        return 0;
    }
    // JoinPipes was given only the DSP, so the channel's link fields are set here; LeaveConference
    // needs all three to undo the listening.
    ch->m_conferenceRoom = room;
    ch->m_peerDSP = room;
    ch->m_oneWayLink = 1;
    return 1;
}

int CZVServer::SetChanInConferenceRoom(int room, int channel, int mode)
{
    return SetChanInConference(GetConferenceDSP(room), channel, mode);
}
