#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVConfMediaPipe.h"
#include "ZVConferDSP.h"
#include "ZVConfig.h"
#include "ZVDSP.h"
#include "ZVEventInterface.h"
#include "ZVObjectFactory.h"
#include "ZVServer.h"
#include "ZVSpan.h"
#include "ZVBoard.h"
#include "zvtick.h"

namespace {

constexpr int kFrame = 320;
constexpr int kSamples = kFrame / 2;

std::vector<int16_t> Frame(int16_t value) { return std::vector<int16_t>(kSamples, value); }

// Records what its DSP hands it: the first sample of each frame with its stamps.
class RecordingApp : public CZVDSPApp {
public:
    struct Seen {
        WORD seq;
        DWORD timestamp;
        int length;
        int16_t first;
    };
    void OnInputFrame(WORD seq, DWORD ts, const BYTE* data, int length) override { in.push_back(Make(seq, ts, data, length)); }
    void OnOutputFrame(WORD seq, DWORD ts, const BYTE* data, int length) override { out.push_back(Make(seq, ts, data, length)); }
    void OnTick(DWORD period, const BYTE*, int length) override
    {
        ticks++;
        lastPeriod = period;
        lastTickLength = length;
    }
    void OnTimer() override { timers++; }
    static Seen Make(WORD seq, DWORD ts, const BYTE* data, int length)
    {
        int16_t first = 0;
        memcpy(&first, data, sizeof(first));
        return Seen{seq, ts, length, first};
    }
    std::vector<Seen> in, out;
    int ticks = 0, timers = 0, lastTickLength = -1;
    DWORD lastPeriod = 0;
};

class CountingDSP : public CZVDSP {
public:
    using CZVDSP::CZVDSP;
    void OnProcessed() override { processed++; }
    int processed = 0;
};

TZVEvent Tick()
{
    TZVEvent e{};
    e.type = ZV_EVENT_MEDIA_TICK;
    return e;
}

class DSPClock : public ::testing::Test {
protected:
    void SetUp() override { savedOffset = ZVGetTickOffset(); }
    void TearDown() override { ZVSetTickOffset(savedOffset); }
    DWORD savedOffset = 0;
};

// Two channel DSPs joined both ways, ticked by the timer lists on a manual clock: what A's call
// decodes reaches A's applications and B's output in order, each frame once.
TEST_F(DSPClock, ThousandTicksLoseAndRepeatNoFrame)
{
    CZVDSP a(nullptr, 0), b(nullptr, 0);
    RecordingApp producer, watchA, watchB;
    ASSERT_TRUE(a.AddApp(&producer));
    ASSERT_TRUE(a.AddApp(&watchA));
    ASSERT_TRUE(b.AddApp(&watchB));
    ASSERT_TRUE(a.JoinPipesBoth(&b));
    ASSERT_TRUE(a.StartTick(20));
    ASSERT_TRUE(b.StartTick(20));
    for (int i = 0; i < 1000; i++) {
        std::vector<int16_t> f = Frame((int16_t)i);
        ASSERT_EQ(producer.PutInputFrame(0, 0, f.data(), kFrame), kFrame);
        ZVAdvanceTicks(20);
        a.ProcessTimers();
        b.ProcessTimers();
    }
    ASSERT_EQ(watchA.in.size(), 1000u);
    ASSERT_EQ(watchB.out.size(), 1000u);
    for (int i = 0; i < 1000; i++) {
        EXPECT_EQ(watchA.in[i].first, i);
        EXPECT_EQ(watchA.in[i].seq, (WORD)(i + 1));
        EXPECT_EQ(watchA.in[i].timestamp, (DWORD)(160 * i));
        EXPECT_EQ(watchA.in[i].length, kFrame);
        EXPECT_EQ(watchB.out[i].first, i);
        EXPECT_EQ(watchB.out[i].seq, (WORD)(i + 1));
    }
    EXPECT_GE(watchA.ticks, 1000);
    EXPECT_EQ(watchA.lastPeriod, 20u);
    EXPECT_EQ(watchA.lastTickLength, kFrame);
    EXPECT_TRUE(watchB.in.empty());  // B's own input had no producer
    a.StopTick();
    const int ticks = watchA.ticks;
    ZVAdvanceTicks(100);
    a.ProcessTimers();
    EXPECT_EQ(watchA.ticks, ticks);
}

TEST_F(DSPClock, FrameLengthFollowsTheServersCoding)
{
    CZVServer server;
    struct Case {
        int coding, bytes;
    } cases[] = {{7, 320}, {5, 320}, {3, 160}, {4, 160}, {6, 0}};
    for (const Case& c : cases) {
        server.m_mediaFormat[0] = c.coding;
        CZVDSP dsp(&server, 0);
        RecordingApp app;
        dsp.AddApp(&app);
        dsp.StartTick(20);
        std::vector<BYTE> f(kFrame, 0x11);
        app.PutOutputFrame(0, 0, f.data(), kFrame);
        dsp.Process(Tick());
        EXPECT_EQ(app.ticks, 1);
        EXPECT_EQ(app.lastTickLength, c.bytes) << c.coding;
        if (c.bytes) {
            ASSERT_EQ(app.out.size(), 1u);
            EXPECT_EQ(app.out[0].length, c.bytes);
        } else {
            EXPECT_TRUE(app.out.empty());
        }
        dsp.RemoveApp(&app);
    }
}

TEST(DSP, PeriodOutsideOneToOneNinetyNineDoesNothing)
{
    CountingDSP dsp(nullptr, 0);
    RecordingApp app;
    dsp.AddApp(&app);
    std::vector<int16_t> f = Frame(1);
    app.PutInputFrame(0, 0, f.data(), kFrame);
    dsp.Process(Tick());  // period 0
    EXPECT_EQ(dsp.processed, 0);
    EXPECT_EQ(app.ticks, 0);
    dsp.StartTick(200);
    dsp.Process(Tick());
    EXPECT_EQ(app.ticks, 0);
    TZVEvent other{};
    other.type = 1;
    dsp.Process(other);
    EXPECT_EQ(dsp.processed, 1);
    // A long linear period asks for more than a frame: nothing is drawn, the tick stays inside the
    // frame buffer.
    dsp.StartTick(150);
    dsp.Process(Tick());
    EXPECT_TRUE(app.in.empty());
    EXPECT_EQ(app.lastTickLength, CZVDSP::kFrameBufferBytes);
}

TEST(DSP, ApplicationsRegisterOnceAndLeaveWithTheirSources)
{
    CZVDSP dsp(nullptr, 0);
    const int own = dsp.GetAppCount();  // the DSP's own audio application
    auto* app = new RecordingApp();
    EXPECT_FALSE(dsp.AddApp(nullptr));
    EXPECT_TRUE(dsp.AddApp(app));
    EXPECT_TRUE(dsp.AddApp(app));
    EXPECT_EQ(dsp.GetAppCount(), own + 1);
    EXPECT_EQ(app->GetDSP(), &dsp);
    std::vector<int16_t> f = Frame(1);
    app->PutInputFrame(0, 0, f.data(), kFrame);
    app->ListenToPipe(true, true);
    EXPECT_EQ(dsp.GetInputPipe()->GetListener(), app);
    delete app;  // leaves its DSP: no key of it stays in the pipes
    EXPECT_EQ(dsp.GetAppCount(), own);
    EXPECT_EQ(dsp.GetInputPipe()->GetSourceCount(), 0);
    EXPECT_EQ(dsp.GetInputPipe()->GetListener(), nullptr);

    RecordingApp loose;
    EXPECT_EQ(loose.PutInputFrame(0, 0, f.data(), kFrame), 0);
    EXPECT_EQ(loose.GetInputPipe(), nullptr);
    EXPECT_EQ(loose.StartTimer(10), 0);
}

// An application that ends another one from inside the tick (a call hanging up its player).
class EndingApp : public RecordingApp {
public:
    void OnInputFrame(WORD seq, DWORD ts, const BYTE* data, int length) override
    {
        RecordingApp::OnInputFrame(seq, ts, data, length);
        delete victim;
        victim = nullptr;
    }
    RecordingApp* victim = nullptr;
};

TEST(DSP, ApplicationEndedInsideTheTickIsNotCalledAgain)
{
    CZVDSP dsp(nullptr, 0);
    const int own = dsp.GetAppCount();
    EndingApp ender;
    ender.victim = new RecordingApp();
    dsp.AddApp(&ender);
    dsp.AddApp(ender.victim);
    dsp.StartTick(20);
    std::vector<int16_t> f = Frame(1);
    ender.PutInputFrame(0, 0, f.data(), kFrame);
    ender.PutOutputFrame(0, 0, f.data(), kFrame);
    dsp.Process(Tick());  // the victim's output frame and tick would touch freed memory
    EXPECT_EQ(ender.out.size(), 1u);
    EXPECT_EQ(ender.ticks, 1);
    EXPECT_EQ(dsp.GetAppCount(), own + 1);
}

// The tick keeps its copy of the application list between ticks: every change between two ticks
// shows in the next one, and a pipe that had no producer for many ticks delivers the first frame
// put into it on the very next tick.
TEST(DSP, EachTickSeesTheApplicationsAndProducersOfTheMomentBefore)
{
    CZVDSP dsp(nullptr, 0);
    dsp.StartTick(20);
    RecordingApp first, second;
    dsp.AddApp(&first);
    for (int i = 0; i < 3; i++)
        dsp.Process(Tick());
    EXPECT_EQ(first.ticks, 3);
    EXPECT_TRUE(first.in.empty());
    dsp.AddApp(&second);
    std::vector<int16_t> f = Frame(7);
    second.PutInputFrame(0, 0, f.data(), kFrame);
    dsp.Process(Tick());
    EXPECT_EQ(first.ticks, 4);
    EXPECT_EQ(second.ticks, 1);
    ASSERT_EQ(first.in.size(), 1u);
    EXPECT_EQ(first.in[0].first, 7);
    dsp.RemoveApp(&first);
    dsp.Process(Tick());
    EXPECT_EQ(first.ticks, 4);
    EXPECT_EQ(second.ticks, 2);
    dsp.AddApp(&first);
    dsp.Process(Tick());
    EXPECT_EQ(first.ticks, 5);
    EXPECT_EQ(second.ticks, 3);
    dsp.RemoveApp(&first);
    dsp.RemoveApp(&second);
}

// An application taken off from another thread while the tick is inside its callback: RemoveApp
// returns only after that callback, and the application is not called again, so that it can be
// freed at once. Taking itself off from inside its own callback does not wait for itself.
class SlowTickApp : public CZVDSPApp {
public:
    void OnTick(DWORD, const BYTE*, int) override
    {
        inside.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // A callback under way keeps its DSP until it returns.
        if (!GetDSP())
            callsWithoutDSP++;
        calls++;
        if (leaveFromInside)
            GetDSP()->RemoveApp(this);
        inside.store(false);
    }
    std::atomic<bool> inside{false};
    std::atomic<int> calls{0};
    std::atomic<int> callsWithoutDSP{0};
    bool leaveFromInside = false;
};

TEST(DSPThreaded, ApplicationTakenOffMidTickIsNoLongerCalledWhenRemoveReturns)
{
    CZVDSP dsp(nullptr, 0);
    dsp.StartTick(20);
    auto* app = new SlowTickApp();
    dsp.AddApp(app);
    std::atomic<bool> stop{false};
    std::thread ticker([&] {
        while (!stop.load())
            dsp.Process(Tick());
    });
    while (!app->inside.load())
        std::this_thread::yield();
    EXPECT_TRUE(dsp.RemoveApp(app));
    EXPECT_FALSE(app->inside.load());
    const int calls = app->calls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(app->calls.load(), calls);
    EXPECT_EQ(app->callsWithoutDSP.load(), 0);
    EXPECT_EQ(app->GetDSP(), nullptr);
    delete app;
    stop.store(true);
    ticker.join();

    SlowTickApp self;
    self.leaveFromInside = true;
    dsp.AddApp(&self);
    dsp.Process(Tick());
    EXPECT_EQ(self.calls.load(), 1);
    EXPECT_EQ(self.GetDSP(), nullptr);
}

// A clock of the thread kind counting its passes and its ticks.
class PassCountingDSP : public CZVDSP {
public:
    PassCountingDSP() : CZVDSP(nullptr, kThreadKind) {}
    ~PassCountingDSP() override { StopAndJoin(1000); }
    bool RunOnce() override
    {
        passes.fetch_add(1);
        return CZVDSP::RunOnce();
    }
    void OnProcessed() override { ticks.fetch_add(1); }
    std::atomic<int> passes{0};
    std::atomic<int> ticks{0};
};

// A media clock without a tick sleeps on its line; a started tick rings it and it then passes once
// a period (not twice), keeping the period's pacing; a stop ends its wait at once. The idle wait is
// made longer than any bound here, so that only a ring can end it within them, however late the
// machine schedules the thread.
TEST(DSPThreaded, ClockSleepsWithoutATickAndPacesItsPeriodWithOne)
{
    constexpr DWORD kLongIdleMs = 600000;
    PassCountingDSP dsp;
    dsp.SetIdleWaitMs(kLongIdleMs);
    ASSERT_TRUE(dsp.Start(true));
    ZVSleep(30);
    int passes = dsp.passes.load();
    ZVSleep(200);
    EXPECT_LE(dsp.passes.load() - passes, 1) << "a 20 ms pass would have run 10 times";

    const uint64_t begin = ZVMonotonicMs();
    passes = dsp.passes.load();
    ASSERT_TRUE(dsp.StartTick(20));
    const uint64_t end = begin + 30000;
    while (dsp.ticks.load() < 10 && ZVMonotonicMs() < end)
        ZVSleep(2);
    ASSERT_GE(dsp.ticks.load(), 10) << "the started tick rang the clock's line";
    const uint64_t took = ZVMonotonicMs() - begin;
    EXPECT_GE(took, 10u * 20u - 2u) << "ten ticks of 20 ms";
    EXPECT_LE(dsp.passes.load() - passes, dsp.ticks.load() + 3) << "one pass a tick";

    dsp.StopTick();
    EXPECT_TRUE(dsp.Stop(30000)) << "the stop rang the clock's line";
}

TEST(DSP, OwnAudioApplicationIsRegisteredAndDeletedWithTheDSP)
{
    auto* dsp = new CZVDSP(nullptr, 0);
    ASSERT_NE(dsp->GetAudioApp(), nullptr) << "made with the DSP";
    EXPECT_EQ(dsp->GetAppCount(), 1);
    auto* audio = new RecordingApp();
    dsp->SetAudioApp(audio);
    EXPECT_EQ(dsp->GetAudioApp(), audio);
    EXPECT_EQ(audio->GetDSP(), dsp);
    RecordingApp other;
    dsp->AddApp(&other);
    delete dsp;  // deletes audio (ASan watches), lets other go
    EXPECT_EQ(other.GetDSP(), nullptr);
}

TEST_F(DSPClock, ApplicationTimerFiresOnce)
{
    CZVDSP dsp(nullptr, 0);
    RecordingApp app;
    dsp.AddApp(&app);
    // The clock stands still between the steps, however slowly this thread runs.
    const DWORD start = GetTickCount();
    ZVHoldThreadTicks(start);
    ASSERT_EQ(app.CreateTimer(), 1);
    ASSERT_EQ(app.StartTimer(50), 1);
    ZVHoldThreadTicks(start + 40);
    dsp.ProcessTimers();
    EXPECT_EQ(app.timers, 0);
    ZVHoldThreadTicks(start + 60);
    dsp.ProcessTimers();
    EXPECT_EQ(app.timers, 1);
    ZVHoldThreadTicks(start + 560);
    dsp.ProcessTimers();
    EXPECT_EQ(app.timers, 1);
    ZVReleaseThreadTicks();
    EXPECT_EQ(app.DeleteTimer(), 1);
}

TEST(DSP, JoinTableAndLeaveRestoreTheLinks)
{
    CZVDSP a(nullptr, 0), b(nullptr, 0), sound(nullptr, 1);
    ASSERT_TRUE(a.JoinPipesBoth(&b));
    EXPECT_TRUE(a.GetInputPipe()->IsLinkedTo(b.GetOutputPipe()));
    EXPECT_TRUE(b.GetInputPipe()->IsLinkedTo(a.GetOutputPipe()));
    ASSERT_TRUE(a.LeavePipesBoth(&b));
    EXPECT_EQ(a.GetInputPipe()->GetLinkCount(), 0);
    EXPECT_EQ(b.GetInputPipe()->GetLinkCount(), 0);
    // Kinds 0 and 1: the channel's input feeds the device's input, the device's output the
    // channel's output.
    ASSERT_TRUE(a.JoinPipesBoth(&sound));
    EXPECT_TRUE(a.GetInputPipe()->IsLinkedTo(sound.GetInputPipe()));
    EXPECT_TRUE(sound.GetOutputPipe()->IsLinkedTo(a.GetOutputPipe()));
    ASSERT_TRUE(a.LeavePipesBoth(&sound));
    EXPECT_EQ(sound.GetOutputPipe()->GetLinkCount(), 0);
    EXPECT_FALSE(a.JoinPipes(nullptr));
    EXPECT_FALSE(a.JoinPipes(&a));
    EXPECT_FALSE(a.JoinPipesBoth(nullptr));
}

// A pipe that refuses every link, to make the second half of a two-way join fail.
class RefusingPipe : public CZVMediaPipeEx {
public:
    using CZVMediaPipeEx::CZVMediaPipeEx;
    int Link(CZVMediaPipeEx*) override { return 0; }
};

class RefusingDSP : public CZVDSP {
public:
    RefusingDSP() : CZVDSP(nullptr, 0)
    {
        delete m_input;
        m_input = new RefusingPipe(this);
    }
};

TEST(DSP, FailedTwoWayJoinTakesBackTheHalfThatSucceeded)
{
    CZVDSP a(nullptr, 0);
    RefusingDSP b;
    EXPECT_FALSE(a.JoinPipesBoth(&b));
    EXPECT_EQ(a.GetInputPipe()->GetLinkCount(), 0);
    EXPECT_EQ(b.GetInputPipe()->GetLinkCount(), 0);
    EXPECT_FALSE(b.JoinPipesBoth(&a));
    EXPECT_EQ(a.GetInputPipe()->GetLinkCount(), 0);
}

// --- the server's conference rooms ---

int g_failJoin = 0;

// A channel with a DSP that joins another DSP both ways, as the SIP channel does.
class MediaChannel : public CZVChannel {
public:
    CZVDSP* CreateDSP() override { return withDSP ? new CZVDSP(nullptr, 0) : nullptr; }
    void DestroyDSP() override { delete m_dsp; }
    int JoinDSP(CZVDSP* dsp) override
    {
        if (g_failJoin || !m_dsp || !m_dsp->JoinPipesBoth(dsp))
            return -1;
        m_peerDSP = dsp;
        m_twoWayLink = 1;
        return 0;
    }
    int LeaveJoin() override
    {
        if (!m_twoWayLink)
            return -1;
        m_dsp->LeavePipesBoth(m_peerDSP);
        m_twoWayLink = 0;
        m_peerDSP = nullptr;
        return 0;
    }
    static bool withDSP;
};
bool MediaChannel::withDSP = true;

class OneSpan : public CZVSpan {
public:
    int GetChannelCountToCreate() override { return 4; }
};
class OneBoard : public CZVBoard {
public:
    int GetSpanCountToCreate() override { return 1; }
};
class RoomServer : public CZVServer {
public:
    int GetPlainBoardCount() override { return 1; }
    int StartDXAudio(int channel) override
    {
        dxStarts += channel == -1;
        return 1;
    }
    int StopDXAudio(int channel) override
    {
        dxStops += channel == -1;
        return 1;
    }
    void SetMainDSP(CZVDSP* dsp) { m_mainDSP = dsp; }
    int dxStarts = 0, dxStops = 0;
};

void* CreateObject(int type)
{
    switch (type) {
    case ZV_OBJ_BOARD: return static_cast<CZVBoard*>(new OneBoard());
    case ZV_OBJ_SPAN: return static_cast<CZVSpan*>(new OneSpan());
    case ZV_OBJ_CHANNEL: return static_cast<CZVChannel*>(new MediaChannel());
    case ZV_OBJ_CALLCONTROL: return static_cast<CZVCallControl*>(new CZVCallControl());
    default: return nullptr;
    }
}

void DestroyObject(int type, void* object)
{
    switch (type) {
    case ZV_OBJ_BOARD: delete static_cast<CZVBoard*>(object); break;
    case ZV_OBJ_SPAN: delete static_cast<CZVSpan*>(object); break;
    case ZV_OBJ_CHANNEL: delete static_cast<CZVChannel*>(object); break;
    case ZV_OBJ_CALLCONTROL: delete static_cast<CZVCallControl*>(object); break;
    default: break;
    }
}

const ZVObjectFactory kFactory = {CreateObject, DestroyObject};

class ConferenceRooms : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_failJoin = 0;
        MediaChannel::withDSP = true;
        ZVSetObjectFactory(&kFactory);
        CZVCfgInterface::SetString("zvsrv.set.process.priority", "0");
        CZVCfgInterface::SetString("zvsrv.sip.conference.room", "2");
    }
    void TearDown() override
    {
        if (server) {
            server->DestroyAll();
            delete server;
        }
        ZVSetObjectFactory(nullptr);
        CZVCfgInterface::SetString("zvsrv.sip.conference.room", "0");
    }
    RoomServer* Build()
    {
        server = new RoomServer();
        EXPECT_TRUE(server->Init());
        return server;
    }
    CZVConfMediaPipe* RoomPipe(int room) { return server->GetConferenceDSP(room)->GetConferencePipe(); }
    CZVChannel* Ch(int i) { return server->GetChannelByIndex(i); }
    RoomServer* server = nullptr;
};

