// ffmpeg as the far end: it decodes what our coders produce, and codes what ours decode. It runs on
// files in a private temporary folder.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "codec_session.h"
#include "peer_util.h"
#include "zvpath.h"

extern char** environ;

namespace {

class FfmpegPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = ZVGetTempFolder() + "zvcodecXXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        ASSERT_NE(mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
    }

    void TearDown() override
    {
        for (const std::string& f : m_files)
            std::remove(f.c_str());
        rmdir(m_dir.c_str());
    }

    std::string File(const std::string& name)
    {
        m_files.push_back(m_dir + "/" + name);
        return m_files.back();
    }

    // Runs ffmpeg with the arguments; true when it exits with 0.
    static bool Ffmpeg(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"ffmpeg", "-nostdin", "-hide_banner", "-v", "error", "-y"});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid;
        if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0)
            return false;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static void Write(const std::string& path, const std::vector<uint8_t>& bytes)
    {
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    static std::vector<uint8_t> Read(const std::string& path)
    {
        std::ifstream f(path, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
    }

    static std::vector<int16_t> ReadSamples(const std::string& path)
    {
        std::vector<uint8_t> b = Read(path);
        return zvtest::Samples(b.data(), b.size());
    }

    std::string m_dir;
    std::vector<std::string> m_files;
};

struct G726Case {
    int bits;
    const char* text;
    double oursByFfmpeg;  // SNR floor of our coding decoded by ffmpeg
    double ffmpegByOurs;  // SNR floor of ffmpeg's coding decoded by ours
};

// ffmpeg mixes the fast and slow scale factors with the slow one's fraction bits included and
// rounds the product down, where G.726 drops the fraction and truncates toward zero; its coder and
// ours therefore drift apart a little. Measured on the speech-like signal (our own round trip:
// 10.4, 11.9, 15.4 dB): ours decoded by ffmpeg 10.4, 11.9, 13.5 dB; ffmpeg's decoded by ours 10.3,
// 11.9, 5.5 dB, the last one from a single syllable where the resonant predictor amplifies the
// drift for some 20 ms before both agree again.
const G726Case kG726[] = {
    {2, "G726-16/8000", 8.0, 8.0},
    {3, "G726-24/8000", 9.5, 9.5},
    {4, "G726-32/8000", 11.5, 4.5},
};

TEST_F(FfmpegPeer, G726BothWays)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(8000 * 3);
    Write(File("in.raw"), zvtest::Bytes(speech));
    for (const G726Case& c : kG726) {
        SCOPED_TRACE(c.text);
        zvtest::CodecSession s = zvtest::OpenSession(96 + c.bits - 2, c.text);
        std::vector<uint8_t> stream;
        for (size_t pos = 0; pos + 160 <= speech.size(); pos += 160) {
            BYTE payload[100];
            int n = ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(&speech[pos]), 320, &s.info,
                                   s.Encoder(), payload, sizeof(payload));
            ASSERT_EQ(n, 20 * c.bits);
            stream.insert(stream.end(), payload, payload + n);
        }
        std::string bits = std::to_string(c.bits);
        Write(File("ours.g726"), stream);
        ASSERT_TRUE(Ffmpeg({"-f", "g726le", "-code_size", bits, "-sample_rate", "8000", "-i", File("ours.g726"), "-f",
                            "s16le", File("ours_by_ffmpeg.raw")}));
        std::vector<int16_t> decoded = ReadSamples(File("ours_by_ffmpeg.raw"));
        ASSERT_EQ(decoded.size(), speech.size());
        EXPECT_GE(zvtest::SnrDb(speech, decoded), c.oursByFfmpeg);

        ASSERT_TRUE(Ffmpeg({"-f", "s16le", "-ar", "8000", "-ac", "1", "-i", File("in.raw"), "-c:a", "g726le",
                            "-code_size", bits, "-f", "g726le", File("ffmpeg.g726")}));
        std::vector<uint8_t> theirs = Read(File("ffmpeg.g726"));
        ASSERT_EQ(theirs.size(), stream.size());
        std::vector<int16_t> ours;
        zvtest::CodecSession d = zvtest::OpenSession(96 + c.bits - 2, c.text);
        for (size_t pos = 0; pos < theirs.size(); pos += 20 * c.bits) {
            BYTE pcm[320];
            int n = ZVCodec_Decode(&d.info, d.Decoder(), &theirs[pos], 20 * c.bits, ZV_CODING_LINEAR, pcm, sizeof(pcm));
            ASSERT_EQ(n, 320);
            auto v = zvtest::Samples(pcm, n);
            ours.insert(ours.end(), v.begin(), v.end());
        }
        EXPECT_GE(zvtest::SnrDb(speech, ours), c.ffmpegByOurs);
    }
}

