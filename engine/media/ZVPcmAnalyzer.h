// Level analysis of a stream of frames: the analyser keeps the last five frames with their mean
// absolute level, tells loud frames by a threshold and marks runs of five loud frames of nearly
// equal level as steady (a tone rather than speech). It answers for the middle frame, two frames
// behind the newest, so that it can look at the frames on both sides.
#pragma once
#include "zvtypes.h"

class pcm_analyzer {
public:
    static constexpr int kSlots = 5;
    static constexpr int kFrameBytes = 640;  // 320 samples
    // Levels are means of absolute 16-bit samples: a threshold above this marks nothing.
    static constexpr double kMaxThreshold = 32768.0;
    // Loud frames whose levels all lie within this of their average are steady.
    static constexpr int kSteadySpread = 25;

    struct Slot {
        BYTE data[kFrameBytes];
        int length;    // bytes
        double level;  // mean absolute sample value
        BYTE valid;
        BYTE loud;
        BYTE steady;
    };

    pcm_analyzer();
    // Thresholds are clamped to 0..kMaxThreshold.
    void SetThresholds(double first, double second);
    double GetFirstThreshold() const { return m_threshold1; }
    double GetSecondThreshold() const { return m_threshold2; }

    // A frame of length bytes of 16-bit samples; a longer frame is cut to 640 bytes, an odd byte
    // dropped, a negative length taken as empty.
    void Put(const BYTE* frame, int length);
    // The middle frame into out (room: *length bytes; *length becomes the bytes copied, 0 when
    // there is no middle frame yet) and whether it is steady. *active: whether it is active.
    bool Get(BYTE* out, int* length, bool* active);

    const Slot& GetSlot(int i) const { return m_slots[i < 0 ? 0 : i >= kSlots ? kSlots - 1 : i]; }

private:
    Slot m_slots[kSlots];  // oldest first
    double m_threshold1 = 20.0;
    double m_threshold2 = 500.0;
};

// A new analyser with the two thresholds (the second tells loud frames; the first takes no part);
// null when memory is short. pcm_analyzer_delete frees it (null is ignored).
pcm_analyzer* pcm_analyzer_new(int firstThreshold, int secondThreshold);
void pcm_analyzer_delete(pcm_analyzer* analyzer);
void pcm_analyzer_put(pcm_analyzer* analyzer, const BYTE* frame, int length);
// 0: the middle frame is not active (or there is none, or no analyser: *length 0), 1: active,
// 2: active and steady. out receives the middle frame (room: *length bytes).
int pcm_analyzer_get(pcm_analyzer* analyzer, BYTE* out, int* length);
