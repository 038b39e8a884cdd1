// Echo mode 2: the engine's acoustic echo canceller. An 80 ms (640-tap) NLMS filter on
// pre-whitened signals, a Geigel double-talk detector that freezes adaptation while the local
// talker is louder than half the far end's recent peak, and a fixed 12 dB suppression of the
// residual while only the far end talks. Single-precision arithmetic, one sample at a time, no
// allocation after construction.
#pragma once

class ZVEchoCanceller {
public:
    static constexpr int kTaps = 640;
    static constexpr int kSpare = 80;  // history slots that let the history move once every 81 samples
    static constexpr int kHistory = kTaps + kSpare;
    static constexpr int kBlock = 16;
    static constexpr int kBlocks = 40;
    static constexpr int kHangover = 240;  // 30 ms of frozen adaptation after the local talker
    static constexpr float kDefaultAmbient = 6.0f;
    static constexpr float kMinAmbient = 1.0f;
    static constexpr float kMaxAmbient = 32767.0f;

    ZVEchoCanceller();

    // The ambient noise level in sample units; the adaptation's energy floor is 640 x level².
    // Clamped to 1..32767 (zero or a negative level would let the step divide by nothing).
    void SetAmbient(float level);
    float Ambient() const { return m_ambient; }

    // One microphone sample d and the far-end sample x played at the same time; returns the
    // cleaned microphone sample.
    short ProcessSample(short d, short x);

    // Back to the initial state, keeping the ambient level.
    void Clear();

    // The level the configuration asks for: `zvsrv.sip.echo.can.ambient`, decimal text; text that
    // is not a finite number keeps the built-in 6.0 (logged), and the result is clamped like
    // SetAmbient.
    static float AmbientFromConfig();
    // A whole decimal number (blanks may follow); false for anything else.
    static bool ParseAmbient(const char* text, float* level);

    // The sound path's null-safe entries.
    static ZVEchoCanceller* Create();
    static void SetAmbient(ZVEchoCanceller* canceller, float level);
    // Starts the canceller afresh (a new object), with the ambient level it had.
    static ZVEchoCanceller* Reset(ZVEchoCanceller* canceller);
    // The echo-cancelled near sample; without a canceller the microphone sample unchanged.
    static short Process(ZVEchoCanceller* canceller, short nearSample, short farSample);
    static void Destroy(ZVEchoCanceller* canceller);

    // Read by tests.
    int Hangover() const { return m_hangover; }
    const float* Weights() const { return m_w; }
    float* MutableWeights() { return m_w; }
    double EnergySum() const { return m_energy; }

private:
    float m_ambient = kDefaultAmbient;
    float m_micDc = 0, m_farDc = 0;
    float m_hp[13] = {};
    float m_xPrevIn = 0, m_xPrevOut = 0;  // pre-whitening of the far signal
    float m_ePrevIn = 0, m_ePrevOut = 0;  // pre-whitening of the error
    float m_peakOfPeaks = 0;
    int m_hangover = 0;
    float m_blockPeak[kBlocks] = {};
    int m_blockCount = 0, m_blockIndex = 0;
    float m_x[kHistory] = {};
    float m_xf[kHistory] = {};
    float m_w[kTaps] = {};
    int m_j = kSpare;
    double m_energy = 0;
};
