#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZVAudioControl.h"
#include "ZVAudioFile.h"
#include "ZVAudioFileRecorder.h"
#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVConferDSP.h"
#include "ZVConfig.h"
#include "ZVDSP.h"
#include "ZVDSPAudioApp.h"
#include "ZVDTMFControl.h"
#include "ZVTimer.h"
#include "zvtick.h"
#include "ZVEventInterface.h"
#include "ZVEventLines.h"
#include "ZVFaxControl.h"
#include "ZVRTMB.h"
#include "ZVG711.h"
#include "ZVServer.h"

#include "audio_test_files.h"

namespace {

constexpr int kFrame = 320;  // 20 ms of 16-bit linear, the coding of a DSP without a server

using namespace zvaudiotest;

// Frame k of a generated sequence: every frame differs from the others.
Bytes LinearFrame(int k)
{
    Bytes f(kFrame);
    for (int i = 0; i < kFrame / 2; ++i) {
        const int16_t s = (int16_t)(8000 * sin((k * 160 + i) * 0.05) + k * 31 - 700);
        memcpy(&f[2 * i], &s, 2);
    }
    return f;
}

Bytes ToULaw(const Bytes& linear)
{
    Bytes out(linear.size() / 2);
    ZVLinearBytesToULaw(linear.data(), (int)out.size(), out.data());
    return out;
}

Bytes ULawToLinear(const Bytes& mu)
{
    Bytes out(mu.size() * 2);
    ZVULawToLinearBytes(mu.data(), (int)mu.size(), out.data());
    return out;
}

struct Captured {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Receive(void* ctx, int, const char* line)
    {
        auto* c = static_cast<Captured*>(ctx);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->lines.emplace_back(line);
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }
};

// A channel whose controls a test attaches.
class TestChannel : public CZVChannel {
public:
    void Attach(CZVCallControl* call, CZVAudioControl* audio, CZVDTMFControl* dtmf = nullptr)
    {
        m_callControl = call;
        m_audioControl = audio;
        m_dtmfControl = dtmf;
    }
};

// A DTMF control that tells the audio control when its collection ends, as the call's DTMF
// control does.
class ForwardingDTMF : public CZVDTMFControl {
public:
    explicit ForwardingDTMF(CTimer* timers) : CZVDTMFControl(timers) {}
    void OnCollectDone(int reason, const char* digits) override
    {
        CZVDTMFControl::OnCollectDone(reason, digits);
        if (audio)
            audio->OnDTMFCollectDone(reason, digits);
    }
    CZVDSPAudioApp* audio = nullptr;
};

std::vector<std::string> AudioLines(const std::vector<std::string>& lines)
{
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.rfind("Audio", 0) == 0)
            out.push_back(l);
    return out;
}

void Press(CZVDTMFControl& dtmf, const char* keys)
{
    for (const char* k = keys; *k; ++k) {
        dtmf.PushDigit(*k, 0);
        dtmf.OnDigit(*k, 0);
    }
}

// Puts frames into the DSP's input pipe, as a call's decoder would, and keeps what the DSP draws
// from the output pipe, as a call's encoder would.
class PeerApp : public CZVDSPApp {
public:
    void OnOutputFrame(WORD, DWORD, const BYTE* data, int length) override { sent.insert(sent.end(), data, data + length); }
    Bytes sent;
};

TZVEvent Tick()
{
    TZVEvent e{};
    e.type = ZV_EVENT_MEDIA_TICK;
    return e;
}

const int kLinearFormat[3] = {ZV_CODING_LINEAR, 3, 112};
const int kULawFormat[3] = {ZV_CODING_ULAW, 3, 96};

class AudioControl : public ::testing::Test {
protected:
    void SetUp() override
    {
        ZV_EVT_SetReceiver(&Captured::Receive, &captured);
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        channel.SetGlobalIndex(3);
        app = new CZVDSPAudioApp();
        app->SetOwnerChannel(&channel);
        dsp.SetAudioApp(app);
        dsp.AddApp(&peer);
        dsp.StartTick(20);
    }
    void TearDown() override
    {
        dsp.StopTick();
        ZVClearNetCmdServer();
        ZV_EVT_SetReceiver(nullptr, nullptr);
    }
    void Ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            dsp.Process(Tick());
    }
    // Records n generated frames (fed one a tick) and stops.
    void RecordFrames(int n)
    {
        for (int k = 0; k < n; ++k) {
            const Bytes f = LinearFrame(k);
            peer.PutInputFrame((WORD)k, (DWORD)k * 160, f.data(), kFrame);
            dsp.Process(Tick());
        }
    }

    Captured captured;
    TestChannel channel;
    CZVDSP dsp{nullptr, 0};
    CZVDSPAudioApp* app = nullptr;  // owned by the DSP
    PeerApp peer;
    TempDir dir;
};

}  // namespace

