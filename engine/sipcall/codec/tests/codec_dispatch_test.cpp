#include <gsm.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZVG711.h"
#include "codec_session.h"
#include "codec_signals.h"

using zvtest::CodecSession;
using zvtest::OpenSession;

namespace {

// Floors per codec: SNR in dB at no delay for the waveform coders, otherwise the correlation of
// output and input at the delay where they match best (the parametric coders keep the spectrum,
// not the waveform). Each sits a little under the figure measured here, given after it.
struct Floor {
    const char* name;
    int payload;
    const char* text;
    int amrMode;
    bool snr;
    double tone;    // 1 kHz at -12 dBFS
    double speech;  // the speech-like signal
};

const Floor kFloors[] = {
    {"PCMU", 0, "", 0, true, 40.0, 35.0},                  // 43.1, 37.1 dB
    {"PCMA", 8, "", 0, true, 35.0, 35.0},                  // 37.0, 37.0 dB
    {"G.726-16", 96, "G726-16/8000", 0, true, 20.5, 9.0},  // 22.5, 10.4 dB
    {"G.726-24", 97, "G726-24/8000", 0, true, 25.0, 10.5}, // 26.7, 12.0 dB
    {"G.726-32", 2, "", 0, true, 34.0, 13.5},              // 35.9, 15.3 dB
    {"G.726-40", 99, "G726-40/8000", 0, true, 38.5, 16.5}, // 40.6, 18.1 dB
    {"GSM", 3, "", 0, false, 0.995, 0.95},                 // 0.9998, 0.969
    {"G.729", 18, "", 0, false, 0.94, 0.90},               // 0.960, 0.924
    {"speex", 102, "speex/8000", 0, false, 0.96, 0.93},    // 0.980, 0.947
    {"AMR 4.75", 105, "AMR/8000", 0, false, 0.93, 0.895},  // 0.951, 0.915
    {"AMR 12.2", 105, "AMR/8000", 7, false, 0.955, 0.925}, // 0.972, 0.943
    {"iLBC 20", 103, "iLBC/8000 fmtp:103 mode=20", 0, false, 0.965, 0.935},  // 0.980, 0.951
};

TEST(CodecDispatch, ToneAndSpeechThroughEveryCodec)
{
    std::vector<int16_t> tone = zvtest::MakeTone(1000, 8000, 8000 * 2);
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(8000 * 3);
    for (const Floor& f : kFloors) {
        for (int coding : {ZV_CODING_LINEAR, ZV_CODING_ULAW, ZV_CODING_ALAW}) {
            SCOPED_TRACE(std::string(f.name) + " coding " + std::to_string(coding));
            auto toneOut = zvtest::CarryThrough(OpenSession(f.payload, f.text, f.amrMode), tone, coding);
            auto speechOut = zvtest::CarryThrough(OpenSession(f.payload, f.text, f.amrMode), speech, coding);
            ASSERT_EQ(toneOut.size(), tone.size());
            ASSERT_EQ(speechOut.size(), speech.size());
            // A-law's coarser steps at this level cost a few dB of the µ-law figures; a line law
            // other than the payload's adds a second quantization (measured 27.6 dB on the tone).
            double lawMargin = coding == ZV_CODING_ALAW && f.snr ? 6.0 : 0.0;
            if ((f.payload == 0 && coding == ZV_CODING_ALAW) || (f.payload == 8 && coding == ZV_CODING_ULAW))
                lawMargin = 14.0;
            if (f.snr) {
                EXPECT_GE(zvtest::SnrDb(tone, toneOut, 0, 800), f.tone - lawMargin);
                EXPECT_GE(zvtest::SnrDb(speech, speechOut, 0, 800), f.speech - lawMargin);
            } else {
                EXPECT_GE(zvtest::BestMatch(tone, toneOut, 400).correlation, f.tone);
                EXPECT_GE(zvtest::BestMatch(speech, speechOut, 400).correlation, f.speech);
            }
        }
    }
}

// Output buffers are exactly as large as the capacity passed, so a write past it is caught.
struct Out {
    explicit Out(int n) : bytes(n, 0xEE) {}
    BYTE* data() { return bytes.data(); }
    int size() const { return static_cast<int>(bytes.size()); }
    bool Untouched() const
    {
        for (BYTE b : bytes)
            if (b != 0xEE)
                return false;
        return true;
    }
    std::vector<BYTE> bytes;
};

TEST(CodecDispatch, G711PassThroughAndCapacity)
{
    CodecSession pcmu = OpenSession(0, "");
    std::vector<BYTE> payload(160);
    for (int i = 0; i < 160; i++)
        payload[i] = static_cast<BYTE>(i * 7);
    Out exact(160);
    EXPECT_EQ(ZVCodec_Decode(&pcmu.info, nullptr, payload.data(), 160, ZV_CODING_ULAW, exact.data(), 160), 160);
    EXPECT_EQ(exact.bytes, payload);
    Out shortBuf(159);
    EXPECT_EQ(ZVCodec_Decode(&pcmu.info, nullptr, payload.data(), 160, ZV_CODING_ULAW, shortBuf.data(), 159), 0);
    EXPECT_TRUE(shortBuf.Untouched());
    Out linear(319);
    EXPECT_EQ(ZVCodec_Decode(&pcmu.info, nullptr, payload.data(), 160, ZV_CODING_LINEAR, linear.data(), 319), 0);
    EXPECT_TRUE(linear.Untouched());

    // Linear source at an odd address, odd length: the last half sample is not a sample.
    std::vector<BYTE> raw(1 + 321);
    for (int i = 0; i < 160; i++) {
        int16_t s = static_cast<int16_t>(i * 200 - 16000);
        std::memcpy(&raw[1 + 2 * i], &s, 2);
    }
    Out pcma(160);
    CodecSession alaw = OpenSession(8, "");
    ASSERT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, raw.data() + 1, 321, &alaw.info, nullptr, pcma.data(), 160), 160);
    EXPECT_EQ(pcma.bytes[3], ZVLinearToALaw(3 * 200 - 16000));
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, raw.data() + 1, 321, &pcmu.info, nullptr, pcma.data(), 159), 0);

    // Codings that are not converted.
    for (int coding : {6, 13, 0, -1, 9})
        EXPECT_EQ(ZVCodec_Decode(&pcmu.info, nullptr, payload.data(), 160, coding, exact.data(), 160), 0) << coding;
}

