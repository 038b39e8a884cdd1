// The server's conference rooms: one conference DSP per room, started and stopped by room number,
// and channels (or the sound device, channel -1) added to, joined with and taken out of them.
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVDSP.h"
#include "ZVLog.h"
#include "ZVServer.h"

// A room number is a position in m_rooms, so rooms are made in order from 0. A setting of -3 ends
// as 0 rooms, one above the limit as kMaxConferenceRooms, and a missing key gives none.
void CZVServer::CreateConferenceRooms()
{
    int rooms = CZVCfgInterface::GetInt("zvsrv.sip.conference.room", 0);
    if (rooms < 0 || rooms > kMaxConferenceRooms) {
        CZVLogInterface::Log(1, "zvsrv.sip.conference.room %d outside 0..%d, clamped", rooms, kMaxConferenceRooms);
        rooms = rooms < 0 ? 0 : kMaxConferenceRooms;
    }
    for (int i = 0; i < rooms; i++) {
        auto* room = new CZVConferDSP(this);
        // A room the list did not take has no owner, so it is deleted here; the rooms added before
        // it stay usable.
        if (m_rooms.Add(room) < 0) {
            delete room;
            break;
        }
    }
}

void CZVServer::DestroyConferenceRooms()
{
    for (int i = 0; i < m_rooms.GetCount(); i++)
        delete static_cast<CZVConferDSP*>(m_rooms.ItemAt(i));
    // The list still holds the deleted pointers until its count is set to 0.
    m_rooms.SetCountUnlocked(0);
}

// Gives null when the list has nothing for that number; the callers turn this into a result of 0.
CZVConferDSP* CZVServer::GetConferenceDSP(int room) { return static_cast<CZVConferDSP*>(m_rooms.GetAt(room)); }

int CZVServer::StartConference(int room)
{
    CZVConferDSP* dsp = GetConferenceDSP(room);
    if (!dsp)
        return 0;
    dsp->StartTick(20);
    CZVLogInterface::Log(4, "StartConference room(%x)!", (unsigned)(uintptr_t)dsp);
    return 1;
}

int CZVServer::StopConference(int room)
{
    CZVConferDSP* dsp = GetConferenceDSP(room);
    if (!dsp)
        return 0;
    dsp->StopTick();
    CZVLogInterface::Log(4, "StopConference room(%x)!", (unsigned)(uintptr_t)dsp);
    return 1;
}

// Undoes the link recorded in the channel and returns 1 even when it is in no room. A two-way link
// is undone by the channel itself, a one-way link by the DSP that was joined.
int CZVServer::LeaveConference(CZVChannel* ch)
{
    CZVConferDSP* room = ch->m_conferenceRoom;
    if (!room)
        return 1;
    if (ch->m_twoWayLink) {
        ch->LeaveJoin();
        ch->m_conferenceRoom = nullptr;
    } else if (ch->m_oneWayLink) {
        if (ch->m_peerDSP && ch->GetDSP())
            ch->m_peerDSP->LeavePipes(ch->GetDSP());
        ch->m_conferenceRoom = nullptr;
        ch->m_oneWayLink = 0;
        ch->m_peerDSP = nullptr;
    }
    return 1;
}

// Mode 0 takes out, 1 joins both ways and 2 joins one way. Another mode changes nothing and still
// returns 1.
int CZVServer::SetChanInConference(CZVConferDSP* room, int channel, int mode)
{
    CZVLogInterface::Log(4, "SetChanInConference CH:%d Add:%d room(%x)!", channel, mode, (unsigned)(uintptr_t)room);
    if (!room)
        return 0;
    if (channel == -1) {
        CZVLogInterface::Log(4, "CZVServer::SetChanInConference CH:-1 Add:%d room(%x)!", mode, (unsigned)(uintptr_t)room);
        CZVDSP* main = GetMainDSP();
        if (!main) {
            CZVLogInterface::Log(2, "SetChanInConference CH:-1: no sound-device DSP");
            return 0;
        }
        switch (mode) {
        case 0:
            // The audio stops before its pipes are taken away. Which mode joined the device is not
            // recorded here, so both kinds of link are undone.
            StopDXAudio(-1);
            room->LeavePipesBoth(main);
            room->LeavePipes(main);
            break;
        case 1:
            // The audio is started only after a successful join, so a refused join does not start
            // it.
            if (!room->JoinPipesBoth(main))
                return 0;
            StartDXAudio(-1);
            break;
        case 2:
            if (!room->JoinPipes(main))
                return 0;
            StartDXAudio(-1);
            break;
        default: break;
        }
        return 1;
    }
    CZVChannel* ch = GetChannelByIndex(channel);
    if (!ch)
        return 0;
    switch (mode) {
    case 0: LeaveConference(ch); break;
    case 1:
        // A channel has one room at a time, so the former one is left first. If the join then
        // fails, the channel is not put back.
        LeaveConference(ch);
        if (!ch->JoinDSP(room)) {
            CZVLogInterface::Log(2, "SetChanInConference CH:%d: the channel could not join the room", channel);
            return 0;
        }
        ch->m_conferenceRoom = room;
        break;
    case 2:
        LeaveConference(ch);
        if (!ch->GetDSP() || !room->JoinPipes(ch->GetDSP())) {
            CZVLogInterface::Log(2, "SetChanInConference CH:%d: the channel has no DSP to join", channel);
            return 0;
        }
        // LeaveConference needs all three fields to find and undo a one-way link.
        ch->m_conferenceRoom = room;
        ch->m_peerDSP = room;
        ch->m_oneWayLink = 1;
        break;
    default: break;
    }
    return 1;
}

int CZVServer::SetChanInConferenceRoom(int room, int channel, int mode)
{
    return SetChanInConference(GetConferenceDSP(room), channel, mode);
}
