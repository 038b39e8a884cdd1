// A simulated echo path for measuring echo cancellers without a sound card: two speech-like voices
// (a pulse train through three formant resonators, spoken in syllables), a far voice that is
// played and comes back delayed through a decaying random response, a near voice that talks over
// it and alone, and the measures that tell how well a canceller did. Everything is seeded, so two
// runs give the same figures. Header-only: the platform and the engine tests both use it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace ZVEchoSim {

constexpr int kRate = 8000;
constexpr int kFrame = 160;
constexpr double kFullScale = 32768.0;

// Small deterministic generator so the signals do not depend on the standard library's
// distributions.
class CRandom {
public:
    explicit CRandom(uint64_t seed) : m_state(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t Next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return m_state;
    }
    double Uniform() { return (double)(Next() >> 11) * (1.0 / 9007199254740992.0); }
    double Range(double lo, double hi) { return lo + (hi - lo) * Uniform(); }
    double Gauss()
    {
        double u1 = std::max(Uniform(), 1e-300), u2 = Uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2);
    }

private:
    uint64_t m_state;
};

struct CStretch {
    double from, to;  // seconds
};

// Two-pole resonator at a formant frequency, unity gain at its peak.
struct CResonator {
    double a1 = 0, a2 = 0, g = 1, y1 = 0, y2 = 0;
    void Tune(double freq, double bandwidth)
    {
        double r = std::exp(-M_PI * bandwidth / kRate);
        double th = 2.0 * M_PI * freq / kRate;
        a1 = 2.0 * r * std::cos(th);
        a2 = -r * r;
        g = (1.0 - r) * std::sqrt(1.0 - 2.0 * r * std::cos(2.0 * th) + r * r);
    }
    double Step(double x)
    {
        double y = g * x + a1 * y1 + a2 * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

inline void Normalise(std::vector<double>& seg, double rms)
{
    double sum = 0;
    for (double x : seg)
        sum += x * x;
    if (sum > 0) {
        const double k = rms / std::sqrt(sum / seg.size());
        for (double& x : seg)
            x *= k;
    }
}

// A voice talking in the given stretches: syllables at 2-3 Hz, each voiced on a pitch of
// 100-220 Hz with a slight glide and a vowel's three formants; the active speech is scaled to
// levelDbfs RMS.
inline std::vector<double> MakeVoice(uint64_t seed, double seconds, const std::vector<CStretch>& talk,
                                     double levelDbfs = -20.0)
{
    static const double kVowels[][3] = {
        {730, 1090, 2440}, {270, 2290, 3010}, {300, 870, 2240}, {530, 1840, 2480}, {570, 840, 2410}, {660, 1720, 2410},
    };
    constexpr double kBreath = 0.05, kJitter = 0.01, kHiss = 0.3;
    CRandom rnd(seed);
    const int n = (int)(seconds * kRate);
    std::vector<double> v(n, 0.0);
    std::vector<char> active(n, 0);
    CResonator f1, f2, f3;
    std::vector<double> seg;
    double phase = 0;
    for (const CStretch& s : talk) {
        int pos = (int)(s.from * kRate);
        const int end = std::min(n, (int)(s.to * kRate));
        while (pos < end) {
            const int period = (int)(kRate / rnd.Range(2.0, 3.0));
            const int voiced = (int)(period * rnd.Range(0.6, 0.85));
            const double f0 = rnd.Range(100.0, 220.0);
            const double glide = rnd.Range(-0.1, 0.1);
            const double* vowel = kVowels[rnd.Next() % 6];
            f1.Tune(vowel[0], 80);
            f2.Tune(vowel[1], 110);
            f3.Tune(vowel[2], 160);
            // Half the syllables open with a hiss 10 dB below the vowel, as consonants do.
            int hiss = 0;
            if (rnd.Uniform() < 0.5) {
                hiss = (int)(kRate * rnd.Range(0.03, 0.07));
                CResonator fr;
                fr.Tune(rnd.Range(2500.0, 3500.0), 900);
                seg.resize(hiss);
                for (double& x : seg)
                    x = fr.Step(rnd.Gauss());
                Normalise(seg, kHiss);
                for (int i = 0; i < hiss && pos + i < end; i++) {
                    v[pos + i] = std::sin(M_PI * i / hiss) * seg[i];
                    active[pos + i] = 1;
                }
            }
            seg.resize(voiced);
            for (int i = 0; i < voiced; i++) {
                phase += f0 * (1.0 + glide * i / voiced) / kRate;
                // Glottal pulses with a little jitter and breath noise, as a voice has.
                double pulse = kBreath * rnd.Gauss();
                if (phase >= 1.0) {
                    phase -= 1.0 + kJitter * rnd.Gauss();
                    pulse += 1.0;
                }
                seg[i] = f3.Step(f2.Step(f1.Step(pulse)));
            }
            Normalise(seg, 1.0);
            for (int i = 0; i < voiced && pos + hiss + i < end; i++) {
                // Rises and falls over a quarter of the syllable each, steady between.
                const double t = (double)i / voiced;
                const double edge = std::min(1.0, std::min(t, 1.0 - t) / 0.25);
                v[pos + hiss + i] = (0.5 - 0.5 * std::cos(M_PI * edge)) * seg[i];
                active[pos + hiss + i] = 1;
            }
            pos += period;
        }
    }
    double sum = 0;
    int count = 0;
    for (int i = 0; i < n; i++)
        if (active[i]) {
            sum += v[i] * v[i];
            count++;
        }
    if (count && sum > 0) {
        const double scale = kFullScale * std::pow(10.0, levelDbfs / 20.0) / std::sqrt(sum / count);
        for (double& x : v)
            x *= scale;
    }
    return v;
}

inline void AddNoise(std::vector<double>& v, uint64_t seed, double rmsLsb)
{
    CRandom rnd(seed);
    for (double& x : v)
        x += rmsLsb * rnd.Gauss();
}

inline short ToSample(double x)
{
    return (short)std::lround(std::clamp(x, -32768.0, 32767.0));
}

// The acoustic or line path from what is played to what the microphone hears.
struct CEchoPath {
    const char* name;
    int delayMs;
    double lossDb;  // the path's attenuation, positive
    int tailMs;
};

inline const CEchoPath kPathL{"L", 4, 10.0, 2};
inline const CEchoPath kPathR{"R", 30, 6.0, 40};
inline const CEchoPath kPathF{"F", 150, 6.0, 40};

// Random taps decaying by 40 dB over the tail, scaled to unit energy and then to the path's loss.
inline std::vector<double> MakeResponse(const CEchoPath& path, uint64_t seed)
{
    CRandom rnd(seed);
    const int taps = std::max(1, path.tailMs * kRate / 1000);
    std::vector<double> h(taps);
    double energy = 0;
    for (int k = 0; k < taps; k++) {
        h[k] = rnd.Gauss() * std::pow(0.01, (double)k / taps);
        energy += h[k] * h[k];
    }
    const double scale = std::pow(10.0, -path.lossDb / 20.0) / std::sqrt(energy);
    for (double& x : h)
        x *= scale;
    return h;
}

// One 20 s conversation: the far voice talks 0-17 s, the near voice 12-14 s (double talk) and
// 17.5-20 s (alone); the far end falls silent at 17 s.
struct CScenario {
    double seconds = 20.0;
    std::vector<short> far;     // what is played
    std::vector<double> echo;   // what of it reaches the microphone
    std::vector<double> nearVoice;  // the local talker, clean
    std::vector<short> mic;     // echo + near voice + noise
    CStretch farOnly{8.0, 12.0}, doubleTalk{12.0, 14.0}, afterDoubleTalk{15.0, 17.0}, nearOnly{18.0, 20.0};
};

inline CScenario MakeScenario(const CEchoPath& path, uint64_t seed = 1)
{
    CScenario sc;
    std::vector<double> far = MakeVoice(seed * 101 + 1, sc.seconds, {{0.0, 17.0}});
    AddNoise(far, seed * 101 + 2, 3.0);
    sc.nearVoice = MakeVoice(seed * 101 + 3, sc.seconds, {{12.0, 14.0}, {17.5, 20.0}});
    const std::vector<double> h = MakeResponse(path, seed * 101 + 4);
    const int n = (int)far.size();
    const int delay = path.delayMs * kRate / 1000;
    sc.far.resize(n);
    for (int i = 0; i < n; i++)
        sc.far[i] = ToSample(far[i]);
    sc.echo.assign(n, 0.0);
    for (int i = 0; i < n; i++) {
        double acc = 0;
        for (int k = 0; k < (int)h.size(); k++) {
            const int j = i - delay - k;
            if (j < 0)
                break;
            acc += h[k] * sc.far[j];
        }
        sc.echo[i] = acc;
    }
    std::vector<double> mic(n);
    for (int i = 0; i < n; i++)
        mic[i] = sc.echo[i] + sc.nearVoice[i];
    AddNoise(mic, seed * 101 + 5, 3.0);
    sc.mic.resize(n);
    for (int i = 0; i < n; i++)
        sc.mic[i] = ToSample(mic[i]);
    return sc;
}

// A canceller under test: given the played frame and the microphone frame, it replaces the
// microphone frame by its output (and may change its copy of the played frame).
using FrameCanceller = std::function<void(short* far, short* mic, int samples)>;

inline std::vector<short> Run(const CScenario& sc, const FrameCanceller& canceller)
{
    std::vector<short> out(sc.mic);
    std::vector<short> far(sc.far);
    for (size_t pos = 0; pos + kFrame <= out.size(); pos += kFrame)
        canceller(&far[pos], &out[pos], kFrame);
    return out;
}

struct CMeasures {
    double erle = 0;         // dB, far-only 8-12 s
    double erleAfterDt = 0;  // dB, far-only after the double talk
    double nearLoss = 0;     // dB, near-only
    double similarity = 0;   // double talk, 0..1
};

inline double SumSquares(const std::vector<double>& v, CStretch w)
{
    double a = 0;
    for (int i = (int)(w.from * kRate); i < (int)(w.to * kRate) && i < (int)v.size(); i++)
        a += v[i] * v[i];
    return a;
}

inline double SumSquares(const std::vector<short>& v, CStretch w)
{
    double a = 0;
    for (int i = (int)(w.from * kRate); i < (int)(w.to * kRate) && i < (int)v.size(); i++)
        a += (double)v[i] * v[i];
    return a;
}

inline double RatioDb(double a, double b) { return 10.0 * std::log10((a + 1e-9) / (b + 1e-9)); }

// Best normalised correlation of the output with the near voice over lags 0..32 samples.
inline double Similarity(const std::vector<short>& out, const std::vector<double>& nearVoice, CStretch w)
{
    const int from = (int)(w.from * kRate), to = (int)(w.to * kRate);
    double best = 0;
    for (int lag = 0; lag <= 32; lag++) {
        double xy = 0, xx = 0, yy = 0;
        for (int i = from; i + lag < to && i + lag < (int)out.size(); i++) {
            xy += out[i + lag] * nearVoice[i];
            xx += (double)out[i + lag] * out[i + lag];
            yy += nearVoice[i] * nearVoice[i];
        }
        if (xx > 0 && yy > 0)
            best = std::max(best, xy / std::sqrt(xx * yy));
    }
    return best;
}

// Energies pooled over several conversations, so that one unlucky syllable does not decide a
// figure; the similarity is their mean.
class CTally {
public:
    void Add(const CScenario& sc, const std::vector<short>& out)
    {
        m_echo += SumSquares(sc.echo, sc.farOnly);
        m_out += SumSquares(out, sc.farOnly);
        m_echoAfter += SumSquares(sc.echo, sc.afterDoubleTalk);
        m_outAfter += SumSquares(out, sc.afterDoubleTalk);
        m_mic += SumSquares(sc.mic, sc.nearOnly);
        m_outNear += SumSquares(out, sc.nearOnly);
        m_similarity += Similarity(out, sc.nearVoice, sc.doubleTalk);
        m_runs++;
    }
    CMeasures Result() const
    {
        CMeasures m;
        m.erle = RatioDb(m_echo, m_out);
        m.erleAfterDt = RatioDb(m_echoAfter, m_outAfter);
        m.nearLoss = RatioDb(m_mic, m_outNear);
        m.similarity = m_runs ? m_similarity / m_runs : 0;
        return m;
    }

private:
    double m_echo = 0, m_out = 0, m_echoAfter = 0, m_outAfter = 0, m_mic = 0, m_outNear = 0, m_similarity = 0;
    int m_runs = 0;
};

// Conversations with seeds 1..runs, each through a fresh canceller from make().
template <class Make>
CMeasures MeasureConversations(const CEchoPath& path, int runs, Make make)
{
    CTally tally;
    for (int seed = 1; seed <= runs; seed++) {
        const CScenario sc = MakeScenario(path, seed);
        FrameCanceller canceller = make();
        tally.Add(sc, Run(sc, canceller));
    }
    return tally.Result();
}

}  // namespace ZVEchoSim