TEST(CodecDispatch, GsmLineCodingNeedsAGsmStateOfTheCaller)
{
    CodecSession pcmu = OpenSession(0, "");
    std::unique_ptr<ZVAUDIO::CZVGsmCodec> enc(ZVCodec_GSMCreate()), dec(ZVCodec_GSMCreate());
    std::vector<BYTE> ulaw(160);
    std::vector<int16_t> tone = zvtest::MakeTone(500, 6000, 160);
    linear2ulaw(tone.data(), 160, ulaw.data());
    Out frame(33);
    EXPECT_EQ(ZVCodec_Decode(&pcmu.info, nullptr, ulaw.data(), 160, ZV_CODING_GSM, frame.data(), 33), 0);
    ASSERT_EQ(ZVCodec_Decode(&pcmu.info, enc.get(), ulaw.data(), 160, ZV_CODING_GSM, frame.data(), 33), 33);
    EXPECT_EQ(frame.bytes[0] >> 4, 0xD);
    Out back(160);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_GSM, frame.data(), 33, &pcmu.info, dec.get(), back.data(), 160), 160);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_GSM, frame.data(), 32, &pcmu.info, dec.get(), back.data(), 160), 0);

    CodecSession gsm = OpenSession(3, "");
    Out copy(33);
    EXPECT_EQ(ZVCodec_Decode(&gsm.info, gsm.Decoder(), frame.data(), 33, ZV_CODING_GSM, copy.data(), 33), 33);
    EXPECT_EQ(copy.bytes, frame.bytes);
}

