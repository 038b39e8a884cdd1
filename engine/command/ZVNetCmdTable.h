// The executors that command lines run, one entry per ZV_CMD_* executor, and the server parser
// that maps a line's keyword to its entry. An empty entry runs nothing. The table in use is set
// once by the engine (tests install their own); the parser reads it on the command server thread.
#pragma once
#include <string>

#include "ZVNetCmd.h"

// Target kinds of the audio executors.
constexpr int ZV_CMD_TARGET_CHANNEL = 0;
constexpr int ZV_CMD_TARGET_CONFERENCE = 1;

struct ZVNetCmdExecutors {
    void (*Make)(int ch, const char* callee, const char* caller);
    void (*MakeEx)(int ch, const char* callee, const char* caller, const char* uri, const char* contact,
                   const char* authName, const char* authPassword, const char* destIp, int destPort);
    void (*Answer)(int ch);
    void (*Wait)(int ch);
    void (*Accept)(int ch);
    void (*Ring)(int ch);
    void (*SessionProgress)(int ch, const char* file);
    void (*PlayAudio)(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                      int beginByte);
    void (*RecordAudio)(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                        int beginByte);
    void (*RecordAudio2)(int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                         int beginByte);
    void (*AddAudio)(int target, int ch, const char* file, int beginByte);
    void (*ClearAudio)(int target, int ch);
    void (*StopAudio)(int target, int ch);
    void (*StopAudioEx)(int target, int ch, int code, const char* desc);
    void (*SetAudioFormat)(int target, int ch, int code, int sample, int bit);
    void (*GetAudioStatus)(int target, int ch);
    void (*StartDXAudio)(int ch);
    void (*StopDXAudio)(int ch);
    void (*ResetDXAudio)(int ch);
    void (*SendFax)(int ch, const char* file, const char* header, const char* footer);
    void (*ReceiveFax)(int ch, const char* file, const char* header, const char* footer);
    void (*GetFaxStatus)(int ch);
    void (*AddFax)(int ch, const char* file);
    void (*ClearFax)(int ch);
    void (*HangUp)(int ch, int code, const char* desc);
    void (*Hold)(int ch);
    void (*Transfer)(int ch, const char* callee);
    void (*TransferEx)(int ch, const char* callee, int ch1);
    void (*DuplexConnect)(int ch1, int ch2);
    void (*HalfConnect)(int ch1, int ch2);
    void (*DuplexDisconnect)(int ch1, int ch2);
    void (*HalfDisconnect)(int ch1, int ch2);
    void (*RTPDuplexConnect)(int ch1, int ch2);
    void (*RTPDuplexDisconnect)(int ch1, int ch2);
    void (*PlayDTMF)(int ch, const char* digits);
    void (*EnableDTMF)(int ch, int maxDigit, const char* termStr, int maxTime);
    void (*DisableDTMF)(int ch);
    void (*GetStatus)(int ch);
    void (*GetChanStatus)(int ch);
    void (*SetChanStatus)(int ch, int status);
    // connection: the parser passes none (null); begin, end: the range asked for.
    void (*Handle)(void* connection, int begin, int end);
    void (*GetRegStatus)(int ch);
    void (*StartMusicOnHold)(int ch, const char* file, int random, int maxTime);
    void (*StopMusicOnHold)(int ch);
    void (*MessageText)(int ch, const char* caller, const char* callee, const char* content);
    void (*StartConference)(int room);
    void (*StopConference)(int room);
    void (*SetChanInConference)(int room, int ch, int add);
    void (*Redirect)(int ch, const char* callee, const char* respCode, const char* respText);
    void (*ClearToneList)(int ch);
    void (*AddTone)(int ch, int frequency, int duration);
    void (*StartToneDetection)(int ch);
    void (*StopToneDetection)(int ch);
    void (*PlayAndRecordVideo)(int ch, const char* in, const char* out);
    void (*StopVideo)(int ch, int flag);
};

// Installs the table (copied); null installs the empty table.
void ZV_NET_SetExecutors(const ZVNetCmdExecutors* table);
// A copy of the table in use.
ZVNetCmdExecutors ZV_NET_GetExecutors();

namespace ZVNetCmd {

// Parses one trimmed command line with the server defaults and runs the entry of its keyword
// (compared whole, without regard to case). Returns false for an empty line; a keyword that names
// no command, or whose entry is empty, runs nothing. keyword, when given, receives the keyword.
bool RunServerLine(const char* line, const ZVNetCmdExecutors& table, std::string* keyword = nullptr);

}  // namespace ZVNetCmd