// A generated frame sequence recorded to a file reads back exactly, the frames of the warm-up
// and the rings' tail included, in each coding; the status lines are exact.
TEST_F(AudioControl, RecordedSequenceReadsBackExactly)
{
    const int kFrames = 47;
    Bytes all;
    for (int k = 0; k < kFrames; ++k) {
        const Bytes f = LinearFrame(k);
        all.insert(all.end(), f.begin(), f.end());
    }
    struct Case {
        const char* name;
        const int* format;
        size_t header;
    } cases[] = {{"rec.wav", kLinearFormat, 44}, {"rec-mu.wav", kULawFormat, 58}, {"rec.raw", kLinearFormat, 0},
                 {"rec.au", kULawFormat, 24}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app->SetAudioFormat(c.format);
        const std::string name = dir.File(c.name);
        ASSERT_EQ(app->RecordFile(name.c_str(), 0), 1);
        EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_RECORDING);
        RecordFrames(kFrames);
        ASSERT_EQ(app->StopRecord(nullptr), 1);
        EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_IDLE);
        const Bytes expected = c.format[0] == ZV_CODING_ULAW ? ToULaw(all) : all;
        const Bytes file = ReadAll(name);
        ASSERT_EQ(file.size(), c.header + expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), file.begin() + (long)c.header));
        if (c.header == 44 || c.header == 58) {
            EXPECT_EQ(LE32(file, c.header - 4), expected.size());
        }
        const std::string bytes = std::to_string(expected.size());
        EXPECT_EQ(captured.Take(), (std::vector<std::string>{
                                       "AudioStatus DSP 0|CH 3|RESOURCE 1|Status 2|BytesDone 0\n",
                                       "AudioStatus DSP 0|CH 3|RESOURCE 1|Status 0|BytesDone " + bytes + "\n",
                                       "AudioRecordDone DSP 0|CH 3|Reason 5\n",
                                   }));
    }
}

// The first 15 ticks of a recording write nothing; from the 16th on one frame a tick.
TEST_F(AudioControl, RecordingWarmsUpFor300Ms)
{
    app->SetAudioFormat(kLinearFormat);
    ASSERT_EQ(app->RecordFile(dir.File("warm.wav").c_str(), 0), 1);
    RecordFrames(15);
    EXPECT_EQ(app->GetRecordedBytes(), 0);
    RecordFrames(1);
    EXPECT_EQ(app->GetRecordedBytes(), kFrame);
    app->StopRecord("7");
    EXPECT_EQ(captured.Take().back(), "AudioRecordDone DSP 0|CH 3|Reason 5|DTMF 7\n");
    EXPECT_EQ(app->StopRecord(nullptr), 0);  // not recording
    EXPECT_TRUE(captured.Take().empty());
}

// Input that begins some ticks after the recording (a call's jitter buffer delays its first
// frames) follows silence for those ticks: the file lasts as long as the recording did.
TEST_F(AudioControl, LateInputFollowsSilenceForTheTicksBeforeIt)
{
    app->SetAudioFormat(kLinearFormat);
    const std::string name = dir.File("late.raw");
    for (int late : {6, 15, 20}) {
        SCOPED_TRACE(late);
        ASSERT_EQ(app->RecordFile(name.c_str(), 0), 1);
        Ticks(late);
        RecordFrames(40);
        ASSERT_EQ(app->StopRecord(nullptr), 1);
        const Bytes file = ReadAll(name);
        ASSERT_EQ(file.size(), (size_t)(late + 40) * kFrame);
        EXPECT_TRUE(std::all_of(file.begin(), file.begin() + late * kFrame, [](BYTE b) { return b == 0; }));
        for (int k = 0; k < 40; ++k) {
            const Bytes f = LinearFrame(k);
            EXPECT_TRUE(std::equal(f.begin(), f.end(), file.begin() + (late + k) * kFrame)) << "frame " << k;
        }
    }
}

// Recording both directions mixes the input with the outgoing frames as 16-bit samples.
TEST_F(AudioControl, RecordsBothDirectionsMixed)
{
    app->SetAudioFormat(kLinearFormat);
    ASSERT_EQ(app->RecordWithDTMFStop2(dir.File("both.raw").c_str(), 0, nullptr, 0, 0), 1);
    EXPECT_EQ(app->GetStopOnDTMF(), 0);
    Bytes in(kFrame), out(kFrame);
    const int16_t a = 20000, b = 15000, c = -1000;
    for (int i = 0; i < kFrame / 2; ++i) {
        memcpy(&in[2 * i], &a, 2);
        memcpy(&out[2 * i], i % 2 ? &b : &c, 2);
    }
    for (int k = 0; k < 20; ++k) {
        peer.PutInputFrame(0, 0, in.data(), kFrame);
        peer.PutOutputFrame(0, 0, out.data(), kFrame);
        dsp.Process(Tick());
    }
    app->StopAll(nullptr);
    const Bytes file = ReadAll(dir.File("both.raw"));
    ASSERT_EQ(file.size(), 20u * kFrame);
    int16_t s0, s1;
    memcpy(&s0, &file[0], 2);
    memcpy(&s1, &file[2], 2);
    EXPECT_EQ(s0, 19000);
    EXPECT_EQ(s1, 32767);
}

