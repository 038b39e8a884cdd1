// The status, registration, message, conference and video commands, and the table of every
// executor that the engine installs.
#include "ZVCallControl.h"
#include "ZVCallState.h"
#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVNetCmdExec.h"
#include "ZVServer.h"

namespace {

constexpr DWORD kLogCategory = 0x700;

}  // namespace

// Replies through ZV_EVT_Status with the call's current status. A channel for which
// ZV_CMD_GetChannelCall gives null produces no event, so the sender gets no answer rather than an
// error.
void ZV_CMD_GetChanStatus(int ch)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    if (call)
        ZV_EVT_Status(ch, call->GetCallStatus());
}

void ZV_CMD_GetStatus(int ch)
{
    CZVServer* server = ZVGetServer();
    // The event carries the highest channel number, not the count: with 30 channels it sends 29.
    // When there is no server, -1 falls through to the channel lookup below like an ordinary
    // number.
    if (ch == -1 && server) {
        // Addressed to channel -1, which every connection takes.
        ZV_EVT_StatusRange(server->GetChannelCount() - 1);
        return;
    }
    ZV_CMD_GetChanStatus(ch);
}

// Sets the status directly on the call, without checking whether the change makes sense from the
// current one. The channel is looked up first, so a bad status for a channel without a call is
// dropped without a log line.
void ZV_CMD_SetChanStatus(int ch, int status)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    if (!call)
        return;
    // The name lookup doubles as the validity check: a number with no name is not a call status
    // and must not reach the call.
    if (!ZVCallStatusName(status)) {
        CZVLogInterface::LogCat(kLogCategory, 2, "SetChanStatus on CH %d refused: %d is no call status", ch, status);
        return;
    }
    call->SetCallStatus(status);
}

void ZV_CMD_Handle(void* connection, int begin, int end)
{
    // Lines carry no sender, so there is no connection whose range could change; every
    // connection keeps the range of all channels it got when accepted.
    (void)connection, (void)begin, (void)end;
}

// Here ch is an account index, not a channel: it is checked against the account count. With 3
// accounts, 0 to 2 are answered and anything else is ignored without an event.
void ZV_CMD_GetRegStatus(int ch)
{
    CZVServer* server = ZVGetServer();
    if (!server || ch < 0 || ch >= server->GetAccountCount())
        return;
    // Zeroed so that the event carries defined values even if the server leaves one of them unset.
    int status = 0, regTime = 0;
    server->GetRegStatus(ch, &status, &regTime);
    ZV_EVT_RegStatus(ch, status, regTime);
}

// Hands ch and the texts to the server unchecked; without a server the message is dropped and no
// event is raised here.
void ZV_CMD_MessageText(int ch, const char* caller, const char* callee, const char* content)
{
    CZVServer* server = ZVGetServer();
    if (server)
        server->SendMessageText(ch, caller, callee, content);
}

void ZV_CMD_StartConference(int room)
{
    if (CZVServer* server = ZVGetServer())
        server->StartConference(room);
}

void ZV_CMD_StopConference(int room)
{
    if (CZVServer* server = ZVGetServer())
        server->StopConference(room);
}

// The room comes first and the channel second, both here and in the server call. Both are plain
// ints, so the compiler would not notice a swap.
void ZV_CMD_SetChanInConference(int room, int ch, int add)
{
    if (CZVServer* server = ZVGetServer())
        server->SetChanInConferenceRoom(room, ch, add);
}

void ZV_CMD_PlayAndRecordVideo(int ch, const char* in, const char* out)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    if (!call)
        return;
    // The mutex belongs to the call, so the null check has to come first. The lock is held until
    // the function returns and so covers the whole start of the video.
    ZVAPI::CMutexLock lock(call->GetChannelMutex());
    call->PlayAndRecordVideo(in, out);
}

void ZV_CMD_StopVideo(int ch, int flag)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    if (!call)
        return;
    // Takes the same channel mutex as ZV_CMD_PlayAndRecordVideo, so a stop cannot overlap a start
    // on that channel.
    ZVAPI::CMutexLock lock(call->GetChannelMutex());
    call->StopVideo(flag);
}

