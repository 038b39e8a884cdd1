#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "ZVAmrCodec.h"
#include "ZVSpeexCodec.h"
#include "codec_signals.h"

namespace {

using AmrPtr = std::unique_ptr<ZVAUDIO::CZVAmrCodec>;

TEST(AmrAdapter, EncoderHomingFrameResetsTheEncoder)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(1600);
    std::vector<int16_t> homing(160, 8);
    AmrPtr used(ZVCodec_AMRCreate(5, false)), fresh(ZVCodec_AMRCreate(5, false));
    BYTE a[64], b[64];
    for (int f = 0; f < 5; f++)
        ASSERT_GT(ZVCodec_AMREncode(used.get(), &speech[160 * f], a, sizeof(a)), 0);
    ASSERT_GT(ZVCodec_AMREncode(used.get(), homing.data(), a, sizeof(a)), 0);
    // After the homing frame the next frames code as from a new encoder.
    for (int f = 5; f < 8; f++) {
        int na = ZVCodec_AMREncode(used.get(), &speech[160 * f], a, sizeof(a));
        int nb = ZVCodec_AMREncode(fresh.get(), &speech[160 * f], b, sizeof(b));
        ASSERT_EQ(na, nb);
        EXPECT_EQ(0, std::memcmp(a, b, na)) << "frame " << f;
    }
}

TEST(AmrAdapter, FrameSizesByModeAndNoDataFrames)
{
    const int expected[8] = {14, 15, 17, 19, 21, 22, 28, 33};
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(400);
    for (int mode = 0; mode < 8; mode++) {
        AmrPtr amr(ZVCodec_AMRCreate(mode, false));
        BYTE out[64];
        EXPECT_EQ(ZVCodec_AMREncode(amr.get(), &speech[200], out, sizeof(out)), expected[mode]) << mode;
        EXPECT_EQ((out[1] >> 3) & 15, mode);
    }
    AmrPtr bad(ZVCodec_AMRCreate(9, false));
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->encMode, 0);

    // A frame of type 15 has no speech bytes and still gives a frame of audio.
    AmrPtr amr(ZVCodec_AMRCreate(7, false));
    BYTE noData[2] = {0xF0, (15 << 3) | 0x04};
    int16_t pcm[160];
    EXPECT_EQ(ZVCodec_AMRDecode(amr.get(), noData, 2, pcm, 160), 160);
    EXPECT_EQ(ZVCodec_AMRDecode(nullptr, noData, 2, pcm, 160), 0);
    EXPECT_EQ(ZVCodec_AMRDecode(amr.get(), noData, 2, pcm, 159), 0);
}

TEST(AmrAdapter, DiscontinuousTransmissionReachesTheEncoder)
{
    std::vector<int16_t> silence(160 * 50, 0);
    for (bool dtx : {false, true}) {
        AmrPtr amr(ZVCodec_AMRCreate(7, dtx));
        int shortFrames = 0;
        for (int f = 0; f < 50; f++) {
            BYTE out[64];
            int n = ZVCodec_AMREncode(amr.get(), &silence[160 * f], out, sizeof(out));
            ASSERT_GT(n, 0);
            shortFrames += n < 33;
        }
        if (dtx)
            EXPECT_GT(shortFrames, 20);
        else
            EXPECT_EQ(shortFrames, 0);
    }
}

TEST(SpeexAdapter, EmptyPayloadConcealsAFrameAndSmallBuffersSendNothing)
{
    std::unique_ptr<ZVAUDIO::CZVSpeexCodec> speex(speex_codec_create(3, 8));
    ASSERT_NE(speex, nullptr);
    int16_t pcm[160];
    EXPECT_EQ(speex_codec_decode(speex.get(), nullptr, 0, pcm), 160);
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(400);
    BYTE out[200];
    int n = speex_codec_encode(speex.get(), &speech[200], out, sizeof(out));
    // Quality 8 is 15 kbit/s: 38 bytes a frame.
    EXPECT_EQ(n, 38);
    EXPECT_EQ(speex_codec_encode(speex.get(), &speech[200], out, n - 1), 0);
    EXPECT_EQ(speex_codec_decode(speex.get(), out, n, pcm), 160);
    EXPECT_EQ(speex_codec_encode(nullptr, &speech[200], out, sizeof(out)), 0);
}

}  // namespace
