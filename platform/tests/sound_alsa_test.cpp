// The ALSA backend without a card: an ALSA configuration of its own (through ALSA_CONFIG_PATH)
// adds `file` PCMs over `null`, one playing into a file and one capturing from a file. They do not
// pace, so the layer's clock (a test's here) sets the pace.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "zvplatformlog.h"
#include "zvsound.h"

namespace {

// Time in microseconds, moved by the tests alone. A step of 20000 is 20 ms, or 160 samples (320
// bytes) at 8000 Hz.
uint64_t g_now = 0;
uint64_t Clock() { return g_now; }

// Reads the whole file as 16-bit samples in the machine's byte order. An odd last byte is dropped
// (5 bytes give 2 samples), and a file that cannot be opened gives an empty result.
std::vector<short> ReadRaw(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<short> s(bytes.size() / 2);
    memcpy(s.data(), bytes.data(), s.size() * 2);
    return s;
}

// Gives each test its own directory, ALSA configuration and clock. All three reach beyond the test
// object, through the file system, the environment and the sound layer, so TearDown has to put
// them back.
class SoundAlsaFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zvsoundalsaXXXXXX";
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/zvsoundalsaXXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable, terminated
        // copy of the template.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back(0);
        ASSERT_NE(mkdtemp(buf.data()), nullptr) << tmpl;
        m_dir = buf.data();
        std::ofstream conf(m_dir + "/asound.conf");
        // The first line pulls in the system's configuration, since defining just the two PCMs
        // would lose the standard ones. The hint blocks make the PCMs appear in device listings
        // with a description.
        conf << "</usr/share/alsa/alsa.conf>\n"
             << "pcm.zvplay { type file slave.pcm \"null\" file \"" << m_dir
             << "/out.raw\" format \"raw\" hint { show on description \"Test speaker\" } }\n"
             << "pcm.zvcap { type file slave.pcm \"null\" file \"" << m_dir << "/cap.raw\" infile \"" << m_dir
             << "/in.raw\" format \"raw\" hint { show on description \"Test microphone\" } }\n";
        conf.close();
        const char* old = getenv("ALSA_CONFIG_PATH");
        // Kept apart from m_old because an unset variable and an empty one must be restored
        // differently.
        m_hadOld = old != nullptr;
        if (old)
            m_old = old;
        setenv("ALSA_CONFIG_PATH", (m_dir + "/asound.conf").c_str(), 1);
        // ALSA keeps its configuration once read; the next use reads ours.
        snd_config_update_free_global();
        g_now = 1000000;
        ZVSoundSetClockForTests(&Clock);
    }
    void TearDown() override
    {
        ZVSoundSetClockForTests(nullptr);
        if (m_hadOld)
            setenv("ALSA_CONFIG_PATH", m_old.c_str(), 1);
        else
            unsetenv("ALSA_CONFIG_PATH");
        // Dropped after the environment is restored, so that the next use of ALSA reads the former
        // configuration and not the deleted file.
        snd_config_update_free_global();
        // rmdir removes empty directories only, so the files go first. Not every test makes all
        // four; unlinking an absent one just fails.
        for (const char* f : {"asound.conf", "out.raw", "cap.raw", "in.raw"})
            unlink((m_dir + "/" + f).c_str());
        rmdir(m_dir.c_str());
    }
    std::string m_dir, m_old;
    bool m_hadOld = false;
};

TEST_F(SoundAlsaFile, ListsNameTheConfiguredPcms)
{
    ZVSoundDeviceInfo list[ZV_SOUND_MAX_DEVICES];
    int n = ZVSoundEnumDevices(ZV_SOUND_RENDER, list, ZV_SOUND_MAX_DEVICES);
    ASSERT_GE(n, 3);
    for (int i = 0; i < n; i++)
        fprintf(stderr, "render %d: %s | %s\n", i, list[i].id, list[i].description);
    EXPECT_STREQ(list[1].id, "zvplay");
    // An index and a description have to lead to the same entry.
    EXPECT_EQ(ZVSoundMatchDevice("1", list, n), 1);
    EXPECT_STREQ(list[ZVSoundMatchDevice("Test speaker", list, n)].id, "zvplay");
    n = ZVSoundEnumDevices(ZV_SOUND_CAPTURE, list, ZV_SOUND_MAX_DEVICES);
    int i = ZVSoundMatchDevice("Test microphone", list, n);
    ASSERT_GE(i, 0);
    EXPECT_STREQ(list[i].id, "zvcap");
}

