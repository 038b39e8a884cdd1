// The sound device layer on the backends that need no card: device lists and the name that picks
// one, looping buffers with their cursors and locks on the manual backend, full-duplex opens and
// their capture effects, and the clock-paced null and WAV backends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zvechosim.h"
#include "zvplatformlog.h"
#include "zvsound.h"
#include "zvtick.h"

namespace {

// Log lines as pairs of level and text. The mutex guards lines, so the sink may be called from a
// thread other than the test's.
struct LogCapture {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};
// One capture for the whole process, built on first use. It outlives the single test, which is why
// SetUp clears its lines.
LogCapture& TheLog()
{
    static LogCapture l;
    return l;
}
// Copies the text into a string, so the capture does not depend on the caller's buffer after the
// call.
void Sink(int level, const char* text)
{
    std::lock_guard<std::mutex> lock(TheLog().mutex);
    TheLog().lines.emplace_back(level, text);
}
// Wants the level and the complete text. LoggedContaining ignores the level and takes a part,
// which suits messages that carry device names or ALSA's own wording.
bool Logged(int level, const std::string& text)
{
    std::lock_guard<std::mutex> lock(TheLog().mutex);
    for (auto& l : TheLog().lines)
        if (l.first == level && l.second == text)
            return true;
    return false;
}
bool LoggedContaining(const std::string& part)
{
    std::lock_guard<std::mutex> lock(TheLog().mutex);
    for (auto& l : TheLog().lines)
        if (l.second.find(part) != std::string::npos)
            return true;
    return false;
}

// Time in microseconds for the clock-paced backends; it stands still until a test moves it. At
// 8000 Hz and 16 bits a millisecond is 16 bytes.
uint64_t g_nowUs = 0;
uint64_t FakeClock() { return g_nowUs; }

// Clears what outlives a test: the manual backend's devices, the log sink with its lines, and the
// clock. Tests that need a fake clock install it themselves; TearDown takes it out again.
class SoundTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZVSoundManualReset();
        ZVPlatformSetLogSink(&Sink);
        // The lines are cleared last, so that messages from the reset above do not count for the
        // test.
        std::lock_guard<std::mutex> lock(TheLog().mutex);
        TheLog().lines.clear();
    }
    void TearDown() override
    {
        // The sink goes first, so the steps after it no longer write into the capture.
        ZVPlatformSetLogSink(nullptr);
        ZVSoundSetClockForTests(nullptr);
        ZVSoundManualReset();
    }
    // A started buffer of bytes on "manual:name".
    std::unique_ptr<CZVSoundBuffer> Open(ZVSoundDirection dir, const char* id, DWORD bytes)
    {
        std::unique_ptr<CZVSoundDevice> dev(ZVSoundOpenDevice(dir, id));
        EXPECT_TRUE(dev);
        if (!dev)
            return nullptr;
        // Start is left to the caller, since a position can be set only while the buffer is
        // stopped. The device object is released on return, and the buffer goes on working without
        // it.
        std::unique_ptr<CZVSoundBuffer> b(dev->CreateBuffer(bytes));
        EXPECT_TRUE(b);
        return b;
    }
};

// A rising ramp: base 100 gives 100, 101, 102 and so on. Neighbours differ, so a shift by a single
// sample shows up in a comparison.
void Fill(std::vector<short>& v, short base)
{
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (short)(base + (short)i);
}

// Text longer than a field is cut and still terminated.
ZVSoundDeviceInfo Info(const char* id, const char* description)
{
    ZVSoundDeviceInfo d{};
    snprintf(d.id, sizeof(d.id), "%s", id);
    snprintf(d.description, sizeof(d.description), "%s", description);
    return d;
}

TEST(SoundMatch, NamesSelectByIndexIdOrDescription)
{
    // The order counts: positions are the indexes that names like "1" select, and "Test speaker"
    // occurs in entries 1 and 4, of which the first has to win.
    const ZVSoundDeviceInfo list[] = {Info("default", "Default device"), Info("zvplay", "Test speaker"),
                                      Info("zvcap", "Test microphone"), Info("hw:1", "USB Headset 123"),
                                      Info("hw:2", "Test speaker two")};
    // One or two digits are read as an index, so "01" is entry 1 and "99" is beyond the list.
    // "123" is searched for as text and found in the description of entry 3.
    struct Case {
        const char* name;
        int want;
    } cases[] = {
        {"0", 0},          {"1", 1},  {"4", 4},
        {"5", -1},         // an index beyond the list is the default device
        {"01", 1},         {"99", -1},
        {"123", 3},        // three digits are a name
        {"SPEAKER", -1},   // descriptions are matched as written
        {"Test speaker", 1}, {"microphone", 2}, {"zvcap", 2}, {"hw:2", 4},
        {"", -1},          {"Nothing like it", -1}, {"-1", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZVSoundMatchDevice(c.name, list, 5), c.want) << c.name;
    // Without a name, or without entries, the answer is -1, even for an index that would otherwise
    // be valid.
    EXPECT_EQ(ZVSoundMatchDevice(nullptr, list, 5), -1);
    EXPECT_EQ(ZVSoundMatchDevice("0", list, 0), -1);
}

TEST(SoundMatch, BackendNames)
{
    // The colon makes a backend name; a plain "null" is left to be an ordinary device name.
    EXPECT_TRUE(ZVSoundIsBackendName("null:"));
    EXPECT_TRUE(ZVSoundIsBackendName("wav:/tmp/x.wav"));
    EXPECT_TRUE(ZVSoundIsBackendName("manual:a"));
    EXPECT_FALSE(ZVSoundIsBackendName("null"));
    EXPECT_FALSE(ZVSoundIsBackendName("default"));
    EXPECT_FALSE(ZVSoundIsBackendName(nullptr));
}

TEST_F(SoundTest, DeviceListsKeepAtMostTen)
{
    std::vector<ZVSoundDeviceInfo> many;
    for (int i = 0; i < 12; i++)
        many.push_back(Info(("manual:" + std::to_string(i)).c_str(), ("Device " + std::to_string(i)).c_str()));
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, many.data(), (int)many.size());
    ZVSoundDeviceInfo out[16];
    // Twelve devices and room for 16, yet ten come back: the layer's own limit applies first. The
    // calls below show the caller's room as the second limit.
    EXPECT_EQ(ZVSoundEnumDevices(ZV_SOUND_RENDER, out, 16), ZV_SOUND_MAX_DEVICES);
    EXPECT_STREQ(out[9].id, "manual:9");
    EXPECT_EQ(ZVSoundEnumDevices(ZV_SOUND_RENDER, out, 3), 3);
    EXPECT_EQ(ZVSoundEnumDevices(ZV_SOUND_RENDER, out, 0), 0);
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, nullptr, -1);
}

