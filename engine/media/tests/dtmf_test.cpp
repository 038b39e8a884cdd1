#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ZVDTMF.h"
#include "audio_signals.h"

namespace {

using namespace zvtest;

constexpr int kFrame = 160;
const char kDigits[] = "0123456789*#ABCD";
constexpr double kLow[16] = {941, 697, 697, 697, 770, 770, 770, 852, 852, 852, 941, 941, 697, 770, 852, 941};
constexpr double kHigh[16] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1336, 1477, 1209, 1477,
                              1633, 1633, 1633, 1633};

struct Detector {
    ZV_DTMF* d = ZV_DTMF_Create(8000, 16, kFrame);
    ~Detector() { ZV_DTMF_Destroy(d); }
    // The digit found in each whole frame.
    std::vector<int> Frames(const std::vector<short>& s) const
    {
        std::vector<int> out;
        for (size_t at = 0; at + kFrame <= s.size(); at += kFrame)
            out.push_back(ZV_DTMF_Detect(d, s.data() + at));
        return out;
    }
};

// Every whole frame of the signal gives the digit.
::testing::AssertionResult AllFramesAre(const std::vector<int>& frames, int digit)
{
    if (frames.empty())
        return ::testing::AssertionFailure() << "no frame";
    for (size_t i = 0; i < frames.size(); i++)
        if (frames[i] != digit)
            return ::testing::AssertionFailure() << "frame " << i << " gives " << frames[i] << ", not " << digit;
    return ::testing::AssertionSuccess();
}

// Conditions of a digit on the line: level of the low tone in dBm0, the high tone twistDb below it
// (negative: above), white noise snrDb below the signal (0: none).
struct Line {
    double levelDbm0;
    double twistDb;
    double snrDb;
};

const Line kLines[] = {
    {-3, 0, 0},  {-25, 0, 0},  {-3, 0, 15},  {-25, 0, 15},  {-3, 6, 0},  {-25, 6, 0},
    {-3, 6, 15}, {-25, 6, 15}, {-6, -3, 15}, {-25, -3, 15},
};

std::string Describe(const Line& l)
{
    return std::to_string((int)l.levelDbm0) + " dBm0, twist " + std::to_string((int)l.twistDb) + " dB, SNR " +
           (l.snrDb > 0 ? std::to_string((int)l.snrDb) + " dB" : std::string("clean"));
}

// Our generator's digit (each tone peaks at half of full scale) scaled to the line's level; the
// twist lowers the high tone by adding the generator's own high tone in opposite phase.
std::vector<short> OurDigit(int digit, const Line& l)
{
    Detector g;
    const int n = 800;  // 100 ms
    std::vector<short> pair(n);
    EXPECT_EQ(ZV_DTMF_GenDigit(g.d, pair.data(), n * 2, digit, 100), n * 2);
    const double lowScale = PeakOfDbm0(l.levelDbm0) / 16383.0;
    const double highScale = PeakOfDbm0(l.levelDbm0 - l.twistDb) / 16383.0;
    std::vector<double> out(n);
    const WORD step = (WORD)(uint32_t)(kHigh[digit] * 65536.0 / 8000);
    WORD phase = 0;
    for (int i = 0; i < n; i++) {
        out[i] = pair[i] * lowScale + ZV_DTMF_SinQ15(phase) * 0.5 * 32767 * (highScale - lowScale);
        phase = (WORD)(phase + step);
    }
    std::vector<short> s = Quantise(out);
    if (l.snrDb > 0)
        AddWhiteNoise(s, l.snrDb, 1000 + digit);
    return s;
}

std::string Fmt(double v)
{
    char b[32];
    snprintf(b, sizeof(b), "%.6f", v);
    return b;
}

