#include "ZVToneControl.h"

#include <cmath>
#include <new>

#include "ZVChannel.h"
#include "ZVDTMF.h"  // media: the tone control plays through the tone and DTMF generator
#include "ZVEventLines.h"
#include "ZVServer.h"

CZVToneControl::CZVToneControl() : m_tones(20, false) {}

CZVToneControl::~CZVToneControl() { ClearTones(); }

bool CZVToneControl::AddTone(float frequency, int durationMs)
{
    if (!(frequency >= 1.0f && frequency <= 24000.0f) || durationMs < 0) {
        Log(2, "Tone of %.1f Hz for %d ms refused", (double)frequency, durationMs);
        return false;
    }
    auto* tone = new (std::nothrow) ZVToneRecord{frequency, durationMs, 0};
    if (!tone)
        return false;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_tones.Add(tone) < 0) {
        delete tone;
        return false;
    }
    return true;
}

void CZVToneControl::ClearTones()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVPtArrayDeleteAllAs<ZVToneRecord>(m_tones);
}

int CZVToneControl::GetToneCount()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return m_tones.GetCount();
}

int CZVToneControl::DetectTones(const short* samples, int count, unsigned int rate, int frameMs)
{
    if (!samples || count <= 0 || rate == 0 || frameMs <= 0)
        return 0;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    for (int32_t i = 0; i < m_tones.GetCount(); i++) {
        auto* tone = static_cast<ZVToneRecord*>(m_tones.ItemAt(i));
        // Level and share are both measures of the tone itself, independent of the frame length:
        // a raw filter output grows with the frame and says nothing of the rest of the signal.
        float level, share;
        ZVGoertzelMeasure(samples, count, tone->frequency, rate, &level, &share);
        const bool present = level >= kMinLevel && share >= kMinShare;
        if (!present) {
            tone->elapsedMs = 0;
            continue;
        }
        tone->elapsedMs += frameMs;
        if (tone->elapsedMs >= tone->durationMs) {
            ReportTone(tone->frequency);
            tone->elapsedMs = 0;
        }
    }
    return 1;
}

void CZVToneControl::ReportTone(float frequency)
{
    if (m_ownerChannel && ZVIsEventReportingOn())
        ZV_EVT_ToneDetected(m_ownerChannel->GetGlobalIndex(), (int)frequency);
}
