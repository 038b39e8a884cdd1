// iLBC through our encoder and libavcodec's decoder, both modes: quality on speech, a tone and
// silence; the fields of every frame we make; and what the adapter does with payloads that are
// not whole frames of its mode, with too small an output, and with a decoder that fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZVLog.h"
#include "codec_session.h"
#include "ilbc_encoder.h"
#include "zvpath.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using IlbcPtr = std::unique_ptr<ZVAUDIO::CZVIlbcCodec>;

struct Mode {
    int ms;
    int payload;
    const char* text;
    int block;
    int bytes;
};

const Mode kModes[] = {
    {20, 103, "rtpmap:103 iLBC/8000\r\nfmtp:103 mode=20\r\n", 160, 38},
    {30, 104, "rtpmap:104 iLBC/8000\r\n", 240, 50},
};

// The signal block by block through ZVCodec_Encode and ZVCodec_Decode in 16-bit linear coding;
// the frames sent on the way when frames is not null.
std::vector<int16_t> RoundTrip(const Mode& m, const std::vector<int16_t>& in,
                               std::vector<std::vector<BYTE>>* frames = nullptr)
{
    zvtest::CodecSession s = zvtest::OpenSession(m.payload, m.text);
    std::vector<int16_t> out;
    for (size_t pos = 0; pos + m.block <= in.size(); pos += m.block) {
        BYTE payload[64];
        int n = ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(&in[pos]), 2 * m.block, &s.info,
                               s.Encoder(), payload, sizeof(payload));
        EXPECT_EQ(n, m.bytes);
        if (n != m.bytes)
            break;
        if (frames != nullptr)
            frames->emplace_back(payload, payload + n);
        BYTE pcm[480];
        int d = ZVCodec_Decode(&s.info, s.Decoder(), payload, n, ZV_CODING_LINEAR, pcm, sizeof(pcm));
        EXPECT_EQ(d, 2 * m.block);
        std::vector<int16_t> v = zvtest::Samples(pcm, d);
        out.insert(out.end(), v.begin(), v.end());
    }
    return out;
}

