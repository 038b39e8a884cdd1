#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVAudioFile.h"
#include "ZVAudioFileReader.h"
#include "ZVAudioFileRecorder.h"
#include "ZVG711.h"
#include "ZVWavWriter.h"

#include "audio_test_files.h"

namespace {


using namespace zvaudiotest;

// A generated signal: a few tones and their sum, different in every frame.
std::vector<int16_t> Signal(int samples)
{
    std::vector<int16_t> s(samples);
    for (int i = 0; i < samples; ++i)
        s[i] = (int16_t)(9000 * sin(i * 0.07) + 5000 * sin(i * 0.61 + 1) + (i % 97) * 13 - 600);
    return s;
}

Bytes LinearBytes(const std::vector<int16_t>& s)
{
    Bytes b(s.size() * 2);
    memcpy(b.data(), s.data(), b.size());
    return b;
}

// The signal in a coding, as the recorder takes it.
Bytes Coded(const std::vector<int16_t>& s, int coding)
{
    if (ZVIsLinearCoding(coding))
        return LinearBytes(s);
    Bytes b(s.size());
    if (coding == ZV_CODING_ULAW)
        linear2ulaw(s.data(), (int)s.size(), b.data());
    else
        linear2alaw(s.data(), (int)s.size(), b.data());
    return b;
}

// Everything a reader gives, in frames of frameBytes, five at a time.
Bytes ReadBack(CZVAudioFileReader& r, int frameBytes)
{
    Bytes out;
    Bytes buf((size_t)frameBytes * 5);
    int n;
    while ((n = r.Read(buf.data(), frameBytes, 5)) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    return out;
}

// A WAV image: RIFF head, the given chunks in order.
struct Chunk {
    std::string id;
    Bytes body;
    int64_t claimedSize = -1;  // written as the size field when >= 0
};

Bytes FmtBody(WORD tag, WORD channels, DWORD rate, WORD bits, size_t size = 16)
{
    Bytes b(size, 0);
    const WORD align = (WORD)(channels * bits / 8);
    auto put16 = [&](size_t at, WORD v) { b[at] = v & 0xFF, b[at + 1] = v >> 8; };
    auto put32 = [&](size_t at, DWORD v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    put16(0, tag);
    put16(2, channels);
    put32(4, rate);
    put32(8, rate * align);
    put16(12, align);
    put16(14, bits);
    return b;
}

Bytes WavImage(const std::vector<Chunk>& chunks)
{
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Chunk& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        const DWORD size = c.claimedSize >= 0 ? (DWORD)c.claimedSize : (DWORD)c.body.size();
        for (int i = 0; i < 4; ++i)
            b.push_back((BYTE)(size >> (8 * i)));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.body.size() & 1)
            b.push_back(0);
    }
    const DWORD riff = (DWORD)b.size() - 8;
    for (int i = 0; i < 4; ++i)
        b[4 + i] = (BYTE)(riff >> (8 * i));
    return b;
}

bool HaveSox() { return system("command -v sox >/dev/null 2>&1") == 0; }

}  // namespace

