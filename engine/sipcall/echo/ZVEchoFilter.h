// The sound path's handle on echo mode 1: the line echo canceller behind null-safe calls, one
// far-end sample and then one microphone sample at a time.
#pragma once

#include "ZVLineEcho.h"

class ZVEchoFilter {
public:
    // taps: the filter span in samples (the sound path gives its frame, 160); flags: the
    // canceller's mode bits, 0 for the default (adaption, suppression, clipping, both DC blocks).
    // Null (logged) on failure; the calls below then pass every sample unchanged.
    static ZVEchoFilter* Create(int taps, int flags);
    // Forgets the echo model; the sound path calls it at every start of capture.
    static void Reset(ZVEchoFilter* filter);
    // The played sample as the canceller's reference (DC-blocked unless the mode leaves it out).
    static short ProcessFar(ZVEchoFilter* filter, short farSample);
    // The microphone sample with the echo of reference removed; call right after ProcessFar.
    static short ProcessNear(ZVEchoFilter* filter, short reference, short nearSample);
    static void Destroy(ZVEchoFilter* filter);

    echo_can_state_t* State() const { return m_state; }

private:
    explicit ZVEchoFilter(echo_can_state_t* state) : m_state(state) {}
    ~ZVEchoFilter();
    echo_can_state_t* m_state;
};