// The dispatch adds nothing to the coders: GSM frames and G.711 codes are those of the library
// (libgsm, the per-sample G.711 tables) on the same audio, in each line coding and at even and odd
// addresses on both sides (the decoder writes straight into an even linear buffer).
TEST(CodecDispatch, GsmAndG711MatchTheBareCoderBitForBit)
{
    struct Case {
        int payloadType;
        int coding;
        int inOffset, outOffset;
    };
    const Case cases[] = {
        {3, ZV_CODING_LINEAR, 0, 0}, {3, ZV_CODING_LINEAR, 1, 1}, {3, ZV_CODING_LINEAR_ALT, 0, 1},
        {3, ZV_CODING_ULAW, 0, 0},   {3, ZV_CODING_ALAW, 1, 1},   {0, ZV_CODING_LINEAR, 0, 0},
        {0, ZV_CODING_LINEAR, 1, 1}, {8, ZV_CODING_LINEAR, 1, 0}, {8, ZV_CODING_LINEAR_ALT, 0, 1},
    };
    constexpr int kFrames = 12, kSamples = 160;
    const std::vector<int16_t> speech = zvtest::MakeSpeechLike(kFrames * kSamples, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "payload type " << c.payloadType << ", coding " << c.coding << ", offsets "
                                        << c.inOffset << "/" << c.outOffset);
        CodecSession session = OpenSession(c.payloadType, "");
        gsm bareEnc = gsm_create(), bareDec = gsm_create();
        const bool law = c.coding == ZV_CODING_ULAW || c.coding == ZV_CODING_ALAW;
        const int sampleBytes = law ? 1 : 2;
        auto toLine = [&](int16_t s, BYTE* p) {
            if (c.coding == ZV_CODING_ULAW)
                *p = ZVLinearToULaw(s);
            else if (c.coding == ZV_CODING_ALAW)
                *p = ZVLinearToALaw(s);
            else
                std::memcpy(p, &s, 2);
        };
        for (int f = 0; f < kFrames; f++) {
            // The frame in the line coding, and the linear samples the coder sees of it.
            std::vector<BYTE> in(c.inOffset + kSamples * sampleBytes);
            gsm_signal linear[kSamples];
            for (int i = 0; i < kSamples; i++) {
                const int16_t s = speech[f * kSamples + i];
                toLine(s, &in[c.inOffset + i * sampleBytes]);
                linear[i] = c.coding == ZV_CODING_ULAW   ? ZVULawToLinear(ZVLinearToULaw(s))
                            : c.coding == ZV_CODING_ALAW ? ZVALawToLinear(ZVLinearToALaw(s))
                                                         : s;
            }
            std::vector<BYTE> expectedPayload(kSamples);
            int payloadBytes = kSamples;
            if (c.payloadType == 3) {
                gsm_encode(bareEnc, linear, expectedPayload.data());
                payloadBytes = 33;
            } else {
                for (int i = 0; i < kSamples; i++)
                    expectedPayload[i] = c.payloadType == 0 ? ZVLinearToULaw(linear[i]) : ZVLinearToALaw(linear[i]);
            }
            expectedPayload.resize(payloadBytes);
            Out payload(payloadBytes);
            ASSERT_EQ(ZVCodec_Encode(c.coding, in.data() + c.inOffset, kSamples * sampleBytes, &session.info,
                                     session.Encoder(), payload.data(), payload.size()),
                      payloadBytes);
            ASSERT_EQ(payload.bytes, expectedPayload) << "frame " << f;

            gsm_signal decoded[kSamples];
            if (c.payloadType == 3) {
                ASSERT_EQ(gsm_decode(bareDec, expectedPayload.data(), decoded), 0);
            } else {
                for (int i = 0; i < kSamples; i++)
                    decoded[i] = c.payloadType == 0 ? ZVULawToLinear(expectedPayload[i])
                                                    : ZVALawToLinear(expectedPayload[i]);
            }
            std::vector<BYTE> expectedOut(c.outOffset + kSamples * sampleBytes, 0xEE);
            for (int i = 0; i < kSamples; i++)
                toLine(decoded[i], &expectedOut[c.outOffset + i * sampleBytes]);
            Out out(c.outOffset + kSamples * sampleBytes);
            ASSERT_EQ(ZVCodec_Decode(&session.info, session.Decoder(), payload.data(), payloadBytes, c.coding,
                                     out.data() + c.outOffset, kSamples * sampleBytes),
                      kSamples * sampleBytes);
            ASSERT_EQ(out.bytes, expectedOut) << "frame " << f;
        }
        gsm_destroy(bareEnc);
        gsm_destroy(bareDec);
    }
}