// Recording a frame sequence in every coding and container and reading it back gives the same
// bytes; the headers carry the sizes of the data.
TEST(AudioFile, RecordedFramesReadBackExactly)
{
    TempDir dir;
    const std::vector<int16_t> signal = Signal(160 * 37 + 80);  // ends in half a frame
    struct Case {
        const char* name;
        int coding;
    } cases[] = {
        {"pcm.wav", ZV_CODING_LINEAR}, {"mu.wav", ZV_CODING_ULAW}, {"a.wav", ZV_CODING_ALAW},
        {"pcm.au", ZV_CODING_LINEAR},  {"mu.au", ZV_CODING_ULAW},  {"a.au", ZV_CODING_ALAW},
        {"pcm.raw", ZV_CODING_LINEAR}, {"mu.pcm", ZV_CODING_ULAW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir.File(c.name);
        const Bytes data = Coded(signal, c.coding);
        const int frame = ZVIsLinearCoding(c.coding) ? 320 : 160;
        CZVAudioFileRecorder rec;
        ASSERT_TRUE(rec.Open(name.c_str(), 0, c.coding));
        for (size_t off = 0; off < data.size(); off += frame)
            rec.Write(data.data() + off, (int)std::min<size_t>(frame, data.size() - off));
        EXPECT_EQ(rec.Close(), 0);
        EXPECT_EQ(rec.Close(), 0);  // a second close does nothing
        EXPECT_FALSE(rec.IsOpen());

        CZVAudioFileReader reader;
        ASSERT_EQ(reader.Open(name.c_str(), 0, c.coding, 96), ZV_AF_OK);
        EXPECT_EQ(reader.GetCoding(), c.coding == ZV_CODING_LINEAR_ALT ? ZV_CODING_LINEAR : c.coding);
        Bytes back = ReadBack(reader, frame);
        // The last half frame comes back completed with silence.
        ASSERT_EQ(back.size(), (data.size() + frame - 1) / frame * frame);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
        for (size_t i = data.size(); i < back.size(); ++i)
            ASSERT_EQ(back[i], ZVSilenceByte(c.coding));
        reader.Close();
        reader.Close();

        const Bytes file = ReadAll(name);
        const std::string ext = strrchr(c.name, '.');
        if (ext == ".wav") {
            const size_t header = ZVIsLinearCoding(c.coding) ? 44 : 58;
            ASSERT_EQ(file.size(), header + data.size());
            EXPECT_EQ(LE32(file, 4), header - 8 + data.size());
            EXPECT_EQ(LE32(file, header - 4), data.size());
            if (header == 58) {
                EXPECT_EQ(LE32(file, 46), data.size());
            }
        } else if (ext == ".au") {
            ASSERT_EQ(file.size(), 24 + data.size());
            EXPECT_EQ(BE32(file, 4), 24u);
            EXPECT_EQ(BE32(file, 8), data.size());
            EXPECT_EQ(BE32(file, 12), ZVAuEncodingOfCoding(c.coding));
            if (ZVIsLinearCoding(c.coding)) {  // samples most significant byte first
                EXPECT_EQ((int16_t)((file[24] << 8) | file[25]), signal[0]);
            }
        } else {
            EXPECT_EQ(file, data);
        }
    }
}

// The header fields of the two WAV layouts, byte for byte.
TEST(AudioFile, WavHeaderLayouts)
{
    TempDir dir;
    {
        const std::string name = dir.File("mu.wav");
        ZVWaveFormat f = ZVWaveFormatOfCoding(ZV_CODING_ULAW);
        ZV_FILE_wrap* w = ZV_FILE_Open(name.c_str(), "wb", &f);
        ASSERT_NE(w, nullptr);
        Bytes data(1000, 0x55);
        EXPECT_EQ(ZV_FILE_Write(w, data.data(), 1000), 1000);
        EXPECT_EQ(ZV_FILE_Close(w), 0);
        const Bytes b = ReadAll(name);
        ASSERT_EQ(b.size(), 1058u);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 16), std::string("RIFF\x1a\x04\0\0WAVEfmt ", 16));
        EXPECT_EQ(LE32(b, 4), 1050u);
        EXPECT_EQ(LE32(b, 16), 18u);
        EXPECT_EQ(LE16(b, 20), 7);
        EXPECT_EQ(LE16(b, 22), 1);
        EXPECT_EQ(LE32(b, 24), 8000u);
        EXPECT_EQ(LE32(b, 28), 8000u);
        EXPECT_EQ(LE16(b, 32), 1);
        EXPECT_EQ(LE16(b, 34), 8);
        EXPECT_EQ(LE16(b, 36), 0);
        EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "fact");
        EXPECT_EQ(LE32(b, 42), 4u);
        EXPECT_EQ(LE32(b, 46), 1000u);
        EXPECT_EQ(std::string(b.begin() + 50, b.begin() + 54), "data");
        EXPECT_EQ(LE32(b, 54), 1000u);
    }
    {
        const std::string name = dir.File("pcm.wav");
        ZVWaveFormat f = ZVWaveFormatOfCoding(ZV_CODING_LINEAR_ALT);
        ZV_FILE_wrap* w = ZV_FILE_Open(name.c_str(), "wb", &f);
        ASSERT_NE(w, nullptr);
        // Blocks below, at and above the buffer size, so that all three write paths run.
        Bytes data(70000, 2);
        EXPECT_EQ(ZV_FILE_Write(w, data.data(), 100), 100);
        EXPECT_EQ(ZV_FILE_Write(w, data.data(), 65536), 65536);
        EXPECT_EQ(ZV_FILE_Write(w, data.data(), 3100), 3100);
        EXPECT_EQ(ZV_FILE_Close(w), 0);
        const Bytes b = ReadAll(name);
        ASSERT_EQ(b.size(), 44u + 68736);
        EXPECT_EQ(LE32(b, 4), 36u + 68736);
        EXPECT_EQ(LE32(b, 16), 16u);
        EXPECT_EQ(LE16(b, 20), 1);
        EXPECT_EQ(LE32(b, 28), 16000u);
        EXPECT_EQ(LE16(b, 32), 2);
        EXPECT_EQ(LE16(b, 34), 16);
        EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
        EXPECT_EQ(LE32(b, 40), 68736u);
    }
    {
        // A recording stopped before any audio: sizes of an empty data chunk.
        const std::string name = dir.File("empty.wav");
        ZVWaveFormat f = ZVWaveFormatOfCoding(ZV_CODING_LINEAR);
        ZV_FILE_wrap* w = ZV_FILE_Open(name.c_str(), "wb", &f);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(ZV_FILE_Close(w), 0);
        const Bytes b = ReadAll(name);
        ASSERT_EQ(b.size(), 44u);
        EXPECT_EQ(LE32(b, 4), 36u);
        EXPECT_EQ(LE32(b, 40), 0u);
    }
    EXPECT_EQ(ZV_FILE_Close(nullptr), 0);
    EXPECT_EQ(ZV_FILE_Write(nullptr, "x", 1), 0);
    EXPECT_EQ(ZV_FILE_Seek(nullptr, 0, SEEK_SET), -1);
}

