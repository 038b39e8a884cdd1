// The capture effects a sound device offers beside its microphone: acoustic echo cancellation
// against what the device plays, and noise suppression. Echo mode 3 of the engine relies on them
// instead of running a canceller of its own. Built on webrtc-audio-processing at 8000 Hz mono,
// in 10 ms steps; without them (creation refused) the microphone passes unchanged.
#pragma once

namespace webrtc {
class AudioProcessing;
class AudioFrame;
}  // namespace webrtc

class CZVCaptureEffects {
public:
    static constexpr int kRate = 8000;
    static constexpr int kChunk = 80;  // 10 ms, the step the effects work in

    CZVCaptureEffects() = default;
    ~CZVCaptureEffects() { Close(); }
    CZVCaptureEffects(const CZVCaptureEffects&) = delete;
    CZVCaptureEffects& operator=(const CZVCaptureEffects&) = delete;

    // Creates the effects with the echo canceller finding the echo's delay by itself; false (logged)
    // when the library refuses, and the frames then pass unchanged.
    bool Open(bool echoCancellation = true, bool noiseSuppression = true);
    void Close();
    bool IsOpen() const { return m_apm != nullptr; }

    // Time from a sample being handed to the speaker to its echo being handed to ProcessFrame,
    // as far as the device knows it (0 when it does not: the canceller then searches for it).
    void SetStreamDelayMs(int ms);

    // played: the frame the speaker just received; captured: the microphone frame of the same
    // moment, replaced by the processed one. samples must be a whole number of 10 ms steps;
    // other frames, and steps the library refuses, stay unchanged (the first refusal is logged).
    void ProcessFrame(const short* played, short* captured, int samples);

    int Failures() const { return m_failures; }

private:
    webrtc::AudioProcessing* m_apm = nullptr;
    webrtc::AudioFrame* m_frame = nullptr;
    int m_delayMs = 0;
    int m_failures = 0;
};
