// The built-in sound images: their headers and sizes, what each sounds like, and that the sound
// player takes every one of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ZVAPISounds.h"
#include "ZVAudioFile.h"
#include "ZVDTMF.h"
#include "zvpath.h"
#include "zvsound.h"

#include <unistd.h>

namespace {

DWORD LE32(const BYTE* p) { return (DWORD)p[0] | (DWORD)p[1] << 8 | (DWORD)p[2] << 16 | (DWORD)p[3] << 24; }
WORD LE16(const BYTE* p) { return (WORD)(p[0] | p[1] << 8); }

// The samples of an image as 16-bit values (8-bit samples moved up from their 128 centre).
std::vector<short> Samples(const ZVAPISoundImage& s)
{
    const int bits = LE16(s.image + 34);
    const BYTE* d = s.image + ZV_SOUND_HEADER_BYTES;
    const size_t bytes = s.size - ZV_SOUND_HEADER_BYTES;
    std::vector<short> out;
    if (bits == 8) {
        for (size_t i = 0; i < bytes; i++)
            out.push_back((short)((d[i] - 128) * 256));
    } else {
        for (size_t i = 0; i + 1 < bytes; i += 2)
            out.push_back((short)LE16(d + i));
    }
    return out;
}

struct Shape {
    const char* name;
    ZVAPISoundImage (*get)();
    DWORD rate;
    WORD bits;
    size_t dataBytes;
};

ZVAPISoundImage Key5() { return ZVAPIGetKeySound('5'); }

const Shape kShapes[] = {
    {"key", Key5, 8000, 16, 6080},
    {"ring", ZVAPIGetRingSound, 16000, 8, 83294},
    {"ring-back", ZVAPIGetRingBackSound, 16000, 8, 80000},
    {"busy", ZVAPIGetBusySound, 44100, 16, 185208},
};

TEST(APISounds, ImagesHaveTheirFormatsAndSizes)
{
    for (const Shape& s : kShapes) {
        SCOPED_TRACE(s.name);
        const ZVAPISoundImage img = s.get();
        ASSERT_TRUE(img.image);
        ASSERT_EQ(img.size, ZV_SOUND_HEADER_BYTES + s.dataBytes);
        const BYTE* h = img.image;
        EXPECT_EQ(memcmp(h, "RIFF", 4), 0);
        EXPECT_EQ(LE32(h + 4), img.size - 8);
        EXPECT_EQ(memcmp(h + 8, "WAVEfmt ", 8), 0);
        EXPECT_EQ(LE32(h + 16), 16u);
        EXPECT_EQ(LE16(h + 20), 1);  // PCM
        EXPECT_EQ(LE16(h + 22), 1);  // mono
        EXPECT_EQ(LE32(h + 24), s.rate);
        EXPECT_EQ(LE32(h + 28), s.rate * s.bits / 8);
        EXPECT_EQ(LE16(h + 32), s.bits / 8);
        EXPECT_EQ(LE16(h + 34), s.bits);
        EXPECT_EQ(memcmp(h + 36, "data", 4), 0);
        EXPECT_EQ(LE32(h + 40), s.dataBytes);
        // What ZVPlaySoundMemory checks before it hands an image to the player.
        ZVAudioFileInfo info;
        ASSERT_EQ(ZVReadSoundInfoMemory(img.image, img.size, &info), ZV_AF_OK);
        EXPECT_EQ(info.dataOffset, ZV_SOUND_HEADER_BYTES);
        EXPECT_EQ(info.dataBytes, s.dataBytes);
        // Made once: every call hands out the same image.
        EXPECT_EQ(s.get().image, img.image);
    }
}

// Each key image is read as its own digit by the engine's detector in every 20 ms frame past the
// fade-in, and as no other digit anywhere.
TEST(APISounds, EachKeyToneIsReadAsItsDigit)
{
    constexpr int kFrame = 160;
    ZV_DTMF* detector = ZV_DTMF_Create(8000, 16, kFrame);
    ASSERT_TRUE(detector);
    for (char key : std::string("0123456789*#")) {
        SCOPED_TRACE(std::string("key ") + key);
        const ZVAPISoundImage img = ZVAPIGetKeySound(key);
        ASSERT_TRUE(img.image);
        ASSERT_EQ(img.size, ZV_SOUND_HEADER_BYTES + ZV_SOUND_KEY_BYTES);
        const std::vector<short> s = Samples(img);
        int found = 0;
        for (size_t at = 0; at + kFrame <= s.size(); at += kFrame) {
            const int digit = ZV_DTMF_Detect(detector, s.data() + at);
            EXPECT_TRUE(digit == -1 || digit == ZV_DTMF_DigitIndex(key)) << "frame at " << at << ": " << digit;
            if (at >= kFrame && at + 2 * kFrame <= s.size()) {
                EXPECT_EQ(digit, ZV_DTMF_DigitIndex(key)) << "frame at " << at;
            }
            found += digit == ZV_DTMF_DigitIndex(key);
        }
        EXPECT_GE(found, 17);  // of 19 frames: all but the fades
    }
    ZV_DTMF_Destroy(detector);
    for (char other : std::string("ABCDa +\0", 8))
        EXPECT_EQ(ZVAPIGetKeySound(other).image, nullptr) << (int)other;
}

// Level of f in a window of the samples (fraction of full scale) and its share of the energy.
struct Measure {
    float level = 0;
    float share = 0;
};
Measure At(const std::vector<short>& s, unsigned rate, double fromMs, double ms, float f)
{
    const size_t from = (size_t)(fromMs * rate / 1000), n = (size_t)(ms * rate / 1000);
    Measure m;
    ZVGoertzelMeasure(s.data() + from, (int)n, f, rate, &m.level, &m.share);
    return m;
}
bool Silent(const std::vector<short>& s, unsigned rate, double fromMs, double toMs)
{
    for (size_t i = (size_t)(fromMs * rate / 1000); i < (size_t)(toMs * rate / 1000) && i < s.size(); i++)
        if (s[i] != 0)
            return false;
    return true;
}

// Call-progress tones on their cadence: 425 Hz where on, exact silence (0, or 128 for 8-bit
// samples) where off, to the image's last sample.
TEST(APISounds, RingBackAndBusyFollowTheirCadence)
{
    struct Cadence {
        const char* name;
        ZVAPISoundImage (*get)();
        unsigned rate;
        std::vector<std::pair<double, double>> on;  // ms
        double endMs;
    };
    const Cadence cadences[] = {
        {"ring-back", ZVAPIGetRingBackSound, 16000, {{0, 1000}}, 5000},
        {"busy", ZVAPIGetBusySound, 44100, {{0, 500}, {1000, 1500}}, 92604 * 1000.0 / 44100},
    };
    for (const Cadence& c : cadences) {
        SCOPED_TRACE(c.name);
        const std::vector<short> s = Samples(c.get());
        ASSERT_NEAR(s.size() * 1000.0 / c.rate, c.endMs, 0.01);
        double offFrom = 0;
        for (auto [from, to] : c.on) {
            EXPECT_TRUE(Silent(s, c.rate, offFrom, from));
            // 20 ms windows clear of the fades: a steady 425 Hz at about 0.35 of full scale.
            for (double t = from + 10; t + 30 <= to; t += 20) {
                const Measure m = At(s, c.rate, t, 20, 425);
                EXPECT_NEAR(m.level, 0.35, 0.02) << "at " << t << " ms";
                EXPECT_GT(m.share, 0.97) << "at " << t << " ms";
            }
            offFrom = to + 6;  // the fade-out
        }
        EXPECT_TRUE(Silent(s, c.rate, offFrom, c.endMs));
    }
}

// The ring trills between 1000 and 1250 Hz every 25 ms for 2 s, then stays silent until it loops.
TEST(APISounds, RingTrillsThenPauses)
{
    const std::vector<short> s = Samples(ZVAPIGetRingSound());
    for (int slot = 1; slot < 79; slot++) {
        const float f = slot % 2 ? 1250.0f : 1000.0f;
        const Measure m = At(s, 16000, slot * 25.0, 25, f);
        EXPECT_GT(m.share, 0.9) << "slot " << slot;
        EXPECT_NEAR(m.level, 0.5, 0.05) << "slot " << slot;
    }
    EXPECT_TRUE(Silent(s, 16000, 2006, 83294 / 16.0));
}

// The device clock of the test below: each reading of the cursors moves it 10 ms, well inside the
// player's lead. The device then plays exactly what the player wrote, however late a busy machine
// runs the player's thread; on the real clock such a delay plays as a gap of silence.
std::atomic<uint64_t> g_deviceUs{1000000};
uint64_t DeviceClockMovedByEachReading() { return g_deviceUs.fetch_add(10000); }

// The busy tone, made at 44.1 kHz, reaches an 8 kHz device through the sound player as the same
// 425 Hz cadence.
TEST(APISounds, BusyToneReachesTheDeviceAtItsRate)
{
    ZVSoundSetClockForTests(&DeviceClockMovedByEachReading);
    struct RealClockAtTheEnd {
        ~RealClockAtTheEnd() { ZVSoundSetClockForTests(nullptr); }
    } realClockAtTheEnd;
    const std::string path = ZVGetTempFolder() + "/zv_cmd_" + std::to_string(getpid()) + "_busy.wav";
    CZVSoundPlayer* player = ZVSoundPlayerCreate(("wav:" + path).c_str());
    ASSERT_TRUE(player);
    ZVSetSoundPlayer(&ZVSoundPlayerPlay, player);
    const ZVAPISoundImage busy = ZVAPIGetBusySound();
    const bool played = ZVPlaySoundMemory(busy.image, busy.size, TRUE, FALSE);
    ZVSetSoundPlayer(nullptr, nullptr);
    ZVSoundPlayerDestroy(player);
    std::vector<short> out;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        fseek(f, 44, SEEK_SET);
        out.resize(40000);
        out.resize(fread(out.data(), 2, out.size(), f));
        fclose(f);
    }
    remove(path.c_str());
    ASSERT_TRUE(played);
    size_t start = 0;
    while (start < out.size() && out[start] == 0)
        start++;
    ASSERT_GE(out.size(), start + 8 * 2000);
    const std::vector<short> s(out.begin() + (long)start, out.end());
    for (double on : {0.0, 1000.0}) {
        for (double t = on + 20; t + 40 <= on + 500; t += 20) {
            const Measure m = At(s, 8000, t, 20, 425);
            EXPECT_NEAR(m.level, 0.35, 0.03) << "at " << t << " ms";
            EXPECT_GT(m.share, 0.95) << "at " << t << " ms";
        }
        EXPECT_TRUE(Silent(s, 8000, on + 520, on + 980)) << "after " << on << " ms";
    }
}

}  // namespace