TEST(CodecDispatch, G729FramesAndSilenceDescriptors)
{
    CodecSession g729 = OpenSession(18, "");
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(640);
    std::vector<BYTE> payload;
    for (int p = 0; p < 2; p++) {
        BYTE pkt[20];
        ASSERT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(&speech[160 * p]), 320, &g729.info,
                                 g729.Encoder(), pkt, 20),
                  20);
        payload.insert(payload.end(), pkt, pkt + 20);
    }
    // Four frames to 320 µ-law bytes.
    Out four(320);
    EXPECT_EQ(ZVCodec_Decode(&g729.info, g729.Decoder(), payload.data(), 40, ZV_CODING_ULAW, four.data(), 320), 320);
    // Two frames and a 2-byte silence descriptor: three frames of audio, all of them written.
    std::vector<BYTE> withSid(payload.begin(), payload.begin() + 20);
    withSid.push_back(0x2A);
    withSid.push_back(0x80);
    Out three(1000);
    EXPECT_EQ(ZVCodec_Decode(&g729.info, g729.Decoder(), withSid.data(), 22, ZV_CODING_ULAW, three.data(), 1000), 240);
    EXPECT_EQ(three.bytes[240], 0xEE);
    // Other remainders are not G.729: the whole frames before them decode.
    EXPECT_EQ(ZVCodec_Decode(&g729.info, g729.Decoder(), payload.data(), 25, ZV_CODING_ULAW, three.data(), 1000), 160);
    // The output bounds the frames decoded; below one packet it takes none.
    Out two(320);
    EXPECT_EQ(ZVCodec_Decode(&g729.info, g729.Decoder(), payload.data(), 40, ZV_CODING_LINEAR, two.data(), 320), 320);
    Out small(319);
    EXPECT_EQ(ZVCodec_Decode(&g729.info, g729.Decoder(), payload.data(), 40, ZV_CODING_LINEAR, small.data(), 319), 0);
    EXPECT_TRUE(small.Untouched());
    // Encoding wants exactly one 20 ms packet and room for two frames.
    BYTE pkt[20];
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(speech.data()), 318, &g729.info,
                             g729.Encoder(), pkt, 20),
              0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(speech.data()), 320, &g729.info,
                             g729.Encoder(), pkt, 19),
              0);
}

TEST(CodecDispatch, GsmPayloadsOfWholeFramesOnly)
{
    CodecSession gsm = OpenSession(3, "");
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(320);
    std::vector<BYTE> payload(66);
    ASSERT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(speech.data()), 320, &gsm.info,
                             gsm.Encoder(), payload.data(), 33),
              33);
    ASSERT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(&speech[160]), 320, &gsm.info,
                             gsm.Encoder(), payload.data() + 33, 33),
              33);
    Out out(640);
    EXPECT_EQ(ZVCodec_Decode(&gsm.info, gsm.Decoder(), payload.data(), 32, ZV_CODING_ULAW, out.data(), 640), 0);
    EXPECT_TRUE(out.Untouched());
    EXPECT_EQ(ZVCodec_Decode(&gsm.info, gsm.Decoder(), payload.data(), 66, ZV_CODING_ULAW, out.data(), 640), 320);
    EXPECT_EQ(ZVCodec_Decode(&gsm.info, gsm.Decoder(), payload.data(), 66, ZV_CODING_LINEAR, out.data(), 400), 320);
    // A frame without the GSM signature is not decoded.
    payload[0] = 0x00;
    EXPECT_EQ(ZVCodec_Decode(&gsm.info, gsm.Decoder(), payload.data(), 33, ZV_CODING_LINEAR, out.data(), 640), 0);
}

TEST(CodecDispatch, G726BoundsItsOutputAndKeepsItsState)
{
    CodecSession g726 = OpenSession(97, "G726-24/8000");
    std::vector<BYTE> payload(59, 0x5A);
    auto* state = static_cast<ZVAUDIO::g726_state*>(g726.Decoder());
    // 59 bytes at 24 kbit/s are 157 samples: 314 linear bytes.
    Out small(313);
    EXPECT_EQ(ZVCodec_Decode(&g726.info, state, payload.data(), 59, ZV_CODING_LINEAR, small.data(), 313), 0);
    EXPECT_TRUE(small.Untouched());
    EXPECT_EQ(state->bitCount, 0u);
    EXPECT_EQ(state->yl, 34816);
    Out law(156);
    EXPECT_EQ(ZVCodec_Decode(&g726.info, state, payload.data(), 59, ZV_CODING_ULAW, law.data(), 156), 0);
    Out fits(314);
    EXPECT_EQ(ZVCodec_Decode(&g726.info, state, payload.data(), 59, ZV_CODING_LINEAR, fits.data(), 314), 314);
    EXPECT_EQ(state->bitCount, 1u);
    // The payload of its own rate passes through unchanged.
    Out copy(59);
    EXPECT_EQ(ZVCodec_Decode(&g726.info, nullptr, payload.data(), 59, ZV_CODING_G726_24, copy.data(), 59), 59);
    EXPECT_EQ(ZVCodec_Decode(&g726.info, nullptr, payload.data(), 59, ZV_CODING_G726_32, copy.data(), 59), 0);
    // The encoder needs room for the whole packet.
    std::vector<BYTE> ulaw(160, 0xFF);
    Out enc(59);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, ulaw.data(), 160, &g726.info, g726.Encoder(), enc.data(), 59), 0);
    EXPECT_TRUE(enc.Untouched());
}