TEST_F(ConferenceRooms, ChannelsJoinMoveAndLeave)
{
    Build();
    ASSERT_EQ(server->GetConferenceRoomCount(), 2);
    EXPECT_EQ(server->GetConferenceDSP(2), nullptr);
    EXPECT_EQ(server->GetConferenceDSP(-1), nullptr);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(server->SetChanInConferenceRoom(0, i, 1), 1);
    EXPECT_EQ(RoomPipe(0)->GetLinkCount(), 3);
    EXPECT_EQ(Ch(1)->m_conferenceRoom, server->GetConferenceDSP(0));
    ZVAPI::CString line;
    server->GetConferenceDSP(0)->Describe(line);
    EXPECT_NE(strstr(line.c_str(), " stopped period 0 speakers 0 listeners 3\n"), nullptr) << line.c_str();
    // Joining another room leaves the first.
    ASSERT_EQ(server->SetChanInConferenceRoom(1, 1, 1), 1);
    EXPECT_EQ(RoomPipe(0)->GetLinkCount(), 2);
    EXPECT_EQ(RoomPipe(1)->GetLinkCount(), 1);
    EXPECT_EQ(Ch(1)->m_conferenceRoom, server->GetConferenceDSP(1));
    // One way: the room feeds the channel, nothing back.
    ASSERT_EQ(server->SetChanInConferenceRoom(1, 3, 2), 1);
    EXPECT_EQ(Ch(3)->m_oneWayLink, 1);
    EXPECT_TRUE(RoomPipe(1)->IsLinkedTo(Ch(3)->GetDSP()->GetOutputPipe()));
    EXPECT_EQ(Ch(3)->GetDSP()->GetInputPipe()->GetLinkCount(), 0);
    ASSERT_EQ(server->SetChanInConferenceRoom(1, 3, 0), 1);
    EXPECT_EQ(Ch(3)->m_conferenceRoom, nullptr);
    EXPECT_EQ(Ch(3)->m_peerDSP, nullptr);
    EXPECT_EQ(RoomPipe(1)->GetLinkCount(), 1);
    ASSERT_EQ(server->SetChanInConferenceRoom(0, 0, 0), 1);
    EXPECT_EQ(Ch(0)->m_conferenceRoom, nullptr);
    EXPECT_EQ(RoomPipe(0)->GetLinkCount(), 1);
    // Unknown rooms and channels, other modes.
    EXPECT_EQ(server->SetChanInConferenceRoom(5, 0, 1), 0);
    EXPECT_EQ(server->SetChanInConferenceRoom(0, 99, 1), 0);
    EXPECT_EQ(server->SetChanInConferenceRoom(0, 0, 7), 1);
    EXPECT_EQ(Ch(0)->m_conferenceRoom, nullptr);
}