bool HaveProgram(const char* name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Spoken English made by espeak-ng and sox: 8 kHz mono 16-bit, normalised to -6 dBFS.
std::vector<int16_t> Speech()
{
    std::string base = ZVGetTempFolder() + "zvilbc_" + std::to_string(getpid());
    std::string wav = base + ".wav", raw = base + ".raw";
    std::string text = "The quick brown fox jumps over the lazy dog. Please call me back at extension four "
                       "hundred and twelve, or press the star key twice.";
    std::string cmd = "espeak-ng -s 150 -w " + wav + " \"" + text + "\" >/dev/null 2>&1 && sox " + wav +
                      " -r 8000 -b 16 -c 1 -e signed-integer -L " + raw + " norm -6 >/dev/null 2>&1";
    std::vector<int16_t> s;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        s = zvtest::Samples(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    return s;
}

double RmsDbfs(const std::vector<int16_t>& v, size_t skip)
{
    double e = 0;
    for (size_t i = skip; i < v.size(); i++)
        e += double(v[i]) * v[i];
    return 10 * std::log10(e / double(v.size() - skip) / (32768.0 * 32768.0));
}

// Goertzel power of v at hz.
double GoertzelPower(const std::vector<int16_t>& v, size_t skip, double hz)
{
    double c = 2 * std::cos(2 * zvtest::kPi * hz / 8000), s1 = 0, s2 = 0;
    for (size_t i = skip; i < v.size(); i++) {
        double s0 = v[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The frequency near guess where the Goertzel power peaks (0.02 Hz steps).
double PeakFrequency(const std::vector<int16_t>& v, size_t skip, double guess)
{
    double best = guess, bestPower = -1;
    for (double hz = guess - 10; hz <= guess + 10; hz += 0.02) {
        double p = GoertzelPower(v, skip, hz);
        if (p > bestPower) {
            bestPower = p;
            best = hz;
        }
    }
    return best;
}

TEST(Ilbc, SpeechThroughOurEncoderAndLibavcodec)
{
    if (!HaveProgram("espeak-ng") || !HaveProgram("sox"))
        GTEST_SKIP() << "espeak-ng or sox is not installed: the speech test is not run";
    std::vector<int16_t> speech = Speech();
    ASSERT_GT(speech.size(), 8000u * 3);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.ms);
        std::vector<int16_t> out = RoundTrip(m, speech);
        zvtest::Match match = zvtest::BestMatch(speech, out, 40);
        printf("iLBC %d ms speech: correlation %.3f, SNR %.2f dB at lag %d\n", m.ms, match.correlation, match.snr,
               match.lag);
        EXPECT_GE(match.correlation, 0.80);
        EXPECT_GE(match.snr, 4.0);
    }
}

TEST(Ilbc, ToneKeepsPitchLevelAndWaveform)
{
    // 1 kHz at -23 dBFS RMS.
    const double amplitude = 32768 * std::pow(10.0, -23.0 / 20) * std::sqrt(2.0);
    std::vector<int16_t> tone = zvtest::MakeTone(1000, amplitude, 8000 * 2);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.ms);
        std::vector<int16_t> out = RoundTrip(m, tone);
        ASSERT_EQ(out.size(), tone.size() / m.block * m.block);
        zvtest::Match match = zvtest::BestMatch(tone, out, 40);
        double level = RmsDbfs(out, 800), hz = PeakFrequency(out, 800, 1000);
        printf("iLBC %d ms tone: SNR %.2f dB at lag %d, %.2f dBFS, %.2f Hz\n", m.ms, match.snr, match.lag, level, hz);
        EXPECT_GE(match.snr, 10.0);
        EXPECT_NEAR(level, -23.0, 0.5);
        EXPECT_NEAR(hz, 1000.0, 1.0);
    }
}

int Peak(const std::vector<int16_t>& v)
{
    int peak = 0;
    for (int16_t s : v)
        peak = std::max(peak, std::abs(int(s)));
    return peak;
}

// libavcodec starts its decoder from LSFs of zero, which makes the first frame of speech come out
// near full scale (seen here: -1 dBFS for a tone at -23). Our streams open with a silent frame that
// sets the decoder's LSFs, and our decoder takes that frame once when it opens, so that a peer's
// first frame of speech is not blown up either.
TEST(Ilbc, StreamsStartWithoutABurstInEitherDirection)
{
    const double amplitude = 32768 * std::pow(10.0, -23.0 / 20) * std::sqrt(2.0);
    std::vector<int16_t> tone = zvtest::MakeTone(1000, amplitude, 8000);
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.ms);
        std::vector<std::vector<BYTE>> frames;
        std::vector<int16_t> out = RoundTrip(m, tone, &frames);
        EXPECT_EQ(Peak(std::vector<int16_t>(out.begin(), out.begin() + m.block)), 0);
        EXPECT_LE(Peak(out), 1.5 * amplitude);

        // The same stream through a bare libavcodec decoder: silent start, no burst.
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_ILBC);
        ASSERT_NE(codec, nullptr);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        ctx->block_align = m.bytes;
        ASSERT_GE(avcodec_open2(ctx, codec, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        int bare = 0;
        for (const auto& f : frames) {
            std::vector<BYTE> padded(f);
            padded.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            pkt->data = padded.data();
            pkt->size = static_cast<int>(f.size());
            ASSERT_GE(avcodec_send_packet(ctx, pkt), 0);
            ASSERT_GE(avcodec_receive_frame(ctx, frame), 0);
            const int16_t* pcm = reinterpret_cast<const int16_t*>(frame->data[0]);
            for (int i = 0; i < frame->nb_samples; i++)
                bare = std::max(bare, std::abs(int(pcm[i])));
            av_frame_unref(frame);
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        EXPECT_LE(bare, 1.5 * amplitude);

        // A peer's stream whose first frame carries speech: our decoder keeps it at its level.
        IlbcPtr dec(ZVCodec_iLBCInit(m.ms));
        std::vector<int16_t> peer;
        for (size_t i = 1; i < frames.size(); i++) {
            int16_t pcm[240];
            ASSERT_EQ(ZVCodec_iLBCDecode(dec.get(), frames[i].data(), pcm), m.block);
            peer.insert(peer.end(), pcm, pcm + m.block);
        }
        EXPECT_LE(Peak(peer), 1.5 * amplitude);
    }
}

TEST(Ilbc, SilenceStaysSilent)
{
    std::vector<int16_t> silence(8000, 0);
    for (const Mode& m : kModes) {
        EXPECT_LE(Peak(RoundTrip(m, silence)), 2) << m.ms;
    }
}

// Signals that push the encoder to its edges: speech-like, a tone, white noise at full scale, a
// clipped square wave, pulses, silence.
std::vector<std::vector<int16_t>> EdgeSignals()
{
    std::vector<std::vector<int16_t>> v;
    v.push_back(zvtest::MakeSpeechLike(8000));
    v.push_back(zvtest::MakeTone(440, 20000, 4800));
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> any(-32768, 32767);
    std::vector<int16_t> noise(4800);
    for (int16_t& s : noise)
        s = static_cast<int16_t>(any(rng));
    v.push_back(noise);
    std::vector<int16_t> square(4800), pulses(4800, 0);
    for (size_t i = 0; i < square.size(); i++)
        square[i] = (i / 20) % 2 ? 32767 : -32768;
    for (size_t i = 0; i < pulses.size(); i += 97)
        pulses[i] = 30000;
    v.push_back(square);
    v.push_back(pulses);
    v.push_back(std::vector<int16_t>(4800, 0));
    return v;
}

TEST(Ilbc, EveryFrameWeMakePassesTheFieldCheckAndDecodes)
{
    for (const Mode& m : kModes) {
        const ZVAUDIO::ilbc_layout& layout = ZVAUDIO::ilbc_Layout(m.ms);
        IlbcPtr enc(ZVCodec_iLBCInit(m.ms)), dec(ZVCodec_iLBCInit(m.ms));
        ASSERT_NE(enc, nullptr);
        int frames = 0;
        for (const std::vector<int16_t>& signal : EdgeSignals()) {
            for (size_t pos = 0; pos + m.block <= signal.size(); pos += m.block, frames++) {
                SCOPED_TRACE(std::to_string(m.ms) + " ms frame " + std::to_string(frames));
                BYTE frame[64];
                ZVAUDIO::ilbc_frame_fields made, read;
                ASSERT_EQ(ZVAUDIO::ilbc_EncodeBlock(&enc->encoder, &signal[pos], frame, &made), m.bytes);
                ASSERT_EQ(ZVAUDIO::ilbc_UnpackFrame(m.ms, frame, &read), 0);  // the last bit
                EXPECT_EQ(std::memcmp(&made, &read, sizeof(made)), 0);
                EXPECT_GE(read.start, 1);
                EXPECT_LE(read.start, m.ms == 20 ? 3 : 5);
                for (int i = 0; i < 3 * layout.lsfVectors; i++)
                    EXPECT_LT(read.lsf[i], i % 3 == 0 ? 64 : 128);
                EXPECT_LT(read.scale, 64);
                for (int i = 0; i < (m.ms == 20 ? 57 : 58); i++)
                    EXPECT_LT(read.state[i], 8);
                // The remainder of the start state pair has 2 x (85 - 22 or 23 + 1) vectors.
                for (int s = 0; s < 3; s++)
                    EXPECT_LT(read.cb[s], m.ms == 20 ? 126 : 128);
                for (int b = 1; b <= layout.subBlocks; b++)
                    for (int s = 0; s < 3; s++)
                        EXPECT_LT(read.cb[3 * b + s], b == 1 && s > 0 ? 128 : 256);
                for (int b = 0; b <= layout.subBlocks; b++)
                    for (int s = 0; s < 3; s++)
                        EXPECT_LT(read.gain[3 * b + s], 32 >> s);
                int16_t pcm[240];
                EXPECT_EQ(ZVCodec_iLBCDecode(dec.get(), frame, pcm), m.block);
            }
        }
    }
}

// Lengths and contents a peer might send; frames decoded by a state of each mode and their block
// (0 where the length is whole frames of neither mode; a length whole in both stays with the
// state's mode).
struct Hostile {
    int length;
    int frames20, block20;  // by a 20 ms state
    int frames30, block30;  // by a 30 ms state
};

const Hostile kHostile[] = {
    {0, 0, 0, 0, 0},       {1, 0, 0, 0, 0},       {37, 0, 0, 0, 0},       {39, 0, 0, 0, 0},
    {49, 0, 0, 0, 0},      {51, 0, 0, 0, 0},      {76, 2, 160, 2, 160},   {100, 2, 240, 2, 240},
    {950, 25, 160, 19, 240}, {1216, 32, 160, 32, 160},
};

TEST(Ilbc, HostilePayloadsDecodeWholeFramesOnlyAndStayInTheirOutput)
{
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const Mode& m : kModes) {
        for (const Hostile& h : kHostile) {
            zvtest::CodecSession s = zvtest::OpenSession(m.payload, m.text);
            const int frames = m.ms == 20 ? h.frames20 : h.frames30;
            const int block = m.ms == 20 ? h.block20 : h.block30;
            for (int content = 0; content < 3; content++) {
                std::vector<BYTE> payload(h.length);
                for (BYTE& b : payload)
                    b = content == 0 ? 0x00 : content == 1 ? 0xFF : static_cast<BYTE>(byte(rng));
                const BYTE* data = payload.empty() ? reinterpret_cast<const BYTE*>("") : payload.data();
                // All blocks, then one block short: exactly sized, so that the address sanitizer
                // sees any write past the end.
                for (int blocks : {frames, frames - 1}) {
                    SCOPED_TRACE(std::to_string(m.ms) + " ms, " + std::to_string(h.length) + " bytes, content " +
                                 std::to_string(content) + ", room for " + std::to_string(blocks));
                    int capacity = std::max(1, 2 * block * blocks + (blocks < frames ? 2 * block - 2 : 0));
                    std::vector<BYTE> out(capacity, 0xEE);
                    int r = ZVCodec_Decode(&s.info, s.Decoder(), data, h.length, ZV_CODING_LINEAR, out.data(),
                                           capacity);
                    EXPECT_EQ(r, 2 * block * std::max(blocks, 0));
                    for (int i = r; i < capacity; i++)
                        ASSERT_EQ(out[i], 0xEE) << i;
                }
            }
        }
    }
}

