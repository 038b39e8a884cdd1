#include "ZVDSPAudioApp.h"

#include <cstring>

#include "ZVChannel.h"  // model: the audio application reaches its channel's DTMF control
#include "ZVConferDSP.h"
#include "ZVDTMFControl.h"  // model: detected digits go to the channel's DTMF control
#include "ZVJitterBuffer.h"
#include "zvmediapath.h"
#include "ZVRTMB.h"
#include "ZVSampleUtil.h"
#include "ZVServer.h"  // model: the server's media format and its conference rooms
#include "ZVString.h"
#include "zvtick.h"

namespace {

// Largest frame the pipes carry, and the conversion room for one (law to linear doubles it).
constexpr int kMaxFrame = CZVMediaPipeEx::kMaxFrameBytes;

// Bytes of one frame of period ms in a play coding.
int PlayFrameBytes(int coding, DWORD period)
{
    const int p = (int)period;
    switch (coding) {
    case 3:
    case 4: return p * 8;
    case 5:
    case 7: return p * 16;
    case 8: return p == 20 ? 33 : 160;
    case 9: return p * 2;
    case 10: return p * 3;
    case 11: return p * 4;
    case 12: return p * 5;
    case 13: return p == 20 ? p : 160;
    default: return 160;
    }
}

// Samples in a frame of length bytes of a coding the pipes carry: the RTP timestamp step.
DWORD FrameSamples(int coding, int length) { return (DWORD)(ZVIsLinearCoding(coding) ? length / 2 : length); }

bool IsRecordableCoding(int coding)
{
    return coding == ZV_CODING_ULAW || coding == ZV_CODING_ALAW || ZVIsLinearCoding(coding);
}

}  // namespace

bool CZVAudioRes::ReserveBuffer(size_t n)
{
    try {
        if (work.size() < n)
            work.resize(n);
    } catch (...) {
        return false;
    }
    return true;
}

void CZVAudioRes::FreeWorkBuffer()
{
    work.clear();
    work.shrink_to_fit();
}

CZVDSPAudioApp::CZVDSPAudioApp() : m_random(GetTickCount() ^ (DWORD)(uintptr_t)this)
{
    m_stateEnabled = 1;
    m_recordJob.kind = CZVAudioRes::kRecord;
    m_playJob.kind = CZVAudioRes::kPlay;
    const int format[3] = {3, 3, 96};
    SetAudioFormat(format);
}

CZVDSPAudioApp::~CZVDSPAudioApp()
{
    // Out of the DSP first, so that no tick reaches a half-destroyed object.
    if (CZVDSP* dsp = GetDSP())
        dsp->RemoveApp(this);
    ZVAPI::CMutexLock lock(m_mutex);
    m_reader.Close();
    if (m_recordState == ZV_AUDIO_RECORDING && m_recordJob.source == CZVAudioRes::kFile)
        DrainRecordRings(20);
    CloseRecordTarget();
}

int CZVDSPAudioApp::GetConferenceRoom()
{
    CZVDSP* dsp = GetDSP();
    CZVServer* server = dsp && dsp->GetServer() ? dsp->GetServer() : ZVGetServer();
    if (!dsp || !server)
        return -1;
    for (int i = 0; i < server->GetConferenceRoomCount(); ++i) {
        if (static_cast<CZVDSP*>(server->GetConferenceDSP(i)) == dsp)
            return i;
    }
    return -1;
}

int CZVDSPAudioApp::ServerCoding() const
{
    CZVDSP* dsp = GetDSP();
    CZVServer* server = dsp ? dsp->GetServer() : nullptr;
    return server ? server->m_mediaFormat[0] : ZV_CODING_LINEAR_ALT;
}

bool CZVDSPAudioApp::ArmStopOnDTMF(int maxDigits, const char* termDigits, int timeout)
{
    // Without rules of its own a play or recording leaves those of the other one armed: a play
    // started during a recording with a time limit must not make that recording endless.
    if (!((termDigits && *termDigits) || maxDigits > 0 || timeout > 0))
        return false;
    m_stopOnDTMF = 1;
    // The channel's DTMF control collects the digits; its end comes back as OnDTMFCollectDone.
    if (CZVDTMFControl* dtmf = m_ownerChannel ? m_ownerChannel->GetDTMFControl() : nullptr)
        dtmf->StartCollect(maxDigits, termDigits, timeout);
    return true;
}

