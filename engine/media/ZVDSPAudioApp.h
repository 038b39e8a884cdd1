// The working audio control: an application of a DSP that plays the play list into the DSP's
// output pipe, five frames at a time on every fifth tick, and records what the DSP's pipes carry
// to a file. A channel, a conference room and the sound device each have one; the SIP channel's
// audio control derives from it.
#pragma once
#include <atomic>
#include <random>
#include <vector>

#include "ZVAudioControl.h"  // model: the DSP's audio application is its channel's audio control
#include "ZVAudioFileReader.h"
#include "ZVAudioFileRecorder.h"
#include "ZVDSP.h"
#include "ZVMutex.h"

class CZVJitterBuffer;
class ZV_RTMB_Manager;

// One play or record job.
struct CZVAudioRes {
    static constexpr int kPlay = 2;
    static constexpr int kRecord = 1;
    // Sources and targets.
    static constexpr int kFile = 0;
    static constexpr int kJitterBuffer = 1;
    static constexpr int kRing = 2;

    int kind = 0;
    int source = kFile;
    int index = 0;           // current play-list entry
    bool done = false;       // the done report was sent
    int formatWord2 = 3;
    int coding = ZV_CODING_ULAW;
    int formatWord = ZV_FORMAT_WORD_LAW;
    int loop = 0;
    int random = 0;
    std::vector<BYTE> work;  // frames read, or a recording's collected bytes
    CZVJitterBuffer* jitter = nullptr;  // buffer sources: the caller's, not owned
    ZV_RTMB_Manager* ring = nullptr;    // file recording: owned; buffer sources: the caller's
    WORD seq = 0;
    DWORD timestamp = 0;

    // Ensures room for n bytes; false when it cannot be had.
    bool ReserveBuffer(size_t n);
    void FreeWorkBuffer();
};

class CZVDSPAudioApp : public CZVDSPApp, public CZVAudioControl {
public:
    // Ticks skipped before a recording writes, so that its rings hold a cushion.
    static constexpr int kRecordWarmUpTicks = 15;
    static constexpr int kPlayFramesPerRead = 5;

    CZVDSPAudioApp();
    // Closes what is open: a recording's file gets its tail and header. No reports.
    ~CZVDSPAudioApp() override;

    int PlayWithDTMFStop(int maxDigits, const char* termDigits, int timeout) override;
    int PlayFile(int loop, int random) override;
    int RecordWithDTMFStop(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                           int appendOffset) override;
    int RecordFile(const char* fileName, int appendOffset) override;
    int RecordWithDTMFStop2(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                            int appendOffset) override;
    int StopPlay(const char* digits) override;
    int StopRecord(const char* digits) override;

    void OnInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length) override;
    void OnOutputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length) override;
    void OnTick(DWORD period, const BYTE* frame, int length) override;
    virtual void OnPlayTimerExpired(DWORD period);
    virtual void OnRecordTick(DWORD period);
    // Moves to the next file of the list and plays on at once; 0 at the end of the list.
    virtual int PlayNextFile();
    // The end of a DTMF collection started with a play or record: stops what runs and reports it
    // done with the collection's reason and digits (only when the start asked to stop on DTMF).
    virtual void OnDTMFCollectDone(int reason, const char* digits);

    int GetStopOnDTMF() const { return m_stopOnDTMF; }

protected:
    CZVDSP* GetControlDSP() override { return GetDSP(); }
    int GetConferenceRoom() override;
    // The coding of the frames in the DSP's pipes.
    int ServerCoding() const;
    // Opens play-list entry index; skips nothing. false (logged) when it cannot be played.
    bool OpenPlayEntry(int index, bool logHeader);
    // The index after the current one by the loop and random flags, -1 at the end of the list.
    int NextIndex();
    // Opens the next playable entry, trying each entry of the list at most once; false at the end.
    bool OpenNextFile();
    // Ends the play after its list: done report (reason 3) once, then the stop.
    void FinishPlay();
    void ReadFileFrames(DWORD period);
    // Writes one frame of the server's coding (mixed with a second one when given) to the file.
    void WriteRecordFrame(const BYTE* frame, int length, const BYTE* second);
    // What is left in the rings when a recording stops, so that its last frames are kept.
    void DrainRecordRings(DWORD period);
    void CloseRecordTarget();
    bool ArmStopOnDTMF(int maxDigits, const char* termDigits, int timeout);

    ZVAPI::CMutex m_mutex;
    CZVAudioRes m_recordJob;
    CZVAudioRes m_playJob;
    ZV_RTMB_Manager* m_recordOutRing = nullptr;
    // Written under m_mutex, or by the tick alone for a step that cannot start a read.
    std::atomic<int> m_playDivider{-1};
    int m_warmUp = 0;
    int m_stopOnDTMF = 0;
    int m_pipeCoding = ZV_CODING_LINEAR_ALT;  // of the frames a recording gets, taken at its start
    CZVAudioFileReader m_reader;
    CZVAudioFileRecorder m_recorder;
    char m_recordName[256] = {};
    bool m_writeFailureLogged = false;
    std::minstd_rand m_random;
};