// Three files in three formats play one after the other without a gap, converted to the pipes'
// coding; AudioPlayDone reports reason 3 once, after the third, and a later stop reports nothing.
TEST_F(AudioControl, PlayListPlaysInOrderAndReportsDoneOnce)
{
    Bytes mu, linear, raw;
    for (int k = 0; k < 12; ++k) {
        const Bytes f = LinearFrame(k);
        const Bytes m = ToULaw(f);
        mu.insert(mu.end(), m.begin(), m.end());
    }
    for (int k = 20; k < 27; ++k) {
        const Bytes f = LinearFrame(k);
        linear.insert(linear.end(), f.begin(), f.end());
    }
    for (int k = 40; k < 43; ++k) {
        const Bytes f = ToULaw(LinearFrame(k));
        raw.insert(raw.end(), f.begin(), f.end());
    }
    raw = Bytes(raw.begin(), raw.end() - 60);  // ends inside a frame
    {
        CZVAudioFileRecorder r;
        ASSERT_TRUE(r.Open(dir.File("one.wav").c_str(), 0, ZV_CODING_ULAW));
        r.Write(mu.data(), (int)mu.size());
        r.Close();
        ASSERT_TRUE(r.Open(dir.File("two.au").c_str(), 0, ZV_CODING_LINEAR));
        r.Write(linear.data(), (int)linear.size());
        r.Close();
    }
    WriteAll(dir.File("three.ul"), raw);
    app->SetAudioFormat(kULawFormat);  // raw files are played in the control's format
    app->AddAudioFile(dir.File("one.wav").c_str(), 0);
    app->AddAudioFile(dir.File("two.au").c_str(), 0);
    app->AddAudioFile(dir.File("three.ul").c_str(), 0);
    ASSERT_EQ(app->PlayFile(0, 0), 1);
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_PLAYING);
    EXPECT_EQ(app->PlayFile(0, 0), 0);  // already playing
    Ticks(60);
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_IDLE);

    Bytes expected = ULawToLinear(mu);
    expected.insert(expected.end(), linear.begin(), linear.end());
    Bytes tail = raw;
    tail.resize(3 * 160, 0xFF);  // the last frame completed with silence
    const Bytes t = ULawToLinear(tail);
    expected.insert(expected.end(), t.begin(), t.end());
    for (size_t i = 0; i < expected.size() && i < peer.sent.size(); ++i)
        ASSERT_EQ(peer.sent[i], expected[i]) << "byte " << i;
    ASSERT_EQ(peer.sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(peer.sent[i], expected[i]) << "byte " << i;

    const std::vector<std::string> lines = captured.Take();
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "AudioStatus DSP 0|CH 3|RESOURCE 2|Status 1|BytesDone 0\n",
                         "AudioPlayDone DSP 0|CH 3|Reason 3\n",
                         "AudioStatus DSP 0|CH 3|RESOURCE 2|Status 0|BytesDone " + std::to_string(raw.size()) + "\n",
                     }));
    EXPECT_EQ(app->StopPlay(nullptr), 0);
    EXPECT_TRUE(captured.Take().empty());
}

// Files the engine cannot play are refused at the start, and skipped inside a list.
TEST_F(AudioControl, UnplayableFilesAreRefusedOrSkipped)
{
    {
        CZVAudioFileRecorder r;
        ASSERT_TRUE(r.Open(dir.File("good.wav").c_str(), 0, ZV_CODING_LINEAR));
        const Bytes f = LinearFrame(1);
        r.Write(f.data(), kFrame);
        r.Close();
    }
    Bytes stereo = ReadAll(dir.File("good.wav"));
    stereo[22] = 2;
    WriteAll(dir.File("stereo.wav"), stereo);

    app->AddAudioFile(dir.File("stereo.wav").c_str(), 0);
    EXPECT_EQ(app->PlayFile(0, 0), 0);
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_IDLE);
    app->ClearAudioFiles();
    EXPECT_EQ(app->PlayFile(0, 0), 0);  // empty list
    app->AddAudioFile(dir.File("missing.wav").c_str(), 0);
    EXPECT_EQ(app->PlayFile(0, 0), 0);
    EXPECT_TRUE(captured.Take().empty());

    app->ClearAudioFiles();
    app->AddAudioFile(dir.File("good.wav").c_str(), 0);
    app->AddAudioFile(dir.File("stereo.wav").c_str(), 0);
    app->AddAudioFile(dir.File("good.wav").c_str(), 0);
    ASSERT_EQ(app->PlayFile(0, 0), 1);
    Ticks(30);
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_IDLE);
    ASSERT_EQ(peer.sent.size(), 2u * kFrame);
    const Bytes f = LinearFrame(1);
    EXPECT_TRUE(std::equal(f.begin(), f.end(), peer.sent.begin() + kFrame));

    // A looping list whose files hold no audio ends instead of going round for ever.
    WriteAll(dir.File("empty.raw"), {});
    app->ClearAudioFiles();
    app->AddAudioFile(dir.File("empty.raw").c_str(), 0);
    app->AddAudioFile(dir.File("empty.raw").c_str(), 0);
    captured.Take();
    ASSERT_EQ(app->PlayFile(1, 0), 1);
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(captured.Take()[1], "AudioPlayDone DSP 0|CH 3|Reason 3\n");
}

