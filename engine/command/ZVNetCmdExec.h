// The command executors: one plain function per command keyword. Each finds the channel, call,
// control, conference room or server operation that its command names, checks the call state,
// runs one operation and answers a refusal with an "Error" line. They run on the command server
// thread, one at a time; every answer is an event line.
//
// Locks: an executor holds at most one channel's mutex, and never takes the server's mutex under
// it (the SIP pump takes the server's first, then a channel's).
#pragma once
#include <cstddef>

#include "ZVNetCmdTable.h"
#include "zvtypes.h"

class ZVWaker;

class CZVCallControl;
class CZVAudioControl;
class CZVDTMFControl;
class CZVToneControl;
class CZVFaxControl;
class CZVChannel;

// Reasons of the "Error" lines.
enum : int {
    ZV_REASON_NO_OBJECT = 100001,
    ZV_REASON_NO_AUDIO_FILE = 100003,
    ZV_REASON_NOT_IDLE = 100011,
    ZV_REASON_WRONG_STATE = 100012,
    ZV_REASON_NOT_OFFERED = 100013,
    ZV_REASON_AUDIO_BUSY = 100018,
    ZV_REASON_MAKE_FAILED = 100021,
    ZV_REASON_ANSWER_FAILED = 100022,
    ZV_REASON_HOLD_FAILED = 100023,
    ZV_REASON_TRANSFER_FAILED = 100024,
    ZV_REASON_ACCEPT_FAILED = 100025,
    ZV_REASON_RING_FAILED = 100026,
    ZV_REASON_PROGRESS_FAILED = 100027,
    ZV_REASON_WAIT_FAILED = 100028,
    ZV_REASON_DTMF_SEND_FAILED = 100031,
    ZV_REASON_DTMF_START_FAILED = 100032,
    ZV_REASON_DTMF_STOP_FAILED = 100033,
    ZV_REASON_DX_START_FAILED = 100034,
    ZV_REASON_DX_STOP_FAILED = 100035,
    ZV_REASON_NO_FILE = 100036,
    ZV_REASON_PLAY_FAILED = 100037,
    ZV_REASON_RECORD_FAILED = 100038,
    ZV_REASON_FAX_SEND_FAILED = 100039,
    ZV_REASON_FAX_RECEIVE_FAILED = 100040,
    ZV_REASON_DX_RESET_FAILED = 100041,
    ZV_REASON_MOH_START_FAILED = 100042,
    ZV_REASON_MOH_STOP_FAILED = 100043,
    ZV_REASON_DUPLEX_CONNECT_FAILED = 100050,
    ZV_REASON_DUPLEX_DISCONNECT_FAILED = 100051,
    ZV_REASON_HALF_CONNECT_FAILED = 100052,
    ZV_REASON_HALF_DISCONNECT_FAILED = 100053,
    ZV_REASON_RTP_CONNECT_FAILED = 100054,
    ZV_REASON_RTP_DISCONNECT_FAILED = 100055,
};

// A hang-up this soon after a successful make, while the call still dials, is kept and run
// once the time has passed: the far end has not seen the INVITE settle yet.
constexpr int32_t ZV_CMD_HANGUP_HOLDOFF_MS = 300;
// Longest file name the play list holds.
constexpr size_t ZV_CMD_MAX_FILE = 255;
// Digits one PlayDTMF sends at most.
constexpr size_t ZV_CMD_MAX_DTMF_DIGITS = 32;

// Lookups: null when the server object, the channel or the control is missing.
CZVCallControl* ZV_CMD_GetChannelCall(int ch);
CZVAudioControl* ZV_CMD_GetChannelAudio(int ch);
CZVDTMFControl* ZV_CMD_GetChannelDTMF(int ch);
CZVToneControl* ZV_CMD_GetChannelTone(int ch);
CZVFaxControl* ZV_CMD_GetChannelFax(int ch);
CZVChannel* ZV_CMD_GetChannelObject(int ch);

// The next call reference, 1 to 32767 (0 is never given), under the command mutex.
int ZV_CMD_NextCallRef();
// Tests: the counter starts again from value.
void ZV_CMD_SetCallRefCounter(int value);

// Call commands.
void ZV_CMD_Make(int ch, const char* callee, const char* caller);
void ZV_CMD_MakeEx(int ch, const char* callee, const char* caller, const char* uri, const char* contact,
                   const char* authName, const char* authPassword, const char* destIp, int destPort);
