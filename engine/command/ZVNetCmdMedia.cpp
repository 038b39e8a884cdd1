// The media commands: audio of a channel or a conference room, music on hold, the sound device,
// fax, the media links between channels and tone detection.
#include <cstring>

#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVChannelControls.h"
#include "ZVConferDSP.h"
#include "ZVDSP.h"
#include "ZVEventLines.h"
#include "ZVFileUtil.h"
#include "ZVLog.h"
#include "ZVNetCmdExec.h"
#include "ZVServer.h"

namespace {

constexpr DWORD kLogCategory = 0x700;

// Finds the audio control a command works on; for the conference target, ch is a room number. Any
// target value other than the conference one is taken as a channel.
CZVAudioControl* AudioTarget(int target, int ch)
{
    if (target != ZV_CMD_TARGET_CONFERENCE)
        return ZV_CMD_GetChannelAudio(ch);
    CZVServer* server = ZVGetServer();
    CZVConferDSP* room = server ? server->GetConferenceDSP(ch) : nullptr;
    CZVDSPApp* app = room ? room->GetAudioApp() : nullptr;
    // The cast gives null both for a null app and for an app that is not an audio control, so
    // callers need a single null check for every way the lookup can fail.
    return dynamic_cast<CZVAudioControl*>(app);
}

// In duplex mode 1 playing and recording have separate states, so a running recording does not
// block a play. In any other mode the one aux state stands for both. Call it with the target's
// mutex held, or the answer may be stale before it is used.
bool IdleForPlaying(CZVAudioControl* audio)
{
    return audio->GetDuplexMode() == 1 ? audio->GetPlayState() == 0 : audio->GetAuxState() == 0;
}

// The counterpart for recording: in mode 1 only the record state counts, otherwise the same aux
// state as for playing.
bool IdleForRecording(CZVAudioControl* audio)
{
    return audio->GetDuplexMode() == 1 ? audio->GetRecordState() == 0 : audio->GetAuxState() == 0;
}

bool Given(const char* s) { return s && *s; }

// A file name the play list cannot hold whole is refused: cut, it could name another file.
bool FileNameFits(int ch, const char* file, const char* command)
{
    // A null name counts as length 0 and passes, so a caller that needs a name must also test
    // Given. 255 characters pass and 256 are refused. The refusal is only logged here; the caller
    // sends the Error line.
    const size_t n = file ? strlen(file) : 0;
    if (n <= ZV_CMD_MAX_FILE)
        return true;
    CZVLogInterface::LogCat(kLogCategory, 1, "%s on CH %d refused: the file name has %zu characters (at most %zu)",
                            command, ch, n, ZV_CMD_MAX_FILE);
    return false;
}

// The checks PlayAudio and the two recordings share, under the target's mutex: 0 or the reason.
int CheckPlayOrRecord(int target, int ch, CZVAudioControl* audio, bool recording)
{
    // A conference room has no call of its own to check, so only a channel target must be in a
    // call.
    if (target == ZV_CMD_TARGET_CHANNEL) {
        CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
        if (!call)
            return ZV_REASON_NO_OBJECT;
        const int status = call->GetCallStatus();
        // This relies on the numeric order of the call states: everything from dialing up to
        // connected may play or record. A state added between the two would be allowed as well.
        if (status < ZV_CALL_DIALING || status > ZV_CALL_CONNECTED)
            return ZV_REASON_WRONG_STATE;
    }
    if (!(recording ? IdleForRecording(audio) : IdleForPlaying(audio)))
        return ZV_REASON_AUDIO_BUSY;
    return 0;
}

// Runs op on the audio of the target under its mutex; op gives 0 or the reason to report.
template <class Op>
void TargetAudioCommand(int target, int ch, Op op)
{
    CZVAudioControl* audio = AudioTarget(target, ch);
    if (!audio) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    // The reason is carried out of the block so that the mutex is released before the Error line
    // is written.
    int reason;
    {
        ZVAPI::CMutexLock lock(audio->GetChannelMutex());
        reason = op(audio);
    }
    if (reason)
        ZV_EVT_Error(ch, reason);
}

void Record(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime, int beginByte,
            bool second)
{
    TargetAudioCommand(target, ch, [&](CZVAudioControl* audio) {
        // The order decides which reason is reported: a busy target without a file name answers
        // 100018, not 100036.
        int reason = CheckPlayOrRecord(target, ch, audio, true);
        if (!reason && !Given(file))
            reason = ZV_REASON_NO_FILE;
        if (!reason) {
            // Both variants take the same arguments and return 0 on failure.
            const int started = second ? audio->RecordWithDTMFStop2(file, maxDigit, termStr, maxTime, beginByte)
                                       : audio->RecordWithDTMFStop(file, maxDigit, termStr, maxTime, beginByte);
            if (!started)
                reason = ZV_REASON_RECORD_FAILED;
        }
        return reason;
    });
}

// Runs op on the audio control of ch under its mutex; a missing control gives 100001, a result of
// 0 failReason.
template <class Op>
void ChannelAudioCommand(int ch, int failReason, Op op)
{
    CZVAudioControl* audio = ZV_CMD_GetChannelAudio(ch);
    if (!audio) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    // Here op returns nonzero for success, the opposite of TargetAudioCommand, where 0 means
    // success and any other value is the reason itself.
    int result;
    {
        ZVAPI::CMutexLock lock(audio->GetChannelMutex());
        result = op(audio);
    }
    if (!result)
        ZV_EVT_Error(ch, failReason);
}

// Runs op on the server object with no channel mutex held, which keeps the rule that the server's
// mutex is never taken under a channel's. A zero or false result is reported as failReason.
template <class Op>
void ServerCommand(int ch, int failReason, Op op)
{
    CZVServer* server = ZVGetServer();
    if (!server) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    if (!op(server))
        ZV_EVT_Error(ch, failReason);
}

// SendFax and ReceiveFax: the call connected and the fax idle; the operation returns 0 for
// success.
template <class Op>
void FaxCommand(int ch, int failReason, Op op)
{
    CZVCallControl* call = ZV_CMD_GetChannelCall(ch);
    CZVFaxControl* fax = ZV_CMD_GetChannelFax(ch);
    if (!call || !fax) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    int reason = 0;
    {
        // The state checks and the operation share one locked section, so nothing that takes this
        // mutex can change the call or the fax between them.
        ZVAPI::CMutexLock lock(call->GetChannelMutex());
        // A call that is not connected and a fax that is busy give the same reason, 100012.
        if (call->GetCallStatus() != ZV_CALL_CONNECTED || fax->GetState() != 0)
            reason = ZV_REASON_WRONG_STATE;
        else if (op(fax) != 0)
            reason = failReason;
    }
    if (reason)
        ZV_EVT_Error(ch, reason);
}

// Unlike the other helpers it answers nothing: a channel without a tone control is skipped
// silently and op reports no result.
template <class Op>
void ToneCommand(int ch, Op op)
{
    CZVToneControl* tone = ZV_CMD_GetChannelTone(ch);
    if (!tone)
        return;
    ZVAPI::CMutexLock lock(tone->GetChannelMutex());
    op(tone);
}

// The links of HalfConnect and the RTP pair: both channels must exist; the RTP ones also need
// both numbers non-negative.
template <class Op>
void TwoChannelLink(int ch1, int ch2, bool numbersNonNegative, int failReason, Op op)
{
    CZVChannel* first = ZV_CMD_GetChannelObject(ch1);
    CZVChannel* second = ZV_CMD_GetChannelObject(ch2);
    // Every error of a link goes to ch1, even when it is ch2 that does not exist.
    if (!first || !second || (numbersNonNegative && (ch1 < 0 || ch2 < 0))) {
        ZV_EVT_Error(ch1, ZV_REASON_NO_OBJECT);
        return;
    }
    // op returns 0 for success, and runs with no channel mutex held.
    if (op(first, second) != 0)
        ZV_EVT_Error(ch1, failReason);
}

}  // namespace

