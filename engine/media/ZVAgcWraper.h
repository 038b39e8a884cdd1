// Automatic gain control of captured audio: the speexdsp preprocessor with denoise and AGC on and
// dereverberation off, run in place over one frame at a time.
#pragma once

struct SpeexPreprocessState_;

class agc_wraper {
public:
    // frameSize samples per frame at rate; level: the AGC's target level.
    agc_wraper(int frameSize, int rate, float level);
    ~agc_wraper();
    agc_wraper(const agc_wraper&) = delete;
    agc_wraper& operator=(const agc_wraper&) = delete;

    bool IsValid() const { return m_state != nullptr; }
    int GetFrameSize() const { return m_frameSize; }
    // One frame of GetFrameSize() samples, in place.
    void Process(short* samples);

private:
    SpeexPreprocessState_* m_state = nullptr;
    int m_frameSize = 0;
};

// Null when the arguments are bad (frame size 1..4096, rate 1..48000, a level of 1..32767) or the
// preprocessor cannot be made.
agc_wraper* agc_wraper_new(int frameSize, int rate, float level);
// A null wrapper or frame is ignored.
void agc_wraper_process(agc_wraper* agc, short* samples);
void agc_wraper_delete(agc_wraper* agc);