// A DTMF collection started with the play stops it on its terminator digit and reports the
// collection's reason and digits; a forced stop reports reason 5 with the digits given; a
// collection started with a record stops it on the digit count.
TEST_F(AudioControl, StopOnDTMFDigit)
{
    Bytes data;
    for (int k = 0; k < 50; ++k) {
        const Bytes f = LinearFrame(k);
        data.insert(data.end(), f.begin(), f.end());
    }
    WriteAll(dir.File("long.sw"), data);
    CTimer timers;
    ForwardingDTMF dtmf(&timers);
    dtmf.SetOwnerChannel(&channel);
    dtmf.audio = app;
    channel.Attach(nullptr, app, &dtmf);
    app->SetAudioFormat(kLinearFormat);
    app->AddAudioFile(dir.File("long.sw").c_str(), 0);

    ASSERT_EQ(app->PlayWithDTMFStop(0, "#", 0), 1);
    EXPECT_EQ(app->GetStopOnDTMF(), 1);
    Ticks(7);
    Press(dtmf, "5");
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_PLAYING);
    Press(dtmf, "#");
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(app->GetStopOnDTMF(), 0);
    const std::vector<std::string> lines = captured.Take();
    EXPECT_EQ(AudioLines(lines), (std::vector<std::string>{
                                     "AudioStatus DSP 0|CH 3|RESOURCE 2|Status 1|BytesDone 0\n",
                                     "AudioStatus DSP 0|CH 3|RESOURCE 2|Status 0|BytesDone 4800\n",
                                     "AudioPlayDone DSP 0|CH 3|Reason 2|DTMF 5#\n",
                                 }));
    EXPECT_EQ(lines.back(), "AudioPlayDone DSP 0|CH 3|Reason 2|DTMF 5#\n");

    // A collection that the play did not start leaves it alone.
    ASSERT_EQ(app->PlayFile(0, 0), 1);
    app->OnDTMFCollectDone(ZV_AUDIO_DONE_DTMF_TERM, "1");
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_PLAYING);
    ASSERT_EQ(app->StopPlay("9"), 1);
    EXPECT_EQ(captured.Take().back(), "AudioPlayDone DSP 0|CH 3|Reason 5|DTMF 9\n");

    ASSERT_EQ(app->RecordWithDTMFStop(dir.File("r.wav").c_str(), 4, nullptr, 0, 0), 1);
    RecordFrames(3);
    Press(dtmf, "1234");
    EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(AudioLines(captured.Take()), (std::vector<std::string>{
                                               "AudioStatus DSP 0|CH 3|RESOURCE 1|Status 2|BytesDone 0\n",
                                               "AudioStatus DSP 0|CH 3|RESOURCE 1|Status 0|BytesDone 960\n",
                                               "AudioRecordDone DSP 0|CH 3|Reason 1|DTMF 1234\n",
                                           }));
    const Bytes file = ReadAll(dir.File("r.wav"));
    ASSERT_EQ(file.size(), 44u + 960);
    EXPECT_EQ(LE32(file, 40), 960u);
    channel.Attach(nullptr, nullptr, nullptr);
}

// A play without stop rules, started while a recording with a digit limit runs, leaves the
// recording's rules armed: once the play is done, the digits still end the recording.
TEST_F(AudioControl, PlayWithoutRulesLeavesTheRecordingsRulesArmed)
{
    CTimer timers;
    ForwardingDTMF dtmf(&timers);
    dtmf.SetOwnerChannel(&channel);
    dtmf.audio = app;
    channel.Attach(nullptr, app, &dtmf);
    app->SetAudioFormat(kLinearFormat);
    WriteAll(dir.File("one.sw"), LinearFrame(0));
    app->AddAudioFile(dir.File("one.sw").c_str(), 0);

    ASSERT_EQ(app->RecordWithDTMFStop(dir.File("r.wav").c_str(), 2, nullptr, 0, 0), 1);
    ASSERT_EQ(app->PlayWithDTMFStop(0, nullptr, 0), 1);
    EXPECT_EQ(app->GetStopOnDTMF(), 1);
    RecordFrames(4);
    ASSERT_EQ(app->GetPlayState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_RECORDING);
    Press(dtmf, "12");
    EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_IDLE);
    const std::vector<std::string> lines = AudioLines(captured.Take());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "AudioRecordDone DSP 0|CH 3|Reason 1|DTMF 12\n");
    channel.Attach(nullptr, nullptr, nullptr);
}