// Files made by sox in every accepted format give the samples sox itself decodes from them.
TEST(AudioFile, PlaysFilesMadeBySox)
{
    if (!HaveSox())
        GTEST_SKIP() << "sox is not installed";
    TempDir dir;
    const std::vector<int16_t> signal = Signal(8000);
    WriteAll(dir.File("source.raw"), LinearBytes(signal));
    const std::string in = "sox -q -t raw -r 8000 -e signed -b 16 -c 1 -L '" + dir.File("source.raw") + "' ";
    struct Case {
        const char* name;
        const char* options;  // sox output options
        int coding;           // what the file carries
    } cases[] = {
        {"pcm.wav", "-e signed -b 16", ZV_CODING_LINEAR},
        {"mu.wav", "-e u-law", ZV_CODING_ULAW},
        {"a.wav", "-e a-law", ZV_CODING_ALAW},
        {"pcm.au", "-e signed -b 16", ZV_CODING_LINEAR},
        {"mu.au", "-e u-law", ZV_CODING_ULAW},
        {"a.au", "-e a-law", ZV_CODING_ALAW},
        {"mu.ul", "-t raw -e u-law", ZV_CODING_ULAW},
        {"pcm.raw", "-t raw -e signed -b 16 -L", ZV_CODING_LINEAR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.File(c.name);
        const std::string decoded = file + ".s16";
        ASSERT_EQ(system((in + c.options + " '" + file + "'").c_str()), 0);
        // What sox reads back from the file, as host-order 16-bit samples.
        const std::string back = std::string("sox -q ") + (strstr(c.options, "-t raw") ? std::string("-t raw -r 8000 -c 1 ") + c.options + " " : "") +
                                 "'" + file + "' -t raw -e signed -b 16 -L '" + decoded + "'";
        ASSERT_EQ(system(back.c_str()), 0);
        const Bytes expected = ReadAll(decoded);
        ASSERT_EQ(expected.size(), signal.size() * 2);

        CZVAudioFileReader reader;
        ASSERT_EQ(reader.Open(file.c_str(), 0, c.coding, c.coding == ZV_CODING_LINEAR ? 112 : 96), ZV_AF_OK);
        ASSERT_EQ(reader.GetCoding(), c.coding);
        const int frame = ZVIsLinearCoding(c.coding) ? 320 : 160;
        const Bytes got = ReadBack(reader, frame);
        std::vector<int16_t> samples(signal.size());
        if (c.coding == ZV_CODING_LINEAR) {
            ASSERT_EQ(got.size(), signal.size() * 2);
            memcpy(samples.data(), got.data(), got.size());
        } else {
            ASSERT_EQ(got.size(), signal.size());
            if (c.coding == ZV_CODING_ULAW)
                ulaw2linear(got.data(), (int)got.size(), samples.data());
            else
                alaw2linear(got.data(), (int)got.size(), samples.data());
        }
        EXPECT_EQ(memcmp(samples.data(), expected.data(), expected.size()), 0);
    }
}

// Files the engine cannot play are refused with their reason, never played as noise.
TEST(AudioFile, RefusedFiles)
{
    TempDir dir;
    const Bytes audio(800, 0x7F);
    const Bytes fmtMu = FmtBody(7, 1, 8000, 8);
    const Bytes wellFormed = WavImage({{"fmt ", fmtMu}, {"data", audio}});
    Bytes truncated(wellFormed.begin(), wellFormed.begin() + 30);
    Bytes cutData = wellFormed;
    cutData.resize(wellFormed.size() - 100);
    // .snd header: offset, size, encoding, rate, channels.
    auto au = [&](DWORD offset, DWORD size, DWORD encoding, DWORD rate, DWORD channels, size_t dataBytes) {
        Bytes b = {'.', 's', 'n', 'd'};
        for (DWORD v : {offset, size, encoding, rate, channels})
            for (int i = 3; i >= 0; --i)
                b.push_back((BYTE)(v >> (8 * i)));
        b.resize(24 + dataBytes, 0x7F);
        return b;
    };
    struct Case {
        const char* name;
        Bytes image;
        int result;
    } cases[] = {
        {"truncated.wav", truncated, ZV_AF_TRUNCATED},
        {"tiny.wav", Bytes{'R', 'I', 'F', 'F', 0}, ZV_AF_TRUNCATED},
        {"wide.wav", WavImage({{"fmt ", FmtBody(1, 1, 16000, 16)}, {"data", audio}}), ZV_AF_UNSUPPORTED},
        {"cd.wav", WavImage({{"fmt ", FmtBody(1, 2, 44100, 16)}, {"data", audio}}), ZV_AF_UNSUPPORTED},
        {"stereo.wav", WavImage({{"fmt ", FmtBody(7, 2, 8000, 8)}, {"data", audio}}), ZV_AF_UNSUPPORTED},
        {"pcm8.wav", WavImage({{"fmt ", FmtBody(1, 1, 8000, 8)}, {"data", audio}}), ZV_AF_UNSUPPORTED},
        {"adpcm.wav", WavImage({{"fmt ", FmtBody(0x11, 1, 8000, 4, 20)}, {"data", audio}}), ZV_AF_UNSUPPORTED},
        {"gsm.wav", WavImage({{"fmt ", FmtBody(0x31, 1, 8000, 0, 20)}, {"data", audio}}), ZV_AF_UNSUPPORTED},
        {"empty.wav", WavImage({{"fmt ", fmtMu}, {"data", {}}}), ZV_AF_EMPTY},
        {"beyond.wav", cutData, ZV_AF_BEYOND_FILE},
        {"huge.wav", WavImage({{"fmt ", fmtMu}, {"data", audio, 0xFFFFFFF0}}), ZV_AF_BEYOND_FILE},
        {"hugelist.wav", WavImage({{"fmt ", fmtMu}, {"LIST", Bytes(10, 0), 0x7FFFFFFF}, {"data", audio}}), ZV_AF_BEYOND_FILE},
        {"shortfmt.wav", WavImage({{"fmt ", Bytes(10, 0)}, {"data", audio}}), ZV_AF_NO_FORMAT},
        {"datafirst.wav", WavImage({{"data", audio}, {"fmt ", fmtMu}}), ZV_AF_NO_FORMAT},
        {"nodata.wav", WavImage({{"fmt ", fmtMu}}), ZV_AF_NO_DATA},
        {"text.wav", Bytes(100, 'x'), ZV_AF_NOT_AUDIO},
        {"zero.wav", Bytes{}, ZV_AF_NOT_AUDIO},
        {"wide.au", au(24, 800, 1, 16000, 1, 800), ZV_AF_UNSUPPORTED},
        {"stereo.au", au(24, 800, 1, 8000, 2, 800), ZV_AF_UNSUPPORTED},
        {"float.au", au(24, 800, 6, 8000, 1, 800), ZV_AF_UNSUPPORTED},
        {"beyond.au", au(24, 900, 1, 8000, 1, 800), ZV_AF_BEYOND_FILE},
        {"offset.au", au(5000, 800, 1, 8000, 1, 800), ZV_AF_BEYOND_FILE},
        {"badoffset.au", au(8, 800, 1, 8000, 1, 800), ZV_AF_TRUNCATED},
        {"emptydata.au", au(24, 0, 1, 8000, 1, 0), ZV_AF_EMPTY},
        {"short.au", Bytes{'.', 's', 'n', 'd', 0, 0}, ZV_AF_TRUNCATED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = dir.File(c.name);
        WriteAll(name, c.image);
        CZVAudioFileReader reader;
        EXPECT_EQ(reader.Open(name.c_str(), 0, ZV_CODING_ULAW, 96), c.result) << ZVAudioFileResultText(c.result);
        EXPECT_FALSE(reader.IsOpen());
        if (strstr(c.name, ".wav")) {
            ZVAudioFileInfo info;
            EXPECT_EQ(ZVReadWaveInfoMemory(c.image.data(), c.image.size(), &info), c.result);
        }
    }
    CZVAudioFileReader reader;
    EXPECT_EQ(reader.Open(dir.File("missing.wav").c_str(), 0, 3, 96), ZV_AF_READ_FAILED);
}

// Chunks the engine does not know are skipped, odd-sized ones with their pad byte, and the format
// comes from the "fmt " chunk wherever it stands; a play starts its offset into the data and
// never reads past the data chunk.
TEST(AudioFile, WavChunksAreWalked)
{
    TempDir dir;
    Bytes audio(1001);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = (BYTE)(i * 7);
    const std::string name = dir.File("chunks.wav");
    WriteAll(name, WavImage({{"junk", Bytes(3, 0xEE)},
                             {"fmt ", FmtBody(6, 1, 8000, 8, 18)},
                             {"fact", Bytes(4, 0)},
                             {"LIST", Bytes(17, 0xAA)},
                             {"data", audio},
                             {"id3 ", Bytes(40, 0xBB)}}));
    CZVAudioFileReader reader;
    ASSERT_EQ(reader.Open(name.c_str(), 200, ZV_CODING_ULAW, 96), ZV_AF_OK);
    EXPECT_EQ(reader.GetCoding(), ZV_CODING_ALAW);
    EXPECT_EQ(reader.GetFormatWord(), 96);
    EXPECT_EQ(reader.GetDataOffset(), 12u + 12 + 26 + 12 + 26 + 8);
    EXPECT_EQ(reader.GetDataBytes(), 1001u);
    const Bytes back = ReadBack(reader, 160);
    ASSERT_EQ(back.size(), 960u);  // 801 bytes, the last frame completed with A-law silence
    EXPECT_TRUE(std::equal(audio.begin() + 200, audio.end(), back.begin()));
    EXPECT_EQ(back[801], 0xD5);
    EXPECT_EQ(back[959], 0xD5);

    // The extensible form of 16-bit PCM.
    Bytes ext = FmtBody(ZV_WAVE_FORMAT_EXTENSIBLE, 1, 8000, 16, 40);
    ext[24] = 1;
    const std::string name2 = dir.File("ext.wav");
    WriteAll(name2, WavImage({{"fmt ", ext}, {"data", Bytes(640, 1)}}));
    ASSERT_EQ(reader.Open(name2.c_str(), 5000, ZV_CODING_ULAW, 96), ZV_AF_OK);
    EXPECT_EQ(reader.GetCoding(), ZV_CODING_LINEAR);
    BYTE buf[1600];
    EXPECT_EQ(reader.Read(buf, 320, 5), 0);  // the start offset lies beyond the data
}

// AU files: big-endian header words, data from the header's own offset (here after an
// annotation), 16-bit samples turned to host order, unknown size up to the end of the file;
// ".au" files with a RIFF header are WAV, other ".au" and unknown extensions are raw.
TEST(AudioFile, AuAndRawFiles)
{
    TempDir dir;
    Bytes au = {'.', 's', 'n', 'd', 0, 0, 0, 32, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 3, 0, 0, 0x1F, 0x40, 0, 0, 0, 1};
    au.insert(au.end(), {'n', 'o', 't', 'e', 0, 0, 0, 0});
    for (int i = 0; i < 160; ++i) {
        const int16_t s = (int16_t)(i * 200 - 16000);
        au.push_back((BYTE)((uint16_t)s >> 8));
        au.push_back((BYTE)(s & 0xFF));
    }
    WriteAll(dir.File("annotated.au"), au);
    CZVAudioFileReader reader;
    ASSERT_EQ(reader.Open(dir.File("annotated.au").c_str(), 0, ZV_CODING_ULAW, 96), ZV_AF_OK);
    EXPECT_EQ(reader.GetCoding(), ZV_CODING_LINEAR);
    EXPECT_EQ(reader.GetDataOffset(), 32u);
    EXPECT_EQ(reader.GetDataBytes(), 320u);
    BYTE buf[1600];
    ASSERT_EQ(reader.Read(buf, 320, 5), 320);
    for (int i = 0; i < 160; ++i) {
        int16_t s;
        memcpy(&s, buf + 2 * i, 2);
        ASSERT_EQ(s, (int16_t)(i * 200 - 16000));
    }
    EXPECT_EQ(reader.Read(buf, 320, 5), 0);

    // A WAV file named .au.
    WriteAll(dir.File("riff.au"), WavImage({{"fmt ", FmtBody(7, 1, 8000, 8)}, {"data", Bytes(160, 0x11)}}));
    ASSERT_EQ(reader.Open(dir.File("riff.au").c_str(), 0, ZV_CODING_ALAW, 96), ZV_AF_OK);
    EXPECT_EQ(reader.GetCoding(), ZV_CODING_ULAW);
    EXPECT_EQ(reader.GetDataOffset(), 44u);

    // Raw data: the given format, from the start offset, to the end of the file.
    Bytes raw(1000);
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = (BYTE)i;
    for (const char* n : {"plain.raw", "headless.au", "noextension"}) {
        SCOPED_TRACE(n);
        WriteAll(dir.File(n), raw);
        ASSERT_EQ(reader.Open(dir.File(n).c_str(), 100, ZV_CODING_ALAW, 96), ZV_AF_OK);
        EXPECT_EQ(reader.GetCoding(), ZV_CODING_ALAW);
        const Bytes back = ReadBack(reader, 160);
        ASSERT_EQ(back.size(), 960u);
        EXPECT_TRUE(std::equal(raw.begin() + 100, raw.end(), back.begin()));
    }

    BYTE header[24];
    FILE* f = fopen(dir.File("annotated.au").c_str(), "rb");
    EXPECT_EQ(ZVProbeAudioHeader(f, header), 24);
    fclose(f);
    f = fopen(dir.File("riff.au").c_str(), "rb");
    EXPECT_EQ(ZVProbeAudioHeader(f, header), -1);
    fclose(f);
    f = fopen(dir.File("plain.raw").c_str(), "rb");
    EXPECT_EQ(ZVProbeAudioHeader(f, header), 0);
    fclose(f);
}

// Appending continues a recording at its offset and the header then covers the whole data; a file
// of another format is not appended to.
TEST(AudioFile, AppendToRecording)
{
    TempDir dir;
    const std::string name = dir.File("append.wav");
    CZVAudioFileRecorder rec;
    ASSERT_TRUE(rec.Open(name.c_str(), 0, ZV_CODING_ULAW));
    rec.Write(Bytes(500, 0x10).data(), 500);
    rec.Close();
    ASSERT_TRUE(rec.Open(name.c_str(), 300, ZV_CODING_ULAW));
    rec.Write(Bytes(400, 0x20).data(), 400);
    rec.Close();
    Bytes b = ReadAll(name);
    ASSERT_EQ(b.size(), 58u + 700);
    EXPECT_EQ(LE32(b, 54), 700u);
    EXPECT_EQ(LE32(b, 46), 700u);
    EXPECT_EQ(LE32(b, 4), 750u);
    EXPECT_EQ(b[58 + 299], 0x10);
    EXPECT_EQ(b[58 + 300], 0x20);

    char why[256] = {};
    EXPECT_FALSE(rec.Open(name.c_str(), 10, ZV_CODING_LINEAR, why, sizeof(why)));
    EXPECT_STRNE(why, "");
    EXPECT_FALSE(rec.Open(dir.File("none.wav").c_str(), 10, ZV_CODING_ULAW));
    EXPECT_FALSE(rec.Open(dir.File("nodir/x.wav").c_str(), 0, ZV_CODING_ULAW));

    // AU: the offset counts from the header's data offset.
    const std::string au = dir.File("append.au");
    ASSERT_TRUE(rec.Open(au.c_str(), 0, ZV_CODING_ALAW));
    rec.Write(Bytes(100, 0x30).data(), 100);
    rec.Close();
    ASSERT_TRUE(rec.Open(au.c_str(), 50, ZV_CODING_ALAW));
    rec.Write(Bytes(100, 0x40).data(), 100);
    rec.Close();
    b = ReadAll(au);
    ASSERT_EQ(b.size(), 24u + 150);
    EXPECT_EQ(BE32(b, 8), 150u);
    EXPECT_EQ(b[24 + 49], 0x30);
    EXPECT_EQ(b[24 + 50], 0x40);
}

// A disk that fills up during a recording: the header's sizes match the data that reached the
// file, and the failure is reported.
TEST(AudioFile, FullDiskLeavesConsistentHeader)
{
    TempDir dir;
    const std::string name = dir.File("full.wav");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    CZVAudioFileRecorder rec;
    ASSERT_TRUE(rec.Open(name.c_str(), 0, ZV_CODING_LINEAR));
    struct rlimit lim = old;
    lim.rlim_cur = 44 + 1001;  // room for 500 samples and half of one more
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    const Bytes data = LinearBytes(Signal(4000));
    for (size_t off = 0; off < data.size(); off += 320)
        rec.Write(data.data() + off, 320);
    const int closed = rec.Close();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(closed, 0);
    EXPECT_NE(rec.GetError(), 0);
    const Bytes b = ReadAll(name);
    ASSERT_EQ(b.size(), 1045u);
    EXPECT_EQ(LE32(b, 40), 1000u);
    EXPECT_EQ(LE32(b, 4), 1036u);
    CZVAudioFileReader reader;
    ASSERT_EQ(reader.Open(name.c_str(), 0, 0, 0), ZV_AF_OK);
    EXPECT_EQ(reader.GetDataBytes(), 1000u);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1000, b.begin() + 44));
}

