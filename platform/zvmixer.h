// The sound card's mixer as the engine uses it: per card, the speaker line (a playback element)
// and the microphone line (a capture element), each with a volume and a mute. The ALSA simple
// mixer serves it; tests install a fake mixer system in its place.
#pragma once
#include <cstddef>

enum ZVMixerLineKind {
    ZV_MIXER_SPEAKER = 0,
    ZV_MIXER_MICROPHONE = 1,
};

struct ZVMixerLineInfo {
    char shortName[80];
    char name[80];
    long minimum;  // the element's own volume range
    long maximum;
    bool hasVolume;
    bool hasMute;
};

// One open mixer; deleting it closes it.
class CZVMixerDevice {
public:
    virtual ~CZVMixerDevice() = default;
    // The line of that kind (speaker: the main playback element; microphone: a capture element
    // named for a microphone, else the first capture element); false when there is none.
    virtual bool FindLine(ZVMixerLineKind kind, ZVMixerLineInfo* info) = 0;
    // Volume in the element's own range (every channel set alike; read from the first).
    virtual bool GetVolume(ZVMixerLineKind kind, long* value) = 0;
    virtual bool SetVolume(ZVMixerLineKind kind, long value) = 0;
    virtual bool GetMute(ZVMixerLineKind kind, bool* muted) = 0;
    virtual bool SetMute(ZVMixerLineKind kind, bool muted) = 0;
};

class CZVMixerSystem {
public:
    virtual ~CZVMixerSystem() = default;
    virtual int GetDeviceCount() = 0;
    // The card's name into out; false for an unknown id.
    virtual bool GetDeviceName(int id, char* out, size_t size) = 0;
    // Null (logged) when the mixer cannot be opened.
    virtual CZVMixerDevice* Open(int id) = 0;
};

// The mixer system in use: the one installed by ZVSetMixerSystem, else ALSA's.
CZVMixerSystem* ZVGetMixerSystem();
// Installs a mixer system (tests: a fake); null goes back to ALSA's. Not owned.
void ZVSetMixerSystem(CZVMixerSystem* system);