TEST_F(SoundTest, LocksComeInOneOrTwoPartsAndRefuseBadRequests)
{
    auto b = Open(ZV_SOUND_RENDER, "manual:a", 1000);
    ASSERT_TRUE(b);
    ZVSoundLock lk;
    // Bytes 320 to 639 of 1000 lie in one piece, so there is no second part.
    ASSERT_EQ(b->Lock(320, 320, &lk), ZV_SOUND_OK);
    EXPECT_EQ(lk.bytes1, 320u);
    EXPECT_EQ(lk.part2, nullptr);
    EXPECT_EQ(b->Lock(0, 2, &lk), ZV_SOUND_INVALID_CALL);  // one lock at a time
    ASSERT_EQ(b->Unlock(lk), ZV_SOUND_OK);
    EXPECT_EQ(b->Unlock(lk), ZV_SOUND_INVALID_CALL);
    // 900 + 320 passes the end at 1000: 100 bytes up to the end, then 220 from the loop's start.
    // part2 therefore lies 900 bytes before part1.
    ASSERT_EQ(b->Lock(900, 320, &lk), ZV_SOUND_OK);
    EXPECT_EQ(lk.bytes1, 100u);
    EXPECT_EQ(lk.bytes2, 220u);
    EXPECT_EQ(lk.part2 + 900, lk.part1);
    b->Unlock(lk);
    // An offset at the end, no bytes, more bytes than the buffer holds, and an offset whose sum
    // with the length wraps in 32 bits: 0xFFFFFFFF + 2 is 1, which a plain check of the sum would
    // accept.
    struct Bad {
        DWORD offset, bytes;
    } bad[] = {{1000, 2}, {0, 0}, {0, 1002}, {0xFFFFFFFF, 2}};
    for (const Bad& c : bad)
        EXPECT_EQ(b->Lock(c.offset, c.bytes, &lk), ZV_SOUND_INVALID_PARAM) << c.offset << " " << c.bytes;
    EXPECT_EQ(b->Lock(0, 2, nullptr), ZV_SOUND_INVALID_PARAM);
    // Buffers of odd, tiny or absurd size are refused.
    std::unique_ptr<CZVSoundDevice> dev(ZVSoundOpenDevice(ZV_SOUND_RENDER, "manual:a"));
    ZVSoundResult r;
    for (DWORD bytes : {0u, 31u, 641u, 0xFFFFFFF0u}) {
        EXPECT_EQ(dev->CreateBuffer(bytes, &r), nullptr) << bytes;
        EXPECT_EQ(r, ZV_SOUND_INVALID_PARAM);
    }
}