ZVNetCmdExecutors ZV_CMD_GetExecutors()
{
    // Value-initialised, so an entry that is not assigned below stays null and its keyword runs
    // nothing. A new command therefore needs a field in the struct, a line here and a row in the
    // keyword table.
    ZVNetCmdExecutors x{};
    x.Make = ZV_CMD_Make;
    x.MakeEx = ZV_CMD_MakeEx;
    x.Answer = ZV_CMD_Answer;
    x.Wait = ZV_CMD_Wait;
    x.Accept = ZV_CMD_Accept;
    x.Ring = ZV_CMD_Ring;
    x.SessionProgress = ZV_CMD_SessionProgress;
    x.PlayAudio = ZV_CMD_PlayAudio;
    x.RecordAudio = ZV_CMD_RecordAudio;
    x.RecordAudio2 = ZV_CMD_RecordAudio2;
    x.AddAudio = ZV_CMD_AddAudio;
    x.ClearAudio = ZV_CMD_ClearAudio;
    x.StopAudio = ZV_CMD_StopAudio;
    x.StopAudioEx = ZV_CMD_StopAudioEx;
    x.SetAudioFormat = ZV_CMD_SetAudioFormat;
    x.GetAudioStatus = ZV_CMD_GetAudioStatus;
    x.StartDXAudio = ZV_CMD_StartDXAudio;
    x.StopDXAudio = ZV_CMD_StopDXAudio;
    x.ResetDXAudio = ZV_CMD_ResetDXAudio;
    x.SendFax = ZV_CMD_SendFax;
    x.ReceiveFax = ZV_CMD_ReceiveFax;
    x.GetFaxStatus = ZV_CMD_GetFaxStatus;
    x.AddFax = ZV_CMD_AddFax;
    x.ClearFax = ZV_CMD_ClearFax;
    x.HangUp = ZV_CMD_HangUp;
    x.Hold = ZV_CMD_Hold;
    x.Transfer = ZV_CMD_Transfer;
    x.TransferEx = ZV_CMD_TransferEx;
    x.DuplexConnect = ZV_CMD_DuplexConnect;
    x.HalfConnect = ZV_CMD_HalfConnect;
    x.DuplexDisconnect = ZV_CMD_DuplexDisconnect;
    x.HalfDisconnect = ZV_CMD_HalfDisconnect;
    x.RTPDuplexConnect = ZV_CMD_RTPDuplexConnect;
    x.RTPDuplexDisconnect = ZV_CMD_RTPDuplexDisconnect;
    x.PlayDTMF = ZV_CMD_PlayDTMF;
    x.EnableDTMF = ZV_CMD_EnableDTMF;
    x.DisableDTMF = ZV_CMD_DisableDTMF;
    x.GetStatus = ZV_CMD_GetStatus;
    x.GetChanStatus = ZV_CMD_GetChanStatus;
    x.SetChanStatus = ZV_CMD_SetChanStatus;
    x.Handle = ZV_CMD_Handle;
    x.GetRegStatus = ZV_CMD_GetRegStatus;
    x.StartMusicOnHold = ZV_CMD_StartMusicOnHold;
    x.StopMusicOnHold = ZV_CMD_StopMusicOnHold;
    x.MessageText = ZV_CMD_MessageText;
    x.StartConference = ZV_CMD_StartConference;
    x.StopConference = ZV_CMD_StopConference;
    x.SetChanInConference = ZV_CMD_SetChanInConference;
    x.Redirect = ZV_CMD_Redirect;
    x.ClearToneList = ZV_CMD_ClearToneList;
    x.AddTone = ZV_CMD_AddTone;
    x.StartToneDetection = ZV_CMD_StartToneDetection;
    x.StopToneDetection = ZV_CMD_StopToneDetection;
    x.PlayAndRecordVideo = ZV_CMD_PlayAndRecordVideo;
    x.StopVideo = ZV_CMD_StopVideo;
    return x;
}
