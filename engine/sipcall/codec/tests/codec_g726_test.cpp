/*
 * Runs the G.726 coder at 2 to 5 bits a sample on synthetic signals and checks its sound quality,
 * bit packing, carried bits and G.711 forms. The coder adapts with each sample, so a g726_state
 * belongs to one direction of one stream and must see its samples or payloads in order. The tests
 * therefore start fresh states for each stream and compare two runs only when both began alike.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZVG711.h"
#include "codec_signals.h"
#include "g726.h"

using ZVAUDIO::g726_state;

namespace {

// What one code size must deliver. A packet takes 160 * bits / 8 bytes, so 3 bits give 60.
struct Rate {
    int bits;
    int packetBytes;   // of 160 samples
    double speechSnr;  // floor of the linear round trip on the speech-like signal
    double toneSnr;    // and on a 1 kHz tone
};

// Floors about 2 dB under what the coder gives (measured: speech-like 10.4, 11.9, 15.4, 18.0 dB;
// 1 kHz tone 23.1, 27.5, 36.1, 42.2 dB). The speech-like signal's pitch pulses and syllable onsets
// are hard on the backward adaptation, hence its lower figures.
const Rate kRates[] = {
    {2, 40, 8.5, 21.0},
    {3, 60, 10.0, 25.5},
    {4, 80, 13.5, 34.0},
    {5, 100, 16.0, 40.0},
};

// Codes the signal in packets of 160 samples and decodes each at once. A tail shorter than 160 is
// dropped, so the result matches the input in size only for multiples of 160, such as the 24000
// and 8000 samples used below.
std::vector<int16_t> RoundTrip(int bits, const std::vector<int16_t>& in)
{
    // Both states outlive the loop: resetting them for each packet would restart the adaptation
    // and lower the measured SNR.
    g726_state enc, dec;
    std::vector<int16_t> out;
    for (size_t pos = 0; pos + 160 <= in.size(); pos += 160) {
        // Large enough for the highest rate: 160 * 5 / 8 = 100 bytes.
        BYTE payload[100];
        int n = ZVAUDIO::g726_EncodePacket(&enc, bits, ZVAUDIO::G726_CODING_LINEAR,
                                           reinterpret_cast<const BYTE*>(&in[pos]), 160, payload);
        int16_t pcm[160];
        int samples = ZVAUDIO::g726_DecodePacket(&dec, bits, ZVAUDIO::G726_CODING_LINEAR, payload, n,
                                                 reinterpret_cast<BYTE*>(pcm));
        out.insert(out.end(), pcm, pcm + samples);
    }
    return out;
}

TEST(G726, RoundTripAtEveryRate)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(8000 * 3);
    std::vector<int16_t> tone = zvtest::MakeTone(1000, 10000, 8000);
    for (const Rate& r : kRates) {
        g726_state enc;
        BYTE payload[128];
        EXPECT_EQ(ZVAUDIO::g726_EncodePacket(&enc, r.bits, ZVAUDIO::G726_CODING_LINEAR,
                                             reinterpret_cast<const BYTE*>(speech.data()), 160, payload),
                  r.packetBytes);
        std::vector<int16_t> out = RoundTrip(r.bits, speech);
        ASSERT_EQ(out.size(), speech.size());
        double snr = zvtest::SnrDb(speech, out);
        EXPECT_GE(snr, r.speechSnr) << r.bits << " bits";
        double toneSnr = zvtest::SnrDb(tone, RoundTrip(r.bits, tone), 0, 160);
        EXPECT_GE(toneSnr, r.toneSnr) << r.bits << " bits";
        // Bits times 8000 samples a second name the rate in kbit/s: 3 bits are recorded as snr_24.
        RecordProperty("snr_" + std::to_string(r.bits * 8), std::to_string(snr) + " / " + std::to_string(toneSnr));
    }
}

TEST(G726, CodesArePackedLowBitsFirstAndPaddedToAByte)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(400);
    // 32 kbit/s: the first sample's code is the low nibble of the first byte.
    g726_state enc, ref;
    BYTE payload[8];
    ASSERT_EQ(g726_32_EncodeLinear(&enc, &speech[200], 2, payload), 1);
    // The reference state codes the same two samples one by one, in the same order, since the
    // second code depends on the adaptation left by the first.
    int c0 = ZVAUDIO::g726_EncodeSample(&ref, 4, speech[200], ZVAUDIO::G726_CODING_LINEAR);
    int c1 = ZVAUDIO::g726_EncodeSample(&ref, 4, speech[201], ZVAUDIO::G726_CODING_LINEAR);
    EXPECT_EQ(payload[0], c0 | (c1 << 4));

    // 24 kbit/s: 161 samples take 483 bits, then seven zero codes fill 3 bytes: 63 in all.
    g726_state enc24;
    std::vector<BYTE> out(100);
    EXPECT_EQ(ZVAUDIO::g726_EncodedBytes(&enc24, 3, 161), 63);
    ASSERT_EQ(g726_24_EncodeLinear(&enc24, speech.data(), 161, out.data()), 63);
    // The padding completes the last byte, so no bits wait in the state for a later packet.
    EXPECT_EQ(enc24.bitCount, 0u);
    // Bits 483.. are the padding: zero.
    EXPECT_EQ(out[60] >> 3, 0);
    EXPECT_EQ(out[61], 0);
    EXPECT_EQ(out[62], 0);
}

TEST(G726, BitsLeftOverArriveWithTheNextPayload)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(160);
    g726_state enc;
    BYTE payload[60];
    ASSERT_EQ(g726_24_EncodeLinear(&enc, speech.data(), 160, payload), 60);

    g726_state whole, split;
    int16_t a[160], b[160];
    EXPECT_EQ(g726_24_DecodeLinear(&whole, payload, 60, a), 160);
    // 59 bytes are 472 bits: 157 codes of 3 bits, with one bit left over.
    EXPECT_EQ(ZVAUDIO::g726_DecodedSamples(&split, 3, 59), 157);
    EXPECT_EQ(g726_24_DecodeLinear(&split, payload, 59, b), 157);
    EXPECT_EQ(split.bitCount, 1u);
    // The count includes the bit held in the state: 1 + 8 = 9 bits make 3 codes, where a fresh
    // state would give 2.
    EXPECT_EQ(ZVAUDIO::g726_DecodedSamples(&split, 3, 1), 3);
    EXPECT_EQ(g726_24_DecodeLinear(&split, payload + 59, 1, b + 157), 3);
    for (int i = 0; i < 160; i++)
        ASSERT_EQ(a[i], b[i]) << i;
}

// Synchronous coding adjustment: a G.711 signal coded, decoded to G.711 and coded again gives the
// same codes, so tandem links do not add distortion.
TEST(G726, TandemCodingThroughG711RepeatsTheCodes)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(8000);
    for (int coding : {ZVAUDIO::G726_CODING_ULAW, ZVAUDIO::G726_CODING_ALAW}) {
        std::vector<BYTE> law(speech.size());
        if (coding == ZVAUDIO::G726_CODING_ULAW)
            linear2ulaw(speech.data(), static_cast<int>(speech.size()), law.data());
        else
            linear2alaw(speech.data(), static_cast<int>(speech.size()), law.data());
        for (int bits = 2; bits <= 5; bits++) {
            // The second encoder has its own state, fed only with decoded samples. It repeats the
            // codes only while its adaptation stays in step with the first encoder's.
            g726_state enc1, dec1, enc2;
            int mismatches = 0;
            for (BYTE sample : law) {
                int code = ZVAUDIO::g726_EncodeSample(&enc1, bits, sample, coding);
                int decoded = ZVAUDIO::g726_DecodeSample(&dec1, bits, code, coding);
                int again = ZVAUDIO::g726_EncodeSample(&enc2, bits, decoded, coding);
                mismatches += again != code;
            }
            EXPECT_EQ(mismatches, 0) << "coding " << coding << ", " << bits << " bits";
        }
    }
}

TEST(G726, LawEntryPointsMatchTheLinearCoder)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(160);
    std::vector<BYTE> ulaw(160);
    linear2ulaw(speech.data(), 160, ulaw.data());
    std::vector<int16_t> expanded(160);
    ulaw2linear(ulaw.data(), 160, expanded.data());
    g726_state a, b;
    BYTE pa[100], pb[100];
    ASSERT_EQ(g726_40_EncodeULaw(&a, ulaw.data(), 160, pa), 100);
    // The linear coder gets the expanded µ-law values, not the original speech, because µ-law
    // rounding has already changed the samples and could change the codes.
    ASSERT_EQ(g726_40_EncodeLinear(&b, expanded.data(), 160, pb), 100);
    EXPECT_EQ(0, std::memcmp(pa, pb, 100));

    // Without a state, both directions report zero bytes or samples.
    EXPECT_EQ(g726_16_EncodeLinear(nullptr, speech.data(), 160, pa), 0);
    EXPECT_EQ(g726_16_DecodeULaw(nullptr, pa, 40, pb), 0);
}

}  // namespace