TEST_F(SoundTest, RenderPlaysWhatWasWrittenAtTheCursorsAndSilenceAfter)
{
    ZVSoundManualConfig cfg;
    // The write cursor runs 160 bytes, or 80 samples, ahead of the play cursor while the buffer is
    // started. These are the 80 silent samples expected at the head of the output.
    cfg.writeLead = 160;
    ZVSoundManualConfigure("r", cfg);
    auto b = Open(ZV_SOUND_RENDER, "manual:r", 2560);
    ASSERT_TRUE(b);
    // Both start at 1 so that the values compared below must come from the call.
    DWORD play = 1, write = 1;
    ASSERT_EQ(b->SetPosition(1280), ZV_SOUND_OK);
    ASSERT_EQ(b->GetCursors(&play, &write), ZV_SOUND_OK);
    EXPECT_EQ(play, 1280u);
    EXPECT_EQ(write, 1280u);  // stopped: nothing committed
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    // The position can be set only while stopped, so this fails and the cursors go on from 1280.
    EXPECT_EQ(b->SetPosition(0), ZV_SOUND_INVALID_CALL);
    ASSERT_EQ(b->GetCursors(&play, &write), ZV_SOUND_OK);
    EXPECT_EQ(write, 1440u);

    // Five frames written from the write cursor on, the fourth split around the loop's end.
    std::vector<short> frames(5 * 160);
    Fill(frames, 100);
    DWORD pos = write;
    // The frames start at 1440, 1760, 2080, 2400 and 160. The one at 2400 has 160 bytes before the
    // end at 2560 and 160 after it, hence f == 3.
    for (int f = 0; f < 5; f++) {
        ZVSoundLock lk;
        ASSERT_EQ(b->Lock(pos, 320, &lk), ZV_SOUND_OK);
        EXPECT_EQ(lk.part2 != nullptr, f == 3);
        const BYTE* src = reinterpret_cast<const BYTE*>(&frames[f * 160]);
        memcpy(lk.part1, src, lk.bytes1);
        if (lk.part2)
            memcpy(lk.part2, src + lk.bytes1, lk.bytes2);
        b->Unlock(lk);
        pos = (pos + 320) % 2560;
    }
    // 160 bytes of lead, five frames and one frame that nobody wrote: 2080 bytes. Play moves from
    // 1280 to 3360 % 2560 = 800 and write to 960; 1040 samples come out.
    ZVSoundManualAdvance("r", 160 + 5 * 320 + 320, 0);
    ASSERT_EQ(b->GetCursors(&play, &write), ZV_SOUND_OK);
    EXPECT_EQ(play, (1280u + 2080) % 2560);
    EXPECT_EQ(write, (play + 160) % 2560);
    std::vector<short> out(4000);
    size_t n = ZVSoundManualTakeRendered("r", out.data(), out.size());
    ASSERT_EQ(n, (size_t)(80 + 5 * 160 + 160));
    for (size_t i = 0; i < 80; i++)
        ASSERT_EQ(out[i], 0);
    for (size_t i = 0; i < frames.size(); i++)
        ASSERT_EQ(out[80 + i], frames[i]) << i;
    for (size_t i = 880; i < n; i++)
        ASSERT_EQ(out[i], 0);
    // The writer stopped: the loop comes round to what was played and plays silence, not a replay.
    // An advance of more than a loop at once hands on the newest loop only.
    ZVSoundManualAdvance("r", 5120, 0);
    // 5120 bytes are two loops of 2560; the 1280 samples handed on are one loop. All are 0 because
    // what has been played is cleared behind the cursor.
    n = ZVSoundManualTakeRendered("r", out.data(), out.size());
    ASSERT_EQ(n, 1280u);
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(out[i], 0) << i;

    // A stopped buffer holds its cursor.
    ASSERT_EQ(b->Stop(), ZV_SOUND_OK);
    // The reference is read after Stop, so the comparison covers the advance alone.
    DWORD before = play;
    b->GetCursors(&before, nullptr);
    ZVSoundManualAdvance("r", 320, 0);
    b->GetCursors(&play, nullptr);
    EXPECT_EQ(play, before);
    EXPECT_EQ(ZVSoundManualTakeRendered("r", out.data(), out.size()), 0u);
}

TEST_F(SoundTest, CaptureFillsTheLoopFromItsInputThenSilence)
{
    auto b = Open(ZV_SOUND_CAPTURE, "manual:c", 1280);
    ASSERT_TRUE(b);
    // 1000 samples for a loop that holds 640 (1280 bytes), so the input has to wrap around the
    // end.
    std::vector<short> in(1000);
    Fill(in, 7);
    ZVSoundManualFeedCapture("c", in.data(), in.size());
    ZVSoundManualAdvance("c", 0, 640);  // not started: nothing captured
    DWORD cap = 9, read = 9;
    ASSERT_EQ(b->GetCursors(&cap, &read), ZV_SOUND_OK);
    EXPECT_EQ(cap, 0u);
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    // 960 bytes are 480 samples, which leaves 520 of the input queued.
    ZVSoundManualAdvance("c", 0, 960);
    ASSERT_EQ(b->GetCursors(&cap, &read), ZV_SOUND_OK);
    EXPECT_EQ(cap, 960u);
    EXPECT_EQ(read, 960u);
    ZVSoundLock lk;
    ASSERT_EQ(b->Lock(0, 960, &lk), ZV_SOUND_OK);
    const short* got = reinterpret_cast<const short*>(lk.part1);
    for (int i = 0; i < 480; i++)
        ASSERT_EQ(got[i], in[i]);
    b->Unlock(lk);
    // Across the loop's end: the rest of the input (520 samples), then silence.
    ZVSoundManualAdvance("c", 0, 1280);
    ASSERT_EQ(b->GetCursors(&cap, nullptr), ZV_SOUND_OK);
    // A full loop of 1280 bytes brings the cursor back to 960. The cursor alone cannot tell a
    // whole loop from no movement, so a reader has to come round sooner.
    EXPECT_EQ(cap, 960u);
    ASSERT_EQ(b->Lock(960, 1280, &lk), ZV_SOUND_OK);
    std::vector<short> loop(640);
    // The lock starts at 960, so part1 is the older 320 bytes up to the end and part2 the newer
    // 960. Copied in this order they are in order of time.
    memcpy(loop.data(), lk.part1, lk.bytes1);
    memcpy(reinterpret_cast<BYTE*>(loop.data()) + lk.bytes1, lk.part2, lk.bytes2);
    b->Unlock(lk);
    for (int i = 0; i < 520; i++)
        ASSERT_EQ(loop[i], in[480 + i]) << i;
    // The 520 samples left fill most of the loop; the other 120 are silence.
    for (int i = 520; i < 640; i++)
        ASSERT_EQ(loop[i], 0) << i;
    ZVSoundManualStatus st;
    ASSERT_TRUE(ZVSoundManualGetStatus("c", &st));
    EXPECT_TRUE(st.captureStarted);
    EXPECT_EQ(st.captureQueued, 0u);
    // A restart begins at the loop's start again.
    b->Stop();
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    ASSERT_EQ(b->GetCursors(&cap, nullptr), ZV_SOUND_OK);
    EXPECT_EQ(cap, 0u);
}

