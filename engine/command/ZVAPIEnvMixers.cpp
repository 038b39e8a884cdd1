// The environment's microphone and speaker mixers and its mute operations. A sound-device reset
// reopens the mixers on the command client's thread while the application may be setting a
// volume on its own, so every mixer operation holds one lock (one environment per process).
#include <cmath>
#include <mutex>
#include <string>

#include "ZVAPIEnv.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVServer.h"
#include "ZVVolumeCtrl.h"

namespace {

std::mutex& MixerMutex()
{
    static std::mutex m;
    return m;
}

// The mixer's device name: the direction's own key, else the common one.
std::string MixerDeviceName(const char* key)
{
    std::string name = CZVCfgInterface::GetString(key, "");
    if (name.empty())
        name = CZVCfgInterface::GetString("zvsrv.sip.dxsound.device", "");
    return name;
}

// The value a volume control gets for a share of full volume, or false for a share that is no
// number. Shares outside 0.0..1.0 are clamped before scaling, so that 1.7 is full volume rather
// than a value the control's 16 bits cannot hold.
bool ScaleVolume(double volume, DWORD* value)
{
    if (std::isnan(volume)) {
        CZVLogInterface::Log(2, "Mixer volume refused: not a number");
        return false;
    }
    volume = volume < 0.0 ? 0.0 : volume > 1.0 ? 1.0 : volume;
    *value = (DWORD)(volume * CZVVolumeCtrl::kScaleMax);
    return true;
}

bool SetVolume(CZVVolumeCtrl* control, double volume)
{
    DWORD value = 0;
    if (!control || !ScaleVolume(volume, &value))
        return false;
    return control->SetVolume(value);
}

double GetVolume(CZVVolumeCtrl* control)
{
    DWORD value = 0;
    if (!control || !control->GetVolume(&value))
        return 0.0;
    return (double)value / CZVVolumeCtrl::kScaleMax;
}

}  // namespace

// Without an owner window the application shows no mixer, so none is opened.
void CZVAPIEnv::OpenCaptureMixer()
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    if (!m_ownerWindow)
        return;
    delete m_captureMixer;
    m_captureMixer = new CMicVolumeCtrl(m_ownerWindow, MixerDeviceName("zvsrv.sip.dxsound.device.capture").c_str());
}

void CZVAPIEnv::OpenPlaybackMixer()
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    if (!m_ownerWindow)
        return;
    delete m_playbackMixer;
    m_playbackMixer =
        new CSpeakerVolumeCtrl(m_ownerWindow, MixerDeviceName("zvsrv.sip.dxsound.device.playback").c_str());
}

// A control opened while there was an owner window is closed even when the window has gone since.
void CZVAPIEnv::CloseCaptureMixer()
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    delete m_captureMixer;
    m_captureMixer = nullptr;
}

void CZVAPIEnv::ClosePlaybackMixer()
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    delete m_playbackMixer;
    m_playbackMixer = nullptr;
}

bool CZVAPIEnv::SetMicrophoneVolume(double volume)
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    return SetVolume(m_captureMixer, volume);
}

bool CZVAPIEnv::SetSpeakerVolume(double volume)
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    return SetVolume(m_playbackMixer, volume);
}

double CZVAPIEnv::GetMicrophoneVolume()
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    return GetVolume(m_captureMixer);
}

double CZVAPIEnv::GetSpeakerVolume()
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    return GetVolume(m_playbackMixer);
}

bool CZVAPIEnv::MuteSpeaker(bool mute)
{
    std::lock_guard<std::mutex> lock(MixerMutex());
    return m_playbackMixer && m_playbackMixer->SetMute(mute);
}

// The microphone is muted where the sound device captures it, not at the mixer: the capture path
// then sends silence whatever the card's own controls say.
bool CZVAPIEnv::MuteMicrophone(bool mute)
{
    CZVServer* server = GetServer();
    if (!server)
        return false;
    server->SetDxCaptureMute(mute ? 1 : 0);
    return true;
}