void ZV_CMD_Answer(int ch);
void ZV_CMD_Wait(int ch);
void ZV_CMD_Accept(int ch);
void ZV_CMD_Ring(int ch);
void ZV_CMD_SessionProgress(int ch, const char* file);
void ZV_CMD_Hold(int ch);
void ZV_CMD_Transfer(int ch, const char* callee);
void ZV_CMD_TransferEx(int ch, const char* callee, int ch1);
void ZV_CMD_Redirect(int ch, const char* callee, const char* respCode, const char* respText);
void ZV_CMD_PlayDTMF(int ch, const char* digits);
void ZV_CMD_EnableDTMF(int ch, int maxDigit, const char* termStr, int maxTime);
void ZV_CMD_DisableDTMF(int ch);
void ZV_CMD_HangUp(int ch, int code, const char* desc);

// Hang-ups kept by ZV_CMD_HangUp for a call that dialed less than 300 ms ago. The command server
// thread runs the due ones after each pass; a kept hang-up is dropped (logged) when its channel
// has placed another call since. One is kept per channel: a later one replaces it.
// Runs every kept hang-up whose time has come; returns how many ran or were dropped.
int ZV_CMD_RunDueHangUps();
// How many hang-ups are kept.
int ZV_CMD_KeptHangUpCount();
// Forgets every kept hang-up (the command server stops).
void ZV_CMD_ClearKeptHangUps();
// Milliseconds until the earliest kept hang-up is due (0 when one is due now); false when none is
// kept.
bool ZV_CMD_MsUntilNextHangUp(DWORD* ms);
// The line of the thread that runs the kept hang-ups: a hang-up kept from then on rings it, so
// that a thread waiting for its next due work does not oversleep it. Null: none. The thread sets
// null before its line goes away (only when the line set is still its own).
void ZV_CMD_SetKeptHangUpLine(ZVWaker* line);
void ZV_CMD_ClearKeptHangUpLine(ZVWaker* line);

// Audio commands; target is ZV_CMD_TARGET_CHANNEL or ZV_CMD_TARGET_CONFERENCE.
void ZV_CMD_PlayAudio(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                      int beginByte);
void ZV_CMD_RecordAudio(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                        int beginByte);
void ZV_CMD_RecordAudio2(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                         int beginByte);
void ZV_CMD_AddAudio(int target, int ch, const char* file, int beginByte);
void ZV_CMD_ClearAudio(int target, int ch);
void ZV_CMD_StopAudio(int target, int ch);
void ZV_CMD_StopAudioEx(int target, int ch, int code, const char* desc);
void ZV_CMD_SetAudioFormat(int target, int ch, int code, int sample, int bit);
void ZV_CMD_GetAudioStatus(int target, int ch);
void ZV_CMD_StartMusicOnHold(int ch, const char* file, int random, int maxTime);
void ZV_CMD_StopMusicOnHold(int ch);

// Sound device.
void ZV_CMD_StartDXAudio(int ch);
void ZV_CMD_StopDXAudio(int ch);
void ZV_CMD_ResetDXAudio(int ch);

// Fax.
void ZV_CMD_SendFax(int ch, const char* file, const char* header, const char* footer);
void ZV_CMD_ReceiveFax(int ch, const char* file, const char* header, const char* footer);
void ZV_CMD_GetFaxStatus(int ch);
void ZV_CMD_AddFax(int ch, const char* file);
void ZV_CMD_ClearFax(int ch);

// Media links between two channels (errors go to ch1).
void ZV_CMD_DuplexConnect(int ch1, int ch2);
void ZV_CMD_HalfConnect(int ch1, int ch2);
void ZV_CMD_DuplexDisconnect(int ch1, int ch2);
void ZV_CMD_HalfDisconnect(int ch1, int ch2);
void ZV_CMD_RTPDuplexConnect(int ch1, int ch2);
void ZV_CMD_RTPDuplexDisconnect(int ch1, int ch2);

// Tones.
void ZV_CMD_ClearToneList(int ch);
void ZV_CMD_AddTone(int ch, int frequency, int duration);
void ZV_CMD_StartToneDetection(int ch);
void ZV_CMD_StopToneDetection(int ch);

// Status, registration, messages, conferences, video.
void ZV_CMD_GetStatus(int ch);
void ZV_CMD_GetChanStatus(int ch);
void ZV_CMD_SetChanStatus(int ch, int status);
void ZV_CMD_Handle(void* connection, int begin, int end);
void ZV_CMD_GetRegStatus(int ch);
void ZV_CMD_MessageText(int ch, const char* caller, const char* callee, const char* content);
void ZV_CMD_StartConference(int room);
void ZV_CMD_StopConference(int room);
void ZV_CMD_SetChanInConference(int room, int ch, int add);
void ZV_CMD_PlayAndRecordVideo(int ch, const char* in, const char* out);
void ZV_CMD_StopVideo(int ch, int flag);

// The full table of these executors, for ZV_NET_SetExecutors; no entry is empty.
ZVNetCmdExecutors ZV_CMD_GetExecutors();