TEST_F(SoundTest, FailedAndLostLocks)
{
    auto b = Open(ZV_SOUND_RENDER, "manual:f", 640);
    ASSERT_TRUE(b);
    ZVSoundLock lk;
    // A count of 2 makes the next two locks fail and the third succeed, as with a passing fault
    // that a retry gets over.
    ZVSoundManualFailLocks("f", ZV_SOUND_RENDER, ZV_SOUND_INVALID_CALL, 2);
    EXPECT_EQ(b->Lock(0, 320, &lk), ZV_SOUND_INVALID_CALL);
    EXPECT_EQ(b->Lock(0, 320, &lk), ZV_SOUND_INVALID_CALL);
    ASSERT_EQ(b->Lock(0, 320, &lk), ZV_SOUND_OK);
    b->Unlock(lk);
    // Lost stays lost until restored; the content comes back zeroed.
    memset(lk.part1, 0x55, 320);
    // The count is 1, yet the second Lock fails as well, and so do GetCursors and Start: loss is a
    // state of the buffer that lasts until Restore, not a number of failures.
    ZVSoundManualFailLocks("f", ZV_SOUND_RENDER, ZV_SOUND_BUFFER_LOST, 1);
    EXPECT_EQ(b->Lock(0, 320, &lk), ZV_SOUND_BUFFER_LOST);
    EXPECT_EQ(b->Lock(0, 320, &lk), ZV_SOUND_BUFFER_LOST);
    EXPECT_EQ(b->GetCursors(nullptr, nullptr), ZV_SOUND_BUFFER_LOST);
    EXPECT_EQ(b->Start(), ZV_SOUND_BUFFER_LOST);
    ASSERT_EQ(b->Restore(), ZV_SOUND_OK);
    ASSERT_EQ(b->Lock(0, 320, &lk), ZV_SOUND_OK);
    EXPECT_EQ(lk.part1[0], 0);
    b->Unlock(lk);
    // Failures asked for before the buffer exists apply to it.
    ZVSoundManualFailLocks("g", ZV_SOUND_CAPTURE, ZV_SOUND_PRIORITY_NEEDED, 1);
    auto c = Open(ZV_SOUND_CAPTURE, "manual:g", 640);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Lock(0, 320, &lk), ZV_SOUND_PRIORITY_NEEDED);
    EXPECT_EQ(c->Lock(0, 320, &lk), ZV_SOUND_OK);
}

TEST_F(SoundTest, RenderedAudioKeptForTheTestStaysBounded)
{
    ZVSoundManualConfig cfg;
    // The limit is in samples, like renderedQueued below.
    cfg.renderedLimit = 3200;
    ZVSoundManualConfigure("m", cfg);
    auto b = Open(ZV_SOUND_RENDER, "manual:m", 10240);
    ASSERT_TRUE(b);
    b->Start();
    // Ten simulated minutes that nobody reads.
    for (int i = 0; i < 30000; i++)
        ZVSoundManualAdvance("m", 320, 320);
    ZVSoundManualStatus st;
    ASSERT_TRUE(ZVSoundManualGetStatus("m", &st));
    EXPECT_EQ(st.renderedQueued, 3200u);
    // 9600000 bytes in a loop of 10240 end at 5120. The cursor keeps moving although the kept
    // audio is capped.
    EXPECT_EQ(st.playCursor, (30000u * 320) % 10240);
}

TEST_F(SoundTest, UnusableDevicesFallBackToNullForRenderAndToNothingForCapture)
{
    ZVSoundManualConfig cfg;
    cfg.refuseRender = true;
    cfg.refuseCapture = true;
    ZVSoundManualConfigure("x", cfg);
    // Starts as a failure, so the ZV_SOUND_OK below has to be set by the call.
    ZVSoundResult r = ZV_SOUND_FAILED;
    std::unique_ptr<CZVSoundDevice> dev(ZVSoundOpenDevice(ZV_SOUND_RENDER, "manual:x", &r));
    ASSERT_TRUE(dev);
    EXPECT_EQ(r, ZV_SOUND_OK);
    // The fallback counts as success, so the result does not reveal it; Backend() and Id() do.
    EXPECT_STREQ(dev->Backend(), "null");
    EXPECT_STREQ(dev->Id(), "null:");
    EXPECT_TRUE(LoggedContaining("playing into null:"));
    EXPECT_EQ(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, "manual:x", &r), nullptr);
    EXPECT_EQ(r, ZV_SOUND_NO_DRIVER);
    EXPECT_TRUE(LoggedContaining("nothing is captured"));
    EXPECT_EQ(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, "null:", &r), nullptr);
    // An ALSA PCM that does not exist.
    dev.reset(ZVSoundOpenDevice(ZV_SOUND_RENDER, "zv-no-such-pcm", &r));
    ASSERT_TRUE(dev);
    EXPECT_STREQ(dev->Backend(), "null");
    // ALSA's own complaint reaches the log.
    EXPECT_TRUE(LoggedContaining("ALSA "));
    EXPECT_TRUE(LoggedContaining("zv-no-such-pcm"));
    EXPECT_EQ(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, "zv-no-such-pcm", &r), nullptr);
    EXPECT_NE(r, ZV_SOUND_OK);
}