namespace {
struct FakePlayer {
    int calls = 0;
    DWORD flags = 0;
    size_t size = 0;
    static bool Play(void* ctx, const BYTE*, size_t size, DWORD flags)
    {
        auto* p = static_cast<FakePlayer*>(ctx);
        p->calls++;
        p->flags = flags;
        p->size = size;
        return true;
    }
};
}  // namespace

TEST(AudioFile, PlaySoundMemory)
{
    const Bytes image = WavImage({{"fmt ", FmtBody(1, 1, 8000, 16)}, {"data", Bytes(320, 0)}});
    ZVSetSoundPlayer(nullptr, nullptr);
    EXPECT_FALSE(ZVPlaySoundMemory(image.data(), image.size(), 1, 0));  // no sound device

    FakePlayer player;
    ZVSetSoundPlayer(&FakePlayer::Play, &player);
    EXPECT_TRUE(ZVPlaySoundMemory(image.data(), image.size(), 1, 1));
    EXPECT_EQ(player.flags, ZV_SND_MEMORY);
    EXPECT_EQ(player.size, image.size());
    EXPECT_TRUE(ZVPlaySoundMemory(image.data(), image.size(), 0, 0));
    EXPECT_EQ(player.flags, ZV_SND_MEMORY | ZV_SND_ASYNC);
    EXPECT_TRUE(ZVPlaySoundMemory(image.data(), image.size(), 0, 1));
    EXPECT_EQ(player.flags, ZV_SND_MEMORY | ZV_SND_ASYNC | ZV_SND_LOOP);
    // An image cut short, or a format the device cannot play, never reaches the player.
    EXPECT_FALSE(ZVPlaySoundMemory(image.data(), image.size() - 10, 0, 0));
    const Bytes stereo = WavImage({{"fmt ", FmtBody(1, 2, 8000, 16)}, {"data", Bytes(320, 0)}});
    EXPECT_FALSE(ZVPlaySoundMemory(stereo.data(), stereo.size(), 0, 0));
    EXPECT_EQ(player.calls, 3);
    EXPECT_TRUE(ZVPlaySoundMemory(nullptr, 0, 0, 0));  // stops
    EXPECT_EQ(player.size, 0u);
    ZVSetSoundPlayer(nullptr, nullptr);
}