TEST_F(ConferenceRooms, FailedJoinsAreRefusedAndRecordNothing)
{
    MediaChannel::withDSP = false;
    Build();
    EXPECT_EQ(server->SetChanInConferenceRoom(0, 0, 1), 0);
    EXPECT_EQ(server->SetChanInConferenceRoom(0, 0, 2), 0);
    EXPECT_EQ(Ch(0)->m_conferenceRoom, nullptr);
    EXPECT_EQ(RoomPipe(0)->GetLinkCount(), 0);
    // No main DSP: the device cannot join.
    EXPECT_EQ(server->SetChanInConferenceRoom(0, -1, 1), 0);
    EXPECT_EQ(server->dxStarts, 0);
}

TEST_F(ConferenceRooms, ChannelWhoseJoinFailsStaysOutside)
{
    Build();
    ASSERT_EQ(server->SetChanInConferenceRoom(0, 0, 1), 1);
    g_failJoin = 1;
    EXPECT_EQ(server->SetChanInConferenceRoom(1, 0, 1), 0);
    EXPECT_EQ(Ch(0)->m_conferenceRoom, nullptr);  // it left room 0 and is in none
    EXPECT_EQ(RoomPipe(0)->GetLinkCount(), 0);
    EXPECT_EQ(RoomPipe(1)->GetLinkCount(), 0);
}