void ZV_CMD_AddAudio(int target, int ch, const char* file, int beginByte)
{
    CZVAudioControl* audio = AudioTarget(target, ch);
    if (!audio) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    if (!Given(file)) {
        ZV_EVT_Error(ch, ZV_REASON_NO_FILE);
        return;
    }
    // A name that is too long gets the same reason as a file that does not exist, 100003; only the
    // log tells them apart.
    if (!FileNameFits(ch, file, "AddAudio")) {
        ZV_EVT_Error(ch, ZV_REASON_NO_AUDIO_FILE);
        return;
    }
    // The disk is checked before the mutex is taken, so a slow file system does not hold up the
    // channel.
    if (!ZVFileExists(file)) {
        CZVLogInterface::Log(1, "Audio file(%s) doesn't exist!", file);
        ZV_EVT_Error(ch, ZV_REASON_NO_AUDIO_FILE);
        return;
    }
    int reason = 0;
    {
        ZVAPI::CMutexLock lock(audio->GetChannelMutex());
        // The idle test and the add are under one lock, so the list does not grow while it is
        // being played.
        if (!IdleForPlaying(audio))
            reason = ZV_REASON_AUDIO_BUSY;
        else
            audio->AddAudioFile(file, beginByte);
    }
    if (reason)
        ZV_EVT_Error(ch, reason);
}