TEST(CodecDispatch, FormatsWithoutCodecAndForeignStatesGiveNothing)
{
    std::vector<BYTE> audio(480, 0xFF), payload(100, 0x11);
    Out out(2000);
    // G.723.1 and iLBC have codecs, but not without their states.
    ZVCodecInfo g723{}, ilbc20{}, ilbc30{};
    sdp_ParseCodecFormat(4, "", &g723);
    sdp_ParseCodecFormat(103, "iLBC/8000 fmtp:103 mode=20", &ilbc20);
    sdp_ParseCodecFormat(104, "iLBC/8000", &ilbc30);
    for (const ZVCodecInfo* info : {&g723, &ilbc20, &ilbc30}) {
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, audio.data(), 240, info, nullptr, out.data(), 2000), 0);
        EXPECT_EQ(ZVCodec_Decode(info, nullptr, payload.data(), 50, ZV_CODING_ULAW, out.data(), 2000), 0);
    }
    EXPECT_TRUE(out.Untouched());

    // A state of another codec (or direction) is refused, not reinterpreted.
    CodecSession gsm = OpenSession(3, ""), g729 = OpenSession(18, ""), speex = OpenSession(102, "speex/8000"),
                 amr = OpenSession(105, "AMR/8000"), g726 = OpenSession(98, "G726-32"),
                 ilbc = OpenSession(104, "iLBC/8000");
    struct Mix {
        const CodecSession* session;
        ZVAUDIO::CZVCodecState* foreign;
    };
    const Mix mixes[] = {{&gsm, g729.Decoder()}, {&g729, gsm.Decoder()},   {&speex, amr.Encoder()},
                         {&amr, speex.Encoder()}, {&g726, gsm.Encoder()},  {&gsm, nullptr},
                         {&amr, nullptr},         {&speex, nullptr},       {&ilbc, gsm.Decoder()},
                         {&gsm, ilbc.Decoder()}};
    for (const Mix& m : mixes) {
        EXPECT_EQ(ZVCodec_Decode(&m.session->info, m.foreign, payload.data(), 40, ZV_CODING_LINEAR, out.data(), 2000), 0);
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, audio.data(), 320, &m.session->info, m.foreign, out.data(), 2000), 0);
    }
    EXPECT_EQ(ZVCodec_Decode(&g729.info, g729.Encoder(), payload.data(), 40, ZV_CODING_LINEAR, out.data(), 2000), 0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, audio.data(), 320, &g729.info, g729.Decoder(), out.data(), 2000), 0);
    EXPECT_TRUE(out.Untouched());
    EXPECT_EQ(ZVCodec_Decode(nullptr, gsm.Decoder(), payload.data(), 33, ZV_CODING_LINEAR, out.data(), 2000), 0);
    ZVCodecInfo video{};
    sdp_ParseCodecFormat(34, "", &video);
    EXPECT_EQ(ZVCodec_Decode(&video, nullptr, payload.data(), 100, ZV_CODING_ULAW, out.data(), 2000), 0);
}

