// The tone control of a channel: a list of single frequencies to listen for, each with the time
// it must last, fed with the channel's audio frames; a tone that lasted its time is reported.
#pragma once
#include <atomic>

#include "ZVAppControl.h"
#include "ZVPtArray.h"

struct ZVToneRecord {
    float frequency;  // Hz
    int durationMs;   // how long the tone must last to be reported
    int elapsedMs;    // how long it has lasted so far
};

class CZVToneControl : public CZVAppControl {
public:
    // A frame holds a tone when the tone is at least this loud (peak as a fraction of full scale:
    // -30 dBm0, 5 dB below the quietest tone phones send) ...
    static constexpr float kMinLevel = 0.0219f;
    // ... and carries at least this share of the frame's energy (a pure tone carries all of it,
    // each tone of a dual tone half, white noise about 2 / samples).
    static constexpr float kMinShare = 0.35f;

    CZVToneControl();
    ~CZVToneControl() override;

    virtual int EnableDetect()
    {
        m_detecting.store(1, std::memory_order_relaxed);
        return 1;
    }
    virtual int DisableDetect()
    {
        m_detecting.store(0, std::memory_order_relaxed);
        return 1;
    }
    // One frame of count 16-bit samples at rate, lasting frameMs.
    virtual int DetectTones(const short* samples, int count, unsigned int rate, int frameMs);
    virtual void ReportTone(float frequency);

    // false (logged) for a frequency outside 1..24000 Hz, a negative duration, or memory short.
    bool AddTone(float frequency, int durationMs);
    void ClearTones();
    int GetToneCount();
    int IsDetecting() const { return m_detecting.load(std::memory_order_relaxed); }

private:
    CPtArray m_tones;
    // Set by commands under the channel mutex, read by the media tick without it.
    std::atomic<int> m_detecting{0};
};