class TempLog {
public:
    TempLog()
    {
        m_name = ZVGetTempFolder() + "zvilbc_" + std::to_string(getpid()) + ".log";
        ZVLogSetConsoleEcho(false);
        ZVLogOpen(m_name.c_str(), 4, 1 << 20);
        // Lines queued before the log opened are written too: count only what follows the mark.
        CZVLogInterface::Log(3, "%s", kMark);
    }
    ~TempLog()
    {
        ZVLogClose();
        std::remove(m_name.c_str());
        // Lines logged later are written at the next close to the last file named: not ours.
        ZVLogOpen("/dev/null", 4, 1 << 20);
        ZVLogClose();
    }
    int Count(const std::string& text)
    {
        ZVLogClose();
        std::ifstream in(m_name);
        int n = 0;
        bool marked = false;
        for (std::string line; std::getline(in, line);) {
            marked = marked || line.find(kMark) != std::string::npos;
            n += marked && line.find(text) != std::string::npos;
        }
        return n;
    }

private:
    static constexpr const char* kMark = "iLBC length test begins";
    std::string m_name;
};

TEST(Ilbc, PayloadsOfTheWrongLengthAreLoggedOncePerState)
{
    TempLog log;
    zvtest::CodecSession a = zvtest::OpenSession(103, kModes[0].text), b = zvtest::OpenSession(103, kModes[0].text);
    std::vector<BYTE> payload(51, 0x11), out(4000);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(ZVCodec_Decode(&a.info, a.Decoder(), payload.data(), 51, ZV_CODING_LINEAR, out.data(), 4000), 0);
        EXPECT_EQ(ZVCodec_Decode(&a.info, a.Decoder(), payload.data(), 39, ZV_CODING_LINEAR, out.data(), 4000), 0);
    }
    EXPECT_EQ(ZVCodec_Decode(&b.info, b.Decoder(), payload.data(), 37, ZV_CODING_LINEAR, out.data(), 4000), 0);
    EXPECT_EQ(log.Count("is not whole 38-byte frames of 20 ms"), 2);
}