// ---- Full duplex

struct DuplexCase {
    // Becomes the last part of the test's name, for which googletest takes letters, digits and
    // underscores.
    const char* what;
    // What the manual backend is told to refuse.
    bool refuseAec, refuseNs, refuseCapture;
    // What the open must give: success at all, and then which of the two capture effects.
    bool ok, aec, ns;
    const char* line;  // logged at level 4 for the attempt that won
    // Whether "DSERR_NOAGGREGATION!" must be logged; in the table it goes with a refused effect,
    // not with a refused capture.
    bool noAggregation;
};

// Joins the fixture's reset and log capture with a table row as parameter, so each row starts from
// a clean manual backend.
class SoundDuplex : public SoundTest, public ::testing::WithParamInterface<DuplexCase> {};

TEST_P(SoundDuplex, AttemptsInOrder)
{
    const DuplexCase& c = GetParam();
    ZVSoundManualConfig cfg;
    cfg.refuseAec = c.refuseAec;
    cfg.refuseNs = c.refuseNs;
    cfg.refuseCapture = c.refuseCapture;
    ZVSoundManualConfigure("d", cfg);
    ZVSoundDuplex dx;
    // Both sides are opened on the same name, so one status covers them. The sizes are 10240 bytes
    // for render and 1280 for capture.
    ASSERT_EQ(ZVSoundCreateFullDuplex("manual:d", "manual:d", 10240, 1280, &dx), c.ok);
    EXPECT_EQ(Logged(1, "DSERR_NOAGGREGATION!"), c.noAggregation);
    // After a failure neither side may be left in dx. The test ends here because the checks below
    // use both buffers.
    if (!c.ok) {
        EXPECT_TRUE(Logged(1, "DSERR_NODRIVER!"));
        EXPECT_TRUE(Logged(1, "DirectSoundFullDuplexCreate8 Failed!"));
        EXPECT_EQ(dx.render, nullptr);
        EXPECT_EQ(dx.captureBuffer, nullptr);
        return;
    }
    EXPECT_TRUE(Logged(4, c.line));
    ASSERT_TRUE(dx.renderBuffer && dx.captureBuffer && dx.render && dx.capture);
    EXPECT_EQ(dx.renderBuffer->GetSize(), 10240u);
    EXPECT_EQ(dx.captureBuffer->GetSize(), 1280u);
    EXPECT_EQ(dx.captureBuffer->HasEffect(ZV_SOUND_EFFECT_AEC), c.aec);
    EXPECT_EQ(dx.captureBuffer->HasEffect(ZV_SOUND_EFFECT_NS), c.ns);
    // An effect can be switched on exactly when the open obtained it; asking for one that is
    // missing returns false. The status below confirms the same from the backend's side.
    EXPECT_EQ(dx.captureBuffer->EnableEffect(ZV_SOUND_EFFECT_AEC, true), c.aec);
    EXPECT_EQ(dx.captureBuffer->EnableEffect(ZV_SOUND_EFFECT_NS, true), c.ns);
    ZVSoundManualStatus st;
    ASSERT_TRUE(ZVSoundManualGetStatus("d", &st));
    EXPECT_EQ(st.aec, c.aec);
    EXPECT_EQ(st.ns, c.ns);
    // Release has to clear the pointers in dx and also close both directions in the backend, which
    // the status shows.
    ZVSoundReleaseDuplex(&dx);
    EXPECT_EQ(dx.renderBuffer, nullptr);
    ASSERT_TRUE(ZVSoundManualGetStatus("d", &st));
    EXPECT_FALSE(st.renderOpen);
    EXPECT_FALSE(st.captureOpen);
}

// The rows walk down the attempts: both effects, echo cancellation alone, none, and no capture at
// all. In "None" just AEC is refused, yet NS is missing too, so NS is not had without AEC. The log
// texts are compared whole, spacing included.
INSTANTIATE_TEST_SUITE_P(
    Sound, SoundDuplex,
    ::testing::Values(
        DuplexCase{"Both", false, false, false, true, true, true,
                   "DirectSound full-duplex: MS-AEC [yes], CtrlFreq [yes], NS [yes]", false},
        DuplexCase{"AecOnly", false, true, false, true, true, false,
                   "DirectSound full-duplex: MS-AEC [yes], CtrlFreq [yes], NS[no]", true},
        DuplexCase{"None", true, false, false, true, false, false,
                   "DirectSound full-duplex: MS-AEC [NO], CtrlFreq [yes], NS [no]", true},
        DuplexCase{"NoCapture", false, false, true, false, false, false, "", false}),
    [](const ::testing::TestParamInfo<DuplexCase>& i) { return std::string(i.param.what); });

