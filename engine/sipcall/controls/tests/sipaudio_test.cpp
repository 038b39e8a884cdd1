// The SIP channel's audio control: a file played in the pipes' coding, one channel's recording
// into a jitter buffer or a byte ring played by another channel, the buffer modes' starts and
// refusals, and a play ended by a DTMF terminator.
#include <cstring>
#include <string>
#include <vector>

#include "ZVAudioFileRecorder.h"
#include "ZVDSP.h"
#include "ZVEventInterface.h"
#include "ZVEventLines.h"
#include "ZVG711.h"
#include "ZVJitterBuffer.h"
#include "ZVRTMB.h"
#include "ZVSIPAudioControl.h"
#include "ZVSIPDTMFControl.h"
#include "audio_test_files.h"
#include "sipcall_fixture.h"

using namespace sipcall_test;
using namespace zvaudiotest;

namespace {

TZVEvent MediaTick()
{
    TZVEvent e{};
    e.type = ZV_EVENT_MEDIA_TICK;
    return e;
}

// Frame k of a sequence in which every frame differs: 16-bit samples, or µ-law bytes of them.
Bytes SequenceFrame(int k, int coding, int samples)
{
    Bytes linear((size_t)samples * 2);
    for (int i = 0; i < samples; ++i) {
        const int16_t s = (int16_t)((k * 977 + i * 131) % 20000 - 10000);
        memcpy(&linear[2 * (size_t)i], &s, 2);
    }
    if (coding != ZV_CODING_ULAW)
        return linear;
    Bytes mu((size_t)samples);
    ZVLinearBytesToULaw(linear.data(), samples, mu.data());
    return mu;
}

// The two ends of a channel DSP's pipes as a call uses them: frames put into the input pipe (what
// its decoder would put), and the frames the DSP draws from the output pipe (what it would send).
class PipeEnds : public CZVDSPApp {
public:
    void OnOutputFrame(WORD, DWORD, const BYTE* data, int length) override
    {
        sent.insert(sent.end(), data, data + length);
        sizes.push_back(length);
    }
    Bytes sent;
    std::vector<int> sizes;
};

struct EventCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Receive(void* context, int, const char* line)
    {
        auto* self = static_cast<EventCapture*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
    }
    std::vector<std::string> Take(const char* prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        lines.clear();
        return out;
    }
};

class SIPAudio : public CallFixture {
protected:
    void SetUp() override
    {
        CallFixture::SetUp();
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        ZV_EVT_SetReceiver(&EventCapture::Receive, &events);
    }
    void TearDown() override
    {
        CallFixture::TearDown();
        ZV_EVT_SetReceiver(nullptr, nullptr);
        ZVClearNetCmdServer();
    }
    static CZVSIPAudioControl* AudioOf(CZVChannel* ch) { return dynamic_cast<CZVSIPAudioControl*>(ch->GetAudioControl()); }
    // The channel's DSP ticks every period ms (on the test's calls) with ends on its pipes.
    static void Wire(CZVChannel* ch, PipeEnds& ends, DWORD period = 20)
    {
        ASSERT_NE(ch->GetDSP(), nullptr);
        ASSERT_TRUE(ch->GetDSP()->AddApp(&ends));
        ASSERT_TRUE(ch->GetDSP()->StartTick(period));
    }
    static void Tick(CZVChannel* ch) { ch->GetDSP()->Process(MediaTick()); }

    EventCapture events;
    TempDir dir{"zvsipaudio"};
};

}  // namespace