// Frames of the speech-like signal made by our encoder.
std::vector<std::vector<BYTE>> SpeechFrames(const Mode& m, int count);

TEST(Ilbc, FramesOfTheOtherModeAreDecodedInThatModeAndTheChangeLoggedOnce)
{
    for (const Mode& agreed : kModes) {
        const Mode& sent = &agreed == &kModes[0] ? kModes[1] : kModes[0];
        SCOPED_TRACE(agreed.ms);
        TempLog log;
        std::vector<std::vector<BYTE>> frames = SpeechFrames(sent, 4);
        // What a decoder of the mode the frames are in makes of them.
        zvtest::CodecSession own = zvtest::OpenSession(sent.payload, sent.text);
        zvtest::CodecSession call = zvtest::OpenSession(agreed.payload, agreed.text);
        std::vector<BYTE> payload;
        for (int f = 0; f < 4; f++) {
            BYTE expected[480], got[480];
            ASSERT_EQ(ZVCodec_Decode(&own.info, own.Decoder(), frames[f].data(), sent.bytes, ZV_CODING_LINEAR,
                                     expected, 480),
                      2 * sent.block);
            if (f < 2) {
                ASSERT_EQ(ZVCodec_Decode(&call.info, call.Decoder(), frames[f].data(), sent.bytes, ZV_CODING_LINEAR,
                                         got, 480),
                          2 * sent.block);
                EXPECT_EQ(std::memcmp(expected, got, 2 * sent.block), 0) << f;
            } else {
                payload.insert(payload.end(), frames[f].begin(), frames[f].end());
            }
        }
        // Two frames in one payload, still of the other mode.
        std::vector<BYTE> two(4 * sent.block);
        EXPECT_EQ(ZVCodec_Decode(&call.info, call.Decoder(), payload.data(), 2 * sent.bytes, ZV_CODING_LINEAR,
                                 two.data(), 4 * sent.block),
                  4 * sent.block);
        EXPECT_EQ(ZVCodec_iLBCDecodeMode(call.Decoder()), sent.ms);
        // Frames of the agreed mode again: the decoder follows back.
        std::vector<std::vector<BYTE>> back = SpeechFrames(agreed, 1);
        BYTE pcm[480];
        EXPECT_EQ(ZVCodec_Decode(&call.info, call.Decoder(), back[0].data(), agreed.bytes, ZV_CODING_ULAW, pcm, 480),
                  agreed.block);
        EXPECT_EQ(ZVCodec_iLBCDecodeMode(call.Decoder()), agreed.ms);
        // The encoder keeps the agreed mode throughout.
        std::vector<int16_t> block = zvtest::MakeSpeechLike(agreed.block);
        BYTE out[64];
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(block.data()), 2 * agreed.block,
                                 &call.info, call.Encoder(), out, 64),
                  agreed.bytes);
        char text[64];
        snprintf(text, sizeof(text), "where %d ms was agreed", agreed.ms);
        EXPECT_EQ(log.Count(text), 1);
    }
    // 950 bytes are whole frames of both modes: they stay with the decoder's mode.
    zvtest::CodecSession s = zvtest::OpenSession(103, kModes[0].text);
    std::vector<BYTE> frames950(950);
    for (size_t i = 0; i + 38 <= frames950.size(); i += 38) {
        std::vector<std::vector<BYTE>> f = SpeechFrames(kModes[0], 1);
        std::copy(f[0].begin(), f[0].end(), frames950.begin() + i);
    }
    std::vector<BYTE> out(25 * 320);
    EXPECT_EQ(ZVCodec_Decode(&s.info, s.Decoder(), frames950.data(), 950, ZV_CODING_LINEAR, out.data(), 25 * 320),
              25 * 320);
    EXPECT_EQ(ZVCodec_iLBCDecodeMode(s.Decoder()), 20);
}

