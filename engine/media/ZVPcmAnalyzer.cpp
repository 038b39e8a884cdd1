/*
 * Classifies audio frames by level with a delay of two frames. Put shifts the five slots, measures
 * the new frame and settles its loud and steady marks; Get only reads, judging the middle slot by
 * the marks around it, so it has an answer from the third Put on. No lock is taken, so calls on
 * one analyser must not overlap.
 */
#include "ZVPcmAnalyzer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

double ClampThreshold(double t)
{
    if (!(t >= 0.0))  // negative or NaN
        return 0.0;
    return t > pcm_analyzer::kMaxThreshold ? pcm_analyzer::kMaxThreshold : t;
}

int TruncatedAbs(double level) { return std::abs((int)level); }

}  // namespace

pcm_analyzer::pcm_analyzer() { memset(m_slots, 0, sizeof(m_slots)); }

void pcm_analyzer::SetThresholds(double first, double second)
{
    m_threshold1 = ClampThreshold(first);
    m_threshold2 = ClampThreshold(second);
}

void pcm_analyzer::Put(const BYTE* frame, int length)
{
    if (!frame || length < 0)
        length = 0;
    if (length > kFrameBytes)
        length = kFrameBytes;
    length &= ~1;

    memmove(&m_slots[0], &m_slots[1], sizeof(Slot) * (kSlots - 1));
    Slot& s = m_slots[kSlots - 1];
    if (length > 0)
        memcpy(s.data, frame, (size_t)length);
    s.length = length;
    const int count = length / 2;
    double sum = 0;
    for (int i = 0; i < count; i++) {
        int16_t v;
        memcpy(&v, s.data + i * 2, 2);
        sum += std::abs((int)v);
    }
    s.level = count > 0 ? sum / count : 0.0;
    s.valid = 1;
    // The level is cut to a whole number first: at the default threshold a mean of 500.9 counts as
    // 500 and is not loud, while 501 is.
    s.loud = TruncatedAbs(s.level) > m_threshold2 ? 1 : 0;

    bool steady = false;
    if (s.loud) {
        double average = 0;
        for (const Slot& slot : m_slots)
            average += TruncatedAbs(slot.level);
        average /= kSlots;
        steady = true;
        // Levels of 1000 four times and 1030 average 1006, and the farthest is 24 away: steady.
        // With 1040 the average is 1008 and the distance 32: not steady.
        for (const Slot& slot : m_slots)
            if (std::abs((int)(TruncatedAbs(slot.level) - average)) >= kSteadySpread)
                steady = false;
    }
    if (steady) {
        for (Slot& slot : m_slots)
            slot.steady = 1;
    } else {
        // The shift left the previous frame's mark in this slot, so it is cleared; older slots
        // keep the marks of a run they belonged to.
        s.steady = 0;
    }
}

bool pcm_analyzer::Get(BYTE* out, int* length, bool* active)
{
    const Slot& m = m_slots[kSlots / 2];
    int room = length && *length > 0 ? *length : 0;
    if (!m.valid) {
        if (out && room > 0)
            memset(out, 0, (size_t)room);
        if (length)
            *length = 0;
        if (active)
            *active = false;
        return false;
    }
    const int n = m.length < room ? m.length : room;
    if (out && n > 0)
        memcpy(out, m.data, (size_t)n);
    if (length)
        *length = out ? n : 0;

    const bool l0 = m_slots[0].loud, l1 = m_slots[1].loud, l3 = m_slots[3].loud, l4 = m_slots[4].loud;
    bool isActive;
    // A loud middle frame must be part of three loud frames in a row. A quiet one is bridged only
    // with both neighbours loud and one more beyond: loud, loud, quiet, loud, quiet is active.
    if (m.loud)
        isActive = (l0 && l1) || (l1 && l3) || (l3 && l4);
    else
        isActive = l1 && l3 && (l0 || l4);
    if (active)
        *active = isActive;
    return m.steady != 0;
}

pcm_analyzer* pcm_analyzer_new(int firstThreshold, int secondThreshold)
{
    auto* a = new (std::nothrow) pcm_analyzer();
    if (a)
        a->SetThresholds(firstThreshold, secondThreshold);
    return a;
}

void pcm_analyzer_delete(pcm_analyzer* analyzer) { delete analyzer; }

void pcm_analyzer_put(pcm_analyzer* analyzer, const BYTE* frame, int length)
{
    if (analyzer)
        analyzer->Put(frame, length);
}

int pcm_analyzer_get(pcm_analyzer* analyzer, BYTE* out, int* length)
{
    if (!analyzer) {
        if (length)
            *length = 0;
        return 0;
    }
    bool active = false;
    const bool steady = analyzer->Get(out, length, &active);
    if (!active)
        return 0;
    return steady ? 2 : 1;
}