// The sound player converts mono 8- and 16-bit PCM at 8, 16 and 44.1 kHz to the device's rate, so
// the built-in ring (16 kHz, 8 bits) and busy (44.1 kHz) sounds must reach it; what it cannot
// decode is refused before it, with the reason logged.
TEST(AudioFile, PlaySoundMemoryTakesWhatThePlayerConverts)
{
    struct Case {
        WORD tag, channels;
        DWORD rate;
        WORD bits;
        size_t fmtSize;
        bool plays;
    };
    const Case cases[] = {
        {1, 1, 8000, 16, 16, true},      {1, 1, 8000, 8, 16, true},       {1, 1, 16000, 8, 16, true},
        {1, 1, 16000, 16, 16, true},     {1, 1, 44100, 16, 16, true},     {1, 1, 44100, 8, 16, true},
        {1, 1, 16000, 16, 18, true},     {1, 1, 22050, 16, 16, false},    {1, 1, 48000, 16, 16, false},
        {1, 2, 44100, 16, 16, false},    {1, 1, 16000, 24, 16, false},    {1, 1, 8000, 32, 16, false},
        // G.711 images play into calls; the player decodes only PCM.
        {7, 1, 8000, 8, 18, false},      {6, 1, 8000, 8, 18, false},      {3, 1, 44100, 32, 16, false},
    };
    FakePlayer player;
    ZVSetSoundPlayer(&FakePlayer::Play, &player);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "tag " << c.tag << ", " << c.channels << " ch, " << c.rate << " Hz, "
                                        << c.bits << " bits");
        const Bytes image = WavImage({{"fmt ", FmtBody(c.tag, c.channels, c.rate, c.bits, c.fmtSize)},
                                      {"data", Bytes(c.rate / 50 * c.bits / 8, 0x80)}});
        const int before = player.calls;
        EXPECT_EQ(ZVPlaySoundMemory(image.data(), image.size(), 0, 1), c.plays);
        EXPECT_EQ(player.calls - before, c.plays ? 1 : 0);
        ZVAudioFileInfo info;
        EXPECT_EQ(ZVReadSoundInfoMemory(image.data(), image.size(), &info), c.plays ? ZV_AF_OK : ZV_AF_UNSUPPORTED);
        if (c.plays) {
            EXPECT_EQ(info.sampleRate, c.rate);
            EXPECT_EQ(info.bitsPerSample, c.bits);
            EXPECT_EQ(info.dataOffset, 20u + c.fmtSize + 8u);
        }
        // Files played into calls stay 8 kHz 16-bit linear or G.711.
        const bool callPlays = c.rate == 8000 && c.channels == 1 &&
                               ((c.tag == 1 && c.bits == 16) || ((c.tag == 6 || c.tag == 7) && c.bits == 8));
        EXPECT_EQ(ZVReadWaveInfoMemory(image.data(), image.size(), &info), callPlays ? ZV_AF_OK : ZV_AF_UNSUPPORTED);
    }
    ZVSetSoundPlayer(nullptr, nullptr);
}

