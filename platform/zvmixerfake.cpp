#include "zvmixerfake.h"

#include <cstdio>
#include <cstring>

namespace {

class CFakeMixerDevice : public CZVMixerDevice {
public:
    explicit CFakeMixerDevice(ZVFakeMixerCard* card) : m_card(card) { m_card->openCount++; }
    ~CFakeMixerDevice() override { m_card->openCount--; }

    bool FindLine(ZVMixerLineKind kind, ZVMixerLineInfo* info) override
    {
        ZVFakeMixerLine& l = Line(kind);
        if (!l.present)
            return false;
        if (info) {
            memset(info, 0, sizeof(*info));
            snprintf(info->shortName, sizeof(info->shortName), "%s", l.name.c_str());
            snprintf(info->name, sizeof(info->name), "%s", l.name.c_str());
            info->minimum = l.minimum;
            info->maximum = l.maximum;
            info->hasVolume = info->hasMute = true;
        }
        return true;
    }
    bool GetVolume(ZVMixerLineKind kind, long* value) override
    {
        ZVFakeMixerLine& l = Line(kind);
        if (!l.present || l.failVolume || !value)
            return false;
        *value = l.volume;
        return true;
    }
    bool SetVolume(ZVMixerLineKind kind, long value) override
    {
        ZVFakeMixerLine& l = Line(kind);
        if (!l.present || l.failVolume)
            return false;
        l.volume = value;
        return true;
    }
    bool GetMute(ZVMixerLineKind kind, bool* muted) override
    {
        ZVFakeMixerLine& l = Line(kind);
        if (!l.present || !muted)
            return false;
        *muted = l.muted;
        return true;
    }
    bool SetMute(ZVMixerLineKind kind, bool muted) override
    {
        ZVFakeMixerLine& l = Line(kind);
        if (!l.present)
            return false;
        l.muted = muted;
        return true;
    }

private:
    ZVFakeMixerLine& Line(ZVMixerLineKind kind) { return kind == ZV_MIXER_SPEAKER ? m_card->speaker : m_card->microphone; }
    ZVFakeMixerCard* m_card;
};

}  // namespace

bool CZVFakeMixerSystem::GetDeviceName(int id, char* out, size_t size)
{
    if (id < 0 || id >= (int)cards.size() || !out || size == 0)
        return false;
    snprintf(out, size, "%s", cards[(size_t)id].name.c_str());
    return true;
}

CZVMixerDevice* CZVFakeMixerSystem::Open(int id)
{
    if (id < 0 || id >= (int)cards.size() || cards[(size_t)id].failOpen)
        return nullptr;
    return new CFakeMixerDevice(&cards[(size_t)id]);
}
