// The 20 ms sound cycle: one frame of far-end audio into the looping render buffer (kept a few
// frames past the play cursor), then capture: AGC, echo handling against what was played,
// raw-audio events, recording and the near frame sent to the joined channels.
#include <atomic>
#include <chrono>
#include <cstring>

#include "ZVAgcWraper.h"
#include "ZVEchoPath.h"
#include "ZVG711.h"
#include "ZVLog.h"
#include "ZVMediaCoding.h"
#include "ZVMediaPipe.h"
#include "ZVRTMB.h"
#include "ZVSIPSoundApp.h"
#include "ZVSampleUtil.h"
#include "ZVWavWriter.h"
#include "zvsound.h"

namespace {

struct RawAudioHook {
    std::atomic<ZVRawAudioHook> hook{nullptr};
    std::atomic<void*> context{nullptr};
};
RawAudioHook g_rawAudio;

bool IsLinear(int coding) { return coding == ZV_CODING_LINEAR || coding == ZV_CODING_LINEAR_ALT; }
bool IsG711(int coding) { return coding == ZV_CODING_ULAW || coding == ZV_CODING_ALAW; }

const char* LockFailureText(ZVSoundResult r)
{
    switch (r) {
    case ZV_SOUND_INVALID_PARAM: return "An invalid parameter was passed to the returning function.";
    case ZV_SOUND_INVALID_CALL: return "This function is not valid for the current state of this object.";
    case ZV_SOUND_PRIORITY_NEEDED: return "A cooperative level of DSSCL_PRIORITY or higher is required.";
    case ZV_SOUND_BUFFER_LOST: return "The buffer memory has been lost and must be restored.";
    default: return nullptr;
    }
}

int64_t WallMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void ZVSetRawAudioHook(ZVRawAudioHook hook, void* context)
{
    g_rawAudio.hook.store(nullptr);
    g_rawAudio.context.store(context);
    g_rawAudio.hook.store(hook);
}

void CZVDXSoundApp::TrimClientQueues()
{
    CZVMediaPipeEx* pipe = GetInputPipe();
    const int coding = m_format[0];
    if (!pipe || !(IsLinear(coding) || IsG711(coding)))
        return;
    // A channel's frames come on its span's clock, drawn one a tick on the device's. A frame late
    // by a few ms waits in its queue for the next tick; a clock running ahead lets the queue
    // grow, and then the oldest frames go, the playback delay's worth staying queued as slack.
    const int lineBytes = IsLinear(coding) ? FrameBytes() : FrameSamples();
    int held = 0;
    const int dropped = pipe->TrimSources(lineBytes, kMaxRenderFrames, m_playbackDelay, &held);
    if (dropped <= 0)
        return;
    m_renderDrops += (DWORD)dropped;
    CZVLogInterface::Log(2, "CZVDXSoundApp: far-end audio %d ms ahead of the sound device; the oldest %d ms are dropped",
                         held / lineBytes * m_frameMs, dropped * m_frameMs);
}

bool CZVDXSoundApp::GetRenderDataFromRTBuf(BYTE* frame)
{
    const int coding = m_format[0];
    const int F = FrameBytes();
    const int S = FrameSamples();
    int lineBytes;
    if (IsLinear(coding)) {
        lineBytes = F;
        if (m_renderRing->Read(frame, (uint32_t)F) != (uint32_t)F)
            return false;
    } else if (IsG711(coding)) {
        // The line's G.711 is expanded here, at the edge of the device, which plays linear only.
        lineBytes = S;
        if (m_renderRing->Read(m_renderScratch.data(), (uint32_t)S) != (uint32_t)S)
            return false;
        if (coding == ZV_CODING_ULAW)
            ZVULawToLinearBytes(m_renderScratch.data(), S, frame);
        else
            ZVALawToLinearBytes(m_renderScratch.data(), S, frame);
    } else {
        if (!m_renderCodingLogged)
            CZVLogInterface::Log(1, "CZVDXSoundApp::GetRenderDataFromRTBuf system audio format is not 16bit PCM");
        m_renderCodingLogged = true;
        return false;
    }
    const uint32_t queued = m_renderRing->GetDataLen();
    if (queued > (uint32_t)(kMaxRenderFrames * lineBytes)) {
        // The channels' clock has run ahead of the device's: the oldest audio goes, to win the
        // latency back, but the playback delay's frames stay queued, so that the next frame
        // that comes a few ms late still finds one to play rather than silence.
        const uint32_t keep = (uint32_t)(m_playbackDelay * lineBytes);
        m_renderDrops += m_renderRing->Skip(queued - keep) / (uint32_t)lineBytes;
        CZVLogInterface::Log(1, "CZVDXSoundApp::GetRenderDataFromRTBuf m_hRTBufRender is greater than 200ms length. Reset!");
    }
    return true;
}

DWORD CZVDXSoundApp::RebasePosition(DWORD play, DWORD write) const
{
    const DWORD B = m_renderBuffer->GetSize();
    const DWORD F = (DWORD)FrameBytes();
    // The configured delay past the play cursor, but never into what the device has committed.
    DWORD ahead = (DWORD)m_playbackDelay * F;
    if (ahead + F > B)
        ahead = B > 2 * F ? B - 2 * F : 0;
    const DWORD committed = (write + B - play) % B;
    if (ahead < committed)
        ahead = committed;
    DWORD target = play + ahead;
    target = (target + F - 1) / F * F;
    return target % B;
}

void CZVDXSoundApp::WriteRenderBuffer()
{
    if (!m_renderBuffer)
        return;
    TrimClientQueues();
    const int F = FrameBytes();
    BYTE* frame = m_renderScratch.data() + F;  // the first F bytes serve the G.711 expansion
    memset(frame, 0, (size_t)F);
    const bool took = GetRenderDataFromRTBuf(frame);
    if (took && m_renderAgc)
        agc_wraper_process(m_renderAgc, reinterpret_cast<short*>(frame));

    const DWORD B = m_renderBuffer->GetSize();
    DWORD play = 0, write = 0;
    if (B >= (DWORD)F && m_renderBuffer->GetCursors(&play, &write) == ZV_SOUND_OK) {
        if (!m_renderValid) {
            m_renderPosition = RebasePosition(play, write);
            if (took)
                m_renderValid = true;
        } else {
            const DWORD window = (DWORD)m_frameMs * 80;
            if ((m_renderPosition + B - write) % B >= window) {
                const DWORD old = m_renderPosition;
                m_renderPosition = RebasePosition(play, write);
                CZVLogInterface::Log(4, "CurPlay:%d, CurWrite:%d, PlayCursor:%d. Play cursor reset to %d", (int)play,
                                     (int)write, (int)old, (int)m_renderPosition);
            }
        }
        ZVSoundLock lock;
        ZVSoundResult r = m_renderBuffer->Lock(m_renderPosition, (DWORD)F, &lock);
        if (r == ZV_SOUND_BUFFER_LOST) {
            CZVLogInterface::Log(1, "Render Buffer Lost!");
            m_renderBuffer->Restore();
            r = m_renderBuffer->Lock(m_renderPosition, (DWORD)F, &lock);
        }
        if (r != ZV_SOUND_OK) {
            CZVLogInterface::Log(1, "Cannot lock DirecSound secondary buffer");
            if (const char* why = LockFailureText(r))
                CZVLogInterface::Log(1, "%s", why);
        } else {
            memcpy(lock.part1, frame, lock.bytes1);
            if (lock.part2)
                memcpy(lock.part2, frame + lock.bytes1, lock.bytes2);
            m_renderBuffer->Unlock(lock);
        }
    }

    // What capture will be measured against; a stalled capture must not let it grow for ever.
    m_referenceRing->Write(frame, (uint32_t)F);
    const uint32_t limit = (uint32_t)(kMaxReferenceFrames * F);
    const uint32_t queued = m_referenceRing->GetDataLen();
    if (queued > limit) {
        const uint32_t dropped = m_referenceRing->Skip(queued - limit);
        m_referenceDrops += dropped / (uint32_t)F;
        if (!m_referenceStall)
            CZVLogInterface::Log(2, "CZVDXSoundApp: capture is %u ms behind playback; the oldest echo reference is dropped",
                                 (unsigned)(queued / kBytesPerMs));
        m_referenceStall = true;
    }
    if (B > 0)
        m_renderPosition = (m_renderPosition + (DWORD)F) % B;
}

void CZVDXSoundApp::CaptureFromDevice()
{
    DWORD cursor = 0, read = 0;
    if (m_captureBuffer->GetCursors(&cursor, &read) != ZV_SOUND_OK)
        return;
    const DWORD B = m_captureBuffer->GetSize();
    if (B == 0)
        return;
    const DWORD amount = (read + B - m_captureReadPosition) % B;
    if (amount == 0)
        return;
    ZVSoundLock lock;
    const ZVSoundResult r = m_captureBuffer->Lock(m_captureReadPosition, amount, &lock);
    if (r != ZV_SOUND_OK) {
        CZVLogInterface::Log(2, "VOZUZArovuZav::AdirirOredorudEzod cannot lock capture buffer %u", (unsigned)r);
        return;
    }
    if (lock.part1)
        m_captureRing->Write(lock.part1, lock.bytes1);
    if (lock.part2)
        m_captureRing->Write(lock.part2, lock.bytes2);
    m_captureBuffer->Unlock(lock);
    m_captureReadPosition = (m_captureReadPosition + amount) % B;
}

void CZVDXSoundApp::RaiseRawAudio(int slot, BYTE* frame)
{
    const int mode = m_settings.onDxAudio;
    ZVRawAudioHook hook = g_rawAudio.hook.load();
    if (mode == 0 || !hook || !m_mix)
        return;
    void* context = g_rawAudio.context.load();
    const int S = FrameSamples();
    int length = 0;
    const auto* samples = reinterpret_cast<const int16_t*>(frame);
    switch (mode) {
    case 1: linear2ulaw(samples, S, m_mix); length = S; break;
    case 2: linear2alaw(samples, S, m_mix); length = S; break;
    case 3: memcpy(m_mix, frame, (size_t)S * 2); length = S * 2; break;
    default: break;
    }
    const int64_t now = WallMs();
    for (const ZVSoundClient& c : m_clients)
        hook(context, slot, c.number, mode, m_mix, length, m_frameCounter, m_byteCounter, now);
    auto* out = reinterpret_cast<int16_t*>(frame);
    switch (mode) {
    case 1: ulaw2linear(m_mix, S, out); break;
    case 2: alaw2linear(m_mix, S, out); break;
    case 3: memcpy(frame, m_mix, (size_t)S * 2); break;
    default: break;
    }
}

void CZVDXSoundApp::RecordFrame()
{
    if (!m_recordEnabled.load() || !m_mix)
        return;
    const int S = FrameSamples();
    const int16_t* inputs[2] = {reinterpret_cast<const int16_t*>(m_near.data()),
                                reinterpret_cast<const int16_t*>(m_far.data())};
    auto* mixed = reinterpret_cast<int16_t*>(m_mix);
    ZVMixSamples(mixed, inputs, 2, S);
    for (ZVSoundClient& c : m_clients)
        if (c.file)
            ZV_FILE_Write(c.file, mixed, S * 2);
}

void CZVDXSoundApp::SendNear()
{
    const int coding = m_format[0];
    const int S = FrameSamples();
    const int F = FrameBytes();
    const auto* samples = reinterpret_cast<const int16_t*>(m_near.data());
    if (coding == ZV_CODING_ULAW) {
        linear2ulaw(samples, S, m_captureScratch.data());
        PutOutputFrame(m_frameCounter, m_byteCounter, m_captureScratch.data(), S);
    } else if (coding == ZV_CODING_ALAW) {
        linear2alaw(samples, S, m_captureScratch.data());
        PutOutputFrame(m_frameCounter, m_byteCounter, m_captureScratch.data(), S);
    } else if (IsLinear(coding)) {
        PutOutputFrame(m_frameCounter, m_byteCounter, m_near.data(), F);
    }
}

void CZVDXSoundApp::RunFrame(bool haveNear)
{
    const int F = FrameBytes();
    const int S = FrameSamples();
    auto* near = reinterpret_cast<short*>(m_near.data());
    auto* far = reinterpret_cast<short*>(m_far.data());
    memset(m_far.data(), 0, (size_t)F);
    if (m_referenceRing->Read(m_far.data(), (uint32_t)F) == (uint32_t)F)
        RaiseRawAudio(ZV_RAW_AUDIO_FAR, m_far.data());
    if (!haveNear || m_captureMute.load()) {
        memset(m_near.data(), 0, (size_t)F);
    } else if (m_echo->HasCanceller()) {
        m_echo->ProcessFrame(far, near, S);
    }
    RaiseRawAudio(ZV_RAW_AUDIO_NEAR, m_near.data());
    RecordFrame();
    SendNear();
    m_frameCounter++;
    m_byteCounter += (DWORD)F;
}

void CZVDXSoundApp::ProcessAudio()
{
    const int F = FrameBytes();
    if (m_captureBuffer) {
        CaptureFromDevice();
        int frames = 0;
        while (m_captureRing->GetDataLen() >= (uint32_t)F) {
            m_captureFlowing = true;
            const bool read = m_captureRing->Read(m_near.data(), (uint32_t)F) == (uint32_t)F;
            if (!read)
                memset(m_near.data(), 0, (size_t)F);
            if (read && m_captureAgc && !m_captureMute.load())
                agc_wraper_process(m_captureAgc, reinterpret_cast<short*>(m_near.data()));
            RunFrame(read);
            frames++;
        }
        if (frames > 0 && m_referenceRing->GetDataLen() <= (uint32_t)(kMaxReferenceFrames * F))
            m_referenceStall = false;
        // Until the microphone delivers, the reference must not run ahead of it, beyond the slack
        // that lets a late tick's two captured frames each find the far frame played with it.
        const uint32_t slack = (uint32_t)(kReferenceSlackFrames * F);
        if (frames == 0 && !m_captureFlowing && m_referenceRing->GetDataLen() > slack)
            m_referenceRing->Skip(m_referenceRing->GetDataLen() - slack);
    } else {
        RunFrame(false);
    }
    CheckRecording((DWORD)m_frameMs);
}