// Damaged headers (random bytes written over a file's first 80 bytes, or the file cut short) give
// a result and never a read outside the image; what is accepted lies wholly inside it.
TEST(AudioFile, DamagedHeadersStayInsideTheImage)
{
    Bytes audio(700, 0x33);
    const Bytes base = WavImage({{"LIST", Bytes(9, 1)}, {"fmt ", FmtBody(7, 1, 8000, 8, 18)}, {"fact", Bytes(4, 0)}, {"data", audio}});
    uint32_t seed = 12345;
    auto next = [&]() { return seed = seed * 1103515245u + 12345u; };
    int accepted = 0;
    for (int round = 0; round < 5000; ++round) {
        Bytes image = base;
        const int changes = 1 + (int)(next() % 6);
        for (int i = 0; i < changes; ++i)
            image[(next() >> 8) % 80] = (BYTE)(next() >> 16);
        if (round % 7 == 0)
            image.resize((next() >> 8) % image.size());
        // A copy of exactly the image's size, so that ASan sees any read past its end.
        std::vector<BYTE> exact(image);
        exact.shrink_to_fit();
        ZVAudioFileInfo info;
        const int r = ZVReadWaveInfoMemory(exact.data(), exact.size(), &info);
        ASSERT_LE(r, 0);
        ASSERT_GE(r, ZV_AF_NO_DATA);
        if (r == ZV_AF_OK) {
            ++accepted;
            ASSERT_LE((uint64_t)info.dataOffset + info.dataBytes, exact.size());
            ASSERT_GT(info.dataBytes, 0u);
        }
    }
    EXPECT_GT(accepted, 0);
}