int CZVDSPAudioApp::PlayWithDTMFStop(int maxDigits, const char* termDigits, int timeout)
{
    ZVAPI::CMutexLock lock(m_mutex);
    const int previous = m_stopOnDTMF;
    ArmStopOnDTMF(maxDigits, termDigits, timeout);
    const int r = PlayFile(0, 0);
    if (!r)
        m_stopOnDTMF = previous;
    return r;
}

int CZVDSPAudioApp::RecordWithDTMFStop(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                                       int appendOffset)
{
    ZVAPI::CMutexLock lock(m_mutex);
    const int previous = m_stopOnDTMF;
    ArmStopOnDTMF(maxDigits, termDigits, timeout);
    m_bothDirections = 0;
    const int r = RecordFile(fileName, appendOffset);
    if (!r)
        m_stopOnDTMF = previous;
    return r;
}

int CZVDSPAudioApp::RecordWithDTMFStop2(const char* fileName, int maxDigits, const char* termDigits, int timeout,
                                        int appendOffset)
{
    ZVAPI::CMutexLock lock(m_mutex);
    const int previous = m_stopOnDTMF;
    ArmStopOnDTMF(maxDigits, termDigits, timeout);
    m_bothDirections = 1;
    const int r = RecordFile(fileName, appendOffset);
    if (!r)
        m_stopOnDTMF = previous;
    return r;
}

bool CZVDSPAudioApp::OpenPlayEntry(int index, bool logHeader)
{
    m_reader.Close();
    const ZVAudioFileAttr* entry = m_playList.GetAt(index);
    if (!entry)
        return false;
    // Copied: the list may grow (and move) while this file plays.
    char name[sizeof(entry->fileName)];
    memcpy(name, entry->fileName, sizeof(name));
    const DWORD start = entry->startOffset > 0 ? (DWORD)entry->startOffset : 0;
    const int r = m_reader.Open(name, start, m_audioFormat[0], m_audioFormat[2]);
    if (r != ZV_AF_OK) {
        Log(1, "Cannot play %s: %s", name, ZVAudioFileResultText(r));
        return false;
    }
    m_playJob.index = index;
    m_playJob.coding = m_reader.GetCoding();
    m_playJob.formatWord = m_reader.GetFormatWord();
    if (logHeader && m_reader.GetDataBytes())
        Log(4, "File:%s, InitOffset:%u, Data Bytes:%u", name, m_reader.GetDataOffset(), m_reader.GetDataBytes());
    m_playLimit = (int)m_reader.GetDataBytes();
    return true;
}

int CZVDSPAudioApp::PlayFile(int loop, int random)
{
    ZVAPI::CMutexLock lock(m_mutex);
    CZVDSP* dsp = GetDSP();
    if (!dsp || dsp->GetPeriod() == 0)
        return 0;
    if (m_playState != ZV_AUDIO_IDLE) {
        Log(1, "Trying to play audio when it is not idle!");
        return 0;
    }
    const int count = m_playList.GetCount();
    if (count <= 0)
        return 0;
    m_reader.Close();
    m_playJob.source = CZVAudioRes::kFile;
    m_playJob.loop = loop;
    m_playJob.random = random;
    const int first = (loop && random) ? (int)(m_random() % (unsigned)count) : 0;
    m_playJob.done = false;
    if (!OpenPlayEntry(first, true))
        return 0;
    m_playedBytes = 0;
    m_playJob.seq = (WORD)m_random();
    m_playJob.timestamp = GetTickCount();
    if (!m_playJob.ReserveBuffer(25600)) {
        m_reader.Close();
        return 0;
    }
    SetPlayState(ZV_AUDIO_PLAYING);
    // The outgoing audio carries the played frames only.
    ListenToPipe(false, true);
    OnPlayTimerExpired(dsp->GetPeriod());
    m_playDivider = -1;
    return 1;
}

int CZVDSPAudioApp::NextIndex()
{
    const int count = m_playList.GetCount();
    if (count <= 0)
        return -1;
    if (!m_playJob.loop)
        return m_playJob.index + 1 < count ? m_playJob.index + 1 : -1;
    if (m_playJob.random)
        return (int)(m_random() % (unsigned)count);
    return (m_playJob.index + 1) % count;
}

