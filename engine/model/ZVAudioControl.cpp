/*
 * Keeps the play list, the play and record states and the stop digits of an audio control, and
 * turns state changes and finished operations into event lines. The state setters report through
 * the Report methods and SendStatus, while OnPlayDone and OnRecordDone send their own events; both
 * ways ask GetReportTarget which DSP and channel to name. The play and record operations here only
 * return 1, so StartMusicOnHold fills the list and leaves the playing to an override of PlayFile.
 */
#include "ZVAudioControl.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ZVChannel.h"
#include "ZVEventLines.h"
#include "ZVServer.h"
#include "ZVString.h"

CZVAudioControl::CZVAudioControl() = default;

// The first match wins: owner channel, then main DSP, then conference room. The two outputs are
// written only when the result is true, so callers must check it before using them.
bool CZVAudioControl::GetReportTarget(int* dsp, int* ch)
{
    if (!ZVIsEventReportingOn())
        return false;
    if (m_ownerChannel) {
        *dsp = ZV_AUDIO_DSP_CHANNEL;
        *ch = m_ownerChannel->GetGlobalIndex();
        return true;
    }
    CZVDSP* own = GetControlDSP();
    CZVServer* server = ZVGetServer();
    // The null check on own matters: without it, a control that has no DSP would match a server
    // whose main DSP is null.
    if (own && server && own == server->GetMainDSP()) {
        *dsp = ZV_AUDIO_DSP_MAIN;
        *ch = 0;
        return true;
    }
    const int room = GetConferenceRoom();
    if (room >= 0) {
        *dsp = ZV_AUDIO_DSP_CONFERENCE;
        *ch = room;
        return true;
    }
    return false;
}

void CZVAudioControl::SendStatus(int resource, int status, DWORD bytes)
{
    int dsp = 0, ch = 0;
    if (GetReportTarget(&dsp, &ch))
        ZV_EVT_AudioStatus(dsp, ch, resource, status, bytes);
}

namespace {
// Picks the byte counter that belongs to the resource; an unknown resource counts as 0 bytes.
DWORD BytesOf(int resource, int recorded, int played)
{
    if (resource == ZV_AUDIO_RESOURCE_RECORD)
        return (DWORD)recorded;
    if (resource == ZV_AUDIO_RESOURCE_PLAY)
        return (DWORD)played;
    return 0;
}
}  // namespace

void CZVAudioControl::ReportIdle(int resource) { SendStatus(resource, 0, BytesOf(resource, m_recordedBytes, m_playedBytes)); }
// Sends the played bytes whatever resource is given, unlike ReportIdle, which chooses the counter
// by resource.
void CZVAudioControl::ReportPlaying(int resource) { SendStatus(resource, 1, (DWORD)m_playedBytes); }
void CZVAudioControl::ReportRecording(int resource) { SendStatus(resource, 2, (DWORD)m_recordedBytes); }
void CZVAudioControl::ReportStatus3(int resource) { SendStatus(resource, 3, BytesOf(resource, m_recordedBytes, m_playedBytes)); }

void CZVAudioControl::OnPlayDone(int reason, const char* digits)
{
    // Null digits become an empty text, so both the %s in the log and the event get a valid
    // string.
    const char* d = digits ? digits : "";
    switch (reason) {
    case ZV_AUDIO_DONE_DTMF_TIMEOUT: Log(4, "Playing audio is done, stop reason: DTMF timeout, %s", d); break;
    case ZV_AUDIO_DONE_DTMF_COUNT: Log(4, "Playing audio is done, stop reason: get enough DTMF digits, %s", d); break;
    case ZV_AUDIO_DONE_DTMF_TERM: Log(4, "Playing audio is done, stop reason: term DTMF digits is detected, %s", d); break;
    case ZV_AUDIO_DONE_PLAY: Log(4, "Playing audio is done, stop reason: play done"); break;
    case ZV_AUDIO_DONE_RECORD: Log(4, "Playing audio is done, stop reason: record done"); break;
    case ZV_AUDIO_DONE_FORCED: Log(4, "Playing audio is done, stop reason: forced stop"); break;
    // A reason outside the list leaves no log line, but the event below still goes out with its
    // number.
    default: break;
    }
    int dsp = 0, ch = 0;
    if (GetReportTarget(&dsp, &ch))
        ZV_EVT_AudioPlayDone(dsp, ch, reason, d);
}