void ZV_CMD_ClearAudio(int target, int ch)
{
    // No call state is checked here: a list may be cleared, as it may be filled with AddAudio,
    // before any call is up.
    TargetAudioCommand(target, ch, [](CZVAudioControl* audio) -> int {
        if (!IdleForPlaying(audio))
            return ZV_REASON_AUDIO_BUSY;
        audio->ClearAudioFiles();
        return 0;
    });
}

void ZV_CMD_PlayAudio(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                      int beginByte)
{
    // A given file replaces the play list; without one, the list built with AddAudio is played.
    // After AddAudio of a and b, a PlayAudio without a file plays the list of both, while a
    // PlayAudio of c first drops them and plays c alone.
    TargetAudioCommand(target, ch, [&](CZVAudioControl* audio) {
        int reason = CheckPlayOrRecord(target, ch, audio, false);
        if (!reason && Given(file)) {
            // The length is checked before the list is cleared, so a refused name leaves the
            // earlier list as it was.
            if (!FileNameFits(ch, file, "PlayAudio")) {
                reason = ZV_REASON_NO_AUDIO_FILE;
            } else {
                audio->ClearAudioFiles();
                audio->AddAudioFile(file, beginByte);
            }
        }
        // This catches a command without a file when nothing was added before it.
        if (!reason && audio->GetPlayList().GetCount() == 0)
            reason = ZV_REASON_NO_FILE;
        if (!reason && !audio->PlayWithDTMFStop(maxDigit, termStr, maxTime))
            reason = ZV_REASON_PLAY_FAILED;
        return reason;
    });
}

void ZV_CMD_RecordAudio(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                        int beginByte)
{
    Record(target, ch, file, maxDigit, termStr, maxTime, beginByte, false);
}

void ZV_CMD_RecordAudio2(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                         int beginByte)
{
    Record(target, ch, file, maxDigit, termStr, maxTime, beginByte, true);
}

void ZV_CMD_StopAudioEx(int target, int ch, int code, const char* desc)
{
    CZVAudioControl* audio = AudioTarget(target, ch);
    if (!audio) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    // Code 0 means both, 1 only the play and 2 only the recording; any other code stops nothing.
    // When nothing that matches is running, the command ends without an Error line.
    const bool play = code == 0 || code == 1;
    const bool record = code == 0 || code == 2;
    ZVAPI::CMutexLock lock(audio->GetChannelMutex());
    // In mode 1 a play and a recording can run side by side, so each is tested and stopped by
    // itself, and code 0 may stop both.
    if (audio->GetDuplexMode() == 1) {
        if (audio->GetPlayState() == ZV_AUDIO_PLAYING && play)
            audio->StopPlay(desc);
        if (audio->GetRecordState() == ZV_AUDIO_RECORDING && record)
            audio->StopRecord(desc);
        return;
    }
    // One state covers both directions here, so at most one stop call is made. Code 0 stops
    // whatever runs through StopAll; code 2 during a play, or code 1 during a recording, does
    // nothing.
    const int state = audio->GetAuxState();
    if ((state == ZV_AUDIO_PLAYING || state == ZV_AUDIO_RECORDING) && code == 0)
        audio->StopAll(desc);
    else if (state == ZV_AUDIO_PLAYING && play)
        audio->StopPlay(desc);
    else if (state == ZV_AUDIO_RECORDING && record)
        audio->StopRecord(desc);
}

// Stops what StopAudioEx stops with code 0, but without a description, and in mode 1 it stops the
// recording before the play, the reverse of StopAudioEx.
void ZV_CMD_StopAudio(int target, int ch)
{
    CZVAudioControl* audio = AudioTarget(target, ch);
    if (!audio) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    ZVAPI::CMutexLock lock(audio->GetChannelMutex());
    if (audio->GetDuplexMode() == 1) {
        if (audio->GetRecordState() == ZV_AUDIO_RECORDING)
            audio->StopRecord(nullptr);
        if (audio->GetPlayState() == ZV_AUDIO_PLAYING)
            audio->StopPlay(nullptr);
        return;
    }
    const int state = audio->GetAuxState();
    if (state == ZV_AUDIO_PLAYING || state == ZV_AUDIO_RECORDING)
        audio->StopAll(nullptr);
}