bool CZVDSPAudioApp::OpenNextFile()
{
    // Each entry gets one chance per call: a list of files that cannot be played, or that hold no
    // audio, ends the play instead of going round for ever.
    const int count = m_playList.GetCount();
    for (int attempt = 0; attempt < count; ++attempt) {
        const int next = NextIndex();
        if (next < 0)
            return false;
        m_playJob.index = next;
        if (OpenPlayEntry(next, false)) {
            m_playedBytes = 0;
            return true;
        }
    }
    m_reader.Close();
    return false;
}

int CZVDSPAudioApp::PlayNextFile()
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_playJob.source != CZVAudioRes::kFile)
        return 0;
    if (m_playState != ZV_AUDIO_PLAYING) {
        Log(1, "Trying to continue playing audio when it is not playing!");
        return 0;
    }
    if (!OpenNextFile())
        return 0;
    CZVDSP* dsp = GetDSP();
    m_playDivider = -1;  // the next file starts in this tick, without a gap
    OnPlayTimerExpired(dsp ? dsp->GetPeriod() : 20);
    return 1;
}

void CZVDSPAudioApp::FinishPlay()
{
    if (!m_playJob.done) {
        m_playJob.done = true;
        OnPlayDone(ZV_AUDIO_DONE_PLAY, "");
    }
    // Not through the slot: a derived control's StopPlay takes the channel mutex, which the tick
    // path must not wait for while it holds this control's own.
    CZVDSPAudioApp::StopPlay(nullptr);
}

void CZVDSPAudioApp::ReadFileFrames(DWORD period)
{
    const int serverCoding = ServerCoding();
    // At most one pass over the list: a file without audio moves on to the next at once.
    for (int tries = 0; tries <= m_playList.GetCount(); ++tries) {
        // By the coding of the file now open, which a move to the next file may have changed.
        const int b = PlayFrameBytes(m_playJob.coding, period);
        if (b <= 0 || b > kMaxFrame || !m_playJob.ReserveBuffer((size_t)b * kPlayFramesPerRead))
            return;
        const int n = m_reader.Read(m_playJob.work.data(), b, kPlayFramesPerRead);
        if (n > 0) {
            BYTE converted[2 * kMaxFrame];
            for (int off = 0; off + b <= n; off += b) {
                const int c = ZVConvertAudio(m_playJob.coding, m_playJob.work.data() + off, b, serverCoding, converted,
                                             (int)sizeof(converted));
                if (c > 0)
                    PutOutputFrame(m_playJob.seq++, m_playJob.timestamp + (DWORD)off, converted, c);
            }
            m_playedBytes += m_reader.GetLastFileBytes();
            m_playJob.timestamp += (DWORD)m_reader.GetLastFileBytes();
            return;
        }
        if (!OpenNextFile())
            break;
    }
    FinishPlay();
}

ZV_MEDIA_PATH void CZVDSPAudioApp::OnPlayTimerExpired(DWORD period)
{
    // A step that lands short of a read only counts: no lock unless a read may follow. The
    // exchange fails when a new play reset the count meanwhile, and the step is then taken below.
    if (m_playState.load(std::memory_order_acquire) != ZV_AUDIO_PLAYING) {
        int divider = m_playDivider.load(std::memory_order_relaxed);
        const int next = (divider + 1) % kPlayFramesPerRead;
        if (next != 0 && m_playDivider.compare_exchange_strong(divider, next, std::memory_order_relaxed))
            return;
    }
    ZVAPI::CMutexLock lock(m_mutex);
    const int divider = (m_playDivider.load(std::memory_order_relaxed) + 1) % kPlayFramesPerRead;
    m_playDivider.store(divider, std::memory_order_relaxed);
    if (divider != 0)
        return;
    if (m_playState != ZV_AUDIO_PLAYING)
        return;
    switch (m_playJob.source) {
    case CZVAudioRes::kFile: ReadFileFrames(period); break;
    case CZVAudioRes::kJitterBuffer: {
        const int b = ZVFrameBytes(ServerCoding(), (int)period);
        if (b <= 0 || b > kMaxFrame || !m_playJob.ReserveBuffer((size_t)b))
            break;
        // The buffer refuses a get into less room than its largest frame, which may exceed one
        // frame of the pipes' coding: the whole play resource is offered.
        const int capacity = (int)m_playJob.work.size();
        // Everything due since the last working tick goes out: a recording feeds the buffer a
        // frame a tick, so one frame per working tick would let it overflow and drop audio.
        int taken = 0;
        for (; taken < kPlayFramesPerRead; ++taken) {
            WORD seq = 0;
            DWORD ts = 0;
            const int n = ZV_JB_GetFrame(m_playJob.jitter, &seq, &ts, m_playJob.work.data(), capacity, 0);
            if (n <= 0)
                break;
            PutOutputFrame(seq, ts, m_playJob.work.data(), n);
            m_playedBytes += n;
        }
        if (taken == 0)
            Log(4, "CZVSIPAudioControl::OnPlayTimerExpired --> Cannot get frame from JB to send out!");
        break;
    }
    case CZVAudioRes::kRing: {
        const int b = ZVFrameBytes(ServerCoding(), (int)period);
        if (b <= 0 || b > kMaxFrame || !m_playJob.ReserveBuffer((size_t)b))
            break;
        while (ZV_RTMB_Read(m_playJob.ring, m_playJob.work.data(), b) == b) {
            m_playJob.timestamp += FrameSamples(ServerCoding(), b);
            PutOutputFrame(++m_playJob.seq, m_playJob.timestamp, m_playJob.work.data(), b);
            m_playedBytes += b;
        }
        break;
    }
    default: break;
    }
}