// A µ-law WAV played on a server whose pipes carry linear audio leaves as 320-byte frames of the
// decoded samples; on a µ-law server the file's bytes go out as they are, 160 a frame.
TEST_F(SIPAudio, PlayedFileFramesTakeThePipesCoding)
{
    const int kFrames = 10;
    Bytes file;
    for (int k = 0; k < kFrames; ++k) {
        const Bytes f = SequenceFrame(k, ZV_CODING_ULAW, 160);
        file.insert(file.end(), f.begin(), f.end());
    }
    const std::string name = dir.File("tone-mu.wav");
    {
        CZVAudioFileRecorder r;
        ASSERT_TRUE(r.Open(name.c_str(), 0, ZV_CODING_ULAW));
        r.Write(file.data(), (int)file.size());
    }
    Bytes decoded(file.size() * 2);
    ZVULawToLinearBytes(file.data(), (int)file.size(), decoded.data());
    struct Row {
        int serverCoding;
        int frameBytes;
        const Bytes* expected;
    } rows[] = {{ZV_CODING_LINEAR, 320, &decoded}, {ZV_CODING_ULAW, 160, &file}};
    int index = 20;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.serverCoding);
        server->m_mediaFormat[0] = row.serverCoding;
        CZVSIPAPIChan* ch = MakeChannel(index++);
        ASSERT_NE(AudioOf(ch), nullptr) << "the channel makes the SIP audio control";
        PipeEnds ends;
        Wire(ch, ends);
        AudioOf(ch)->AddAudioFile(name.c_str(), 0);
        ASSERT_EQ(AudioOf(ch)->PlayFile(0, 0), 1);
        for (int i = 0; i < kFrames + 5; ++i)
            Tick(ch);
        EXPECT_EQ(ends.sizes, std::vector<int>(kFrames, row.frameBytes));
        EXPECT_EQ(ends.sent, *row.expected);
        EXPECT_EQ(AudioOf(ch)->GetPlayState(), ZV_AUDIO_IDLE);
        ch->GetDSP()->RemoveApp(&ends);
    }
    server->m_mediaFormat[0] = ZV_CODING_LINEAR_ALT;
}

// A records what its call receives into a jitter buffer or a byte ring while B plays that buffer
// into its own call, for 1000 ticks of 20 ms: B sends every frame A got, in order, none lost.
TEST_F(SIPAudio, OneChannelsRecordingPlaysOnAnotherWithoutLoss)
{
    struct Row {
        const char* name;
        bool jitter;
        int serverCoding;
    } rows[] = {{"jitter buffer, linear", true, ZV_CODING_LINEAR},
                {"jitter buffer, u-law", true, ZV_CODING_ULAW},
                {"ring, linear", false, ZV_CODING_LINEAR}};
    const int kTicks = 1000;
    // Frames still on their way at the end: the buffer's wait and the last working tick's five.
    const int kInFlight = 15;
    int index = 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server->m_mediaFormat[0] = row.serverCoding;
        CZVSIPAPIChan* a = MakeChannel(index++);
        CZVSIPAPIChan* b = MakeChannel(index++);
        PipeEnds endsA, endsB;
        Wire(a, endsA);
        Wire(b, endsB);
        CZVJitterBuffer jitter;
        ZV_RTMB_Manager ring(true);
        if (row.jitter) {
            ASSERT_EQ(AudioOf(a)->RecordToBuffer(&jitter), 1);
            ASSERT_EQ(AudioOf(b)->PlayFromBuffer(&jitter), 1);
        } else {
            ASSERT_EQ(AudioOf(a)->RecordToBuffer2(&ring), 1);
            ASSERT_EQ(AudioOf(b)->PlayFromBuffer2(&ring), 1);
        }
        const int frameBytes = row.serverCoding == ZV_CODING_ULAW ? 160 : 320;
        Bytes received;
        // The ticks run on this thread on a held clock: however long a loaded machine keeps the
        // test from running, the buffer sees exactly 20 ms between frames.
        DWORD now = GetTickCount();
        for (int k = 0; k < kTicks; ++k) {
            ZVHoldThreadTicks(now);
            const Bytes f = SequenceFrame(k, row.serverCoding, 160);
            received.insert(received.end(), f.begin(), f.end());
            endsA.PutInputFrame((WORD)k, (DWORD)k * 160, f.data(), (int)f.size());
            Tick(a);
            Tick(b);
            now += 20;
        }
        ZVReleaseThreadTicks();
        ASSERT_GE(endsB.sent.size(), (size_t)(kTicks - kInFlight) * frameBytes);
        ASSERT_LE(endsB.sent.size(), received.size());
        EXPECT_TRUE(std::equal(endsB.sent.begin(), endsB.sent.end(), received.begin()))
            << "frames lost, repeated or out of order";
        if (row.jitter) {
            EXPECT_EQ(jitter.GetStatistics().discarded, 0u);
        }
        EXPECT_EQ(AudioOf(a)->StopRecord(nullptr), 1);
        EXPECT_EQ(AudioOf(b)->StopPlay(nullptr), 1);
        const std::string idle = "AudioStatus DSP 0|CH " + std::to_string(a->GetGlobalIndex()) + "|RESOURCE 1|Status 0|";
        EXPECT_EQ(events.Take(idle.c_str()),
                  std::vector<std::string>{idle + "BytesDone " + std::to_string(kTicks * frameBytes) + "\n"});
        a->GetDSP()->RemoveApp(&endsA);
        b->GetDSP()->RemoveApp(&endsB);
    }
    server->m_mediaFormat[0] = ZV_CODING_LINEAR_ALT;
}

