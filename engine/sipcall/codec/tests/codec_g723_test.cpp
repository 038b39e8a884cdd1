// G.723.1 over libavcodec: a tone through our encoder and decoder keeps its level, a payload of
// frames of every type (6.3 and 5.3 kbit/s, silence descriptor, untransmitted) decodes frame by
// frame, a 5.3 kbit/s record still encodes 6.3 kbit/s frames, and what is not whole frames or
// meets a foreign state gives nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "codec_session.h"

namespace {

double RmsDb(const std::vector<int16_t>& v, size_t skip)
{
    double sum = 0;
    for (size_t i = skip; i < v.size(); i++)
        sum += (double)v[i] * v[i];
    return 10 * std::log10(sum / (double)(v.size() - skip) + 1e-9);
}

// The signal in 30 ms packets of the line coding through ZVCodec_Encode and ZVCodec_Decode; the
// payload lengths sent on the way.
std::vector<int16_t> Carry(const zvtest::CodecSession& s, const std::vector<int16_t>& in, int coding,
                           std::vector<int>* lengths)
{
    std::vector<int16_t> out;
    for (size_t pos = 0; pos + 240 <= in.size(); pos += 240) {
        std::vector<BYTE> line(480), payload(64), decoded(480);
        int n = 480;
        if (coding == ZV_CODING_ULAW) {
            linear2ulaw(&in[pos], 240, line.data());
            n = 240;
        } else {
            std::memcpy(line.data(), &in[pos], 480);
        }
        const int p = ZVCodec_Encode(coding, line.data(), n, &s.info, s.Encoder(), payload.data(), 64);
        lengths->push_back(p);
        if (p == 0)
            continue;
        const int d = ZVCodec_Decode(&s.info, s.Decoder(), payload.data(), p, coding, decoded.data(), 480);
        EXPECT_EQ(d, n);
        std::vector<int16_t> pcm(240);
        if (coding == ZV_CODING_ULAW)
            ulaw2linear(decoded.data(), 240, pcm.data());
        else
            pcm = zvtest::Samples(decoded.data(), 480);
        out.insert(out.end(), pcm.begin(), pcm.end());
    }
    return out;
}

TEST(G723, ToneKeepsItsLevelThroughOurCoderAtEitherRecordRate)
{
    ASSERT_TRUE(ZVCodec_G723Available());
    const std::vector<int16_t> tone = zvtest::MakeTone(1000, 8000, 240 * 50);
    for (const char* text : {"rtpmap:4 G723/8000\r\nfmtp:4 bitrate=6.3\r\n", "rtpmap:4 G723/8000\r\nfmtp:4 bitrate=5.3\r\n"}) {
        for (int coding : {ZV_CODING_LINEAR, ZV_CODING_ULAW}) {
            SCOPED_TRACE(std::string(text) + " coding " + std::to_string(coding));
            zvtest::CodecSession s = zvtest::OpenSession(4, text);
            ASSERT_NE(s.Encoder(), nullptr);
            ASSERT_NE(s.Decoder(), nullptr);
            std::vector<int> lengths;
            const std::vector<int16_t> out = Carry(s, tone, coding, &lengths);
            // Every frame 6.3 kbit/s, which any G.723.1 decoder reads, whatever the peer asked for.
            for (int n : lengths)
                EXPECT_EQ(n, 24);
            ASSERT_EQ(out.size(), tone.size());
            EXPECT_NEAR(RmsDb(out, 2400), RmsDb(tone, 2400), 1.5);
        }
    }
}

TEST(G723, EveryFrameTypeOfAPayloadDecodesInTurn)
{
    zvtest::CodecSession s = zvtest::OpenSession(4, "");
    // A 6.3 kbit/s frame of a tone, then a 5.3 kbit/s frame, a silence descriptor and an
    // untransmitted frame: their types in the low two bits of their first bytes.
    std::vector<int16_t> tone = zvtest::MakeTone(1000, 8000, 240);
    BYTE frame63[24];
    ASSERT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(tone.data()), 480, &s.info, s.Encoder(),
                             frame63, 24),
              24);
    EXPECT_EQ(frame63[0] & 3, 0);
    std::vector<BYTE> payload(frame63, frame63 + 24);
    std::vector<BYTE> frame53(20, 0x5A), sid(4, 0x00), untransmitted(1, 0x03);
    frame53[0] = (BYTE)((frame53[0] & ~3) | 1);
    sid[0] = 2;
    payload.insert(payload.end(), frame53.begin(), frame53.end());
    payload.insert(payload.end(), sid.begin(), sid.end());
    payload.insert(payload.end(), untransmitted.begin(), untransmitted.end());
    ASSERT_EQ(payload.size(), 49u);
    std::vector<BYTE> out(4 * 480);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), payload.data(), 49, ZV_CODING_LINEAR, out.data(), 4 * 480), 4 * 480);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), payload.data(), 49, ZV_CODING_ALAW, out.data(), 4 * 480), 4 * 240);
    // As far as whole blocks fit the output.
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), payload.data(), 49, ZV_CODING_ULAW, out.data(), 500), 480);
    // A frame cut short ends the payload: what came before it counts.
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), payload.data(), 40, ZV_CODING_LINEAR, out.data(), 4 * 480), 480);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), payload.data(), 23, ZV_CODING_LINEAR, out.data(), 4 * 480), 0);
}

TEST(G723, WrongLengthsCodingsAndStatesGiveNothing)
{
    zvtest::CodecSession s = zvtest::OpenSession(4, ""), gsm = zvtest::OpenSession(3, "");
    std::vector<BYTE> audio(480, 0xFF), out(2000, 0xEE), before = out;
    BYTE frame[24] = {};
    // Not one 30 ms block, too small an output, a coding without samples, a foreign or missing state.
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, audio.data(), 160, &s.info, s.Encoder(), out.data(), 64), 0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, audio.data(), 240, &s.info, s.Encoder(), out.data(), 23), 0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_GSM, audio.data(), 33, &s.info, s.Encoder(), out.data(), 64), 0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, audio.data(), 240, &s.info, gsm.Encoder(), out.data(), 64), 0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, audio.data(), 240, &s.info, s.Decoder(), out.data(), 64), 0);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), frame, 24, ZV_CODING_LINEAR, out.data(), 479), 0);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), frame, 24, ZV_CODING_GSM, out.data(), 2000), 0);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Encoder(), frame, 24, ZV_CODING_LINEAR, out.data(), 2000), 0);
    EXPECT_EQ(ZVCodec_Decode(&s.info, nullptr, frame, 24, ZV_CODING_LINEAR, out.data(), 2000), 0);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), frame, 0, ZV_CODING_LINEAR, out.data(), 2000), 0);
    EXPECT_EQ(out, before);
    EXPECT_EQ(ZVCodec_G723Decode(nullptr, frame, 24, nullptr), 0);
    int16_t pcm[240];
    EXPECT_EQ(ZVCodec_G723Decode(static_cast<ZVAUDIO::CZVG723Codec*>(s.Decoder()), frame, 20, pcm), 0)
        << "a length other than the frame's own";
}

}  // namespace