namespace {
// Plays from and records to a byte ring, as the call's audio control does to connect two channels.
class RingAudioApp : public CZVDSPAudioApp {
public:
    void PlayRing(ZV_RTMB_Manager* ring)
    {
        ZVAPI::CMutexLock lock(m_mutex);
        m_playJob.source = CZVAudioRes::kRing;
        m_playJob.ring = ring;
        m_playJob.done = false;
        SetPlayState(ZV_AUDIO_PLAYING);
        ListenToPipe(false, true);
    }
    void RecordRing(ZV_RTMB_Manager* ring)
    {
        ZVAPI::CMutexLock lock(m_mutex);
        m_recordJob.source = CZVAudioRes::kRing;
        m_recordJob.ring = ring;
        m_recordJob.done = false;
        SetRecordState(ZV_AUDIO_RECORDING);
    }
};
}  // namespace

// A byte ring as the play source gives its whole frames to the output pipe on the working tick;
// as the record target it gets every input frame. The caller's ring is never freed by a stop.
TEST(AudioControlBuffers, PlayFromAndRecordToARing)
{
    CZVDSP dsp(nullptr, 0);
    PeerApp peer;
    auto* app = new RingAudioApp();
    dsp.SetAudioApp(app);
    dsp.AddApp(&peer);
    dsp.StartTick(20);
    ZV_RTMB_Manager* source = ZV_RTMB_Create(false);
    ZV_RTMB_Manager* target = ZV_RTMB_Create(false);
    for (int k = 0; k < 3; ++k) {
        const Bytes f = LinearFrame(k);
        ZV_RTMB_Write(source, f.data(), kFrame);
    }
    ZV_RTMB_Write(source, "x", 1);  // not a whole frame: stays
    app->PlayRing(source);
    app->RecordRing(target);
    for (int k = 0; k < 6; ++k) {
        const Bytes f = LinearFrame(100 + k);
        peer.PutInputFrame(0, 0, f.data(), kFrame);
        dsp.Process(Tick());
    }
    EXPECT_EQ(app->GetPlayedBytes(), 3 * kFrame);
    EXPECT_EQ(ZV_RTMB_GetDataLen(source), 1);
    ASSERT_EQ(peer.sent.size(), 3u * kFrame);
    for (int k = 0; k < 3; ++k) {
        const Bytes f = LinearFrame(k);
        EXPECT_TRUE(std::equal(f.begin(), f.end(), peer.sent.begin() + k * kFrame));
    }
    ASSERT_EQ(ZV_RTMB_GetDataLen(target), 6 * kFrame);
    Bytes got(kFrame);
    ZV_RTMB_Read(target, got.data(), kFrame);
    EXPECT_EQ(got, LinearFrame(100));
    EXPECT_EQ(app->StopAll(nullptr), 1);
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_IDLE);
    dsp.StopTick();
    delete source;  // still the caller's
    delete target;
}

// Music on hold loops over the directory's files until it is stopped.
TEST_F(AudioControl, MusicOnHoldLoopsUntilStopped)
{
    const std::string moh = dir.File("moh");
    mkdir(moh.c_str(), 0755);
    for (int file = 0; file < 2; ++file) {
        CZVAudioFileRecorder r;
        ASSERT_TRUE(r.Open((moh + (file ? "/b.wav" : "/a.wav")).c_str(), 0, ZV_CODING_LINEAR));
        for (int k = 0; k < 3; ++k) {
            const Bytes f = LinearFrame(10 * file + k);
            r.Write(f.data(), kFrame);
        }
    }
    ASSERT_EQ(app->StartMusicOnHold(moh.c_str(), 0, 0), 1);
    EXPECT_EQ(app->StartMusicOnHold(moh.c_str(), 0, 0), 0);  // already playing
    Ticks(40);
    EXPECT_EQ(app->GetPlayState(), ZV_AUDIO_PLAYING);
    ASSERT_GE(peer.sent.size(), 14u * kFrame);
    for (int i = 0; i < 14; ++i) {
        const Bytes f = LinearFrame((i % 6 < 3 ? 0 : 10) + i % 3);
        ASSERT_TRUE(std::equal(f.begin(), f.end(), peer.sent.begin() + i * kFrame)) << "frame " << i;
    }
    ASSERT_EQ(app->StopMusicOnHold(), 1);
    EXPECT_EQ(captured.Take().back(), "AudioPlayDone DSP 0|CH 3|Reason 5\n");
}

// Hanging up stops the recording through the call's idle hook: the file has every frame and
// the right sizes, and the done report comes before the Idle line.
TEST_F(AudioControl, HangUpFinishesTheRecording)
{
    CZVCallControl call;
    call.SetOwnerChannel(&channel);
    channel.Attach(&call, app);
    call.SetInService();
    captured.Take();
    call.SetCallStatus(ZV_CALL_CONNECTED);
    app->SetAudioFormat(kULawFormat);
    ASSERT_EQ(app->RecordFile(dir.File("call.wav").c_str(), 0), 1);
    RecordFrames(25);
    call.SetCallStatus(ZV_CALL_IDLE);
    channel.Attach(nullptr, nullptr);
    EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_IDLE);
    const Bytes file = ReadAll(dir.File("call.wav"));
    ASSERT_EQ(file.size(), 58u + 25 * 160);
    EXPECT_EQ(LE32(file, 4), 50u + 25 * 160);
    EXPECT_EQ(LE32(file, 46), 25u * 160);
    EXPECT_EQ(LE32(file, 54), 25u * 160);
    const std::vector<std::string> lines = captured.Take();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "AudioStatus DSP 0|CH 3|RESOURCE 1|Status 0|BytesDone 4000\n");
    EXPECT_EQ(lines[3], "AudioRecordDone DSP 0|CH 3|Reason 5\n");
    EXPECT_EQ(lines[4].rfind("Idle CH 3|", 0), 0u);
}