// The pair's echo cancellation works against what the render buffer played: the far voice is
// written a frame ahead of the play cursor, and the microphone hears its echo through a
// simulated room while the device plays it.
TEST_F(SoundTest, DuplexCancelsTheEchoOfWhatItPlayed)
{
    using namespace ZVEchoSim;
    const CScenario sc = MakeScenario(kPathR, 1);
    ZVSoundDuplex dx;
    ASSERT_TRUE(ZVSoundCreateFullDuplex("manual:e", "manual:e", 10240, 1280, &dx));
    ASSERT_TRUE(dx.captureBuffer->HasEffect(ZV_SOUND_EFFECT_AEC));
    dx.renderBuffer->SetPosition(0);
    ASSERT_EQ(dx.renderBuffer->Start(), ZV_SOUND_OK);
    ASSERT_EQ(dx.captureBuffer->Start(), ZV_SOUND_OK);
    const DWORD F = 320;
    // Writing starts a frame ahead of playing, so the first tick plays silence and a frame written
    // in one round is heard in the next.
    DWORD writePos = F, readPos = 0;
    std::vector<short> out;
    out.reserve(sc.mic.size());
    for (size_t pos = 0; pos + kFrame <= sc.far.size(); pos += kFrame) {
        ZVSoundLock lk;
        ASSERT_EQ(dx.renderBuffer->Lock(writePos, F, &lk), ZV_SOUND_OK);
        // part1 alone is enough: positions are multiples of 320 and so is the loop of 10240, so a
        // frame is never split. The same holds for the capture loop of 1280, which is four frames.
        memcpy(lk.part1, &sc.far[pos], lk.bytes1);
        dx.renderBuffer->Unlock(lk);
        writePos = (writePos + F) % 10240;
        // The device plays the frame written a tick ago while the microphone hears its echo.
        ZVSoundManualFeedCapture("e", &sc.mic[pos], kFrame);
        // Feeding comes before the advance, because the advance captures what is queued and would
        // otherwise record silence.
        ZVSoundManualAdvance("e", F, F);
        DWORD cap = 0;
        ASSERT_EQ(dx.captureBuffer->GetCursors(&cap, nullptr), ZV_SOUND_OK);
        // The cursor must have moved by exactly one frame; otherwise out would drift against the
        // scenario and the measures below would compare the wrong samples.
        ASSERT_EQ(cap, (readPos + F) % 1280);
        ASSERT_EQ(dx.captureBuffer->Lock(readPos, F, &lk), ZV_SOUND_OK);
        const short* s = reinterpret_cast<const short*>(lk.part1);
        out.insert(out.end(), s, s + kFrame);
        dx.captureBuffer->Unlock(lk);
        readPos = cap;
    }
    CTally tally;
    tally.Add(sc, out);
    const CMeasures m = tally.Result();
    fprintf(stderr, "full-duplex capture effects, path R: ERLE %.1f dB, near-only loss %.2f dB\n", m.erle, m.nearLoss);
    // The echo has to drop by at least 15 dB, while the near voice on its own may lose no more
    // than 2 dB.
    EXPECT_GE(m.erle, 15.0);
    EXPECT_LE(m.nearLoss, 2.0);
    ZVSoundReleaseDuplex(&dx);
}

// ---- Clock-paced backends

TEST_F(SoundTest, NullRenderIsConsumedAtTheClocksPace)
{
    g_nowUs = 1000000;
    ZVSoundSetClockForTests(&FakeClock);
    auto b = Open(ZV_SOUND_RENDER, "null:", 10240);
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->Backend(), "null");
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    DWORD play = 0, write = 0;
    // 20 ms are 320 bytes. The write cursor is expected 160 bytes, or 10 ms, further on.
    g_nowUs += 20000;
    ASSERT_EQ(b->GetCursors(&play, &write), ZV_SOUND_OK);
    EXPECT_EQ(play, 320u);
    EXPECT_EQ(write, 480u);
    g_nowUs += 1500;  // 24 bytes, 1.5 ms
    b->GetCursors(&play, nullptr);
    EXPECT_EQ(play, 344u);
    // 658.5 ms are 10536 bytes, a loop of 10240 and 296 more, so the cursor goes from 344 to 640.
    g_nowUs += 640000 + 18500;  // a loop and 20 ms more: the cursor wraps
    b->GetCursors(&play, nullptr);
    EXPECT_EQ(play, (344u + 10240 + 296) % 10240);
}

// An unset or empty TMPDIR gives /tmp. The process number keeps test runs at the same time from
// using each other's files.
std::string TempPath(const char* name)
{
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/zvsound_" + std::to_string(getpid()) + "_" + name;
}

