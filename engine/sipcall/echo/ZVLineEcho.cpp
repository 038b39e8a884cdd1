#include "ZVLineEcho.h"

#include <cmath>
#include <new>
#include <vector>

#include "ZVDotProduct.h"
#include "ZVLog.h"

namespace {

// DC blocker y = x - x1 + R y1 with its corner near 20 Hz; the same filter on both sides, so the
// echo path the model sees is the true one.
constexpr float kHpfPole = 0.9844f;
// Geigel: the local talker is present when the received signal reaches half the far end's peak
// over the filter span (a line or hybrid returns at least 6 dB less than it is sent).
constexpr float kGeigelThreshold = 0.5f;
constexpr int kHangover = 240;  // 30 ms
constexpr int kPeakBlock = 16;
// The far end counts as talking above -50 dBFS over the span; below that the model neither
// adapts nor is trusted by the suppressor.
constexpr float kFarActiveRms = 104.0f;
constexpr float kStep = 0.5f;
// The suppressor acts once the residual has fallen 30 dB below the far end: by then it holds echo
// only, never a local talker, who is caught by the detector or sits far above that.
constexpr float kNlpRatio = 0.001f;
constexpr float kResidualSmoothing = 1.0f / 64.0f;
// The adaptation sees the residual clipped to kClip times its usual size, so a local talker the
// detector misses (a quiet start, a hiss) can only nudge the model; the usual size follows the
// clipped residual slowly, which still lets a changed echo path through within a few 100 ms.
constexpr float kClip = 2.0f;
constexpr float kScaleRate = 1.0f / 2048.0f;
constexpr float kInitialScale = 8192.0f;

struct CHighPass {
    float x1 = 0, y1 = 0;
    float Step(float x)
    {
        const float y = x - x1 + kHpfPole * y1;
        x1 = x;
        y1 = y;
        return y;
    }
};

int16_t Saturate(float v)
{
    if (v >= 32767.0f)
        return 32767;
    if (v <= -32767.0f)
        return -32767;
    return (int16_t)std::lround(v);
}

}  // namespace

struct echo_can_state_t {
    int taps = 0;
    int mode = 0;
    std::vector<float> w;     // the echo model
    std::vector<float> hist;  // the last taps sent samples, twice over so every window is contiguous
    int pos = 0;              // newest sample at hist[pos]
    double farEnergy = 0;     // sum of squares over the window
    std::vector<float> blockPeak;
    int blockIndex = 0, blockCount = 0;
    float farPeak = 0;
    int hangover = 0;
    float residual = 0;  // smoothed residual power
    float scale = kInitialScale;  // usual size of the residual while adapting
    CHighPass txHpf, rxHpf;
    bool farActive = false, nlpActive = false;

    void Flush()
    {
        std::fill(w.begin(), w.end(), 0.0f);
        std::fill(hist.begin(), hist.end(), 0.0f);
        std::fill(blockPeak.begin(), blockPeak.end(), 0.0f);
        pos = 0;
        farEnergy = 0;
        blockIndex = blockCount = 0;
        farPeak = 0;
        hangover = 0;
        residual = 0;
        scale = kInitialScale;
        txHpf = CHighPass();
        rxHpf = CHighPass();
        farActive = nlpActive = false;
    }

    void PushFar(float tx)
    {
        pos = pos == 0 ? taps - 1 : pos - 1;
        const float oldest = hist[pos];
        farEnergy += (double)tx * tx - (double)oldest * oldest;
        if (farEnergy < 0)
            farEnergy = 0;
        hist[pos] = tx;
        hist[pos + taps] = tx;

        // Peak of |tx| over the span, kept per block so that it costs nothing per tap.
        const float a = std::fabs(tx);
        if (a > blockPeak[blockIndex])
            blockPeak[blockIndex] = a;
        if (a > farPeak)
            farPeak = a;
        if (++blockCount == kPeakBlock) {
            blockCount = 0;
            blockIndex = (blockIndex + 1) % (int)blockPeak.size();
            blockPeak[blockIndex] = 0;
            float peak = 0;
            for (float p : blockPeak)
                peak = p > peak ? p : peak;
            farPeak = peak;
        }
    }
};

