/*
 * Starts and stops a SIP channel's playing and recording. The four buffer entry points lead to two
 * start routines, which check the state, fill the play or record job and only then leave idle. The
 * file and DTMF-stop entry points take the channel mutex and hand over to the base class, so it
 * runs with that mutex held. The DTMF variants first turn down a channel that has no DTMF control.
 */
#include "ZVSIPAudioControl.h"

#include "ZVChannel.h"
#include "ZVDSP.h"

// One of jitter and ring is set, matching source; the callers pass null for the other. Returns 0
// before any job field is written when the clock is not running, a play is on, there is no buffer
// or the reserve fails.
int CZVSIPAudioControl::StartBufferPlay(int source, CZVJitterBuffer* jitter, ZV_RTMB_Manager* ring)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    ZVAPI::CMutexLock lock(m_mutex);
    CZVDSP* dsp = GetDSP();
    if (!dsp || dsp->GetPeriod() == 0)
        return 0;
    if (m_playState != ZV_AUDIO_IDLE) {
        Log(1, "Trying to play audio when it is not idle!");
        return 0;
    }
    if (!jitter && !ring)
        return 0;
    if (!m_playJob.ReserveBuffer(kBufferResourceBytes))
        return 0;
    m_reader.Close();
    m_playJob.source = source;
    m_playJob.jitter = jitter;
    m_playJob.ring = ring;
    m_playJob.done = false;
    m_playJob.seq = (WORD)m_random();
    m_playJob.timestamp = 0;
    m_playedBytes = 0;
    m_playLimit = 0;
    m_playDivider = -1;
    // The state changes last and under m_mutex, so whoever takes that mutex and sees a playing
    // state also sees a job that is completely filled in.
    SetPlayState(ZV_AUDIO_PLAYING);
    // As with a file, the outgoing audio carries the played frames only.
    ListenToPipe(false, true);
    return 1;
}

// Unlike playing, this does not ask for a running DSP: a recording may be started before the
// clock, and it stays in the recording state until frames come.
int CZVSIPAudioControl::StartBufferRecord(int source, CZVJitterBuffer* jitter, ZV_RTMB_Manager* ring)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_recordState != ZV_AUDIO_IDLE) {
        Log(1, "Trying to record audio when it is not idle!");
        return 0;
    }
    if (!jitter && !ring)
        return 0;
    // Runs while the job still describes the previous recording; its source and buffer pointers
    // are overwritten only below.
    CloseRecordTarget();
    if (!m_recordJob.ReserveBuffer(kBufferResourceBytes))
        return 0;
    // The source first: closing a buffer target must never free the caller's ring.
    m_recordJob.source = source;
    m_recordJob.jitter = jitter;
    m_recordJob.ring = ring;
    m_recordJob.done = false;
    m_recordJob.seq = (WORD)m_random();
    m_recordJob.timestamp = 0;
    m_pipeCoding = ServerCoding();
    m_recordedBytes = 0;
    m_warmUp = 0;
    SetRecordState(ZV_AUDIO_RECORDING);
    return 1;
}

int CZVSIPAudioControl::PlayFromBuffer(void* buffer)
{
    // The cast is unchecked, so the pointer must really be a CZVJitterBuffer. A null one is
    // refused by the start routine.
    return StartBufferPlay(CZVAudioRes::kJitterBuffer, static_cast<CZVJitterBuffer*>(buffer), nullptr);
}

int CZVSIPAudioControl::PlayFromBuffer2(void* buffer)
{
    return StartBufferPlay(CZVAudioRes::kRing, nullptr, static_cast<ZV_RTMB_Manager*>(buffer));
}

int CZVSIPAudioControl::RecordToBuffer(void* buffer)
{
    return StartBufferRecord(CZVAudioRes::kJitterBuffer, static_cast<CZVJitterBuffer*>(buffer), nullptr);
}

int CZVSIPAudioControl::RecordToBuffer2(void* buffer)
{
    return StartBufferRecord(CZVAudioRes::kRing, nullptr, static_cast<ZV_RTMB_Manager*>(buffer));
}

bool CZVSIPAudioControl::HasDTMFControl() const
{
    return m_ownerChannel && m_ownerChannel->GetDTMFControl();
}

int CZVSIPAudioControl::PlayWithDTMFStop(int maxDigits, const char* termDigits, int timeout)
{
    // Held over both the check and the base call, so the check and the start form one step for
    // other holders of the channel mutex.
    ZVAPI::CMutexLock channel(GetChannelMutex());
    if (!HasDTMFControl())
        return 0;
    return CZVDSPAudioApp::PlayWithDTMFStop(maxDigits, termDigits, timeout);
}

int CZVSIPAudioControl::PlayFile(int loop, int random)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    return CZVDSPAudioApp::PlayFile(loop, random);
}

int CZVSIPAudioControl::RecordWithDTMFStop(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                                           int appendOffset)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    if (!HasDTMFControl())
        return 0;
    return CZVDSPAudioApp::RecordWithDTMFStop(fileName, maxDigits, termDigits, timeout, appendOffset);
}

int CZVSIPAudioControl::RecordFile(const char* fileName, int appendOffset)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    return CZVDSPAudioApp::RecordFile(fileName, appendOffset);
}

int CZVSIPAudioControl::RecordWithDTMFStop2(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                                            int appendOffset)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    if (!HasDTMFControl())
        return 0;
    return CZVDSPAudioApp::RecordWithDTMFStop2(fileName, maxDigits, termDigits, timeout, appendOffset);
}

int CZVSIPAudioControl::StopPlay(const char* digits)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    return CZVDSPAudioApp::StopPlay(digits);
}

int CZVSIPAudioControl::StopRecord(const char* digits)
{
    ZVAPI::CMutexLock channel(GetChannelMutex());
    return CZVDSPAudioApp::StopRecord(digits);
}