int CZVDSPAudioApp::StopPlay(const char* digits)
{
    ZVAPI::CMutexLock lock(m_mutex);
    StoreStopDigits(digits);
    if (m_playState != ZV_AUDIO_PLAYING) {
        Log(1, "Trying to stop playing audio when it is not playing!");
        return 0;
    }
    if (m_playJob.source == CZVAudioRes::kFile)
        m_reader.Close();
    m_playJob.jitter = nullptr;
    if (m_playJob.source != CZVAudioRes::kFile)
        m_playJob.ring = nullptr;
    SetPlayState(ZV_AUDIO_IDLE);
    if (!m_playJob.done) {
        m_playJob.done = true;
        OnPlayDone(ZV_AUDIO_DONE_FORCED, m_stopDigits);
    }
    m_playJob.FreeWorkBuffer();
    ListenToPipe(false, false);
    return 1;
}

int CZVDSPAudioApp::RecordFile(const char* fileName, int appendOffset)
{
    ZVAPI::CMutexLock lock(m_mutex);
    CZVDSP* dsp = GetDSP();
    if (!dsp || dsp->GetPeriod() == 0)
        return 0;
    if (m_recordState != ZV_AUDIO_IDLE) {
        Log(1, "Trying to record audio when it is not idle!");
        return 0;
    }
    CloseRecordTarget();
    const int coding = m_audioFormat[0];
    if (!IsRecordableCoding(coding)) {
        Log(1, "Cannot record %s: coding %d cannot be written to a file", fileName ? fileName : "", coding);
        return 0;
    }
    char why[256] = {};
    if (!m_recorder.Open(fileName, appendOffset > 0 ? (DWORD)appendOffset : 0, coding, why, sizeof(why))) {
        Log(1, "Cannot record %s: %s", fileName ? fileName : "", why);
        return 0;
    }
    ZVStrCopyN(m_recordName, sizeof(m_recordName), fileName);
    m_writeFailureLogged = false;
    m_recordJob.source = CZVAudioRes::kFile;
    m_recordJob.coding = coding;
    m_pipeCoding = ServerCoding();
    m_recordJob.done = false;
    m_recordJob.ring = ZV_RTMB_Create(false);
    m_recordOutRing = ZV_RTMB_Create(false);
    if (!m_recordJob.ring || !m_recordOutRing) {
        CloseRecordTarget();
        return 0;
    }
    m_recordedBytes = 0;
    SetRecordState(ZV_AUDIO_RECORDING);
    m_warmUp = 0;
    return 1;
}

ZV_MEDIA_PATH void CZVDSPAudioApp::OnInputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length)
{
    (void)seq, (void)timestamp;
    // Not recording (the usual case): no lock for every frame; checked again under it.
    if (m_recordState.load(std::memory_order_acquire) != ZV_AUDIO_RECORDING)
        return;
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_recordState != ZV_AUDIO_RECORDING)
        return;
    switch (m_recordJob.source) {
    case CZVAudioRes::kFile: ZV_RTMB_Write(m_recordJob.ring, data, length); break;
    case CZVAudioRes::kRing: m_recordedBytes += ZV_RTMB_Write(m_recordJob.ring, data, length); break;
    case CZVAudioRes::kJitterBuffer:
        m_recordJob.seq++;
        // By the frame's own samples: frames of another period than 20 ms keep their timing.
        m_recordJob.timestamp += FrameSamples(m_pipeCoding, length);
        m_recordedBytes += ZV_JB_Put(m_recordJob.jitter, m_recordJob.seq, m_recordJob.timestamp, data, length);
        break;
    default: break;
    }
}