// Hostile payloads: every decoder stays inside its output (exactly sized, so the address
// sanitizer sees any overrun) and returns nothing or whole frames.
TEST(CodecDispatch, HostilePayloadsStayBounded)
{
    struct Target {
        const char* name;
        int payload;
        const char* text;
        int frameOut;  // linear bytes of one decoded frame
    };
    const Target targets[] = {
        {"PCMU", 0, "", 2},      {"GSM", 3, "", 320},          {"G.729", 18, "", 160},
        {"G.726-16", 96, "G726-16", 2}, {"G.726-24", 97, "G726-24", 2}, {"G.726-40", 99, "G726-40", 2},
        {"speex", 102, "speex/8000", 320}, {"AMR", 105, "AMR/8000", 320},
    };
    std::vector<std::vector<BYTE>> payloads = {
        {}, {0x00}, {0xFF}, {0xF0, 0x3C}, std::vector<BYTE>(7, 0xFF), std::vector<BYTE>(33, 0x00),
        std::vector<BYTE>(61, 0xA5), std::vector<BYTE>(1500, 0xFF), std::vector<BYTE>(5000, 0x80),
    };
    unsigned seed = 7;
    for (int n : {1, 2, 3, 13, 14, 22, 32, 33, 34, 40, 41, 99, 100, 101, 400}) {
        std::vector<BYTE> p(n);
        for (BYTE& b : p) {
            seed = seed * 1103515245u + 12345u;
            b = static_cast<BYTE>(seed >> 16);
        }
        payloads.push_back(p);
    }
    for (const Target& t : targets) {
        for (int capacity : {1, 159, 320, 641, 32000}) {
            for (const auto& p : payloads) {
                CodecSession s = OpenSession(t.payload, t.text, 3);
                Out out(capacity);
                // An empty payload is passed as a pointer to nothing, never null.
                const BYTE* data = p.empty() ? reinterpret_cast<const BYTE*>("") : p.data();
                int r = ZVCodec_Decode(&s.info, s.Decoder(), data, static_cast<int>(p.size()), ZV_CODING_LINEAR,
                                       out.data(), capacity);
                ASSERT_GE(r, 0);
                ASSERT_LE(r, capacity) << t.name << " n=" << p.size();
                ASSERT_EQ(r % t.frameOut, 0) << t.name << " n=" << p.size();
            }
        }
    }
}

TEST(CodecDispatch, AmrTableOfContentsIsCheckedAgainstTheLength)
{
    CodecSession amr = OpenSession(105, "AMR/8000", 7);
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(160);
    BYTE pkt[64];
    int n = ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(speech.data()), 320, &amr.info,
                           amr.Encoder(), pkt, sizeof(pkt));
    // Octet-aligned, one 12.2 kbit/s frame: no mode request, table of contents, 31 speech bytes.
    ASSERT_EQ(n, 33);
    EXPECT_EQ(pkt[0], 0xF0);
    EXPECT_EQ(pkt[1], (7 << 3) | 0x04);

    Out out(32000);
    EXPECT_EQ(ZVCodec_Decode(&amr.info, amr.Decoder(), pkt, 33, ZV_CODING_LINEAR, out.data(), 32000), 320);
    // The table of contents promises 31 bytes that are not all there.
    EXPECT_EQ(ZVCodec_Decode(&amr.info, amr.Decoder(), pkt, 32, ZV_CODING_LINEAR, out.data(), 32000), 0);
    // A follow bit with nothing after it; reserved frame types; a chain of 20 entries.
    std::vector<BYTE> follow = {0xF0, 0x80 | (7 << 3) | 0x04};
    EXPECT_EQ(ZVCodec_Decode(&amr.info, amr.Decoder(), follow.data(), 2, ZV_CODING_LINEAR, out.data(), 32000), 0);
    for (int type = 9; type <= 14; type++) {
        BYTE reserved[2] = {0xF0, static_cast<BYTE>((type << 3) | 0x04)};
        EXPECT_EQ(ZVCodec_Decode(&amr.info, amr.Decoder(), reserved, 2, ZV_CODING_LINEAR, out.data(), 32000), 0);
    }
    std::vector<BYTE> chain(1 + 20, 0x80 | (15 << 3) | 0x04);
    chain[0] = 0xF0;
    chain.back() = (15 << 3) | 0x04;
    EXPECT_EQ(ZVCodec_Decode(&amr.info, amr.Decoder(), chain.data(), 21, ZV_CODING_LINEAR, out.data(), 32000), 0);
    // Two frames in one payload (one speech, one without data) both decode; a small output takes
    // the first only.
    std::vector<BYTE> two = {0xF0, static_cast<BYTE>(0x80 | pkt[1]), (15 << 3) | 0x04};
    two.insert(two.end(), pkt + 2, pkt + 33);
    EXPECT_EQ(ZVCodec_Decode(&amr.info, amr.Decoder(), two.data(), static_cast<int>(two.size()), ZV_CODING_LINEAR,
                             out.data(), 32000),
              640);
    Out one(639);
    EXPECT_EQ(ZVCodec_Decode(&amr.info, amr.Decoder(), two.data(), static_cast<int>(two.size()), ZV_CODING_LINEAR,
                             one.data(), 639),
              320);
    // Encoding wants one whole packet and room for it.
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(speech.data()), 300, &amr.info,
                             amr.Encoder(), pkt, sizeof(pkt)),
              0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(speech.data()), 320, &amr.info,
                             amr.Encoder(), pkt, 32),
              0);
}

}  // namespace