TEST_F(FfmpegPeer, G726At40kbits)
{
    GTEST_SKIP() << "ffmpeg 5.1 leaks the zero predictor by 2^-8 at 40 kbit/s, where G.726 has 2^-9; its "
                    "decoder drifts away from any G.726 coder at this rate";
}

// Our coded stream decoded by ffmpeg's own decoder and by ours: the same signal.
struct FrameCase {
    const char* name;
    int payload;
    const char* text;
    const char* format;     // ffmpeg's raw input format
    const char* header;     // bytes in front of the frames
    int strip;              // bytes of each payload left out (AMR's mode request)
    double minCorrelation;  // of the two decodings
};

// Measured: GSM bit-exact, AMR 0.9996, G.729 0.998.
const FrameCase kFrames[] = {
    {"GSM", 3, "", "gsm", "", 0, 0.999},
    {"AMR", 105, "AMR/8000", "amr", "#!AMR\n", 1, 0.99},
    {"G.729", 18, "", "g729", "", 0, 0.99},
};

TEST_F(FfmpegPeer, FfmpegDecodesOurGsmAmrAndG729)
{
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(8000 * 3);
    for (const FrameCase& c : kFrames) {
        SCOPED_TRACE(c.name);
        zvtest::CodecSession s = zvtest::OpenSession(c.payload, c.text, 7);
        std::vector<uint8_t> stream(c.header, c.header + std::strlen(c.header));
        std::vector<int16_t> ours;
        for (size_t pos = 0; pos + 160 <= speech.size(); pos += 160) {
            BYTE payload[64], pcm[320];
            int n = ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(&speech[pos]), 320, &s.info,
                                   s.Encoder(), payload, sizeof(payload));
            ASSERT_GT(n, c.strip);
            stream.insert(stream.end(), payload + c.strip, payload + n);
            int d = ZVCodec_Decode(&s.info, s.Decoder(), payload, n, ZV_CODING_LINEAR, pcm, sizeof(pcm));
            ASSERT_EQ(d, 320);
            auto v = zvtest::Samples(pcm, d);
            ours.insert(ours.end(), v.begin(), v.end());
        }
        Write(File("ours.bin"), stream);
        ASSERT_TRUE(Ffmpeg({"-f", c.format, "-i", File("ours.bin"), "-f", "s16le", "-ar", "8000", "-ac", "1",
                            File("ours_by_ffmpeg.raw")}));
        std::vector<int16_t> theirs = ReadSamples(File("ours_by_ffmpeg.raw"));
        ASSERT_GE(theirs.size(), ours.size() - 320);
        zvtest::Match m = zvtest::BestMatch(ours, theirs, 80, 800);
        EXPECT_GE(m.correlation, c.minCorrelation);
    }
}

// G.723.1: our 6.3 kbit/s frames of a 1 kHz tone, as a raw G.723.1 file, decoded by ffmpeg's
// command line: the tone at its pitch and level (within 1 dB).
TEST_F(FfmpegPeer, DecodesOurG723ToneAtItsLevel)
{
    const std::vector<int16_t> tone = ZVPeer::MakeTone(1000, -20.0, 3.0);
    zvtest::CodecSession s = zvtest::OpenSession(4, "rtpmap:4 G723/8000\r\nfmtp:4 bitrate=6.3\r\n");
    ASSERT_NE(s.Encoder(), nullptr);
    std::vector<uint8_t> stream;
    for (size_t pos = 0; pos + 240 <= tone.size(); pos += 240) {
        BYTE payload[64];
        int n = ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(&tone[pos]), 480, &s.info, s.Encoder(),
                               payload, sizeof(payload));
        ASSERT_EQ(n, 24);
        stream.insert(stream.end(), payload, payload + n);
    }
    Write(File("ours.tco"), stream);
    ASSERT_TRUE(Ffmpeg({"-f", "g723_1", "-i", File("ours.tco"), "-f", "s16le", "-ar", "8000", "-ac", "1",
                        File("ours_by_ffmpeg.raw")}));
    std::vector<int16_t> theirs = ReadSamples(File("ours_by_ffmpeg.raw"));
    ASSERT_EQ(theirs.size(), tone.size());
    const ZVPeer::CToneMeasure m = ZVPeer::MeasureTone(theirs);
    ASSERT_TRUE(m.ok);
    printf("our G.723.1 by ffmpeg: %.2f Hz %.2f dBFS over %.2f s\n", m.frequency, m.rmsDbfs, m.samples / 8000.0);
    EXPECT_NEAR(m.frequency, 1000.0, 10.0);
    EXPECT_NEAR(m.rmsDbfs, -20.0, 1.0);
    EXPECT_GE(m.samples, (size_t)(0.8 * (double)tone.size()));
}

