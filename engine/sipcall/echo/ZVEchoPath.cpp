/*
 * Runs each frame through the one canceller that the mode selected. Open closes the previous
 * canceller before it creates another, and ProcessFrame picks its branch by the pointer that is
 * set, not by the mode number. With no pointer set, as in modes 0 and 3 or after a failed Open,
 * frames pass untouched.
 */
#include "ZVEchoPath.h"

#include "ZVLog.h"
#include "ZVSpeexEcho.h"

bool CZVEchoPath::Open(int mode, int frameSamples)
{
    Close();
    m_mode = mode;
    m_frame = frameSamples;
    // m_out holds kMaxFrame samples, so this limit also keeps the mode 4 capture inside it.
    if (frameSamples < 1 || frameSamples > kMaxFrame) {
        CZVLogInterface::Log(1, "Echo mode %d: frame of %d samples refused; no echo processing", mode, frameSamples);
        return false;
    }
    switch (mode) {
    case 0:
    case 3:
        return true;
    case 1:
        m_filter = ZVEchoFilter::Create(frameSamples, 0);
        return m_filter != nullptr;
    case 2:
        m_canceller = ZVEchoCanceller::Create();
        ZVEchoCanceller::SetAmbient(m_canceller, ZVEchoCanceller::AmbientFromConfig());
        return m_canceller != nullptr;
    case 4:
        m_speex = ZV_SpeexEchoInit(frameSamples, kSpeexTail);
        return m_speex != nullptr;
    default:
        CZVLogInterface::Log(1, "Echo mode %d is unknown; no echo processing", mode);
        return false;
    }
}

void CZVEchoPath::Close()
{
    ZVEchoFilter::Destroy(m_filter);
    ZVEchoCanceller::Destroy(m_canceller);
    ZV_SpeexEchoDestroy(m_speex);
    m_filter = nullptr;
    m_canceller = nullptr;
    m_speex = nullptr;
    m_sizeLogged = false;
}

void CZVEchoPath::Reset()
{
    ZVEchoFilter::Reset(m_filter);
    // Reset on null would create a canceller, and mode 0 would then start processing.
    if (m_canceller)
        m_canceller = ZVEchoCanceller::Reset(m_canceller);
    ZV_SpeexEchoReset(m_speex);
}

void CZVEchoPath::ProcessFrame(short* far, short* near, int samples)
{
    if (!far || !near || samples <= 0)
        return;
    if (m_filter) {
        for (int i = 0; i < samples; i++) {
            // The DC-blocked value replaces far[i] first because the next call needs it as its
            // reference.
            far[i] = ZVEchoFilter::ProcessFar(m_filter, far[i]);
            near[i] = ZVEchoFilter::ProcessNear(m_filter, far[i], near[i]);
        }
    } else if (m_canceller) {
        for (int i = 0; i < samples; i++)
            near[i] = m_canceller->ProcessSample(near[i], far[i]);
    } else if (m_speex) {
        if (samples != m_frame) {
            if (!m_sizeLogged)
                CZVLogInterface::Log(1, "Echo mode 4: frame of %d samples, canceller made for %d; passed unchanged",
                                     samples, m_frame);
            m_sizeLogged = true;
            return;
        }
        ZV_SpeexEchoPlayback(m_speex, far);
        // ZV_SpeexEchoCapture does not clean a frame in place, hence the separate m_out.
        ZV_SpeexEchoCapture(m_speex, near, m_out, samples);
        for (int i = 0; i < samples; i++)
            near[i] = m_out[i];
    }
}