void ZV_CMD_GetAudioStatus(int target, int ch)
{
    CZVAudioControl* audio = AudioTarget(target, ch);
    if (!audio) {
        ZV_EVT_Error(ch, ZV_REASON_NO_OBJECT);
        return;
    }
    // All six values are copied under one lock so that they belong to the same moment; the lines
    // are written after it is released.
    int mode, aux, record, play, recorded, played;
    {
        ZVAPI::CMutexLock lock(audio->GetChannelMutex());
        mode = audio->GetDuplexMode();
        aux = audio->GetAuxState();
        record = audio->GetRecordState();
        play = audio->GetPlayState();
        recorded = audio->GetRecordedBytes();
        played = audio->GetPlayedBytes();
    }
    // Mode 1 answers with two lines, the recording first and then the play, each with its own byte
    // count.
    if (mode == 1) {
        ZV_EVT_AudioStatus(target, ch, ZV_AUDIO_RESOURCE_RECORD, record, (DWORD)recorded);
        ZV_EVT_AudioStatus(target, ch, ZV_AUDIO_RESOURCE_PLAY, play, (DWORD)played);
    } else {
        // The single line of the other modes names resource 0 and gives a byte count of 0,
        // whatever was played or recorded.
        ZV_EVT_AudioStatus(target, ch, 0, aux, 0);
    }
}

void ZV_CMD_SetAudioFormat(int target, int ch, int code, int sample, int bit)
{
    // The order is fixed: code, sample, bit. The array lives only as long as this command.
    const int format[3] = {code, sample, bit};
    TargetAudioCommand(target, ch, [&](CZVAudioControl* audio) {
        audio->SetAudioFormat(format);
        return 0;
    });
}

void ZV_CMD_StartMusicOnHold(int ch, const char* file, int random, int maxTime)
{
    // The length is checked before the channel is looked up, so an overlong name for a missing
    // channel answers 100042, not 100001.
    if (!FileNameFits(ch, file, "StartMusicOnHold")) {
        ZV_EVT_Error(ch, ZV_REASON_MOH_START_FAILED);
        return;
    }
    ChannelAudioCommand(ch, ZV_REASON_MOH_START_FAILED,
                        [&](CZVAudioControl* audio) { return audio->StartMusicOnHold(file, random, maxTime); });
}

void ZV_CMD_StopMusicOnHold(int ch)
{
    ChannelAudioCommand(ch, ZV_REASON_MOH_STOP_FAILED, [](CZVAudioControl* audio) { return audio->StopMusicOnHold(); });
}

void ZV_CMD_StartDXAudio(int ch)
{
    ServerCommand(ch, ZV_REASON_DX_START_FAILED, [&](CZVServer* server) { return server->StartDXAudio(ch); });
}

void ZV_CMD_StopDXAudio(int ch)
{
    ServerCommand(ch, ZV_REASON_DX_STOP_FAILED, [&](CZVServer* server) { return server->StopDXAudio(ch); });
}

// The restart takes no channel: ch serves only to address the Error line.
void ZV_CMD_ResetDXAudio(int ch)
{
    ServerCommand(ch, ZV_REASON_DX_RESET_FAILED, [](CZVServer* server) { return server->RestartDxSound(); });
}

void ZV_CMD_SendFax(int ch, const char* file, const char* header, const char* footer)
{
    // Without a file name, the files gathered with AddFax are sent instead.
    FaxCommand(ch, ZV_REASON_FAX_SEND_FAILED, [&](CZVFaxControl* fax) {
        return Given(file) ? fax->SendFaxFile(file, header, footer) : fax->SendFaxFiles(header, footer);
    });
}

void ZV_CMD_ReceiveFax(int ch, const char* file, const char* header, const char* footer)
{
    FaxCommand(ch, ZV_REASON_FAX_RECEIVE_FAILED,
               [&](CZVFaxControl* fax) { return fax->ReceiveFaxFile(file, header, footer); });
}

// A channel without a fax control gets no answer at all, not even an Error line. Otherwise the
// state is copied under the mutex and the line written after its release.
void ZV_CMD_GetFaxStatus(int ch)
{
    CZVFaxControl* fax = ZV_CMD_GetChannelFax(ch);
    if (!fax)
        return;
    int state;
    {
        ZVAPI::CMutexLock lock(fax->GetChannelMutex());
        state = fax->GetState();
    }
    ZV_EVT_FaxStatus(ch, state);
}