TEST_F(SoundTest, WavRenderWritesWhatWasPlayed)
{
    g_nowUs = 5000000;
    ZVSoundSetClockForTests(&FakeClock);
    const std::string path = TempPath("out.wav");
    // The loop holds four frames and the test writes five, so the last one reuses offset 0.
    auto b = Open(ZV_SOUND_RENDER, ("wav:" + path).c_str(), 1280);
    ASSERT_TRUE(b);
    EXPECT_STREQ(b->Backend(), "wav");
    std::vector<short> tone(800);
    for (size_t i = 0; i < tone.size(); i++)
        tone[i] = (short)(8000 * sin(2 * M_PI * 1000 * i / 8000.0));
    b->SetPosition(0);
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    DWORD pos = 0;
    for (int f = 0; f < 5; f++) {
        ZVSoundLock lk;
        ASSERT_EQ(b->Lock(pos, 320, &lk), ZV_SOUND_OK);
        memcpy(lk.part1, &tone[f * 160], lk.bytes1);
        if (lk.part2)
            memcpy(lk.part2, reinterpret_cast<BYTE*>(&tone[f * 160]) + lk.bytes1, lk.bytes2);
        b->Unlock(lk);
        pos = (pos + 320) % 1280;
        g_nowUs += 20000;
        // Asked in every round, so that the backend follows the clock frame by frame and has taken
        // offset 0 before the fifth frame is written there.
        b->GetCursors(nullptr, nullptr);
    }
    b->Stop();
    // The buffer is released before the file is read, so that header and samples are complete.
    b.reset();
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    BYTE h[44];
    ASSERT_EQ(fread(h, 1, 44, f), 44u);
    EXPECT_EQ(memcmp(h, "RIFF", 4), 0);
    // The data length is stored low byte first at offset 40. The cast keeps the top byte's shift
    // out of the sign bit. Five frames of 320 bytes make 1600.
    const uint32_t dataBytes = h[40] | h[41] << 8 | h[42] << 16 | (uint32_t)h[43] << 24;
    EXPECT_EQ(dataBytes, 1600u);
    std::vector<short> got(800);
    ASSERT_EQ(fread(got.data(), 2, 800, f), 800u);
    fclose(f);
    EXPECT_EQ(got, tone);
    remove(path.c_str());
}

TEST_F(SoundTest, WavCaptureReadsTheFileThenSilence)
{
    g_nowUs = 1;
    ZVSoundSetClockForTests(&FakeClock);
    const std::string path = TempPath("in.wav");
    std::vector<short> in(240);
    Fill(in, 300);
    {
        // Written by the layer's own render backend, so both ends agree on the format.
        auto w = Open(ZV_SOUND_RENDER, ("wav:" + path).c_str(), 640);
        w->Start();
        ZVSoundLock lk;
        w->Lock(0, 480, &lk);
        memcpy(lk.part1, in.data(), 480);
        w->Unlock(lk);
        // 30 ms are 480 bytes, exactly the 240 samples written, so the file ends with the last of
        // them. The block then releases the writer before the file is opened for capture.
        g_nowUs += 30000;
        w->GetCursors(nullptr, nullptr);
        w->Stop();
    }
    auto b = Open(ZV_SOUND_CAPTURE, ("wav:" + path).c_str(), 1280);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->Start(), ZV_SOUND_OK);
    g_nowUs += 50000;  // 400 samples: the file's 240, then silence
    DWORD cap = 0;
    ASSERT_EQ(b->GetCursors(&cap, nullptr), ZV_SOUND_OK);
    // 50 ms are 800 bytes: the cursor keeps the clock's pace even after the file has run out.
    EXPECT_EQ(cap, 800u);
    ZVSoundLock lk;
    ASSERT_EQ(b->Lock(0, 800, &lk), ZV_SOUND_OK);
    const short* s = reinterpret_cast<const short*>(lk.part1);
    for (int i = 0; i < 240; i++)
        ASSERT_EQ(s[i], in[i]);
    for (int i = 240; i < 400; i++)
        ASSERT_EQ(s[i], 0);
    b->Unlock(lk);
    remove(path.c_str());

    // Files that are not 8000 Hz mono 16-bit PCM are refused.
    const std::string bad = TempPath("bad.wav");
    FILE* f = fopen(bad.c_str(), "wb");
    const BYTE header[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                             0x40, 0x1F, 0, 0, 0, 0x7D, 0, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    fwrite(header, 1, sizeof(header), f);
    fclose(f);
    ZVSoundResult r;
    EXPECT_EQ(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, ("wav:" + bad).c_str(), &r), nullptr);
    EXPECT_TRUE(LoggedContaining("not 8000 Hz mono 16-bit PCM"));
    // A file that is not there is refused as well, with a null pointer instead of a silent device.
    EXPECT_EQ(ZVSoundOpenDevice(ZV_SOUND_CAPTURE, ("wav:" + TempPath("missing.wav")).c_str(), &r), nullptr);
    remove(bad.c_str());
}

}  // namespace