echo_can_state_t* echo_can_create(int len, int adaption_mode)
{
    if (len < 1 || len > ZV_ECHO_CAN_MAX_TAPS) {
        CZVLogInterface::Log(1, "echo_can_create: %d taps refused (1..%d)", len, ZV_ECHO_CAN_MAX_TAPS);
        return nullptr;
    }
    echo_can_state_t* ec = new (std::nothrow) echo_can_state_t;
    if (!ec) {
        CZVLogInterface::Log(1, "echo_can_create: out of memory");
        return nullptr;
    }
    try {
        ec->w.resize(len);
        ec->hist.resize(2 * len);
        // One block more than the span, so the peak always covers at least the whole span.
        ec->blockPeak.resize((len + kPeakBlock - 1) / kPeakBlock + 1);
    } catch (const std::bad_alloc&) {
        delete ec;
        CZVLogInterface::Log(1, "echo_can_create: out of memory");
        return nullptr;
    }
    ec->taps = len;
    ec->mode = adaption_mode;
    ec->Flush();
    return ec;
}

void echo_can_free(echo_can_state_t* ec) { delete ec; }

void echo_can_flush(echo_can_state_t* ec)
{
    if (ec)
        ec->Flush();
}

void echo_can_adaption_mode(echo_can_state_t* ec, int adaption_mode)
{
    if (ec)
        ec->mode = adaption_mode;
}

int16_t echo_can_hpf_tx(echo_can_state_t* ec, int16_t tx)
{
    if (!ec || !(ec->mode & ZV_ECHO_CAN_USE_TX_HPF))
        return tx;
    return Saturate(ec->txHpf.Step((float)tx));
}

int16_t echo_can_update(echo_can_state_t* ec, int16_t tx, int16_t rx)
{
    if (!ec)
        return rx;
    const float near = (ec->mode & ZV_ECHO_CAN_USE_RX_HPF) ? ec->rxHpf.Step((float)rx) : (float)rx;
    ec->PushFar((float)tx);

    const float* x = &ec->hist[ec->pos];
    const float e = near - ZVDotProduct(ec->w.data(), x, ec->taps);

    if (std::fabs(near) >= kGeigelThreshold * ec->farPeak)
        ec->hangover = kHangover;
    else if (ec->hangover > 0)
        ec->hangover--;
    const bool doubleTalk = ec->hangover > 0;

    const double farPower = ec->farEnergy / ec->taps;
    ec->farActive = farPower > (double)kFarActiveRms * kFarActiveRms;
    if ((ec->mode & ZV_ECHO_CAN_USE_ADAPTION) && ec->farActive && !doubleTalk) {
        const float limit = kClip * ec->scale;
        const float clipped = e > limit ? limit : (e < -limit ? -limit : e);
        ec->scale += kScaleRate * (std::fabs(clipped) - ec->scale);
        if (ec->scale < 1.0f)
            ec->scale = 1.0f;
        ZVAddScaled(ec->w.data(), x, (float)(kStep * clipped / (ec->farEnergy + 1.0)), ec->taps);
    }

    ec->residual += kResidualSmoothing * (e * e - ec->residual);
    ec->nlpActive = (ec->mode & ZV_ECHO_CAN_USE_NLP) && ec->farActive && !doubleTalk &&
                    ec->residual < kNlpRatio * farPower;
    if (ec->nlpActive)
        return (ec->mode & ZV_ECHO_CAN_USE_CLIP) ? 0 : Saturate(0.25f * e);
    return Saturate(e);
}

ZVLineEchoProbe echo_can_probe(const echo_can_state_t* ec)
{
    if (!ec)
        return ZVLineEchoProbe{false, false, false, 0};
    return ZVLineEchoProbe{ec->hangover > 0, ec->farActive, ec->nlpActive, ec->hangover};
}