std::vector<std::vector<BYTE>> SpeechFrames(const Mode& m, int count)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(m.block * (count + 5));
    std::vector<std::vector<BYTE>> frames;
    RoundTrip(m, speech, &frames);
    frames.erase(frames.begin(), frames.begin() + 5);
    frames.resize(count);
    return frames;
}

TEST(Ilbc, SeveralFramesOfAPayloadDecodeInOrderAsFarAsTheOutputHolds)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.ms);
        std::vector<std::vector<BYTE>> frames = SpeechFrames(m, 4);
        std::vector<BYTE> payload;
        for (const auto& f : frames)
            payload.insert(payload.end(), f.begin(), f.end());
        // One frame at a time through a second decoder: what the four-frame payload must give.
        zvtest::CodecSession one = zvtest::OpenSession(m.payload, m.text), all = zvtest::OpenSession(m.payload, m.text);
        std::vector<BYTE> expected;
        for (const auto& f : frames) {
            BYTE pcm[480];
            ASSERT_EQ(ZVCodec_Decode(&one.info, one.Decoder(), f.data(), m.bytes, ZV_CODING_LINEAR, pcm, 480),
                      2 * m.block);
            expected.insert(expected.end(), pcm, pcm + 2 * m.block);
        }
        std::vector<BYTE> out(8 * m.block);
        ASSERT_EQ(ZVCodec_Decode(&all.info, all.Decoder(), payload.data(), 4 * m.bytes, ZV_CODING_LINEAR, out.data(),
                                 8 * m.block),
                  8 * m.block);
        EXPECT_EQ(out, expected);
        // µ-law output of two and a half blocks' room: two blocks.
        zvtest::CodecSession law = zvtest::OpenSession(m.payload, m.text);
        std::vector<BYTE> ulaw(5 * m.block / 2);
        EXPECT_EQ(ZVCodec_Decode(&law.info, law.Decoder(), payload.data(), 4 * m.bytes, ZV_CODING_ULAW, ulaw.data(),
                                 static_cast<int>(ulaw.size())),
                  2 * m.block);
    }
}