ZV_MEDIA_PATH void CZVDSPAudioApp::OnOutputFrame(WORD seq, DWORD timestamp, const BYTE* data, int length)
{
    (void)seq, (void)timestamp;
    if (m_recordState.load(std::memory_order_acquire) != ZV_AUDIO_RECORDING)
        return;
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_recordState != ZV_AUDIO_RECORDING || !m_bothDirections)
        return;
    if (m_recordJob.source == CZVAudioRes::kFile || m_recordJob.source == CZVAudioRes::kRing)
        ZV_RTMB_Write(m_recordOutRing, data, length);
}

ZV_MEDIA_PATH void CZVDSPAudioApp::OnTick(DWORD period, const BYTE* frame, int length)
{
    (void)frame, (void)length;
    // The play step runs on every tick: its divider counts idle ticks too, and a new play's first
    // read depends on that count. The record step of a control not recording takes no lock
    // (checked again under the mutex).
    OnPlayTimerExpired(period);
    if (m_recordState.load(std::memory_order_acquire) == ZV_AUDIO_RECORDING)
        OnRecordTick(period);
}

void CZVDSPAudioApp::WriteRecordFrame(const BYTE* frame, int length, const BYTE* second)
{
    const int serverCoding = m_pipeCoding;
    BYTE mixed[2 * kMaxFrame];
    const BYTE* source = frame;
    int sourceLength = length;
    int sourceCoding = serverCoding;
    if (second) {
        // Both directions are mixed as 16-bit samples, whatever the coding of the pipes.
        BYTE a[2 * kMaxFrame], b[2 * kMaxFrame];
        const int na = ZVConvertAudio(serverCoding, frame, length, ZV_CODING_LINEAR, a, (int)sizeof(a));
        const int nb = ZVConvertAudio(serverCoding, second, length, ZV_CODING_LINEAR, b, (int)sizeof(b));
        if (na > 0 && na == nb) {
            int16_t sa[kMaxFrame], sb[kMaxFrame];
            memcpy(sa, a, (size_t)na);
            memcpy(sb, b, (size_t)nb);
            const int16_t* inputs[2] = {sa, sb};
            ZVMixSamples(sa, inputs, 2, na / 2);
            memcpy(mixed, sa, (size_t)na);
            source = mixed;
            sourceLength = na;
            sourceCoding = ZV_CODING_LINEAR;
        }
    }
    BYTE file[5120];
    const int n = ZVConvertAudio(sourceCoding, source, sourceLength, m_recordJob.coding, file, (int)sizeof(file));
    if (n <= 0)
        return;
    m_recordedBytes += n;
    m_recorder.Write(file, n);
    if (!m_writeFailureLogged && m_recorder.GetError()) {
        m_writeFailureLogged = true;
        Log(1, "Writing the recording %s failed: %s", m_recordName, strerror(m_recorder.GetError()));
    }
}

void CZVDSPAudioApp::OnRecordTick(DWORD period)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (m_recordState != ZV_AUDIO_RECORDING || m_recordJob.source != CZVAudioRes::kFile)
        return;
    bool warmUpEnds = false;
    if (m_warmUp <= kRecordWarmUpTicks) {
        if (++m_warmUp <= kRecordWarmUpTicks)
            return;
        warmUpEnds = true;
    }
    const int serverCoding = m_pipeCoding;
    const int fb = ZVFrameBytes(serverCoding, (int)period);
    if (fb <= 0 || fb > kMaxFrame)
        return;
    BYTE frame[kMaxFrame], second[kMaxFrame];
    memset(frame, ZVSilenceByte(serverCoding), (size_t)fb);
    if (warmUpEnds) {
        // Warm-up ticks that brought no frame (a call's first frames come a jitter buffer's delay
        // after it connects) are kept as silence before the first one, so that the file lasts as
        // long as the recording did. This tick writes one frame of its own, silence when none came.
        const int queued = ZV_RTMB_GetDataLen(m_recordJob.ring) / fb;
        for (int i = queued > 0 ? queued : 1; i < m_warmUp; ++i)
            WriteRecordFrame(frame, fb, nullptr);
    }
    if (ZV_RTMB_GetDataLen(m_recordJob.ring) >= fb)
        ZV_RTMB_Read(m_recordJob.ring, frame, fb);
    const bool both = m_bothDirections && ZV_RTMB_GetDataLen(m_recordOutRing) >= fb &&
                      ZV_RTMB_Read(m_recordOutRing, second, fb) == fb;
    WriteRecordFrame(frame, fb, both ? second : nullptr);
}