// Play and record need a ticking DSP; a stop while idle is refused; a control that was never
// started closes cleanly.
TEST_F(AudioControl, RefusalsWithoutTickOrWhileBusy)
{
    app->AddAudioFile(dir.File("x.raw").c_str(), 0);
    WriteAll(dir.File("x.raw"), Bytes(1600, 0xFF));
    dsp.StopTick();
    EXPECT_EQ(app->PlayFile(0, 0), 0);
    EXPECT_EQ(app->RecordFile(dir.File("y.wav").c_str(), 0), 0);
    dsp.StartTick(20);
    ASSERT_EQ(app->RecordFile(dir.File("y.wav").c_str(), 0), 1);
    EXPECT_EQ(app->RecordFile(dir.File("z.wav").c_str(), 0), 0);
    EXPECT_EQ(app->StopPlay(nullptr), 0);
    const int gsm[3] = {8, 3, 96};
    app->StopRecord(nullptr);
    app->SetAudioFormat(gsm);
    EXPECT_EQ(app->RecordFile(dir.File("g.wav").c_str(), 0), 0);
    app->SetAudioFormat(kLinearFormat);
    EXPECT_EQ(app->RecordFile(dir.File("nodir/g.raw").c_str(), 0), 0);
}

// The DSP destroyed while its audio application records: the file still gets its tail and sizes.
TEST(AudioControlLifetime, DestroyedWhileRecordingFinishesTheFile)
{
    TempDir dir;
    const std::string name = dir.File("cut.wav");
    {
        CZVDSP dsp(nullptr, 0);
        PeerApp peer;
        auto* app = new CZVDSPAudioApp();
        dsp.SetAudioApp(app);
        dsp.AddApp(&peer);
        dsp.StartTick(20);
        app->SetAudioFormat(kLinearFormat);
        ASSERT_EQ(app->RecordFile(name.c_str(), 0), 1);
        for (int k = 0; k < 5; ++k) {
            const Bytes f = LinearFrame(k);
            peer.PutInputFrame(0, 0, f.data(), kFrame);
            dsp.Process(Tick());
        }
        dsp.StopTick();
    }
    const Bytes file = ReadAll(name);
    ASSERT_EQ(file.size(), 44u + 5 * kFrame);
    EXPECT_EQ(LE32(file, 40), 5u * kFrame);
}

// Reports name the channel, else nothing without a DSP the server knows; with event reporting
// off nothing is written.
TEST(AudioControlBase, ReportTargetsAndStates)
{
    Captured captured;
    ZV_EVT_SetReceiver(&Captured::Receive, &captured);
    ZVSetNetCmdServer("127.0.0.1", 0, 0);
    CZVAudioControl control;
    control.OnPlayDone(3, nullptr);
    EXPECT_TRUE(captured.Take().empty());  // no channel, no DSP
    CZVChannel channel;
    channel.SetGlobalIndex(12);
    control.SetOwnerChannel(&channel);
    control.OnPlayDone(0, "12");
    control.OnRecordDone(4, "");
    control.ReportStatus3(1);
    control.ReportIdle(7);
    EXPECT_EQ(captured.Take(), (std::vector<std::string>{
                                   "AudioPlayDone DSP 0|CH 12|Reason 0|DTMF 12\n",
                                   "AudioRecordDone DSP 0|CH 12|Reason 4\n",
                                   "AudioStatus DSP 0|CH 12|RESOURCE 1|Status 3|BytesDone 0\n",
                                   "AudioStatus DSP 0|CH 12|RESOURCE 7|Status 0|BytesDone 0\n",
                               }));
    // The base does not change states (its state-enable flag is off) and its operations are stubs.
    control.SetPlayState(1);
    EXPECT_EQ(control.GetPlayState(), 0);
    EXPECT_EQ(control.PlayFile(0, 0), 1);
    EXPECT_EQ(control.StopAll("x"), 1);
    EXPECT_STREQ(control.GetStopDigits(), "x");
    EXPECT_TRUE(captured.Take().empty());
    const std::string longName(300, 'n');
    EXPECT_EQ(control.AddAudioFile(longName.c_str(), 5), 0);
    EXPECT_EQ(strlen(control.GetPlayList().GetAt(0)->fileName), 255u);
    control.ClearAudioFiles();
    EXPECT_EQ(control.GetPlayList().GetCount(), 0);
    const int format[3] = {5, 3, 112};
    control.SetAudioFormat(format);
    EXPECT_EQ(control.GetAudioFormat()[2], 112);
    ZVClearNetCmdServer();
    control.OnPlayDone(3, nullptr);
    EXPECT_TRUE(captured.Take().empty());
    ZV_EVT_SetReceiver(nullptr, nullptr);
}

