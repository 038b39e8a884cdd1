// A mixer system in memory for tests: cards with a speaker and a microphone line of chosen
// ranges, whose settings the test reads back, and failures to order.
#pragma once
#include <string>
#include <vector>

#include "zvmixer.h"

struct ZVFakeMixerLine {
    bool present = true;
    std::string name = "Master";
    long minimum = 0;
    long maximum = 100;
    long volume = 50;
    bool muted = false;
    bool failVolume = false;  // volume reads and writes fail
};

struct ZVFakeMixerCard {
    std::string name = "Fake Card";
    bool failOpen = false;
    ZVFakeMixerLine speaker;
    ZVFakeMixerLine microphone;
    int openCount = 0;  // mixers of this card open now
};

class CZVFakeMixerSystem : public CZVMixerSystem {
public:
    std::vector<ZVFakeMixerCard> cards;

    int GetDeviceCount() override { return (int)cards.size(); }
    bool GetDeviceName(int id, char* out, size_t size) override;
    CZVMixerDevice* Open(int id) override;
};