void CZVDSPAudioApp::DrainRecordRings(DWORD period)
{
    const int serverCoding = m_pipeCoding;
    int fb = ZVFrameBytes(serverCoding, (int)(period ? period : 20));
    if (fb <= 0 || fb > kMaxFrame)
        return;
    BYTE frame[kMaxFrame], second[kMaxFrame];
    for (;;) {
        int n = ZV_RTMB_GetDataLen(m_recordJob.ring);
        if (n <= 0)
            break;
        if (n > fb)
            n = fb;
        if (ZVIsLinearCoding(serverCoding))
            n &= ~1;
        if (n <= 0 || ZV_RTMB_Read(m_recordJob.ring, frame, n) != n)
            break;
        const bool both = m_bothDirections && ZV_RTMB_GetDataLen(m_recordOutRing) >= n &&
                          ZV_RTMB_Read(m_recordOutRing, second, n) == n;
        WriteRecordFrame(frame, n, both ? second : nullptr);
    }
}

void CZVDSPAudioApp::CloseRecordTarget()
{
    m_recorder.Close();
    if (m_recordJob.source == CZVAudioRes::kFile) {
        delete m_recordJob.ring;
        delete m_recordOutRing;
    }
    m_recordJob.ring = nullptr;
    m_recordOutRing = nullptr;
    m_recordJob.jitter = nullptr;
    m_recordJob.FreeWorkBuffer();
}

int CZVDSPAudioApp::StopRecord(const char* digits)
{
    ZVAPI::CMutexLock lock(m_mutex);
    StoreStopDigits(digits);
    if (m_recordState != ZV_AUDIO_RECORDING) {
        Log(1, "Trying to stop recording audio when it is not recording!");
        return 0;
    }
    if (m_recordJob.source == CZVAudioRes::kFile) {
        CZVDSP* dsp = GetDSP();
        DrainRecordRings(dsp ? dsp->GetPeriod() : 20);
        if (m_recorder.Close() != 0)
            Log(1, "Cannot finish the header of the recording %s", m_recordName);
        else if (m_recorder.GetError() && !m_writeFailureLogged)
            Log(1, "Writing the recording %s failed: %s", m_recordName, strerror(m_recorder.GetError()));
    }
    CloseRecordTarget();
    SetRecordState(ZV_AUDIO_IDLE);
    if (!m_recordJob.done) {
        m_recordJob.done = true;
        OnRecordDone(ZV_AUDIO_DONE_FORCED, m_stopDigits);
    }
    m_warmUp = 0;
    return 1;
}

void CZVDSPAudioApp::OnDTMFCollectDone(int reason, const char* digits)
{
    ZVAPI::CMutexLock lock(m_mutex);
    if (!m_stopOnDTMF)
        return;
    m_stopOnDTMF = 0;
    if (CZVDTMFControl* dtmf = m_ownerChannel ? m_ownerChannel->GetDTMFControl() : nullptr)
        dtmf->StopCollect();
    // Stopped first with its done report held back, then reported with the collection's reason.
    if (m_playState == ZV_AUDIO_PLAYING) {
        const bool report = !m_playJob.done;
        m_playJob.done = true;
        // Not through the slots: the collection may end on the tick thread (see FinishPlay).
        CZVDSPAudioApp::StopPlay(digits);
        if (report)
            OnPlayDone(reason, digits);
    } else if (m_recordState == ZV_AUDIO_RECORDING) {
        const bool report = !m_recordJob.done;
        m_recordJob.done = true;
        CZVDSPAudioApp::StopRecord(digits);
        if (report)
            OnRecordDone(reason, digits);
    } else {
        LogEx(1027, 4, "Audio chan is idle when collecting DTMF is done.");
    }
}
