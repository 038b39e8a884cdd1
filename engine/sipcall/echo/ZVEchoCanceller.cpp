/*
 * Removes the far end's echo from the microphone signal, one pair of samples at a time. Each call
 * filters the microphone, tracks the far end's recent peak, subtracts the echo the weights predict
 * and then corrects the weights unless a local talker is detected. The filters, peaks and history
 * carry over from call to call, so pairs must arrive in order. The static entry points add
 * handling of a null canceller.
 */
#include "ZVEchoCanceller.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZVConfig.h"
#include "ZVDotProduct.h"
#include "ZVLog.h"

namespace {

// Symmetric 13-tap high-pass at about 300 Hz: keeps hum and rumble out of the adaptation.
const float kHighPass[13] = {
    -0.043183226f, -0.046636667f, -0.049576525f, -0.051936015f, -0.053661242f, -0.054712527f, 0.825985134f,
    -0.054712527f, -0.053661242f, -0.051936015f, -0.049576525f, -0.046636667f, -0.043183226f,
};

// First-order high-pass that whitens speech before it drives the adaptation.
constexpr float kWhitenGain = 0.105831884f;
constexpr float kWhitenPole = 0.78833646f;

constexpr float kDcStep = 0.01f;
constexpr float kGeigelThreshold = 0.5f;
constexpr float kStep = 0.7f;
constexpr float kResidualGain = 0.25f;  // -12 dB while only the far end talks

float ClampAmbient(float level)
{
    // NaN fails both comparisons and would be returned as the level, so it is caught first. An
    // infinity also becomes the minimum, not the maximum.
    if (!std::isfinite(level) || level < ZVEchoCanceller::kMinAmbient)
        return ZVEchoCanceller::kMinAmbient;
    return level > ZVEchoCanceller::kMaxAmbient ? ZVEchoCanceller::kMaxAmbient : level;
}

double Floor(float level) { return (double)ZVEchoCanceller::kTaps * level * level; }

short ToSample(float v)
{
    if (v > 32767.0f)
        return 32767;
    if (v < -32767.0f)
        return -32767;
    return (short)std::lround(v);
}

}  // namespace

ZVEchoCanceller::ZVEchoCanceller() { m_energy = Floor(m_ambient); }

void ZVEchoCanceller::SetAmbient(float level)
{
    const float clamped = ClampAmbient(level);
    // Only the floor part of the sum changes, so the squares of the window stay counted even when
    // the level is set while the canceller runs.
    m_energy += Floor(clamped) - Floor(m_ambient);
    m_ambient = clamped;
}

void ZVEchoCanceller::Clear()
{
    // The assignment below restores the default level and its floor, so the level is saved first
    // and SetAmbient then swaps the floors.
    const float ambient = m_ambient;
    *this = ZVEchoCanceller();
    SetAmbient(ambient);
}