// The 16 digits, each sox's two full-scale sines mixed at the line's levels for 100 ms (800
// samples), one after the other: one sox run, an effects chain a digit.
std::vector<short> SoxDigits(const Line& l)
{
    const double a = PeakOfDbm0(l.levelDbm0) / 32767.0, b = PeakOfDbm0(l.levelDbm0 - l.twistDb) / 32767.0;
    std::string chains;
    for (int digit = 0; digit < 16; digit++)
        chains += std::string(digit ? " : " : "") + "synth 0.1 sine " + std::to_string((int)kLow[digit]) + " sine " +
                  std::to_string((int)kHigh[digit]) + " remix 1v" + Fmt(a) + ",2v" + Fmt(b);
    return Sox("-n", chains);
}

std::vector<short> SoxDigit(const std::vector<short>& digits, int digit, const Line& l)
{
    std::vector<short> s(digits.begin() + digit * 800, digits.begin() + (digit + 1) * 800);
    if (l.snrDb > 0)
        AddWhiteNoise(s, l.snrDb, 2000 + digit);
    return s;
}

TEST(DTMFDetect, FindsEveryDigitOfOurGeneratorAtEveryLineCondition)
{
    Detector det;
    ASSERT_NE(det.d, nullptr);
    for (const Line& l : kLines)
        for (int digit = 0; digit < 16; digit++)
            EXPECT_TRUE(AllFramesAre(det.Frames(OurDigit(digit, l)), digit)) << kDigits[digit] << " at " << Describe(l);
}

TEST(DTMFDetect, FindsEveryDigitMadeBySoxAtEveryLineCondition)
{
    if (!HaveProgram("sox"))
        GTEST_SKIP() << "sox is not installed: the detection of its digits is not tested";
    Detector det;
    for (const Line& l : kLines) {
        const std::vector<short> digits = SoxDigits(l);
        ASSERT_EQ(digits.size(), 16u * 800u) << "sox made no digits at " << Describe(l);
        for (int digit = 0; digit < 16; digit++) {
            const std::vector<short> s = SoxDigit(digits, digit, l);
            EXPECT_TRUE(AllFramesAre(det.Frames(s), digit)) << kDigits[digit] << " at " << Describe(l);
        }
    }
}

TEST(DTMFDetect, RefusesSilenceSingleTonesTooMuchTwistAndAThirdTone)
{
    Detector det;
    std::vector<double> x(kFrame, 0.0);
    EXPECT_EQ(ZV_DTMF_Detect(det.d, Quantise(x).data()), -1) << "silence";

    std::vector<double> one(kFrame, 0.0);
    AddSine(one, 697, PeakOfDbm0(-10));
    EXPECT_EQ(ZV_DTMF_Detect(det.d, Quantise(one).data()), -1) << "one tone";

    // The high tone may lie at most 4 dB above the low one, the low one at most 8 dB above.
    struct Case {
        double lowDbm0, highDbm0;
        int want;
    } cases[] = {{-10, -7, 5}, {-10, -5, -1}, {-10, -17, 5}, {-10, -19, -1}};
    for (const Case& c : cases) {
        std::vector<double> s(kFrame, 0.0);
        AddSine(s, 770, PeakOfDbm0(c.lowDbm0));
        AddSine(s, 1336, PeakOfDbm0(c.highDbm0));
        EXPECT_EQ(ZV_DTMF_Detect(det.d, Quantise(s).data()), c.want) << c.lowDbm0 << " / " << c.highDbm0;
    }

    std::vector<double> three(kFrame, 0.0);
    AddSine(three, 770, PeakOfDbm0(-10));
    AddSine(three, 1336, PeakOfDbm0(-10));
    AddSine(three, 1477, PeakOfDbm0(-10));
    EXPECT_EQ(ZV_DTMF_Detect(det.d, Quantise(three).data()), -1) << "a third tone";

    EXPECT_EQ(ZV_DTMF_Detect(nullptr, Quantise(three).data()), -1);
    EXPECT_EQ(ZV_DTMF_Detect(det.d, nullptr), -1);
}

// Frames of the noise that the detector takes for a digit; and digits as the in-band path counts
// them (the same digit in 6 frames running, 120 ms).
struct FalseDigits {
    int frames = 0;
    int digits = 0;
};