TEST_F(SoundAlsaFile, RenderWritesEveryFrameAtTheClocksPace)
{
    std::unique_ptr<CZVSoundDevice> dev(ZVSoundOpenDevice(ZV_SOUND_RENDER, "zvplay"));
    ASSERT_TRUE(dev);
    ASSERT_STREQ(dev->Backend(), "alsa");
    std::unique_ptr<CZVSoundBuffer> b(dev->CreateBuffer(10240));
    ASSERT_TRUE(b);
    // 50 frames of 160 samples: one second of sound.
    std::vector<short> tone(50 * 160);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = (short)(10000 * sin(2 * M_PI * 440 * i / 8000.0)) | 1;  // never 0: told from silence
    ASSERT_EQ(b->SetPosition(0), ZV_SOUND_OK);
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    DWORD pos = 0;
    bool first = true;
    for (int f = 0; f < 50; f++) {
        DWORD play, write;
        ASSERT_EQ(b->GetCursors(&play, &write), ZV_SOUND_OK);
        // The first frame goes to the next frame boundary after the write cursor: a cursor at 640
        // gives (2 + 1) * 320 = 960. From then on pos and the clock both move a frame a round,
        // which keeps the distance.
        if (first)
            pos = (write / 320 + 1) * 320 % 10240;
        first = false;
        ZVSoundLock lk;
        ASSERT_EQ(b->Lock(pos, 320, &lk), ZV_SOUND_OK);
        memcpy(lk.part1, &tone[f * 160], lk.bytes1);
        if (lk.part2)
            memcpy(lk.part2, reinterpret_cast<BYTE*>(&tone[f * 160]) + lk.bytes1, lk.bytes2);
        b->Unlock(lk);
        pos = (pos + 320) % 10240;
        g_now += 20000;
    }
    // With the 50 rounds of 20 ms this makes the 1.2 s used below. The cursor query lets the layer
    // see that time before Stop.
    g_now += 200000;
    b->GetCursors(nullptr, nullptr);
    b->Stop();
    // Buffer and device are released before the file is read, so that nothing is still writing to
    // it.
    b.reset();
    dev.reset();
    std::vector<short> out = ReadRaw(m_dir + "/out.raw");
    // Unpaced, the PCM took no more than the clock allowed: 1.2 s plus the 80 ms queue.
    EXPECT_LE(out.size(), (size_t)(1.2 * 8000 * 1.005 + 640 + 1));
    // 1.2 s is 9600 samples. The upper bound above adds 0.5 % and the queue's 640 samples, about
    // 10289 in all.
    EXPECT_GE(out.size(), (size_t)(1.2 * 8000));
    // The output opens with the silence before the first frame. As no tone sample is 0, the first
    // nonzero one must be tone[0].
    size_t start = 0;
    while (start < out.size() && out[start] == 0)
        start++;
    ASSERT_LE(start + tone.size(), out.size());
    for (size_t i = 0; i < tone.size(); i++)
        ASSERT_EQ(out[start + i], tone[i]) << i;
}

TEST_F(SoundAlsaFile, CaptureReadsTheInputThenZeros)
{
    // Samples 1 to 1000, none of them 0, so the silence after the input can be told from it.
    std::vector<short> in(1000);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = (short)(i + 1);
    {
        // The inner scope closes the file, and so flushes it, before the device opens it.
        std::ofstream f(m_dir + "/in.raw", std::ios::binary);
        f.write(reinterpret_cast<const char*>(in.data()), in.size() * 2);
    }
    std::unique_ptr<CZVSoundDevice> dev(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, "zvcap"));
    ASSERT_TRUE(dev);
    std::unique_ptr<CZVSoundBuffer> b(dev->CreateBuffer(16000));
    ASSERT_TRUE(b);
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    std::vector<short> got;
    DWORD readPos = 0;
    for (int t = 0; t < 25; t++) {
        g_now += 20000;
        DWORD cap = 0;
        ASSERT_EQ(b->GetCursors(&cap, nullptr), ZV_SOUND_OK);
        // Bytes captured since the last round, across the loop's end too: cap 100 and readPos
        // 15900 give 200. An unmoved cursor gives 0, and there is nothing to lock.
        DWORD n = (cap + 16000 - readPos) % 16000;
        if (n == 0)
            continue;
        ZVSoundLock lk;
        ASSERT_EQ(b->Lock(readPos, n, &lk), ZV_SOUND_OK);
        const short* p = reinterpret_cast<const short*>(lk.part1);
        got.insert(got.end(), p, p + lk.bytes1 / 2);
        p = reinterpret_cast<const short*>(lk.part2);
        if (p)
            got.insert(got.end(), p, p + lk.bytes2 / 2);
        b->Unlock(lk);
        readPos = cap;
    }
    EXPECT_EQ(b->Recoveries(), 0u);
    b->Stop();
    // 0.5 s at the clock's pace, with the queue's lead.
    EXPECT_GE(got.size(), 4000u);
    // 25 rounds of 20 ms are 500 ms, 4000 samples; the 640 are the 80 ms queue read ahead of the
    // clock.
    EXPECT_LE(got.size(), 4000u + 640 + 21);
    ASSERT_GE(got.size(), in.size());
    for (size_t i = 0; i < in.size(); i++)
        ASSERT_EQ(got[i], in[i]) << i;
    // Past the input the plugin leaves its area alone: what comes is silence, not a repeat.
    for (size_t i = in.size(); i < got.size(); i++)
        ASSERT_EQ(got[i], 0) << i;
}

}  // namespace
