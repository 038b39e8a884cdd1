// The echo step of the sound cycle: one object that holds the canceller of the configured echo
// mode and runs it over each 20 ms frame, the played frame beside the captured one.
//   0 none; 1 line echo canceller (ZVEchoFilter); 2 ZVEchoCanceller; 3 the capture device's own
//   effects (nothing to do here); 4 speexdsp.
// A canceller that cannot be made is logged once and the microphone then passes unchanged.
#pragma once

#include "ZVEchoCanceller.h"
#include "ZVEchoFilter.h"

struct SpeexEchoState_;

class CZVEchoPath {
public:
    static constexpr int kSpeexTail = 2560;
    static constexpr int kMaxFrame = 1024;

    CZVEchoPath() = default;
    ~CZVEchoPath() { Close(); }
    CZVEchoPath(const CZVEchoPath&) = delete;
    CZVEchoPath& operator=(const CZVEchoPath&) = delete;

    // Creates the mode's canceller for frames of frameSamples (mode 2 takes its ambient level
    // from the configuration). False when the mode is unknown, the frame is out of range or the
    // canceller could not be made; ProcessFrame then leaves the microphone alone.
    bool Open(int mode, int frameSamples);
    void Close();
    // At every start of capture: forget the echo model.
    void Reset();
    // far: the frame just played (mode 1 replaces it by its DC-blocked reference); near: the
    // captured frame, replaced by the echo-cancelled one. Allocates nothing.
    void ProcessFrame(short* far, short* near, int samples);

    int Mode() const { return m_mode; }
    bool HasCanceller() const { return m_filter || m_canceller || m_speex; }

private:
    int m_mode = 0;
    int m_frame = 0;
    ZVEchoFilter* m_filter = nullptr;
    ZVEchoCanceller* m_canceller = nullptr;
    SpeexEchoState_* m_speex = nullptr;
    short m_out[kMaxFrame] = {};
    bool m_sizeLogged = false;
};