// iLBC's storage file ("#!iLBC20\n" or "#!iLBC30\n", then the frames) of our frames with random
// ones among them: ffmpeg's reading of the file gives the samples ZVCodec_Decode gives (it is the
// same libavcodec decoder behind both), and our G.711 line codings are those samples' codes.
TEST_F(FfmpegPeer, ReadsOurIlbcFramesAsZVCodecDecodeDoes)
{
    struct Mode {
        int ms, payload, block, bytes;
        const char* text;
        const char* header;
    };
    const Mode modes[] = {{20, 103, 160, 38, "iLBC/8000 fmtp:103 mode=20", "#!iLBC20\n"},
                          {30, 104, 240, 50, "iLBC/8000", "#!iLBC30\n"}};
    std::vector<int16_t> speech = zvtest::MakeSpeechLike(8000 * 2);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.ms);
        zvtest::CodecSession s = zvtest::OpenSession(m.payload, m.text);
        std::vector<std::vector<BYTE>> frames;
        for (size_t pos = 0; pos + m.block <= speech.size(); pos += m.block) {
            BYTE payload[64];
            int n = ZVCodec_Encode(ZV_CODING_LINEAR, reinterpret_cast<const BYTE*>(&speech[pos]), 2 * m.block,
                                   &s.info, s.Encoder(), payload, sizeof(payload));
            ASSERT_EQ(n, m.bytes);
            frames.emplace_back(payload, payload + n);
            // Every eighth frame is followed by one of random bytes.
            if (frames.size() % 8 == 0) {
                std::vector<BYTE> noise(m.bytes);
                for (BYTE& b : noise)
                    b = static_cast<BYTE>(byte(rng));
                frames.push_back(noise);
            }
        }
        std::vector<uint8_t> file(m.header, m.header + std::strlen(m.header));
        for (const auto& f : frames)
            file.insert(file.end(), f.begin(), f.end());
        Write(File("ours.lbc"), file);
        ASSERT_TRUE(Ffmpeg({"-f", "ilbc", "-i", File("ours.lbc"), "-f", "s16le", File("ours_by_ffmpeg.raw")}));
        std::vector<int16_t> theirs = ReadSamples(File("ours_by_ffmpeg.raw"));
        ASSERT_EQ(theirs.size(), frames.size() * m.block);

        for (int coding : {ZV_CODING_LINEAR, ZV_CODING_ULAW, ZV_CODING_ALAW}) {
            SCOPED_TRACE(coding);
            zvtest::CodecSession d = zvtest::OpenSession(m.payload, m.text);
            int sampleBytes = coding == ZV_CODING_LINEAR ? 2 : 1;
            std::vector<BYTE> ours;
            for (const auto& f : frames) {
                BYTE out[480];
                int n = ZVCodec_Decode(&d.info, d.Decoder(), f.data(), m.bytes, coding, out, sizeof(out));
                ASSERT_EQ(n, m.block * sampleBytes);
                ours.insert(ours.end(), out, out + n);
            }
            std::vector<BYTE> expected(theirs.size() * sampleBytes);
            if (coding == ZV_CODING_LINEAR)
                std::memcpy(expected.data(), theirs.data(), expected.size());
            else if (coding == ZV_CODING_ULAW)
                linear2ulaw(theirs.data(), static_cast<int>(theirs.size()), expected.data());
            else
                linear2alaw(theirs.data(), static_cast<int>(theirs.size()), expected.data());
            EXPECT_TRUE(ours == expected);
        }
    }
}

}  // namespace