namespace {
class MainDSPServer : public CZVServer {
public:
    void SetMainDSP(CZVDSP* dsp) { m_mainDSP = dsp; }
};
}  // namespace

// An audio application without a channel reports for the sound device (DSP 2, CH 0) when it
// serves the server's main DSP, and for its room (DSP 1, CH room) in a conference DSP.
TEST(AudioControlBase, ReportsOfTheMainAndConferenceDSPs)
{
    Captured captured;
    CZVCfgInterface::SetString("zvsrv.set.process.priority", "0");
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "2");
    auto* server = new MainDSPServer();
    ASSERT_TRUE(server->Init());
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "0");
    ZV_EVT_SetReceiver(&Captured::Receive, &captured);
    ZVSetNetCmdServer("127.0.0.1", 0, 0);
    {
        CZVDSP main(server, 1);
        auto* mainApp = new CZVDSPAudioApp();
        main.SetAudioApp(mainApp);
        server->SetMainDSP(&main);
        auto* roomApp = new CZVDSPAudioApp();
        server->GetConferenceDSP(1)->SetAudioApp(roomApp);
        mainApp->OnPlayDone(ZV_AUDIO_DONE_PLAY, nullptr);
        roomApp->OnRecordDone(ZV_AUDIO_DONE_RECORD, "3");
        roomApp->ReportPlaying(ZV_AUDIO_RESOURCE_PLAY);
        server->SetMainDSP(nullptr);
        mainApp->OnPlayDone(ZV_AUDIO_DONE_PLAY, nullptr);  // no longer the main DSP: nothing
    }
    EXPECT_EQ(captured.Take(), (std::vector<std::string>{
                                   "AudioPlayDone DSP 2|CH 0|Reason 3\n",
                                   "AudioRecordDone DSP 1|CH 1|Reason 4|DTMF 3\n",
                                   "AudioStatus DSP 1|CH 1|RESOURCE 2|Status 1|BytesDone 0\n",
                               }));
    ZVClearNetCmdServer();
    ZV_EVT_SetReceiver(nullptr, nullptr);
    server->DestroyAll();
    delete server;
}

// Music on hold finds the same *.wav files whether the directory ends in a separator or not.
TEST(AudioControlBase, MusicOnHoldDirectory)
{
    TempDir dir;
    for (const char* n : {"b.wav", "a.WAV", "notes.txt", "wav"})
        WriteAll(dir.File(n), Bytes(10, 0));
    mkdir(dir.File("sub.wav").c_str(), 0755);
    CZVAudioControl control;
    std::vector<std::vector<std::string>> found;
    for (const std::string& d : {dir.path, dir.path + "/", dir.path + "\\"}) {
        ASSERT_EQ(control.StartMusicOnHold(d.c_str(), 0, 0), 1);
        std::vector<std::string> names;
        for (int i = 0; i < control.GetPlayList().GetCount(); ++i)
            names.push_back(control.GetPlayList().GetAt(i)->fileName);
        found.push_back(names);
    }
    EXPECT_EQ(found[0], (std::vector<std::string>{dir.File("a.WAV"), dir.File("b.wav")}));
    EXPECT_EQ(found[0], found[1]);
    EXPECT_EQ(found[0], found[2]);
}

namespace {
class CountingFax : public CZVFaxControl {
public:
    void OnStateChanged() override { changes++; }
    int changes = 0;
};
}  // namespace

TEST(FaxControl, StateFilesAndDoneReport)
{
    Captured captured;
    ZV_EVT_SetReceiver(&Captured::Receive, &captured);
    CountingFax fax;
    EXPECT_EQ(fax.GetState(), 0);
    EXPECT_EQ(fax.Stop(), 0);
    fax.SetState(0);
    EXPECT_EQ(fax.changes, 0);
    fax.SetState(2);
    fax.SetState(2);
    EXPECT_EQ(fax.changes, 1);
    fax.SetStationId("station");
    fax.Reset();
    EXPECT_EQ(fax.GetState(), 0);
    EXPECT_STREQ(fax.GetStationId(), "");
    EXPECT_EQ(fax.AddFile("a.tif"), 0);
    EXPECT_EQ(fax.AddFile("b.tif"), 1);
    EXPECT_STREQ(fax.GetFiles().GetAt(1)->name, "b.tif");
    fax.ClearFiles();
    EXPECT_EQ(fax.GetFiles().GetCount(), 0);

    fax.ReportFaxDone(3, 0, 1, "ID");
    EXPECT_TRUE(captured.Take().empty());  // no owner channel
    CZVChannel channel;
    channel.SetGlobalIndex(5);
    fax.SetOwnerChannel(&channel);
    fax.ReportFaxDone(3, 0, 1, "ID");
    EXPECT_TRUE(captured.Take().empty());  // event reporting off
    ZVSetNetCmdServer("127.0.0.1", 0, 0);
    fax.ReportFaxDone(3, 0, 1, "ID");
    fax.ReportFaxDone(2, 7, 0, nullptr);
    fax.ReportFaxDone(2, 7, 0, "");
    EXPECT_EQ(captured.Take(), (std::vector<std::string>{
                                   "FaxDone CH 5|Pages 3|Error 0|RemoteFax 1|FaxID ID\n",
                                   "FaxDone CH 5|Pages 2|Error 7|RemoteFax 0\n",
                                   "FaxDone CH 5|Pages 2|Error 7|RemoteFax 0\n",
                               }));
    ZVClearNetCmdServer();
    ZV_EVT_SetReceiver(nullptr, nullptr);
}

