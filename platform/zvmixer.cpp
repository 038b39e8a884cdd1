#include "zvmixer.h"

#include <alsa/asoundlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "zvplatformlog.h"

namespace {

void CopyText(char* out, size_t size, const char* text)
{
    if (!out || size == 0)
        return;
    snprintf(out, size, "%s", text ? text : "");
}

// Playback elements in the order a speaker volume is looked for.
const char* const kSpeakerNames[] = {"Master", "Speaker", "PCM", "Headphone", "Front"};
// Capture elements in the order a microphone volume is looked for.
const char* const kMicrophoneNames[] = {"Mic", "Internal Mic", "Front Mic", "Rear Mic", "Capture"};

class CAlsaMixerDevice : public CZVMixerDevice {
public:
    CAlsaMixerDevice(snd_mixer_t* mixer) : m_mixer(mixer) {}
    ~CAlsaMixerDevice() override { snd_mixer_close(m_mixer); }

    bool FindLine(ZVMixerLineKind kind, ZVMixerLineInfo* info) override
    {
        snd_mixer_elem_t* e = Element(kind);
        if (!e)
            return false;
        if (info) {
            memset(info, 0, sizeof(*info));
            const char* name = snd_mixer_selem_get_name(e);
            CopyText(info->shortName, sizeof(info->shortName), name);
            CopyText(info->name, sizeof(info->name), name);
            if (kind == ZV_MIXER_SPEAKER) {
                info->hasVolume = snd_mixer_selem_has_playback_volume(e);
                info->hasMute = snd_mixer_selem_has_playback_switch(e);
                snd_mixer_selem_get_playback_volume_range(e, &info->minimum, &info->maximum);
            } else {
                info->hasVolume = snd_mixer_selem_has_capture_volume(e);
                info->hasMute = snd_mixer_selem_has_capture_switch(e);
                snd_mixer_selem_get_capture_volume_range(e, &info->minimum, &info->maximum);
            }
        }
        return true;
    }
    bool GetVolume(ZVMixerLineKind kind, long* value) override
    {
        snd_mixer_elem_t* e = Element(kind);
        if (!e || !value)
            return false;
        return (kind == ZV_MIXER_SPEAKER ? snd_mixer_selem_get_playback_volume(e, SND_MIXER_SCHN_FRONT_LEFT, value)
                                         : snd_mixer_selem_get_capture_volume(e, SND_MIXER_SCHN_FRONT_LEFT, value)) == 0;
    }
    bool SetVolume(ZVMixerLineKind kind, long value) override
    {
        snd_mixer_elem_t* e = Element(kind);
        if (!e)
            return false;
        int r = kind == ZV_MIXER_SPEAKER ? snd_mixer_selem_set_playback_volume_all(e, value)
                                         : snd_mixer_selem_set_capture_volume_all(e, value);
        if (r < 0)
            ZVPlatformLog(2, "mixer: volume %ld not set: %s", value, snd_strerror(r));
        return r == 0;
    }
    bool GetMute(ZVMixerLineKind kind, bool* muted) override
    {
        snd_mixer_elem_t* e = Element(kind);
        int on = 1;
        if (!e || !muted)
            return false;
        int r = kind == ZV_MIXER_SPEAKER ? snd_mixer_selem_get_playback_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on)
                                         : snd_mixer_selem_get_capture_switch(e, SND_MIXER_SCHN_FRONT_LEFT, &on);
        *muted = on == 0;
        return r == 0;
    }
    bool SetMute(ZVMixerLineKind kind, bool muted) override
    {
        snd_mixer_elem_t* e = Element(kind);
        if (!e)
            return false;
        // The element's switch is "on" while sound passes.
        int r = kind == ZV_MIXER_SPEAKER ? snd_mixer_selem_set_playback_switch_all(e, muted ? 0 : 1)
                                         : snd_mixer_selem_set_capture_switch_all(e, muted ? 0 : 1);
        if (r < 0)
            ZVPlatformLog(2, "mixer: mute not set: %s", snd_strerror(r));
        return r == 0;
    }

private:
    snd_mixer_elem_t* Element(ZVMixerLineKind kind)
    {
        const bool speaker = kind == ZV_MIXER_SPEAKER;
        snd_mixer_elem_t* first = nullptr;
        for (const char* want : speaker ? kSpeakerNames : kMicrophoneNames) {
            for (snd_mixer_elem_t* e = snd_mixer_first_elem(m_mixer); e; e = snd_mixer_elem_next(e)) {
                if (!snd_mixer_selem_is_active(e))
                    continue;
                const bool fits = speaker ? snd_mixer_selem_has_playback_volume(e) || snd_mixer_selem_has_playback_switch(e)
                                          : snd_mixer_selem_has_capture_volume(e) || snd_mixer_selem_has_capture_switch(e);
                if (!fits)
                    continue;
                if (!first)
                    first = e;
                if (strcmp(snd_mixer_selem_get_name(e), want) == 0)
                    return e;
            }
        }
        return first;
    }

    snd_mixer_t* m_mixer;
};

class CAlsaMixerSystem : public CZVMixerSystem {
public:
    int GetDeviceCount() override
    {
        int count = 0;
        for (int card = -1; snd_card_next(&card) == 0 && card >= 0;)
            count++;
        return count;
    }
    bool GetDeviceName(int id, char* out, size_t size) override
    {
        int card = CardOf(id);
        char* name = nullptr;
        if (card < 0 || snd_card_get_name(card, &name) < 0)
            return false;
        CopyText(out, size, name);
        free(name);
        return true;
    }
    CZVMixerDevice* Open(int id) override
    {
        int card = CardOf(id);
        if (card < 0) {
            ZVPlatformLog(2, "mixer: no card %d", id);
            return nullptr;
        }
        char hw[32];
        snprintf(hw, sizeof(hw), "hw:%d", card);
        snd_mixer_t* mixer = nullptr;
        int r = snd_mixer_open(&mixer, 0);
        if (r == 0 && (r = snd_mixer_attach(mixer, hw)) == 0 && (r = snd_mixer_selem_register(mixer, nullptr, nullptr)) == 0)
            r = snd_mixer_load(mixer);
        if (r < 0) {
            ZVPlatformLog(2, "mixer: %s not opened: %s", hw, snd_strerror(r));
            if (mixer)
                snd_mixer_close(mixer);
            return nullptr;
        }
        auto* device = new (std::nothrow) CAlsaMixerDevice(mixer);
        if (!device)
            snd_mixer_close(mixer);
        return device;
    }

private:
    // The card number of the id-th card.
    static int CardOf(int id)
    {
        if (id < 0)
            return -1;
        int n = 0;
        for (int card = -1; snd_card_next(&card) == 0 && card >= 0; n++)
            if (n == id)
                return card;
        return -1;
    }
};

CAlsaMixerSystem g_alsa;
std::atomic<CZVMixerSystem*> g_installed{nullptr};

}  // namespace

CZVMixerSystem* ZVGetMixerSystem()
{
    CZVMixerSystem* s = g_installed.load();
    return s ? s : &g_alsa;
}

void ZVSetMixerSystem(CZVMixerSystem* system) { g_installed.store(system); }