TEST(Ilbc, EmptyPayloadNeverReachesTheDecoderAndAFailedOneIsFlushed)
{
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.ms);
        std::vector<std::vector<BYTE>> frames = SpeechFrames(m, 2);
        IlbcPtr fresh(ZVCodec_iLBCInit(m.ms)), used(ZVCodec_iLBCInit(m.ms));
        int16_t a[240], b[240];
        ASSERT_EQ(ZVCodec_iLBCDecode(fresh.get(), frames[0].data(), a), m.block);
        // An empty payload gives nothing and leaves the decoder as it was: libavcodec would take
        // it as the end of the stream and fail every later frame.
        ZVCodecInfo info{};
        sdp_ParseCodecFormat(m.payload, m.text, &info);
        BYTE out[480];
        EXPECT_EQ(ZVCodec_Decode(&info, used.get(), reinterpret_cast<const BYTE*>(""), 0, ZV_CODING_LINEAR, out, 480), 0);
        ASSERT_EQ(ZVCodec_iLBCDecode(used.get(), frames[0].data(), b), m.block);
        EXPECT_EQ(std::memcmp(a, b, 2 * m.block), 0);

        // A decoder at its end of stream refuses the next frame; the adapter then flushes it, so
        // the frame after decodes again.
        ASSERT_GE(avcodec_send_packet(used->decoder, nullptr), 0);
        EXPECT_EQ(ZVCodec_iLBCDecode(used.get(), frames[1].data(), b), 0);
        EXPECT_EQ(ZVCodec_iLBCDecode(used.get(), frames[1].data(), b), m.block);
    }
}