void CZVAudioControl::OnRecordDone(int reason, const char* digits)
{
    const char* d = digits ? digits : "";
    switch (reason) {
    case ZV_AUDIO_DONE_DTMF_TIMEOUT: Log(4, "recording audio is done, stop reason: DTMF timeout, %s", d); break;
    case ZV_AUDIO_DONE_DTMF_COUNT: Log(4, "recording audio is done, stop reason: get enough DTMF digits, %s", d); break;
    case ZV_AUDIO_DONE_DTMF_TERM: Log(4, "recording audio is done, stop reason: term DTMF digits is detected, %s", d); break;
    case ZV_AUDIO_DONE_PLAY: Log(4, "Playing audio is done, stop reason: play done"); break;
    case ZV_AUDIO_DONE_RECORD: Log(4, "recording audio is done, stop reason: record done"); break;
    case ZV_AUDIO_DONE_FORCED: Log(4, "recording audio is done, stop reason: forced stop"); break;
    default: break;
    }
    int dsp = 0, ch = 0;
    if (GetReportTarget(&dsp, &ch))
        ZV_EVT_AudioRecordDone(dsp, ch, reason, d);
}

int CZVAudioControl::AddAudioFile(const char* fileName, int startOffset)
{
    ZVAudioFileAttr entry{};
    // The copy is bounded by the field's 256 bytes, and a null name is stored as an empty one.
    ZVStrCopyN(entry.fileName, sizeof(entry.fileName), fileName ? fileName : "");
    entry.startOffset = startOffset;
    return m_playList.Add(&entry);
}

void CZVAudioControl::ClearAudioFiles()
{
    // Goes from the end so that a removal does not shift the entries still to be visited; counting
    // upwards would skip every second one.
    for (int i = m_playList.GetCount() - 1; i >= 0; --i)
        m_playList.RemoveAt(i);
}

int CZVAudioControl::PlayFromBuffer(void*) { return 1; }
int CZVAudioControl::PlayWithDTMFStop(int, const char*, int) { return 1; }
int CZVAudioControl::PlayFile(int, int) { return 1; }
int CZVAudioControl::RecordToBuffer(void*) { return 1; }
int CZVAudioControl::RecordWithDTMFStop(const char*, int, const char*, int, int) { return 1; }
int CZVAudioControl::RecordFile(const char*, int) { return 1; }
int CZVAudioControl::RecordWithDTMFStop2(const char*, int, const char*, int, int) { return 1; }
int CZVAudioControl::PlayFromBuffer2(void*) { return 1; }
int CZVAudioControl::RecordToBuffer2(void*) { return 1; }

int CZVAudioControl::StopAll(const char* digits)
{
    // Both calls are virtual, so a derived control stops its real operations here. The results are
    // not looked at.
    StopPlay(digits);
    StopRecord(digits);
    return 1;
}

void CZVAudioControl::StoreStopDigits(const char* digits)
{
    // Play and record share this one buffer: the later stop overwrites the digits of the earlier
    // one, and a stop with null clears them.
    ZVStrCopyN(m_stopDigits, sizeof(m_stopDigits), digits ? digits : "");
}

int CZVAudioControl::StopPlay(const char* digits)
{
    StoreStopDigits(digits);
    return 1;
}

int CZVAudioControl::StopRecord(const char* digits)
{
    StoreStopDigits(digits);
    return 1;
}