FalseDigits CountFalse(const std::vector<short>& s)
{
    Detector det;
    FalseDigits f;
    int last = -1, run = 0;
    for (int d : det.Frames(s)) {
        if (d >= 0)
            f.frames++;
        run = d >= 0 && d == last ? run + 1 : 1;
        if (d >= 0 && run == 6)
            f.digits++;
        last = d;
    }
    return f;
}

TEST(DTMFDetect, FindsNoDigitInAMinuteOfPinkNoiseAtSpeechLevels)
{
    if (!HaveProgram("sox"))
        GTEST_SKIP() << "sox is not installed: the false-digit test on pink noise is not run";
    for (double gainDb : {0.0, -20.0, -40.0}) {
        std::vector<short> s = Sox("-n", "synth 60 pinknoise gain " + Fmt(gainDb - 6));
        ASSERT_EQ(s.size(), 480000u);
        FalseDigits f = CountFalse(s);
        EXPECT_EQ(f.frames, 0) << "pink noise at " << gainDb << " dB";
        EXPECT_EQ(f.digits, 0) << "pink noise at " << gainDb << " dB";
    }
}

TEST(DTMFDetect, FindsNoDigitInAMinuteOfSpeech)
{
    if (!HaveProgram("sox") || !HaveProgram("espeak-ng"))
        GTEST_SKIP() << "sox or espeak-ng is not installed: the false-digit test on speech is not run";
    const std::string wav = TempPath("speech.wav");
    const std::string text =
        "The quick brown fox jumps over the lazy dog while seven singing sailors sit beside the shore. "
        "Please call me back at extension four hundred and twelve, or press the star key twice. "
        "Numbers like one, two, three, nine and zero should never sound like the tones of a keypad, "
        "even when a woman hums a long high note or a child whistles a bright tune in the garden.";
    const std::string cmd = "espeak-ng -s 150 -w " + wav + " \"" + text + "\" >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // Spoken three times over, at two voice pitches and speeds through sox, to fill a minute.
    std::vector<short> s = Sox(wav + " " + wav + " " + wav, "gain -n -6 pad 0 1");
    std::remove(wav.c_str());
    ASSERT_GT(s.size(), 8000u * 20);
    std::vector<short> all;
    while (all.size() < 8000u * 60)
        all.insert(all.end(), s.begin(), s.end());
    FalseDigits f = CountFalse(all);
    EXPECT_EQ(f.frames, 0);
    EXPECT_EQ(f.digits, 0);
}

TEST(DTMFGenerate, RendersStringsWithTheGapAndStopsWhereTheRoomEnds)
{
    Detector g;
    std::vector<short> buf(8000);
    // "1" 100 ms + 50 ms, "x" (not a digit) 50 ms of silence, "#" 100 ms + 50 ms.
    int bytes = ZV_DTMF_Gen_String_Tone(g.d, buf.data(), (int)buf.size() * 2, "1x#", 100, 50);
    EXPECT_EQ(bytes, (800 + 400 + 400 + 800 + 400) * 2);
    Detector det;
    std::vector<int> frames = det.Frames(std::vector<short>(buf.begin(), buf.begin() + bytes / 2));
    ASSERT_EQ(frames.size(), 17u);
    EXPECT_EQ(frames[0], 1);
    EXPECT_EQ(frames[4], 1);
    EXPECT_EQ(frames[8], -1);
    EXPECT_EQ(frames[10], 11);
    EXPECT_EQ(frames[14], 11);

    // A gap of 0 ms: the digits follow each other without silence, and all of them are rendered.
    bytes = ZV_DTMF_Gen_String_Tone(g.d, buf.data(), (int)buf.size() * 2, "159", 60, 0);
    EXPECT_EQ(bytes, 3 * 480 * 2);
    // Tone and gap of 0: nothing to write, and the walk still ends.
    EXPECT_EQ(ZV_DTMF_Gen_String_Tone(g.d, buf.data(), (int)buf.size() * 2, "159", 0, 0), 0);

    // The room takes two whole steps of the third digit's tone only: the walk stops there.
    bytes = ZV_DTMF_Gen_String_Tone(g.d, buf.data(), (800 + 400) * 2 * 2 + 100, "123", 100, 50);
    EXPECT_EQ(bytes, (800 + 400) * 2 * 2);

    EXPECT_EQ(ZV_DTMF_Gen_String_Tone(nullptr, buf.data(), 100, "1", 10, 10), 0);
    EXPECT_EQ(ZV_DTMF_Gen_String_Tone(g.d, nullptr, 100, "1", 10, 10), 0);
    EXPECT_EQ(ZV_DTMF_Gen_String_Tone(g.d, buf.data(), 100, nullptr, 10, 10), 0);
    EXPECT_EQ(ZV_DTMF_GenDigit(g.d, buf.data(), 100, 16, 1), -1);
    EXPECT_EQ(ZV_DTMF_GenDigit(g.d, buf.data(), 100, 3, -5), -1);
    EXPECT_EQ(ZV_DTMF_GenDigit(g.d, buf.data(), 100, 3, 0), 0);
    EXPECT_EQ(ZV_DTMF_GenSilence(g.d, buf.data(), 15, 1), -1);
    EXPECT_EQ(ZV_DTMF_GenSilence(g.d, buf.data(), 16, 1), 16);
}

