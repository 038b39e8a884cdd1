// The frames of the echo benchmarks: the simulated 30 ms echo path's conversation, 160 samples
// (20 ms) at a time and round again, so that the adaptive filters run as in a call.
#pragma once
#include <cstring>

#include "../platform/tests/zvechosim.h"

namespace zvbench {

constexpr int kFrame = 160;

// The conversation the frames are taken from, in turn.
struct CFrames {
    ZVEchoSim::CScenario sc = ZVEchoSim::MakeScenario(ZVEchoSim::kPathR);
    size_t pos = 0;
    short far[kFrame], mic[kFrame];
    void Next()
    {
        if (pos + kFrame > sc.far.size())
            pos = 0;
        memcpy(far, &sc.far[pos], sizeof(far));
        memcpy(mic, &sc.mic[pos], sizeof(mic));
        pos += kFrame;
    }
};

inline CFrames& Frames()
{
    static CFrames frames;
    return frames;
}

}  // namespace zvbench
