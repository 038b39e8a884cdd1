// The environment's built-in sounds, played from memory on the sound device's player. A new sound
// replaces the one playing; the ring and the ring-back tone loop until stopped.
#include "ZVAPIEnv.h"
#include "ZVAPISounds.h"
#include "ZVAudioFile.h"

namespace {

bool Play(const ZVAPISoundImage& sound, bool loop)
{
    return ZVPlaySoundMemory(sound.image, sound.size, FALSE, loop ? TRUE : FALSE);
}

}  // namespace

bool CZVAPIEnv::PlayKeyTone(char key)
{
    const ZVAPISoundImage sound = ZVAPIGetKeySound(key);
    if (!sound.image) {
        // Not a key: what plays stops and nothing else starts.
        StopSound();
        return false;
    }
    return Play(sound, false);
}

bool CZVAPIEnv::PlayRingSound() { return Play(ZVAPIGetRingSound(), true); }

bool CZVAPIEnv::PlayRingBackSound() { return Play(ZVAPIGetRingBackSound(), true); }

bool CZVAPIEnv::PlayBusySound() { return Play(ZVAPIGetBusySound(), false); }

bool CZVAPIEnv::StopSound() { return ZVPlaySoundMemory(nullptr, 0, FALSE, FALSE); }
