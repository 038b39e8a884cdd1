// Cost of one 20 ms frame (160 samples) through each echo mode, beside the bare work it rests on,
// on the simulated 30 ms echo path so the adaptive filters run as in a call:
//   mode 1 (our line echo canceller) beside a plain 160-tap FIR over the same frame (the same
//   vectorised dot product, no adaptation);
//   mode 2 (ZVEchoCanceller) beside mode 4's bare speexdsp calls;
//   mode 4 through the echo step beside speex_echo_playback + speex_echo_capture;
//   mode 3 (capture effects) beside two ProcessReverseStream + ProcessStream.
#include <benchmark/benchmark.h>

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>
#include <vector>

#include "echo_frames.h"
#include "ZVDotProduct.h"
#include "ZVEchoPath.h"
#include "zvcapturefx.h"

namespace {

using zvbench::CFrames;
using zvbench::Frames;
using zvbench::kFrame;

// The canceller is opened once, outside the timed loop, so its state carries over from frame to
// frame. Next() is inside the loop, so its cost counts here, as it does in the reference
// benchmarks, and differences between the figures stay meaningful.
void RunEchoPath(benchmark::State& state, int mode)
{
    CFrames& f = Frames();
    CZVEchoPath path;
    if (!path.Open(mode, kFrame)) {
        state.SkipWithError("echo mode cannot be opened");
        return;
    }
    for (auto _ : state) {
        f.Next();
        path.ProcessFrame(f.far, f.mic, kFrame);
        benchmark::DoNotOptimize(f.mic);
    }
}

void BM_Mode1_LineEcho(benchmark::State& state) { RunEchoPath(state, 1); }
BENCHMARK(BM_Mode1_LineEcho);

void BM_Mode1_Ref_PlainFir160(benchmark::State& state)
{
    CFrames& f = Frames();
    // The history is twice the filter length because each sample is stored twice, 160 apart. The
    // 160 samples from pos on are then contiguous for the dot product, with no split at the wrap.
    std::vector<float> w(kFrame), hist(2 * kFrame);
    // Fixed weights between -0.06 and 0.06: i = 0 gives -0.06, i = 1 gives 0.01, i = 2 gives
    // -0.05.
    for (int i = 0; i < kFrame; i++)
        w[i] = 0.01f * (float)((i * 7) % 13 - 6);
    int pos = 0;
    for (auto _ : state) {
        f.Next();
        for (int n = 0; n < kFrame; n++) {
            // Stepping backwards puts the newest sample first. From pos 0 it wraps to 159: the
            // sample goes to 159 and 319, and the product reads 159 to 318, inside the 320
            // entries.
            pos = pos == 0 ? kFrame - 1 : pos - 1;
            hist[pos] = hist[pos + kFrame] = f.far[n];
            f.mic[n] = (short)(f.mic[n] - (int)ZVDotProduct(w.data(), &hist[pos], kFrame));
        }
        benchmark::DoNotOptimize(f.mic);
    }
}
BENCHMARK(BM_Mode1_Ref_PlainFir160);

void BM_Mode2_NlmsCanceller(benchmark::State& state) { RunEchoPath(state, 2); }
BENCHMARK(BM_Mode2_NlmsCanceller);

void BM_Mode4_Speex(benchmark::State& state) { RunEchoPath(state, 4); }
BENCHMARK(BM_Mode4_Speex);

// The reference of modes 2 and 4.
void BM_Mode4_Ref_SpeexBare(benchmark::State& state)
{
    CFrames& f = Frames();
    // The filter length is in samples: 2560 is 16 frames, or 320 ms at 8000 Hz.
    SpeexEchoState* st = speex_echo_state_init(kFrame, 2560);
    short out[kFrame];
    for (auto _ : state) {
        f.Next();
        // Playback queues the far frame that capture then cancels against, so it goes first.
        speex_echo_playback(st, f.far);
        speex_echo_capture(st, f.mic, out);
        // Capture writes to its own buffer; the copy leaves the result in f.mic, as the other
        // modes do, and is part of the measured time.
        memcpy(f.mic, out, sizeof(out));
        benchmark::DoNotOptimize(f.mic);
    }
    speex_echo_state_destroy(st);
}
BENCHMARK(BM_Mode4_Ref_SpeexBare);

void BM_Mode3_CaptureEffects(benchmark::State& state)
{
    CFrames& f = Frames();
    CZVCaptureEffects fx;
    if (!fx.Open()) {
        state.SkipWithError("capture effects cannot be opened");
        return;
    }
    // Set once here, whereas the bare reference sets it before every ProcessStream.
    fx.SetStreamDelayMs(30);
    for (auto _ : state) {
        f.Next();
        fx.ProcessFrame(f.far, f.mic, kFrame);
        benchmark::DoNotOptimize(f.mic);
    }
}
BENCHMARK(BM_Mode3_CaptureEffects);

void BM_Mode3_Ref_WebrtcBare(benchmark::State& state)
{
    CFrames& f = Frames();
    webrtc::Config config;
    // The config takes ownership of these option objects, so they are not deleted here.
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
    webrtc::ProcessingConfig streams;
    for (webrtc::StreamConfig& s : streams.streams) {
        s.set_sample_rate_hz(8000);
        s.set_num_channels(1);
    }
    apm->Initialize(streams);
    // With drift compensation on, ProcessStream would also need a drift value for every chunk.
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
    apm->noise_suppression()->Enable(true);
    webrtc::AudioFrame* frame = new webrtc::AudioFrame;
    frame->sample_rate_hz_ = 8000;
    frame->num_channels_ = 1;
    // ProcessStream takes 10 ms at a time, 80 samples at 8000 Hz, so each frame needs two rounds,
    // at offsets 0 and 80.
    frame->samples_per_channel_ = 80;
    for (auto _ : state) {
        f.Next();
        for (int off = 0; off < kFrame; off += 80) {
            memcpy(frame->data_, f.far + off, 80 * sizeof(short));
            // The far chunk goes in before the near chunk that may hold its echo. One frame object
            // serves both, so the near samples are copied in only after this call.
            apm->ProcessReverseStream(frame);
            memcpy(frame->data_, f.mic + off, 80 * sizeof(short));
            // ProcessStream clears the delay setting, and the echo canceller needs it again for
            // the next chunk.
            apm->set_stream_delay_ms(30);
            apm->ProcessStream(frame);
            memcpy(f.mic + off, frame->data_, 80 * sizeof(short));
        }
        benchmark::DoNotOptimize(f.mic);
    }
    delete frame;
    delete apm;
}
BENCHMARK(BM_Mode3_Ref_WebrtcBare);

}  // namespace

BENCHMARK_MAIN();