void ZV_CMD_AddFax(int ch, const char* file)
{
    CZVFaxControl* fax = ZV_CMD_GetChannelFax(ch);
    if (!fax)
        return;
    ZVAPI::CMutexLock lock(fax->GetChannelMutex());
    // The file list may change only while the fax is idle. At any other time the command is
    // dropped without an Error line; ClearFax does the same.
    if (fax->GetState() == 0)
        fax->AddFile(file);
}

void ZV_CMD_ClearFax(int ch)
{
    CZVFaxControl* fax = ZV_CMD_GetChannelFax(ch);
    if (!fax)
        return;
    ZVAPI::CMutexLock lock(fax->GetChannelMutex());
    if (fax->GetState() == 0)
        fax->ClearFiles();
}

// The links run without a channel mutex held: the channel's link operations take the mutexes
// they need themselves.
void ZV_CMD_DuplexConnect(int ch1, int ch2)
{
    // A negative number is never looked up and counts as a missing channel. With ch1 3 and ch2 -1,
    // an existing channel 3 is enough for the command to end without an error; 100001 is sent only
    // when both are missing.
    CZVChannel* first = ch1 >= 0 ? ZV_CMD_GetChannelObject(ch1) : nullptr;
    CZVChannel* second = ch2 >= 0 ? ZV_CMD_GetChannelObject(ch2) : nullptr;
    if (!first && !second) {
        ZV_EVT_Error(ch1, ZV_REASON_NO_OBJECT);
        return;
    }
    // A channel alone has nothing to connect with: that succeeds and does nothing.
    if (first && second && first->JoinChannel(second) != 0)
        ZV_EVT_Error(ch1, ZV_REASON_DUPLEX_CONNECT_FAILED);
}

void ZV_CMD_DuplexDisconnect(int ch1, int ch2)
{
    // One side is enough to undo the link: ch2 is tried only when ch1 gives no channel. For ch1 -1
    // and ch2 5, LeaveJoin runs on channel 5, while an error is still addressed to -1.
    CZVChannel* channel = ch1 >= 0 ? ZV_CMD_GetChannelObject(ch1) : nullptr;
    if (!channel && ch2 >= 0)
        channel = ZV_CMD_GetChannelObject(ch2);
    if (!channel) {
        ZV_EVT_Error(ch1, ZV_REASON_NO_OBJECT);
        return;
    }
    if (channel->LeaveJoin() != 0)
        ZV_EVT_Error(ch1, ZV_REASON_DUPLEX_DISCONNECT_FAILED);
}

void ZV_CMD_HalfConnect(int ch1, int ch2)
{
    // The link has a direction: ch1 is the one that listens, to ch2.
    TwoChannelLink(ch1, ch2, false, ZV_REASON_HALF_CONNECT_FAILED,
                   [](CZVChannel* a, CZVChannel* b) { return a->ListenToChannel(b); });
}

void ZV_CMD_HalfDisconnect(int ch1, int ch2)
{
    // Only ch1 stops listening; ch2 is not touched, but it must exist or the command answers
    // 100001.
    TwoChannelLink(ch1, ch2, false, ZV_REASON_HALF_DISCONNECT_FAILED,
                   [](CZVChannel* a, CZVChannel*) { return a->StopListen(); });
}

void ZV_CMD_RTPDuplexConnect(int ch1, int ch2)
{
    TwoChannelLink(ch1, ch2, true, ZV_REASON_RTP_CONNECT_FAILED,
                   [](CZVChannel* a, CZVChannel* b) { return a->SwitchWithChannel(b); });
}

void ZV_CMD_RTPDuplexDisconnect(int ch1, int ch2)
{
    // StopSwitch runs on ch1 alone; ch2 is only checked for its number and its existence.
    TwoChannelLink(ch1, ch2, true, ZV_REASON_RTP_DISCONNECT_FAILED,
                   [](CZVChannel* a, CZVChannel*) { return a->StopSwitch(); });
}

void ZV_CMD_ClearToneList(int ch)
{
    ToneCommand(ch, [](CZVToneControl* tone) { tone->ClearTones(); });
}

void ZV_CMD_AddTone(int ch, int frequency, int duration)
{
    // The command carries whole numbers while the tone control takes a float; the duration is
    // passed on unchanged.
    ToneCommand(ch, [&](CZVToneControl* tone) { tone->AddTone((float)frequency, duration); });
}

void ZV_CMD_StartToneDetection(int ch)
{
    ToneCommand(ch, [](CZVToneControl* tone) { tone->EnableDetect(); });
}

void ZV_CMD_StopToneDetection(int ch)
{
    ToneCommand(ch, [](CZVToneControl* tone) { tone->DisableDetect(); });
}