namespace {

// Builds a complete WAV file in memory: a 44-byte header, then PCM samples between -1 and 1 scaled
// to the wanted width and repeated for each channel. 800 samples in 16-bit stereo give 3200 data
// bytes.
std::vector<BYTE> WavImage(int rate, int bits, int channels, const std::vector<double>& samples)
{
    const uint32_t bytes = (uint32_t)(samples.size() * (bits / 8) * channels);
    std::vector<BYTE> w(44 + bytes);
    // WAV numbers are stored low byte first; writing them byte by byte gives that on any machine
    // and needs no alignment.
    auto put32 = [&](size_t at, uint32_t v) { for (int i = 0; i < 4; i++) w[at + i] = (BYTE)(v >> (8 * i)); };
    auto put16 = [&](size_t at, uint16_t v) { w[at] = (BYTE)v, w[at + 1] = (BYTE)(v >> 8); };
    memcpy(&w[0], "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    put32(4, 36 + bytes);
    memcpy(&w[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, (uint16_t)channels);
    put32(24, (uint32_t)rate);
    put32(28, (uint32_t)(rate * channels * bits / 8));
    put16(32, (uint16_t)(channels * bits / 8));
    put16(34, (uint16_t)bits);
    memcpy(&w[36], "data", 4);
    put32(40, bytes);
    size_t at = 44;
    for (double x : samples)
        for (int c = 0; c < channels; c++) {
            // 8-bit WAV samples are unsigned around 128, so 0.5 becomes 128 + 63 = 191. 16-bit
            // ones are signed, and 0.5 becomes 16383.
            if (bits == 8)
                w[at++] = (BYTE)(128 + (int)(x * 127));
            else
                put16(at, (uint16_t)(int16_t)(x * 32767)), at += 2;
        }
    return w;
}

// The amplitude is a fraction of full scale. 0.1 s at 22050 Hz gives 2205 samples.
std::vector<double> Sine(int rate, double hz, double seconds, double amplitude)
{
    std::vector<double> s((size_t)(rate * seconds));
    for (size_t i = 0; i < s.size(); i++)
        s[i] = amplitude * sin(2 * M_PI * hz * i / rate);
    return s;
}

TEST_F(SoundTest, PlayerPlaysWavImagesAtTheDeviceRate)
{
    const std::string path = TempPath("player.wav");
    CZVSoundPlayer* player = ZVSoundPlayerCreate(("wav:" + path).c_str());
    ASSERT_TRUE(player);
    // Images it cannot play are refused at once.
    EXPECT_FALSE(ZVSoundPlayerPlay(player, WavImage(8000, 16, 2, Sine(8000, 500, 0.1, 0.5)).data(), 44 + 3200, 0));
    // 22050 Hz is refused although 16000 and 44100 are played below, so the rates are a fixed
    // choice and not a range.
    EXPECT_FALSE(ZVSoundPlayerPlay(player, WavImage(22050, 16, 1, Sine(22050, 500, 0.1, 0.5)).data(), 44 + 4410, 0));
    // The image is sound, 44 + 3200 bytes long; just the length passed below, 100, cuts it short.
    std::vector<BYTE> cut = WavImage(16000, 16, 1, Sine(16000, 500, 0.1, 0.5));
    EXPECT_FALSE(ZVSoundPlayerPlay(player, cut.data(), 100, 0));  // data chunk runs past the image
    EXPECT_FALSE(ZVSoundPlayerPlay(nullptr, cut.data(), cut.size(), 0));
    EXPECT_TRUE(ZVSoundPlayerPlay(player, nullptr, 0, 0));  // stop: nothing plays

    // 16 kHz, played synchronously: when the call returns the whole sound has played.
    const std::vector<BYTE> img = WavImage(16000, 16, 1, Sine(16000, 1000, 0.2, 0.5));
    // Without the ASYNC flag the call waits for the end, so the next sound cannot cut this one
    // off.
    ASSERT_TRUE(ZVSoundPlayerPlay(player, img.data(), img.size(), ZV_SOUND_PLAY_MEMORY));
    // 44.1 kHz 8-bit, looping until stopped.
    const std::vector<BYTE> loop = WavImage(44100, 8, 1, Sine(44100, 400, 0.05, 0.5));
    ASSERT_TRUE(ZVSoundPlayerPlay(player, loop.data(), loop.size(), ZV_SOUND_PLAY_ASYNC | ZV_SOUND_PLAY_LOOP));
    // No fake clock is installed in this test, so this is real time: 150 ms leave room for about
    // three passes of the 50 ms sound.
    ZVSleep(150);
    ASSERT_TRUE(ZVSoundPlayerPlay(player, nullptr, 0, 0));
    ZVSoundPlayerDestroy(player);

    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_TRUE(f);
    fseek(f, 44, SEEK_SET);
    // Room for ten seconds at 8000 Hz, then cut to the number of samples actually read.
    std::vector<short> out(80000);
    out.resize(fread(out.data(), 2, out.size(), f));
    fclose(f);
    remove(path.c_str());
    // The 1 kHz tone: 1600 samples at 8 kHz, 8 samples a period, about half of full scale.
    size_t start = 0;
    while (start < out.size() && out[start] == 0)
        start++;
    // Keeps the loop below inside the samples read, and asks for at least one 400-sample pass of
    // the second sound.
    ASSERT_GE(out.size(), start + 1600 + 400);
    double energy = 0;
    int crossings = 0;
    for (size_t i = start; i < start + 1600; i++) {
        energy += (double)out[i] * out[i];
        // Counts sign changes between neighbours, skipping the first sample, which has none before
        // it. 1000 Hz for 0.2 s are 200 periods with two changes each: 400.
        crossings += i > start && (out[i - 1] < 0) != (out[i] < 0);
    }
    const double rms = sqrt(energy / 1600);
    // The RMS of a sine is its amplitude divided by the root of 2: about 11585 here, with 10 %
    // allowed for the rate conversion. A wrong playing rate would show in the crossings instead.
    EXPECT_NEAR(rms, 0.5 * 32767 / sqrt(2.0), 0.1 * 0.5 * 32767 / sqrt(2.0));
    EXPECT_NEAR(crossings, 400, 4);
    // The looping sound followed: more than one pass of its 50 ms.
    size_t loud = 0;
    // One pass of the looping sound is 400 samples at 8000 Hz, so more than 400 loud ones prove
    // that it was repeated.
    for (size_t i = start + 1600; i < out.size(); i++)
        loud += abs(out[i]) > 2000;
    EXPECT_GT(loud, 400u);
}

}  // namespace