short ZVEchoCanceller::ProcessSample(short d, short x)
{
    // 1-2: microphone without DC and below 300 Hz.
    m_micDc += kDcStep * ((float)d - m_micDc);
    // Newest sample first. The taps are symmetric, so s lags the microphone by 6 samples and the
    // weights learn the echo with that extra delay.
    memmove(m_hp + 1, m_hp, 12 * sizeof(float));
    m_hp[0] = (float)d - m_micDc;
    float s = 0;
    for (int i = 0; i < 13; i++)
        s += kHighPass[i] * m_hp[i];

    // 3: far end without DC.
    m_farDc += kDcStep * ((float)x - m_farDc);
    const float xs = (float)x - m_farDc;

    // 4: Geigel double-talk detection against the far end's peak of the last 640 samples.
    const float ax = std::fabs(xs);
    if (ax > m_blockPeak[m_blockIndex])
        m_blockPeak[m_blockIndex] = ax;
    if (ax > m_peakOfPeaks)
        m_peakOfPeaks = ax;
    // Within a block the peak can only rise. Every 16 samples it is recomputed before the oldest
    // block is cleared, so it still covers 640 samples while the new block fills.
    if (++m_blockCount == kBlock) {
        float peak = 0;
        for (float p : m_blockPeak)
            peak = p > peak ? p : peak;
        m_peakOfPeaks = peak;
        m_blockCount = 0;
        m_blockIndex = (m_blockIndex + 1) % kBlocks;
        m_blockPeak[m_blockIndex] = 0;
    }
    // With a silent far end the peak is 0 and the test holds even for s = 0, so the microphone
    // passes at full gain and the weights stay put.
    if (std::fabs(s) >= kGeigelThreshold * m_peakOfPeaks)
        m_hangover = kHangover;
    if (m_hangover > 0)
        m_hangover--;
    const bool doubleTalk = m_hangover > 0;

    // 5: NLMS on pre-whitened far end and error.
    const int j = m_j;
    m_x[j] = xs;
    m_xf[j] = kWhitenGain * (xs - m_xPrevIn) + kWhitenPole * m_xPrevOut;
    m_xPrevIn = xs;
    m_xPrevOut = m_xf[j];
    const float e = s - ZVDotProduct(m_w, m_x + j, kTaps);
    // Checked before e enters the whitening state or the weights; a NaN weight would otherwise
    // spoil every later sample.
    if (!std::isfinite(e)) {
        CZVLogInterface::Log(1, "ZVEchoCanceller: non-finite residual, canceller reset");
        Clear();
        return d;
    }
    const float ef = kWhitenGain * (e - m_ePrevIn) + kWhitenPole * m_ePrevOut;
    m_ePrevIn = e;
    m_ePrevOut = ef;
    m_energy += (double)(m_xf[j] * m_xf[j]) - (double)(m_xf[j + kTaps - 1] * m_xf[j + kTaps - 1]);
    if (!doubleTalk) {
        // The ambient floor inside m_energy is at least 640, which keeps this divisor away from
        // zero during silence.
        const float mu = kStep * ef / (float)m_energy;
        ZVAddScaled(m_w, m_xf + j, mu, kTaps);
    }
    // History is written downwards, so the window m_x[j..j+639] runs from newest to oldest, in
    // step with m_w. After slot 0 the newest 639 samples move to slots 81..719 and writing resumes
    // at 80.
    if (--m_j < 0) {
        m_j = kSpare;
        memmove(m_x + kSpare + 1, m_x, (kTaps - 1) * sizeof(float));
        memmove(m_xf + kSpare + 1, m_xf, (kTaps - 1) * sizeof(float));
    }

    // 6-7
    return ToSample(doubleTalk ? e : kResidualGain * e);
}

bool ZVEchoCanceller::ParseAmbient(const char* text, float* level)
{
    if (!text)
        return false;
    char* end = nullptr;
    const double v = strtod(text, &end);
    // strtod also accepts "nan" and "inf", hence the finite check; end == text means no number was
    // found, as in "abc".
    if (end == text || !std::isfinite(v))
        return false;
    while (*end == ' ' || *end == '\t')
        end++;
    if (*end)
        return false;
    *level = (float)v;
    return true;
}

float ZVEchoCanceller::AmbientFromConfig()
{
    const char* text = CZVCfgInterface::GetString("zvsrv.sip.echo.can.ambient", "6.0");
    float level = kDefaultAmbient;
    if (!ParseAmbient(text, &level)) {
        CZVLogInterface::Log(2, "zvsrv.sip.echo.can.ambient \"%s\" is not a number; using 6.0", text ? text : "");
        return kDefaultAmbient;
    }
    const float clamped = ClampAmbient(level);
    if (clamped != level)
        CZVLogInterface::Log(2, "zvsrv.sip.echo.can.ambient %s is out of range; using %g", text, clamped);
    return clamped;
}

ZVEchoCanceller* ZVEchoCanceller::Create()
{
    ZVEchoCanceller* canceller = new (std::nothrow) ZVEchoCanceller();
    if (!canceller)
        CZVLogInterface::Log(1, "ZVEchoCanceller: cannot create the canceller; the microphone passes unchanged");
    return canceller;
}

void ZVEchoCanceller::SetAmbient(ZVEchoCanceller* canceller, float level)
{
    if (canceller)
        canceller->SetAmbient(level);
}

// Clears a live canceller in place and returns the same pointer. Null creates one with the default
// level, so the caller must keep the result.
ZVEchoCanceller* ZVEchoCanceller::Reset(ZVEchoCanceller* canceller)
{
    if (!canceller)
        return Create();
    canceller->Clear();
    return canceller;
}

short ZVEchoCanceller::Process(ZVEchoCanceller* canceller, short nearSample, short farSample)
{
    return canceller ? canceller->ProcessSample(nearSample, farSample) : nearSample;
}

void ZVEchoCanceller::Destroy(ZVEchoCanceller* canceller) { delete canceller; }