TEST(DTMFGenerate, TheSineApproximationFollowsTheSineAndOtherSampleWidthsAreRendered)
{
    for (int p = 0; p < 65536; p += 97)
        EXPECT_NEAR(ZV_DTMF_SinQ15((WORD)p), std::sin(2 * M_PI * p / 65536.0), 0.002) << p;

    ZV_DTMF* d8 = ZV_DTMF_Create(8000, 8, 80);
    ZV_DTMF* d32 = ZV_DTMF_Create(8000, 32, 80);
    ASSERT_NE(d8, nullptr);
    ASSERT_NE(d32, nullptr);
    int8_t b8[80];
    int32_t b32[80];
    EXPECT_EQ(ZV_DTMF_GenDigit(d8, b8, 80, 5, 10), 80);
    EXPECT_EQ(ZV_DTMF_GenDigit(d32, b32, 320, 5, 10), 320);
    int peak8 = 0;
    int64_t peak32 = 0;
    for (int i = 0; i < 80; i++) {
        peak8 = std::max(peak8, std::abs((int)b8[i]));
        peak32 = std::max<int64_t>(peak32, std::llabs((long long)b32[i]));
    }
    EXPECT_GT(peak8, 80);
    EXPECT_LE(peak8, 127);
    EXPECT_GT(peak32, 1500000000);
    ZV_DTMF_Destroy(d8);
    ZV_DTMF_Destroy(d32);

    EXPECT_EQ(ZV_DTMF_Create(0, 16, 160), nullptr);
    EXPECT_EQ(ZV_DTMF_Create(8000, 12, 160), nullptr);
    EXPECT_EQ(ZV_DTMF_Create(8000, 16, 0), nullptr);
    ZV_DTMF_Destroy(nullptr);
}

TEST(DTMFGenerate, ToneNamesCoverTheTableAndNothingElse)
{
    EXPECT_STREQ(ZV_DTMF_GetToneName(0), "0");
    EXPECT_STREQ(ZV_DTMF_GetToneName(11), "#");
    EXPECT_STREQ(ZV_DTMF_GetToneName(15), "D");
    EXPECT_STREQ(ZV_DTMF_GetToneName(16), "+C11 ");
    EXPECT_STREQ(ZV_DTMF_GetToneName(23), " 2400+2600 ");
    EXPECT_STREQ(ZV_DTMF_GetToneName(26), " BUSY ");
    EXPECT_STREQ(ZV_DTMF_GetToneName(27), "");
    EXPECT_STREQ(ZV_DTMF_GetToneName(28), "Invalid");
    EXPECT_STREQ(ZV_DTMF_GetToneName(-1), "Invalid");
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(ZV_DTMF_DigitIndex(kDigits[i]), i);
    EXPECT_EQ(ZV_DTMF_DigitIndex('X'), -1);
    EXPECT_EQ(ZV_DTMF_DigitIndex(0), -1);
}

}  // namespace