TEST_F(ConferenceRooms, MainDSPJoinsBothWaysOrListensAndLeaves)
{
    Build();
    CZVDSP device(server, 1);
    server->SetMainDSP(&device);
    ASSERT_EQ(server->SetChanInConferenceRoom(0, -1, 1), 1);
    EXPECT_EQ(server->dxStarts, 1);
    EXPECT_TRUE(device.GetOutputPipe()->IsLinkedTo(RoomPipe(0)));
    EXPECT_TRUE(RoomPipe(0)->IsLinkedTo(device.GetInputPipe()));
    ASSERT_EQ(server->SetChanInConferenceRoom(0, -1, 0), 1);
    EXPECT_EQ(server->dxStops, 1);
    EXPECT_EQ(RoomPipe(0)->GetLinkCount(), 0);
    EXPECT_EQ(device.GetOutputPipe()->GetLinkCount(), 0);
    ASSERT_EQ(server->SetChanInConferenceRoom(0, -1, 2), 1);
    EXPECT_EQ(RoomPipe(0)->GetLinkCount(), 1);
    server->DestroyAll();  // rooms go first: the device keeps no link to them
    EXPECT_EQ(device.GetOutputPipe()->GetLinkCount(), 0);
    EXPECT_EQ(device.GetInputPipe()->GetSourceCount(), 0);
    server->SetMainDSP(nullptr);
    delete server;
    server = nullptr;
}

