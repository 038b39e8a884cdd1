// Microphone and speaker volume and mute over the sound card's mixer. A control selects a mixer
// by name (the first whose name contains the text, else mixer 0), opens it and finds its line;
// volumes read and set on the 0..65535 scale the engine's callers use, mapped onto the line's own
// range and clamped to it. Without a sound card the control opens (nothing to open) and every
// setting is a logged no-op.
#pragma once
#include "zvmixer.h"
#include "zvtypes.h"

class CZVVolumeCtrl {
public:
    static constexpr DWORD kScaleMax = 65535;

    virtual ~CZVVolumeCtrl();
    CZVVolumeCtrl(const CZVVolumeCtrl&) = delete;
    CZVVolumeCtrl& operator=(const CZVVolumeCtrl&) = delete;

    // Opens the selected mixer; true also when there is no mixer at all (nothing to open).
    bool Open(void* callbackWindow);
    bool FindVolumeControl();
    bool FindMuteControl();
    // The volume on the 0..65535 scale; false without a mixer line or when the mixer fails.
    bool GetVolume(DWORD* value);
    // Sets the volume, clamped to the control's minimum and maximum.
    bool SetVolume(DWORD value);
    // Sets the volume as a share of full (0.0..1.0; outside that range, clamped).
    bool SetVolumeLevel(double level);
    bool GetMute(bool* muted);
    bool SetMute(bool muted);
    // Closes the mixer; true when closed or not open.
    bool Close();

    bool IsOpen() const { return m_mixer != nullptr; }
    int GetDeviceCount() const { return m_deviceCount; }
    int GetMixerId() const { return m_mixerId; }
    const char* GetShortName() const { return m_shortName; }
    const char* GetName() const { return m_name; }
    DWORD GetMinimum() const { return m_minimum; }
    DWORD GetMaximum() const { return m_maximum; }

protected:
    CZVVolumeCtrl(ZVMixerLineKind kind, void* callbackWindow, const char* deviceName);

private:
    // Logs once per control that there is no mixer line to act on.
    bool NoMixer(const char* what);

    ZVMixerLineKind m_kind;
    CZVMixerDevice* m_mixer = nullptr;
    char m_deviceName[80] = {};  // the selected mixer's name (its capabilities)
    int m_deviceCount = 0;
    int m_mixerId = 0;
    char m_shortName[80] = {};
    char m_name[80] = {};
    bool m_hasVolume = false;
    bool m_hasMute = false;
    DWORD m_minimum = 0;
    DWORD m_maximum = kScaleMax;
    long m_lineMinimum = 0;  // the line's own range
    long m_lineMaximum = 0;
    bool m_noMixerLogged = false;
};

class CMicVolumeCtrl : public CZVVolumeCtrl {
public:
    CMicVolumeCtrl(void* callbackWindow, const char* deviceName)
        : CZVVolumeCtrl(ZV_MIXER_MICROPHONE, callbackWindow, deviceName)
    {
    }
};

class CSpeakerVolumeCtrl : public CZVVolumeCtrl {
public:
    CSpeakerVolumeCtrl(void* callbackWindow, const char* deviceName)
        : CZVVolumeCtrl(ZV_MIXER_SPEAKER, callbackWindow, deviceName)
    {
    }
};