// A recording into a jitter buffer numbers its frames one by one and steps their timestamps by
// each frame's samples, whatever the DSP's period and the pipes' coding.
TEST_F(SIPAudio, JitterRecordingStepsTimestampsByTheFramesSamples)
{
    struct Row {
        int serverCoding;
        DWORD period;
        DWORD step;
    } rows[] = {{ZV_CODING_LINEAR, 20, 160}, {ZV_CODING_LINEAR, 30, 240}, {ZV_CODING_ULAW, 30, 240}, {ZV_CODING_ULAW, 10, 80}};
    int index = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.serverCoding) + " at " + std::to_string(row.period) + " ms");
        server->m_mediaFormat[0] = row.serverCoding;
        CZVSIPAPIChan* ch = MakeChannel(index++);
        PipeEnds ends;
        Wire(ch, ends, row.period);
        CZVJitterBuffer jitter;
        jitter.Reconfigure(0, 25, 2048, row.period, false);
        ASSERT_EQ(AudioOf(ch)->RecordToBuffer(&jitter), 1);
        const int samples = (int)row.period * 8;
        for (int k = 0; k < 3; ++k) {
            const Bytes f = SequenceFrame(k, row.serverCoding, samples);
            ends.PutInputFrame(0, 0, f.data(), (int)f.size());
            Tick(ch);
        }
        WORD seq[3] = {};
        DWORD ts[3] = {};
        Bytes out(2048);
        for (int k = 0; k < 3; ++k)
            ASSERT_GT(ZV_JB_GetFrame(&jitter, &seq[k], &ts[k], out.data(), (int)out.size(), 1), 0);
        for (int k = 1; k < 3; ++k) {
            EXPECT_EQ((WORD)(seq[k] - seq[k - 1]), 1);
            EXPECT_EQ(ts[k] - ts[k - 1], row.step);
        }
        AudioOf(ch)->StopRecord(nullptr);
        ch->GetDSP()->RemoveApp(&ends);
    }
    server->m_mediaFormat[0] = ZV_CODING_LINEAR_ALT;
}

