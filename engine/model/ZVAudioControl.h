// Audio control of a channel, a conference room or the sound device: the play list, the play and
// record states, the audio format and the AudioStatus / AudioPlayDone / AudioRecordDone reports.
// The operations that move audio are stubs here; the DSP audio application fills them.
#pragma once
#include <atomic>

#include "TCArray.h"
#include "ZVAppControl.h"

class CZVDSP;

// One entry of the play list: a file and the byte offset after its header where playing begins.
struct ZVAudioFileAttr {
    char fileName[256];
    int startOffset;
};

// Resources in the reports.
constexpr int ZV_AUDIO_RESOURCE_RECORD = 1;
constexpr int ZV_AUDIO_RESOURCE_PLAY = 2;

// Play and record states.
constexpr int ZV_AUDIO_IDLE = 0;
constexpr int ZV_AUDIO_PLAYING = 1;
constexpr int ZV_AUDIO_RECORDING = 2;

// Why play or record ended (0-2 are the DTMF collection's completion reasons).
constexpr int ZV_AUDIO_DONE_DTMF_TIMEOUT = 0;
constexpr int ZV_AUDIO_DONE_DTMF_COUNT = 1;
constexpr int ZV_AUDIO_DONE_DTMF_TERM = 2;
constexpr int ZV_AUDIO_DONE_PLAY = 3;
constexpr int ZV_AUDIO_DONE_RECORD = 4;
constexpr int ZV_AUDIO_DONE_FORCED = 5;

// Which DSP a report names: a channel's, a conference room's or the sound device's.
constexpr int ZV_AUDIO_DSP_CHANNEL = 0;
constexpr int ZV_AUDIO_DSP_CONFERENCE = 1;
constexpr int ZV_AUDIO_DSP_MAIN = 2;

class CZVAudioControl : public CZVAppControl {
public:
    CZVAudioControl();
    ~CZVAudioControl() override = default;

    virtual void ReportIdle(int resource);
    virtual void ReportPlaying(int resource);
    virtual void ReportRecording(int resource);
    virtual void ReportStatus3(int resource);
    virtual void OnPlayDone(int reason, const char* digits);
    virtual void OnRecordDone(int reason, const char* digits);
    // Index of the new entry, -1 when the list cannot grow.
    virtual int AddAudioFile(const char* fileName, int startOffset);
    virtual void ClearAudioFiles();
    virtual int PlayFromBuffer(void* buffer);
    virtual int PlayWithDTMFStop(int maxDigits, const char* termDigits, int timeout);
    virtual int PlayFile(int loop, int random);
    virtual int RecordToBuffer(void* buffer);
    virtual int RecordWithDTMFStop(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                                   int appendOffset);
    virtual int RecordFile(const char* fileName, int appendOffset);
    virtual int RecordWithDTMFStop2(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                                    int appendOffset);
    virtual int StopAll(const char* digits);
    virtual int StopPlay(const char* digits);
    virtual int StopRecord(const char* digits);
    virtual int PlayFromBuffer2(void* buffer);
    virtual int RecordToBuffer2(void* buffer);
    // Plays every *.wav file of a directory in a loop.
    virtual int StartMusicOnHold(const char* directory, int random, int reserved);
    virtual int StopMusicOnHold();
    virtual void SetAudioFormat(const int* format);
    virtual const int* GetAudioFormat();

    virtual int GetRecordState() { return m_recordState; }
    virtual int GetPlayState() { return m_playState; }
    virtual int GetAuxState() { return m_auxState; }

    // Change the state (only with the state-enable flag) and report the new one.
    void SetPlayState(int state);
    void SetRecordState(int state);

    // 1: playing and recording keep separate states (GetPlayState, GetRecordState); 0: one
    // activity state (GetAuxState) covers both.
    int GetDuplexMode() const { return m_stateEnabled == 1 ? 1 : 0; }
    int GetPlayedBytes() const { return m_playedBytes; }
    int GetRecordedBytes() const { return m_recordedBytes; }
    const char* GetStopDigits() const { return m_stopDigits; }
    TCArray<ZVAudioFileAttr>& GetPlayList() { return m_playList; }

protected:
    // The DSP whose audio this control plays and records; null for a control without one.
    virtual CZVDSP* GetControlDSP() { return nullptr; }
    // The conference room whose DSP this control serves, -1 when none.
    virtual int GetConferenceRoom() { return -1; }
    // The DSP and channel numbers of the reports; false when this control reports nothing.
    bool GetReportTarget(int* dsp, int* ch);
    void StoreStopDigits(const char* digits);
    void SendStatus(int resource, int status, DWORD bytes);

    TCArray<ZVAudioFileAttr> m_playList{30};
    // Changed under the control's own lock on the media tick, read by commands under the
    // channel's: atomic so that a reader sees a whole value.
    std::atomic<int> m_auxState{0};
    std::atomic<int> m_recordState{ZV_AUDIO_IDLE};
    std::atomic<int> m_playState{ZV_AUDIO_IDLE};
    int m_recordedBytes = 0;
    int m_word = 0;
    int m_playedBytes = 0;
    int m_playLimit = 0;
    int m_audioFormat[3] = {3, 3, 96};
    int m_stateEnabled = 0;
    int m_bothDirections = 0;
    char m_stopDigits[512] = {};
};
