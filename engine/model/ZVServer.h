// The root of the telephony object model: boards (which own spans, which own channels), global
// numbering, channel allocation for new calls, conference rooms, process priority and the command
// server's start and stop when event reporting is on. One server exists per process.
#pragma once
#include <cstdint>

#include "ZVEventInterface.h"
#include "ZVMutex.h"
#include "ZVPtArray.h"
#include "ZVThread.h"
#include "zvtypes.h"
#include "zvwaker.h"

class CZVBoard;
class CZVSpan;
class CZVChannel;
class CZVDSP;
class CZVConferDSP;

class CZVServer : public ZVAPI::CBaseThread, public CZVEventInterface {
public:
    static constexpr int kMaxBoards = 512;
    static constexpr int kMaxConferenceRooms = 256;

    CZVServer();
    ~CZVServer() override;

    // Longest wait of the pass for an event (a posted event and a stop ring its line sooner).
    static constexpr DWORD kIdleWaitMs = 1000;
    // Before the thread starts: a longer idle wait lets a test tell a pass that a ring began from
    // one that the wait's end began.
    void SetIdleWaitMs(DWORD ms) { m_idleWaitMs = ms; }

    // Thread pass: every pending event of the event interface, then a wait on the server's line
    // until an event is posted.
    bool RunOnce() override;
    // Also rings the server's line, so that a waiting pass sees the request at once.
    void SignalStop() override;

    virtual bool Init();
    virtual bool StartAll();
    virtual bool StopAll();
    virtual int DestroyAll();
    virtual int GetBoardCount() { return m_boardCount; }
    virtual int GetSpanCount();
    virtual int GetChannelCount();
    virtual bool SetProcessPriority(int priorityClass);
    virtual CZVBoard* CreateBoard(int index, int kind);
    virtual void DestroyBoard(CZVBoard* board, int kind);
    // A free channel for a new call, already RESERVED; null when none is eligible. Takes the
    // server mutex and then the chosen channel's mutex: never call it holding a channel mutex.
    virtual CZVChannel* AllocateChannel(int boardType, int directionMask);
    virtual CZVChannel* AllocateChannelOnBoard(int boardIndex, int boardType, int directionMask);
    // The SIP server gives these their bodies (stack, accounts, sound device, proxy sites); the
    // base answers as an engine without any of them.
    virtual int GetNATType() { return -1; }
    virtual const char* GetSIPAddress() { return ""; }
    virtual WORD GetSIPPort() { return 0; }
    // Registration state of account `index`: (1, expiry) when registered, else (0, 0).
    virtual void GetRegStatus(int index, int* status, int* regTime)
    {
        (void)index;
        if (status)
            *status = 0;
        if (regTime)
            *regTime = 0;
    }
    virtual int GetAccountCount() { return 0; }
    virtual int IndexOfAccount(const void* profile) { (void)profile; return -1; }
    virtual void* GetAccount(int index) { (void)index; return nullptr; }
    virtual const char* GetAccountText(int index, int kind) { (void)index, (void)kind; return ""; }
    virtual void SetAccountText(int index, int kind, const char* text) { (void)index, (void)kind, (void)text; }
    virtual void SetAccountEnabled(void* profile, int on) { (void)profile, (void)on; }
    virtual void RemoveAccount(void* profile) { (void)profile; }
    // Boards of the plain kind and of the SIP kind that Init creates.
    virtual int GetPlainBoardCount() { return 0; }
    virtual int GetSIPBoardCount() { return 0; }
    virtual CZVDSP* GetMainDSP() { return m_mainDSP; }
    virtual void DestroyDxDSP() {}
    // Sound-device audio of a channel (-1: the server's own DSP).
    virtual int StartDXAudio(int channel) { (void)channel; return 0; }
    virtual int StopDXAudio(int channel) { (void)channel; return 0; }
    virtual int RestartDxSound() { return 0; }
    // A page-mode text message from `from` to `to`; its outcome comes later as a
    // MessageTextDelivered line for id. 0 sent, -1 nothing sent (the base sends nothing).
    virtual int SendMessageText(int id, const char* from, const char* to, const char* body)
    {
        (void)id, (void)from, (void)to, (void)body;
        return -1;
    }