// The buffer modes start only with a buffer; play needs the DSP ticking, record does not; a busy
// resource refuses with its line; a stop forgets the caller's buffer without freeing it.
TEST_F(SIPAudio, BufferModesStartStopAndRefuse)
{
    CZVSIPAPIChan* ch = MakeChannel(50);
    CZVSIPAudioControl* audio = AudioOf(ch);
    ASSERT_NE(audio, nullptr);
    auto* jitter = new CZVJitterBuffer();
    auto* ring = new ZV_RTMB_Manager(true);

    // The DSP is not ticking yet.
    EXPECT_EQ(audio->PlayFromBuffer(jitter), 0);
    EXPECT_EQ(audio->PlayFromBuffer2(ring), 0);
    EXPECT_EQ(audio->GetPlayState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(audio->RecordToBuffer(nullptr), 0);
    EXPECT_EQ(audio->RecordToBuffer2(ring), 1);
    EXPECT_EQ(audio->RecordToBuffer(jitter), 0);
    EXPECT_EQ(audio->StopRecord("4"), 1);

    PipeEnds ends;
    Wire(ch, ends);
    EXPECT_EQ(audio->PlayFromBuffer(nullptr), 0);
    EXPECT_EQ(audio->PlayFromBuffer2(nullptr), 0);
    ASSERT_EQ(audio->PlayFromBuffer(jitter), 1);
    EXPECT_EQ(audio->PlayFromBuffer2(ring), 0);
    EXPECT_EQ(audio->GetPlayState(), ZV_AUDIO_PLAYING);
    EXPECT_EQ(audio->StopPlay("7"), 1);
    EXPECT_EQ(audio->StopPlay(nullptr), 0);
    EXPECT_EQ(events.Take("Audio"), (std::vector<std::string>{
                                        "AudioStatus DSP 0|CH 50|RESOURCE 1|Status 2|BytesDone 0\n",
                                        "AudioStatus DSP 0|CH 50|RESOURCE 1|Status 0|BytesDone 0\n",
                                        "AudioRecordDone DSP 0|CH 50|Reason 5|DTMF 4\n",
                                        "AudioStatus DSP 0|CH 50|RESOURCE 2|Status 1|BytesDone 0\n",
                                        "AudioStatus DSP 0|CH 50|RESOURCE 2|Status 0|BytesDone 0\n",
                                        "AudioPlayDone DSP 0|CH 50|Reason 5|DTMF 7\n",
                                    }));
    // Ticks after the stop touch neither buffer: both can go.
    delete jitter;
    delete ring;
    for (int i = 0; i < 10; ++i)
        Tick(ch);
    ch->GetDSP()->RemoveApp(&ends);
}

namespace {

// A channel made without a DTMF control.
class NoDTMFChannel : public CZVSIPAPIChan {
public:
    CZVDTMFControl* CreateDTMFControl() override { return nullptr; }
};

}  // namespace

// A play with DTMF stop ends on its terminator and reports reason 2 with the digits collected;
// without a DTMF control neither the play nor the recording with DTMF stop starts.
TEST_F(SIPAudio, PlayWithDTMFStopEndsOnItsTerminator)
{
    Bytes data;
    for (int k = 0; k < 50; ++k) {
        const Bytes f = SequenceFrame(k, ZV_CODING_LINEAR, 160);
        data.insert(data.end(), f.begin(), f.end());
    }
    const std::string name = dir.File("prompt.wav");
    {
        CZVAudioFileRecorder r;
        ASSERT_TRUE(r.Open(name.c_str(), 0, ZV_CODING_LINEAR));
        r.Write(data.data(), (int)data.size());
    }
    CZVSIPAPIChan* ch = MakeChannel(60);
    auto* dtmf = dynamic_cast<CZVSIPDTMFControl*>(ch->GetDTMFControl());
    ASSERT_NE(dtmf, nullptr);
    CZVSIPAudioControl* audio = AudioOf(ch);
    ASSERT_NE(audio, nullptr);
    PipeEnds ends;
    Wire(ch, ends);
    audio->AddAudioFile(name.c_str(), 0);
    ASSERT_EQ(audio->PlayWithDTMFStop(0, "#", 0), 1);
    for (int i = 0; i < 7; ++i)
        Tick(ch);
    // The digits come as INFO requests, as the call hands them to its DTMF control.
    dtmf->OnInfoDigit("1", "100", 1);
    dtmf->OnInfoDigit("2", "100", 2);
    EXPECT_EQ(audio->GetPlayState(), ZV_AUDIO_PLAYING);
    dtmf->OnInfoDigit("11", "100", 3);
    EXPECT_EQ(audio->GetPlayState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(audio->GetStopOnDTMF(), 0);
    EXPECT_EQ(events.Take("AudioPlayDone"), std::vector<std::string>{"AudioPlayDone DSP 0|CH 60|Reason 2|DTMF 12#\n"});
    ch->GetDSP()->RemoveApp(&ends);

    NoDTMFChannel bare;
    bare.SetGlobalIndex(61);
    bare.Init();
    bare.Start();
    PipeEnds bareEnds;
    Wire(&bare, bareEnds);
    AudioOf(&bare)->AddAudioFile(name.c_str(), 0);
    EXPECT_EQ(AudioOf(&bare)->PlayWithDTMFStop(0, "#", 0), 0);
    EXPECT_EQ(AudioOf(&bare)->RecordWithDTMFStop(dir.File("r.wav").c_str(), 1, nullptr, 0, 0), 0);
    EXPECT_EQ(AudioOf(&bare)->GetPlayState(), ZV_AUDIO_IDLE);
    EXPECT_EQ(AudioOf(&bare)->GetRecordState(), ZV_AUDIO_IDLE);
    bare.GetDSP()->RemoveApp(&bareEnds);
    bare.Stop();
    bare.Close();
}