// Play and record started and stopped from this thread while a DSP thread ticks the application:
// every recording is left whole, with sizes that match its data.
TEST(AudioControlThreaded, PlayAndRecordWhileTheDSPTicks)
{
    TempDir dir;
    Bytes tone;
    for (int k = 0; k < 20; ++k) {
        const Bytes f = LinearFrame(k);
        tone.insert(tone.end(), f.begin(), f.end());
    }
    WriteAll(dir.File("tone.sw"), tone);
    auto* room = new CZVConferDSP(nullptr);
    auto* app = new CZVDSPAudioApp();
    room->SetAudioApp(app);
    PeerApp feeder;
    room->AddApp(&feeder);
    ASSERT_TRUE(room->StartTick(2));
    app->SetAudioFormat(kLinearFormat);
    app->AddAudioFile(dir.File("tone.sw").c_str(), 0);
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        const std::string name = dir.File("t" + std::to_string(i) + (i % 2 ? ".wav" : ".au"));
        names.push_back(name);
        EXPECT_EQ(app->PlayFile(i % 3 == 0, 0), 1);
        EXPECT_EQ(app->RecordWithDTMFStop2(name.c_str(), 0, nullptr, 0, 0), 1);
        for (int k = 0; k < 5; ++k) {
            const Bytes f = LinearFrame(k);
            feeder.PutInputFrame(0, 0, f.data(), 32);
            ZVSleep(1);
        }
        if (i % 4 == 0)
            app->OnDTMFCollectDone(ZV_AUDIO_DONE_DTMF_TERM, "#");
        app->StopAll(nullptr);
        EXPECT_EQ(app->GetRecordState(), ZV_AUDIO_IDLE);
    }
    delete room;  // joins the thread, then deletes the application
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Bytes b = ReadAll(name);
        if (name.back() == 'v') {
            ASSERT_GE(b.size(), 44u);
            EXPECT_EQ(LE32(b, 40), b.size() - 44);
            EXPECT_EQ(LE32(b, 4), b.size() - 8);
        } else {
            ASSERT_GE(b.size(), 24u);
            const DWORD size = ((DWORD)b[8] << 24) | (b[9] << 16) | (b[10] << 8) | b[11];
            EXPECT_EQ(size, b.size() - 24);
        }
    }
}

// On a server whose pipes carry µ-law: a linear file is played as µ-law frames of 160 bytes, and a
// recording of both directions mixes the two as 16-bit samples before the file's coding.
TEST(AudioControlCoding, LawCodedPipes)
{
    TempDir dir;
    CZVServer server;
    server.m_mediaFormat[0] = ZV_CODING_ULAW;
    CZVDSP dsp(&server, 0);
    PeerApp peer;
    auto* app = new CZVDSPAudioApp();
    dsp.SetAudioApp(app);
    dsp.AddApp(&peer);
    dsp.StartTick(20);

    const Bytes linear = LinearFrame(5);
    {
        CZVAudioFileRecorder r;
        ASSERT_TRUE(r.Open(dir.File("lin.wav").c_str(), 0, ZV_CODING_LINEAR));
        r.Write(linear.data(), kFrame);
    }
    app->AddAudioFile(dir.File("lin.wav").c_str(), 0);
    ASSERT_EQ(app->PlayFile(0, 0), 1);
    dsp.Process(Tick());
    EXPECT_EQ(peer.sent, ToULaw(linear));

    app->SetAudioFormat(kLinearFormat);
    ASSERT_EQ(app->RecordWithDTMFStop2(dir.File("both.raw").c_str(), 0, nullptr, 0, 0), 1);
    Bytes in(160), out(160);
    const int16_t a = 8000, b = -3000;
    for (int i = 0; i < 160; ++i) {
        in[i] = ZVLinearToULaw(a);
        out[i] = ZVLinearToULaw(b);
    }
    for (int k = 0; k < 20; ++k) {
        peer.PutInputFrame(0, 0, in.data(), 160);
        peer.PutOutputFrame(0, 0, out.data(), 160);
        dsp.Process(Tick());
    }
    app->StopAll(nullptr);
    const Bytes file = ReadAll(dir.File("both.raw"));
    ASSERT_EQ(file.size(), 20u * kFrame);
    int16_t s;
    memcpy(&s, &file[0], 2);
    EXPECT_EQ(s, ZVULawToLinear(in[0]) + ZVULawToLinear(out[0]));
    dsp.StopTick();
}
