// DSP applications of the media tests: a tap that keeps what the call decodes into the channel
// DSP's input pipe, and a feeder that puts samples into its output pipe (what the call sends).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "ZVDSP.h"

namespace dsp_test {

// The decoded frames the call puts into the input pipe, as 16-bit samples (the server's linear
// coding).
class FrameTap : public CZVDSPApp {
public:
    void OnInputFrame(WORD, DWORD, const BYTE* data, int length) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        const size_t n = (size_t)length / 2;
        const size_t at = m_samples.size();
        m_samples.resize(at + n);
        memcpy(m_samples.data() + at, data, n * 2);
        m_frames++;
    }
    std::vector<int16_t> Samples()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_samples;
    }
    int Frames()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_frames;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_samples.clear();
        m_frames = 0;
    }

private:
    std::mutex m_lock;
    std::vector<int16_t> m_samples;
    int m_frames = 0;
};

// Puts the next period of its samples into the output pipe at every tick: what the call sends (a
// tone, or numbered frames). With a gate, only at ticks where the gate says so (a call that is
// connected), so that nothing of the samples is spent before the call can carry them.
class FrameFeeder : public CZVDSPApp {
public:
    explicit FrameFeeder(std::vector<int16_t> samples, std::function<bool()> gate = nullptr)
        : m_samples(std::move(samples)), m_gate(std::move(gate))
    {
    }
    void OnTick(DWORD period, const BYTE*, int) override
    {
        const size_t n = (size_t)period * 8;
        if (m_pos + n > m_samples.size() || (m_gate && !m_gate()))
            return;
        PutOutputFrame(0, 0, &m_samples[m_pos], (int)(n * 2));
        m_pos += n;
        m_played.store(m_pos);
        m_frames++;
    }
    int Frames() const { return m_frames.load(); }
    // Samples put into the pipe so far.
    size_t Played() const { return m_played.load(); }
    bool Done() const { return m_played.load() + 160 > m_samples.size(); }

private:
    std::vector<int16_t> m_samples;
    std::function<bool()> m_gate;
    size_t m_pos = 0;
    std::atomic<size_t> m_played{0};
    std::atomic<int> m_frames{0};
};

}  // namespace dsp_test