TEST_F(ConferenceRooms, StartAndStopTickTheRoom)
{
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "0");
    Build();
    EXPECT_EQ(server->StartConference(0), 0);
    server->DestroyAll();
    delete server;
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "1");
    Build();
    EXPECT_EQ(server->StartConference(0), 1);
    EXPECT_EQ(server->GetConferenceDSP(0)->GetPeriod(), 20u);
    EXPECT_EQ(server->StopConference(0), 1);
    EXPECT_EQ(server->GetConferenceDSP(0)->GetPeriod(), 0u);
    EXPECT_EQ(server->StopConference(1), 0);
}

TEST_F(ConferenceRooms, DestroyingRoomsClearsTheChannelsRooms)
{
    Build();
    ASSERT_EQ(server->SetChanInConferenceRoom(0, 0, 1), 1);
    ASSERT_EQ(server->SetChanInConferenceRoom(1, 1, 2), 1);
    CZVConferDSP* room = server->GetConferenceDSP(0);
    EXPECT_TRUE(room->IsThreadAlive());
    server->DestroyAll();
    EXPECT_EQ(server->GetConferenceRoomCount(), 0);
    delete server;
    server = nullptr;
}

// --- a room on its own thread ---

TEST(ConferenceThreaded, RoomThreadMixesWhileMembersComeAndGo)
{
    auto* room = new CZVConferDSP(nullptr);
    CZVDSP a(nullptr, 0), b(nullptr, 0), c(nullptr, 0);
    ASSERT_TRUE(a.JoinPipesBoth(room));
    ASSERT_TRUE(b.JoinPipesBoth(room));
    ASSERT_TRUE(c.JoinPipesBoth(room));
    ASSERT_TRUE(room->StartTick(CZVConferDSP::kRoomPeriod));
    CZVConfMediaPipe* pipe = room->GetConferencePipe();
    std::vector<int16_t> fa = Frame(100), fb = Frame(20), fc = Frame(3), out(kSamples);
    // Each member says a frame whenever the last one has gone; a's output must hear b + c.
    bool heard = false;
    const uint64_t deadline = ZVMonotonicMs() + 10000;
    while (!heard && ZVMonotonicMs() < deadline) {
        if (pipe->GetQueuedBytes(a.GetInputPipe()) <= 0) {
            pipe->Put(a.GetInputPipe(), 0, 0, fa.data(), kFrame);
            pipe->Put(b.GetInputPipe(), 0, 0, fb.data(), kFrame);
            pipe->Put(c.GetInputPipe(), 0, 0, fc.data(), kFrame);
        }
        while (a.GetOutputPipe()->GetFrame(nullptr, nullptr, out.data(), kFrame) == kFrame)
            if (out == Frame(23))
                heard = true;
        ZVSleep(2);
    }
    EXPECT_TRUE(heard);
    // c leaves while the room ticks; a then hears b alone.
    ASSERT_TRUE(c.LeavePipesBoth(room));
    bool alone = false;
    const uint64_t deadline2 = ZVMonotonicMs() + 10000;
    while (!alone && ZVMonotonicMs() < deadline2) {
        if (pipe->GetQueuedBytes(a.GetInputPipe()) <= 0) {
            pipe->Put(a.GetInputPipe(), 0, 0, fa.data(), kFrame);
            pipe->Put(b.GetInputPipe(), 0, 0, fb.data(), kFrame);
        }
        while (a.GetOutputPipe()->GetFrame(nullptr, nullptr, out.data(), kFrame) == kFrame)
            if (out == Frame(20))
                alone = true;
        ZVSleep(2);
    }
    EXPECT_TRUE(alone);
    delete room;  // ticking: its thread is joined before the pipe goes
    EXPECT_EQ(a.GetOutputPipe()->GetSourceCount(), 0);
    EXPECT_EQ(a.GetInputPipe()->GetLinkCount(), 0);
}

}  // namespace
