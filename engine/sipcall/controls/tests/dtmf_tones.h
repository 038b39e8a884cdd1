// Keypad digits in 16-bit samples at 8 kHz: found by the engine's detector, and rendered.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ZVDTMF.h"

namespace dtmf_tones {

// The keypad digits in 16-bit samples, found in 20 ms blocks: a run of at least 6 blocks (120 ms)
// of one digit is one key.
inline std::string DecodeDigits(const std::vector<int16_t>& samples, std::vector<int>* runs = nullptr)
{
    ZV_DTMF* detector = ZV_DTMF_Create(8000, 16, 160);
    std::string out;
    int current = -1, run = 0;
    auto close = [&] {
        if (current >= 0 && run >= 6) {
            out += ZV_DTMF_GetToneName(current)[0];
            if (runs)
                runs->push_back(run);
        }
    };
    for (size_t at = 0; at + 160 <= samples.size(); at += 160) {
        const int tone = ZV_DTMF_Detect(detector, samples.data() + at);
        if (tone == current) {
            run++;
            continue;
        }
        close();
        current = tone;
        run = 1;
    }
    close();
    ZV_DTMF_Destroy(detector);
    return out;
}

// ms of a keypad digit's two tones, or of silence for digit -1.
inline std::vector<int16_t> DigitTone(int digit, int ms)
{
    std::vector<int16_t> out((size_t)ms * 8);
    ZV_DTMF* generator = ZV_DTMF_Create(8000, 16, 160);
    if (digit >= 0)
        ZV_DTMF_GenDigit(generator, out.data(), (int)out.size() * 2, digit, ms);
    ZV_DTMF_Destroy(generator);
    return out;
}

}  // namespace dtmf_tones
