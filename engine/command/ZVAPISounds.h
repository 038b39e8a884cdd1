// The environment's built-in sounds as RIFF WAVE (PCM) images in memory, made on first use and
// kept for the life of the process: twelve key tones (8000 Hz, 16 bits, 380 ms of the key's DTMF
// pair), a ring (16000 Hz, 8 bits), a ring-back tone (16000 Hz, 8 bits, 425 Hz for 1 s in 5 s) and
// a busy tone (44100 Hz, 16 bits, 425 Hz 0.5 s on, 0.5 s off). Each image is a 44-byte header
// followed by its samples.
#pragma once
#include <cstddef>

#include "zvtypes.h"

struct ZVAPISoundImage {
    const BYTE* image = nullptr;  // null: no such sound
    size_t size = 0;              // header and samples
};

// Bytes of samples in each image (the data chunk's size).
constexpr size_t ZV_SOUND_KEY_BYTES = 6080;
constexpr size_t ZV_SOUND_RING_BYTES = 83294;
constexpr size_t ZV_SOUND_RINGBACK_BYTES = 80000;
constexpr size_t ZV_SOUND_BUSY_BYTES = 185208;
constexpr size_t ZV_SOUND_HEADER_BYTES = 44;

// The key tone of '0'..'9', '*' or '#'; an empty image for any other character.
ZVAPISoundImage ZVAPIGetKeySound(char key);
ZVAPISoundImage ZVAPIGetRingSound();
ZVAPISoundImage ZVAPIGetRingBackSound();
ZVAPISoundImage ZVAPIGetBusySound();