    // The sound device's capture (microphone) mute.
    virtual void SetDxCaptureMute(int on) { (void)on; }
    virtual int GetDxCaptureMute() { return 0; }
    virtual void ReportDXAudioStatus(int channel, int status, const char* file);
    virtual int LoadProxySites() { return 0; }
    virtual int DestroyProxySites() { return 0; }

    // Event interface: the UDP switch's DTMF packets for a channel.
    void OnEvent(const TZVEvent& event) override;
    // Queues the event (CZVEventInterface::PostEvent) and rings the server's line.
    int PostEvent(const TZVEvent& event, int32_t ms = ZV_INFINITE);

    CZVSpan* GetSpanByIndex(int index);
    CZVChannel* GetChannelByIndex(int index);
    CZVChannel* FindChannel(int boardType, int callId);
    // index < 0: every channel, returns the count (as an integer); else the channel or null.
    uintptr_t SetChannelBlocked(int index, int value);
    // Writes the channel table to the log, one line per channel (CZVChannel::Describe).
    void LogChannels(int level);
    CZVBoard* GetBoard(int i) const { return (i >= 0 && i < kMaxBoards) ? m_boards[i] : nullptr; }
    // The server's mutex: channel allocation, and the SIP event pump around each pass. Taken
    // before any channel mutex, never after one.
    ZVAPI::CMutex& GetServerMutex() { return m_allocMutex; }

    // The line the server's thread waits on: PostEvent, a stop and (for the SIP server) the SIP
    // stack's received records ring it.
    ZVWaker& GetServerLine() { return m_serverLine; }

    CZVConferDSP* GetConferenceDSP(int room);
    int GetConferenceRoomCount() const { return m_rooms.GetCount(); }
    int StartConference(int room);
    int StopConference(int room);
    int SetChanInConference(CZVConferDSP* room, int channel, int mode);
    int SetChanInConferenceRoom(int room, int channel, int mode);

    int m_waitForCallMode = 0;
    int m_inboundCallType = 0;
    // Media format words read by the media code.
    int m_mediaFormat[3] = {7, 3, 112};
    void* m_ownerWindow = nullptr;
    void* m_reserved = nullptr;
    int64_t m_startTime = 0;

protected:
    // The call status an allocatable channel must have: WAIT in wait-for-call mode, else IDLE.
    int WantedStatus() const;
    bool IsAllocatable(CZVChannel* ch, int directionMask, int wanted) const;
    // Gives spans and channels their global numbers.
    void NumberAll();
    int LeaveConference(CZVChannel* ch);
    // Rooms counted by "zvsrv.sip.conference.room", made by Init and deleted by DestroyAll.
    void CreateConferenceRooms();
    void DestroyConferenceRooms();

    int m_boardCount = 0;
    int m_firstKindCount = 0;
    int m_secondKindCount = 0;
    CZVBoard* m_boards[kMaxBoards] = {};
    ZVAPI::CMutex m_allocMutex;
    ZVAPI::CMutex m_mutex2;
    CZVDSP* m_mainDSP = nullptr;
    void* m_word = nullptr;
    CPtArray m_rooms{20, false};
    ZVWaker m_serverLine;

protected:
    DWORD m_idleWaitMs = kIdleWaitMs;
};

CZVServer* ZVGetServer();

// Event reporting: set by ZVSetNetCmdServer; the command server runs at that address when on.
void ZVSetNetCmdServer(const char* address, int port, int flag);
bool ZVIsEventReportingOn();
void ZVClearNetCmdServer();

// The host's interface addresses (taken at socket start-up).
int ZVGetLocalIPCount();
// Entry n, or "" when out of range.
const char* ZVGetLocalIPByIndex(int n);
// preferred when it is non-empty, one of the host's addresses and not private; else the first
// address that is not private; else "".
const char* ZVSelectLocalIP(const char* preferred);
