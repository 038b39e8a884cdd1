// The command client's entry points: connect to and disconnect from the command servers, send a
// command line, and one writer per command. There is at most one client thread in the process;
// writers called while there is none (before the first connect, during or after disconnect) do
// nothing.
#pragma once
#include <cstdint>

// Makes the client thread when there is none, then a connection to host:port. true only when the
// connection was made within a bounded wait; false when it failed, was not made in time, or when
// host:port is served by a connection already (every command would run twice). The thread stays
// after a failure; a later call may connect again. Each further call adds a connection: every
// command line is then sent on all of them.
bool ZV_CLI_Connect(const char* host, int port);
// Stops the client thread, waiting up to wait milliseconds (and joining it in any case), closes
// its connections and destroys it. Always true.
bool ZV_CLI_Disconnect(int wait);
// Sends line (one command line, at most 1024 bytes with its line feed; a missing line feed is
// added) on every connection. A line holding a line feed or carriage return before its end, or a
// longer one, is refused and logged. channel is not used.
void ZV_CLI_SendLine(int channel, const char* line);

// Whether a client thread exists; connections currently made; lines dropped because a link was
// lost or its server did not read.
bool ZV_CLI_IsRunning();
int ZV_CLI_GetLinkCount();
uint64_t ZV_CLI_GetDroppedLineCount();

// The writers. Texts travel cleaned (ZV_EVT_CleanValue); a null text is sent as empty. A line
// that would pass 1024 bytes is refused and logged, never sent cut.
void ZV_CLI_Make(int ch, const char* callee, const char* caller);
void ZV_CLI_Answer(int ch);
void ZV_CLI_HangUp(int ch, int code, const char* description);
void ZV_CLI_Hold(int ch);
void ZV_CLI_Transfer(int ch, const char* callee);
void ZV_CLI_TransferEx(int ch, const char* callee, int ch1);
void ZV_CLI_Redirect(int ch, const char* callee, const char* respCode, const char* respText);
void ZV_CLI_StartDXAudio(int ch);
void ZV_CLI_StopDXAudio(int ch);
// Then, when there is a process-wide environment, closes the playback and capture mixers and
// opens them again, whatever the engine answers.
void ZV_CLI_ResetDXAudio(int ch);
void ZV_CLI_StartMusicOnHold(int ch, const char* file, int random, int maxTime);
void ZV_CLI_StopMusicOnHold(int ch);
void ZV_CLI_PlayDTMF(int ch, const char* digits);
void ZV_CLI_GetRegStatus(int ch);
void ZV_CLI_Handle(int begin, int end);
void ZV_CLI_StartConference(int room);
void ZV_CLI_StopConference(int room);
void ZV_CLI_SetChanInConference(int room, int ch, int add);
