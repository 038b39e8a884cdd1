// Recording of the sound device's calls and the raw-audio events: files named after the time and
// the channel in the day's folder, opened once per channel, never over an earlier file, refused
// for an over-long path; the events' modes and what the host's handler changes.
#include <dirent.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "ZVG711.h"
#include "dxsound_fixture.h"

using namespace dxsound_test;

namespace {

class DxRecord : public DxFixture {
protected:
    std::string DayFolder() const
    {
        const time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        char date[16];
        snprintf(date, sizeof(date), "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
        return dir.path + "/" + date;
    }
    static std::vector<std::string> Files(const std::string& folder)
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    out.emplace_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    static long FileSize(const std::string& path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
    }
};

struct HookRecord {
    std::vector<int> slots, channels, modes, lengths;
    std::vector<BYTE> lastNear;
    BYTE overwrite = 0;
    bool change = false;
    static void Receive(void* context, int slot, int channel, int mode, BYTE* data, int length, WORD, DWORD, int64_t)
    {
        auto* self = static_cast<HookRecord*>(context);
        self->slots.push_back(slot);
        self->channels.push_back(channel);
        self->modes.push_back(mode);
        self->lengths.push_back(length);
        if (slot == ZV_RAW_AUDIO_NEAR)
            self->lastNear.assign(data, data + length);
        if (self->change && slot == ZV_RAW_AUDIO_NEAR)
            memset(data, self->overwrite, (size_t)length);
    }
};

}  // namespace

// Recording on when the call joins: one file "<time>_<channel>.wav" in the day folder, reported
// with status 1; a second channel gets its own; leaving finishes a WAV holding both directions.
TEST_F(DxRecord, CallJoinedWithRecordingOnGetsItsFile)
{
    SetKey("zvphone.audio.record.enabled", "1");
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(1), 1);
    ASSERT_EQ(server->StartDXAudio(2), 1);
    const std::string path1 = App()->GetRecordPath(Channel(1));
    const std::string path2 = App()->GetRecordPath(Channel(2));
    ASSERT_FALSE(path1.empty());
    EXPECT_NE(path1, path2);
    EXPECT_EQ(path1.rfind(DayFolder() + "/", 0), 0u) << path1;
    EXPECT_NE(path1.find("_1.wav"), std::string::npos);
    EXPECT_EQ(events.With("DXAudioStatus CH 1|Status 1|File " + path1).size(), 1u);
    for (int k = 0; k < 10; k++) {
        PutFar(SequenceFrame(k));
        FeedMic(SequenceFrame(50 + k));
        Tick();
    }
    server->StopDXAudio(1);
    EXPECT_EQ(FileSize(path1), 44 + 10 * kF);
    server->StopDXAudio(2);
    EXPECT_EQ(Files(DayFolder()).size(), 2u);
}

// The same channel recorded twice within one second keeps both files: the second is suffixed.
TEST_F(DxRecord, SecondCallInTheSameSecondDoesNotTruncateTheFirst)
{
    SetKey("zvphone.audio.record.enabled", "1");
    ASSERT_NE(Device(), nullptr);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(server->StartDXAudio(0), 1);
        paths.push_back(App()->GetRecordPath(Channel(0)));
        for (int k = 0; k < 3 + i; k++) {
            FeedMic(SequenceFrame(k));
            Tick();
        }
        server->StopDXAudio(0);
    }
    // Three different files, each with its own length, unless a second boundary fell between.
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_NE(paths[1], paths[2]);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(FileSize(paths[(size_t)i]), 44 + (3 + i) * kF) << paths[(size_t)i];
}