TEST(Ilbc, EncoderTakesExactlyOneBlockOfItsOwnMode)
{
    EXPECT_EQ(ZVCodec_iLBCInit(25), nullptr);
    EXPECT_EQ(ZVCodec_iLBCInit(0), nullptr);
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(480);
    std::vector<BYTE> ulaw(240);
    linear2ulaw(speech.data(), 240, ulaw.data());
    const BYTE* linear = reinterpret_cast<const BYTE*>(speech.data());
    for (const Mode& m : kModes) {
        SCOPED_TRACE(m.ms);
        zvtest::CodecSession s = zvtest::OpenSession(m.payload, m.text);
        ASSERT_EQ(ZVCodec_GetCodecNumber(s.info), m.payload);
        BYTE out[64];
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, linear, 2 * m.block, &s.info, s.Encoder(), out, m.bytes), m.bytes);
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, ulaw.data(), m.block, &s.info, s.Encoder(), out, m.bytes), m.bytes);
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ALAW, ulaw.data(), m.block, &s.info, s.Encoder(), out, m.bytes), m.bytes);
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR_ALT, linear, 2 * m.block, &s.info, s.Encoder(), out, 64), m.bytes);
        // Anything but one block, too small an output, a coding without samples: nothing.
        std::vector<BYTE> untouched(64, 0xEE), before = untouched;
        for (int n : {2 * m.block - 2, 2 * m.block + 2, 160 + 320 - 2 * m.block})
            EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, linear, n, &s.info, s.Encoder(), untouched.data(), 64), 0) << n;
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_ULAW, ulaw.data(), m.block - 1, &s.info, s.Encoder(), untouched.data(), 64),
                  0);
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, linear, 2 * m.block, &s.info, s.Encoder(), untouched.data(),
                                 m.bytes - 1),
                  0);
        EXPECT_EQ(ZVCodec_Encode(ZV_CODING_GSM, linear, 33, &s.info, s.Encoder(), untouched.data(), 64), 0);
        EXPECT_EQ(untouched, before);
    }
    // A state of the other mode, or of another codec, is not used.
    zvtest::CodecSession s20 = zvtest::OpenSession(103, kModes[0].text), s30 = zvtest::OpenSession(104, kModes[1].text),
                         gsm = zvtest::OpenSession(3, "");
    BYTE out[480];
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, linear, 320, &s20.info, s30.Encoder(), out, 64), 0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, linear, 480, &s30.info, s20.Encoder(), out, 64), 0);
    EXPECT_EQ(ZVCodec_Encode(ZV_CODING_LINEAR, linear, 320, &s20.info, gsm.Encoder(), out, 64), 0);
    std::vector<BYTE> frame(50, 0x11);
    EXPECT_EQ(ZVCodec_Decode(&s30.info, s20.Decoder(), frame.data(), 50, ZV_CODING_LINEAR, out, 480), 0);
    EXPECT_EQ(ZVCodec_Decode(&s30.info, gsm.Decoder(), frame.data(), 50, ZV_CODING_LINEAR, out, 480), 0);
    EXPECT_EQ(ZVCodec_iLBCEncode(nullptr, speech.data(), out, 64), 0);
    EXPECT_EQ(ZVCodec_iLBCDecode(nullptr, frame.data(), reinterpret_cast<int16_t*>(out)), 0);
}

}  // namespace
