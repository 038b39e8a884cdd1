/*
 * Maps a 0..65535 volume scale and a mute switch onto one line of a mixer device. Construction
 * picks the mixer, opens it, looks up the volume range and, if that succeeds, the mute switch. The
 * getters and setters then rely on the device pointer and the two capability flags left by those
 * steps. Opening a device first drops the previous one and clears both flags, so both lookups must
 * be repeated after a reopen.
 */
#include "ZVVolumeCtrl.h"

#include <cmath>
#include <cstring>

#include "ZVLog.h"
#include "ZVString.h"

CZVVolumeCtrl::CZVVolumeCtrl(ZVMixerLineKind kind, void* callbackWindow, const char* deviceName) : m_kind(kind)
{
    CZVMixerSystem* mixers = ZVGetMixerSystem();
    m_deviceCount = mixers->GetDeviceCount();
    if (deviceName && *deviceName) {
        for (int id = 0; id < m_deviceCount; id++) {
            char name[80];
            if (mixers->GetDeviceName(id, name, sizeof(name)) && strstr(name, deviceName)) {
                m_mixerId = id;
                break;
            }
        }
    }
    // Open also succeeds when there are no devices; FindVolumeControl then fails on the null mixer
    // and the rest is skipped.
    if (Open(callbackWindow) && FindVolumeControl()) {
        DWORD ignored;
        GetVolume(&ignored);
        FindMuteControl();
    }
}

CZVVolumeCtrl::~CZVVolumeCtrl()
{
    // A control dropped without Close still gives its mixer back.
    Close();
}

bool CZVVolumeCtrl::Open(void* callbackWindow)
{
    // The window received change notifications on the original platform; nothing here needs them.
    (void)callbackWindow;
    CZVMixerSystem* mixers = ZVGetMixerSystem();
    m_deviceCount = mixers->GetDeviceCount();
    if (m_deviceCount <= 0)
        return true;
    // Releases a device left from an earlier Open before its pointer is overwritten.
    Close();
    m_mixer = mixers->Open(m_mixerId);
    if (!m_mixer) {
        CZVLogInterface::Log(2, "Mixer %d could not be opened", m_mixerId);
        return false;
    }
    if (!mixers->GetDeviceName(m_mixerId, m_deviceName, sizeof(m_deviceName)))
        m_deviceName[0] = 0;
    return true;
}

bool CZVVolumeCtrl::FindVolumeControl()
{
    if (!m_mixer)
        return false;
    ZVMixerLineInfo info;
    // An empty range is refused here because GetVolume divides by maximum minus minimum.
    if (!m_mixer->FindLine(m_kind, &info) || !info.hasVolume || info.maximum <= info.minimum) {
        m_hasVolume = false;
        return false;
    }
    ZVStrCopyN(m_shortName, sizeof(m_shortName), info.shortName);
    ZVStrCopyN(m_name, sizeof(m_name), info.name);
    m_lineMinimum = info.minimum;
    m_lineMaximum = info.maximum;
    m_minimum = 0;
    m_maximum = kScaleMax;
    m_hasVolume = true;
    return true;
}

bool CZVVolumeCtrl::FindMuteControl()
{
    if (!m_mixer)
        return false;
    ZVMixerLineInfo info;
    m_hasMute = m_mixer->FindLine(m_kind, &info) && info.hasMute;
    return m_hasMute;
}

bool CZVVolumeCtrl::NoMixer(const char* what)
{
    // Volume and mute share this flag, so after a refused SetVolume a refused SetMute logs
    // nothing.
    if (!m_noMixerLogged) {
        m_noMixerLogged = true;
        CZVLogInterface::Log(3, "No %s mixer line: %s not done", m_kind == ZV_MIXER_SPEAKER ? "speaker" : "microphone",
                             what);
    }
    return false;
}

bool CZVVolumeCtrl::GetVolume(DWORD* value)
{
    if (!m_mixer || !m_hasVolume || !value)
        return false;
    long v;
    if (!m_mixer->GetVolume(m_kind, &v))
        return false;
    // Clamping first keeps the share within 0..1. On a line of 0..100, a reading of 50 gives 0.5 *
    // 65535 = 32767.5, rounded to 32768.
    if (v < m_lineMinimum)
        v = m_lineMinimum;
    if (v > m_lineMaximum)
        v = m_lineMaximum;
    const double share = (double)(v - m_lineMinimum) / (double)(m_lineMaximum - m_lineMinimum);
    *value = (DWORD)std::lround(share * kScaleMax);
    return true;
}

bool CZVVolumeCtrl::SetVolume(DWORD value)
{
    if (!m_mixer || !m_hasVolume)
        return NoMixer("volume");
    if (value < m_minimum)
        value = m_minimum;
    if (value > m_maximum)
        value = m_maximum;
    // The inverse of GetVolume's mapping: on a line of 0..100, 32768 gives about 50.0008 and is
    // set as 50.
    const double share = (double)value / kScaleMax;
    const long v = m_lineMinimum + std::lround(share * (double)(m_lineMaximum - m_lineMinimum));
    return m_mixer->SetVolume(m_kind, v);
}

bool CZVVolumeCtrl::SetVolumeLevel(double level)
{
    if (!(level > 0.0))  // negative or NaN
        level = 0.0;
    if (level > 1.0)
        level = 1.0;
    return SetVolume((DWORD)std::lround(level * kScaleMax));
}

bool CZVVolumeCtrl::GetMute(bool* muted)
{
    if (!m_mixer || !m_hasMute || !muted)
        return false;
    return m_mixer->GetMute(m_kind, muted);
}

bool CZVVolumeCtrl::SetMute(bool muted)
{
    if (!m_mixer || !m_hasMute)
        return NoMixer("mute");
    return m_mixer->SetMute(m_kind, muted);
}

// Clearing the pointer and flags makes a repeated call harmless, including the destructor's. The
// mixer id stays, so a later Open takes the same mixer.
bool CZVVolumeCtrl::Close()
{
    delete m_mixer;
    m_mixer = nullptr;
    m_hasVolume = m_hasMute = false;
    return true;
}