// Switched on during a call: the file appears within one second of ticks; switching it off stops
// the writing but the file stays open until the channel leaves.
TEST_F(DxRecord, RecordingSwitchedOnDuringACallStartsWithinASecond)
{
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    Ticks(5);
    EXPECT_EQ(App()->GetRecordPath(Channel(0)), "");
    SetKey("zvphone.audio.record.enabled", "1");
    int ticks = 0;
    while (App()->GetRecordPath(Channel(0)).empty() && ticks < 100) {
        Tick();
        ticks++;
    }
    EXPECT_LE(ticks, 50);
    const std::string path = App()->GetRecordPath(Channel(0));
    ASSERT_FALSE(path.empty());
    SetKey("zvphone.audio.record.enabled", "0");
    Ticks(60);
    server->StopDXAudio(0);
    const long size = FileSize(path);
    EXPECT_GT(size, 44);
    EXPECT_LE(size, 44 + 51 * kF);
}

// A root whose paths would pass 256 characters is refused, not cut: no file, status 0; the
// server's own client (channel -1) records nothing.
TEST_F(DxRecord, OverLongPathIsRefused)
{
    SetKey("zvphone.audio.record.enabled", "1");
    SetKey("zvphone.audio.record.rootdir", dir.path + "/" + std::string(250 - dir.path.size(), 'r'));
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    EXPECT_EQ(App()->GetRecordPath(Channel(0)), "");
    EXPECT_EQ(events.With("DXAudioStatus CH 0|Status 1").size(), 0u);
    EXPECT_EQ(events.With("DXAudioStatus CH 0|Status 0").size(), 1u);
    SetKey("zvphone.audio.record.rootdir", dir.path);
    ASSERT_EQ(server->StartDXAudio(-1), 1);
    EXPECT_EQ(App()->GetClientCount(), 2);
    EXPECT_EQ(events.With("CH -1").size(), 0u);
    server->StopDXAudio(-1);
    EXPECT_EQ(App()->GetClientCount(), 1);
}

// The events carry the frame in the configured mode to every client; what the handler writes
// into the near frame is what is sent. Other values give events of length 0 and change nothing.
TEST_F(DxRecord, RawAudioEventsCarryTheModeAndTheHandlersChange)
{
    struct Case {
        int mode, length;
    };
    for (const Case& c : {Case{1, kS}, Case{2, kS}, Case{3, kF}, Case{5, 0}}) {
        SCOPED_TRACE(c.mode);
        server->DestroyDxDSP();
        probeAdded = false;
        probe.sent.clear();
        // The server reads the key once; the device takes it from the server when it is made.
        SetKey("zvsrv.sip.on.dx.audio", std::to_string(c.mode));
        server->StopAll();
        server->DestroyAll();
        delete server;
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        EXPECT_EQ(server->Settings().onDxAudio, c.mode);
        HookRecord hook;
        hook.change = true;
        hook.overwrite = c.mode == 3 ? 0x11 : 0x55;
        ZVSetRawAudioHook(&HookRecord::Receive, &hook);
        ASSERT_NE(Device(), nullptr);
        ASSERT_EQ(server->StartDXAudio(0), 1);
        for (int k = 0; k < 4; k++) {
            PutFar(SequenceFrame(k));
            FeedMic(std::vector<short>(kS, 2000));
            Tick();
        }
        ZVSetRawAudioHook(nullptr, nullptr);
        ASSERT_FALSE(hook.slots.empty());
        for (size_t i = 0; i < hook.slots.size(); i++) {
            EXPECT_EQ(hook.channels[i], 0);
            EXPECT_EQ(hook.modes[i], c.mode);
            EXPECT_EQ(hook.lengths[i], c.length);
        }
        ASSERT_GE(probe.sent.size(), 3u);
        const std::vector<short> sent = Samples(probe.sent[2]);
        short expected = 2000;
        if (c.mode == 1)
            expected = ZVULawToLinear(0x55);
        else if (c.mode == 2)
            expected = ZVALawToLinear(0x55);
        else if (c.mode == 3)
            expected = 0x1111;
        EXPECT_EQ(sent[0], expected);
        if (c.mode == 1)
            EXPECT_EQ(hook.lastNear.size(), (size_t)kS);
        server->StopDXAudio(0);
    }
}