namespace {
bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool HasWavExtension(const char* name)
{
    const size_t n = strlen(name);
    // The length check keeps the pointer from going before the start of a short name. Case does
    // not matter, so "a.WAV" passes too.
    return n >= 4 && strcasecmp(name + n - 4, ".wav") == 0;
}
}  // namespace

int CZVAudioControl::StartMusicOnHold(const char* directory, int random, int)
{
    // Only the play state is checked, so a running recording does not prevent the music. A refusal
    // leaves the current play list untouched.
    if (m_playState != ZV_AUDIO_IDLE) {
        Log(1, "Trying to start music on hold when it is not idle!");
        return 0;
    }
    std::string dir = directory ? directory : "";
    if (dir.size() > 255)
        dir.resize(255);
    // A directory named with or without its final separator gives the same paths; a final
    // backslash, as the command protocol's clients may write it, is taken as the separator.
    if (!dir.empty() && dir.back() == '\\')
        dir.back() = '/';
    // Both "/moh" and "/moh/" give "/moh/", so a file name can be appended directly.
    const std::string prefix = (!dir.empty() && IsSeparator(dir.back())) ? dir : dir + "/";
    // Cleared before the directory is opened: if it cannot be opened, the list stays empty and
    // PlayFile is still called.
    ClearAudioFiles();
    std::vector<std::string> names;
    if (DIR* d = opendir(prefix.c_str())) {
        while (dirent* e = readdir(d)) {
            if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..") || !HasWavExtension(e->d_name))
                continue;
            const std::string path = prefix + e->d_name;
            struct stat st;
            // stat follows symbolic links, so a link to a directory is skipped like the directory
            // itself. A name that stat fails on is kept.
            if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            names.push_back(path);
        }
        closedir(d);
    }
    // Directory order is not stable here; sorted names give a repeatable play order.
    std::sort(names.begin(), names.end());
    for (const std::string& path : names)
        AddAudioFile(path.c_str(), 0);
    // The 1 asks for looping, and the caller gets the result of PlayFile as it is.
    return PlayFile(1, random);
}

int CZVAudioControl::StopMusicOnHold() { return StopPlay(nullptr); }

void CZVAudioControl::SetAudioFormat(const int* format)
{
    // Copies three ints, so the caller's array must hold at least that many; null keeps the
    // present format.
    if (format)
        memcpy(m_audioFormat, format, sizeof(m_audioFormat));
}

// Points into the control itself: a later SetAudioFormat changes what the caller sees through it.
const int* CZVAudioControl::GetAudioFormat() { return m_audioFormat; }

void CZVAudioControl::SetPlayState(int state)
{
    // Without the enable flag the state neither changes nor is reported, and setting the same
    // state again sends no second report.
    if (m_stateEnabled != 1 || state == m_playState)
        return;
    // Stored before the report, so an override of a Report method that asks for the state gets the
    // new one.
    m_playState = state;
    switch (state) {
    case ZV_AUDIO_IDLE: ReportIdle(ZV_AUDIO_RESOURCE_PLAY); break;
    case ZV_AUDIO_PLAYING: ReportPlaying(ZV_AUDIO_RESOURCE_PLAY); break;
    case 3: ReportStatus3(ZV_AUDIO_RESOURCE_PLAY); break;
    default: break;
    }
}

void CZVAudioControl::SetRecordState(int state)
{
    if (m_stateEnabled != 1 || state == m_recordState)
        return;
    m_recordState = state;
    switch (state) {
    case ZV_AUDIO_IDLE: ReportIdle(ZV_AUDIO_RESOURCE_RECORD); break;
    case ZV_AUDIO_RECORDING: ReportRecording(ZV_AUDIO_RESOURCE_RECORD); break;
    case 3: ReportStatus3(ZV_AUDIO_RESOURCE_RECORD); break;
    // Other values, such as ZV_AUDIO_PLAYING, are stored as the record state without a report.
    default: break;
    }
}
