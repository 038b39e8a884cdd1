#include "zvcapturefx.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>
#include <new>

#include "zvplatformlog.h"

namespace {

bool Check(int rc, const char* step)
{
    if (rc == webrtc::AudioProcessing::kNoError)
        return true;
    ZVPlatformLog(1, "Capture effects: %s failed (%d)", step, rc);
    return false;
}

}  // namespace

bool CZVCaptureEffects::Open(bool echoCancellation, bool noiseSuppression)
{
    Close();
    // The device cannot tell the echo's delay exactly, so the canceller estimates it; with the
    // short filter that search takes over 15 s to find a 150 ms echo, with the extended one
    // (128 ms) it holds from the first seconds.
    webrtc::Config config;
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    m_apm = webrtc::AudioProcessing::Create(config);
    m_frame = new (std::nothrow) webrtc::AudioFrame;
    if (!m_apm || !m_frame) {
        ZVPlatformLog(1, "Capture effects cannot be created; the microphone passes unchanged");
        Close();
        return false;
    }
    // Every stream at the device's rate: left at the library's defaults, the first reverse step
    // is refused.
    webrtc::ProcessingConfig streams;
    for (webrtc::StreamConfig& s : streams.streams) {
        s.set_sample_rate_hz(kRate);
        s.set_num_channels(1);
    }
    bool ok = Check(m_apm->Initialize(streams), "Initialize");
    if (ok && echoCancellation) {
        webrtc::EchoCancellation* aec = m_apm->echo_cancellation();
        ok = Check(aec->enable_drift_compensation(false), "echo drift compensation") &&
             Check(aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression), "echo suppression level") &&
             Check(aec->Enable(true), "echo cancellation");
    }
    if (ok && noiseSuppression) {
        webrtc::NoiseSuppression* ns = m_apm->noise_suppression();
        ok = Check(ns->set_level(webrtc::NoiseSuppression::kModerate), "noise suppression level") &&
             Check(ns->Enable(true), "noise suppression");
    }
    if (!ok) {
        ZVPlatformLog(1, "Capture effects not available; the microphone passes unchanged");
        Close();
        return false;
    }
    m_failures = 0;
    return true;
}

void CZVCaptureEffects::Close()
{
    delete m_apm;
    delete m_frame;
    m_apm = nullptr;
    m_frame = nullptr;
}

void CZVCaptureEffects::SetStreamDelayMs(int ms)
{
    // The library accepts 0..500 ms and warns beyond it.
    m_delayMs = ms < 0 ? 0 : (ms > 500 ? 500 : ms);
}

void CZVCaptureEffects::ProcessFrame(const short* played, short* captured, int samples)
{
    if (!m_apm || !played || !captured || samples <= 0)
        return;
    if (samples % kChunk) {
        if (m_failures++ == 0)
            ZVPlatformLog(1, "Capture effects: a frame of %d samples is not a whole number of 10 ms steps; passed unchanged",
                          samples);
        return;
    }
    webrtc::AudioFrame& f = *m_frame;
    for (int off = 0; off < samples; off += kChunk) {
        f.UpdateFrame(0, 0, played + off, kChunk, kRate, webrtc::AudioFrame::kNormalSpeech,
                      webrtc::AudioFrame::kVadUnknown, 1);
        int rc = m_apm->ProcessReverseStream(&f);
        if (rc == webrtc::AudioProcessing::kNoError) {
            f.UpdateFrame(0, 0, captured + off, kChunk, kRate, webrtc::AudioFrame::kNormalSpeech,
                          webrtc::AudioFrame::kVadUnknown, 1);
            m_apm->set_stream_delay_ms(m_delayMs);
            rc = m_apm->ProcessStream(&f);
        }
        if (rc == webrtc::AudioProcessing::kNoError)
            memcpy(captured + off, f.data_, kChunk * sizeof(short));
        else if (m_failures++ == 0)
            ZVPlatformLog(1, "Capture effects: a 10 ms step was refused (%d); passed unchanged", rc);
    }
}
