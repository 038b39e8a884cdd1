// The sound device on the manual backend: devices made and chosen by the keys, buffers started by
// the first client and stopped by the last, far-end audio rendered a set delay past the play
// cursor, the near frame sent every 20 ms (silence without a microphone, or when muted), the
// render ring's and the echo reference's limits, lock failures, G.711 lines, and the tick across
// the wrap of the tick count.
#include <alsa/asoundlib.h>

#include <fstream>

#include "ZVEchoPath.h"
#include "ZVG711.h"
#include "dxsound_fixture.h"

using namespace dxsound_test;

namespace {

class DxSound : public DxFixture {};

// The offset of frame `first` of the sequence in the rendered stream; -1 when it is not there.
long FindFrame(const std::vector<short>& rendered, int first)
{
    const std::vector<short> f = SequenceFrame(first);
    for (size_t i = 0; i + kS <= rendered.size(); i++)
        if (memcmp(&rendered[i], f.data(), kS * 2) == 0)
            return (long)i;
    return -1;
}

}  // namespace

// Defaults: a 10240-byte render buffer and a 1280-byte capture buffer, started when the first
// client joins; a second add of the same channel changes nothing; the last one leaving stops
// both buffers, the devices stay.
TEST_F(DxSound, FirstClientStartsTheBuffersAndTheLastStopsThem)
{
    ASSERT_NE(Device(), nullptr);
    EXPECT_EQ(server->GetMainDSP(), Device());
    EXPECT_FALSE(App()->IsStarted());
    ZVSoundManualStatus s = Status();
    EXPECT_EQ(s.renderSize, 10240u);
    EXPECT_EQ(s.captureSize, 1280u);
    EXPECT_FALSE(s.renderStarted);

    EXPECT_EQ(server->StartDXAudio(0), 1);
    EXPECT_EQ(server->StartDXAudio(0), 1);
    EXPECT_EQ(server->StartDXAudio(1), 1);
    EXPECT_EQ(App()->GetClientCount(), 2);
    EXPECT_TRUE(App()->IsStarted());
    s = Status();
    EXPECT_TRUE(s.renderStarted);
    EXPECT_TRUE(s.captureStarted);
    EXPECT_TRUE(Channel(0)->IsSoundDeviceAttached());
    EXPECT_EQ(Channel(0)->m_peerDSP, Device());

    server->StopDXAudio(0);
    EXPECT_TRUE(App()->IsStarted());
    server->StopDXAudio(1);
    EXPECT_FALSE(App()->IsStarted());
    s = Status();
    EXPECT_FALSE(s.renderStarted);
    EXPECT_FALSE(s.captureStarted);
    EXPECT_TRUE(s.renderOpen);
    EXPECT_FALSE(Channel(1)->IsSoundDeviceAttached());
    EXPECT_EQ(Channel(1)->m_peerDSP, nullptr);
    // Stopping a channel that is not on the device changes nothing.
    EXPECT_EQ(server->StopDXAudio(1), 1);
}

// Far-end frames come out of the speaker in order and whole; the first lands `delay` frames past
// the play cursor of the write that placed it, whatever the key says within 1..4 (2 outside).
TEST_F(DxSound, FarAudioPlaysInOrderThePlaybackDelayPastThePlayCursor)
{
    struct Case {
        const char* key;
        int delay;
    };
    for (const Case& c : {Case{"1", 1}, Case{"2", 2}, Case{"4", 4}, Case{"0", 2}, Case{"9", 2}}) {
        SCOPED_TRACE(c.key);
        SetKey("zvsrv.sip.dx.playback.delay", c.key);
        ASSERT_NE(Device(), nullptr);
        ASSERT_EQ(server->StartDXAudio(0), 1);
        EXPECT_EQ(App()->GetPlaybackDelay(), c.delay);
        TakeRendered();
        Tick();
        TakeRendered();
        const DWORD playAtWrite = Status().playCursor;
        PutFar(SequenceFrame(0));
        // The next tick draws frame 0 from the pipe into the ring and writes it.
        Device()->Process(MediaTick());
        EXPECT_EQ((App()->GetRenderPosition() + 10240 - kF - playAtWrite) % 10240, (DWORD)(c.delay * kF));
        for (int k = 1; k < 30; k++) {
            PutFar(SequenceFrame(k));
            Tick();
        }
        const std::vector<short> out = TakeRendered();
        const long at = FindFrame(out, 0);
        ASSERT_GE(at, 0);
        EXPECT_EQ(at, (long)c.delay * kS);
        // Every later frame follows without a gap.
        for (int k = 1; k < 25; k++)
            EXPECT_EQ(FindFrame(out, k), at + (long)k * kS) << k;
        server->StopDXAudio(0);
    }
}

// Without far-end audio silence is rendered every tick; without a microphone the joined calls
// get a silent frame every tick, counted 1, 2, 3...
TEST_F(DxSound, NoCaptureDeviceSendsSilenceEveryTick)
{
    ZVSoundManualConfig cfg;
    cfg.refuseCapture = true;
    ZVSoundManualConfigure(device.c_str(), cfg);
    ASSERT_NE(Device(), nullptr);
    EXPECT_EQ(App()->GetCaptureBuffer(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    Ticks(11);
    ASSERT_EQ(probe.sent.size(), 10u);
    for (const auto& f : probe.sent) {
        ASSERT_EQ(f.size(), (size_t)kF);
        for (BYTE b : f)
            ASSERT_EQ(b, 0);
    }
    EXPECT_EQ(App()->GetFrameCounter(), 12);
    EXPECT_EQ(App()->GetByteCounter(), 11u * kF);
    const std::vector<short> out = TakeRendered();
    EXPECT_EQ(out.size(), 11u * kS);
    for (short v : out)
        ASSERT_EQ(v, 0);
    // A play-only phone stops its render buffer with its last client, rather than loop it.
    server->StopDXAudio(0);
    EXPECT_FALSE(Status().renderStarted);
}

// Echo mode 0 sends the microphone as captured; the capture mute sends silence, also when it was
// set before the device existed.
TEST_F(DxSound, MicrophonePassesUnchangedAndMuteSilencesIt)
{
    server->SetDxCaptureMute(1);
    ASSERT_NE(Device(), nullptr);
    EXPECT_TRUE(App()->GetCaptureMute());
    ASSERT_EQ(server->StartDXAudio(0), 1);
    for (int k = 0; k < 6; k++)
        FeedMic(SequenceFrame(k));
    Ticks(4);
    ASSERT_GE(probe.sent.size(), 2u);
    for (BYTE b : probe.sent[1])
        ASSERT_EQ(b, 0);
    server->SetDxCaptureMute(0);
    EXPECT_EQ(server->GetDxCaptureMute(), 0);
    probe.sent.clear();
    for (int k = 0; k < 10; k++)
        FeedMic(SequenceFrame(100 + k));
    Ticks(6);
    bool found = false;
    for (const auto& f : probe.sent)
        found = found || Samples(f) == SequenceFrame(100);
    EXPECT_TRUE(found);
}

// Twelve frames queued at once: the next render write plays the oldest and drops all but the
// playback delay's newest two, logged; those two follow without a gap.
TEST_F(DxSound, RenderRingTooFarAheadKeepsOnlyThePlaybackDelay)
{
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    TakeRendered();
    sdp_test::LogCapture log;
    for (int k = 0; k < 12; k++)
        App()->PutRenderData(reinterpret_cast<const BYTE*>(SequenceFrame(k).data()), kF);
    Tick();
    EXPECT_EQ(App()->GetRenderRing()->GetDataLen(), 2u * kF);
    EXPECT_EQ(App()->GetRenderDrops(), 9u);
    EXPECT_EQ(log.Count("m_hRTBufRender is greater than 200ms length. Reset!"), 1);
    Ticks(6);
    const std::vector<short> out = TakeRendered();
    const long at = FindFrame(out, 0);
    ASSERT_GE(at, 0);
    EXPECT_EQ(FindFrame(out, 10), at + kS);
    EXPECT_EQ(FindFrame(out, 11), at + 2 * kS);
    EXPECT_EQ(FindFrame(out, 1), -1);
}

// Ten simulated minutes with the microphone stalled: the echo reference stays within 10 frames,
// the rings keep their size, and the stall is logged once; capture then resumes in step.
TEST_F(DxSound, StalledCaptureForTenMinutesKeepsMemoryFlat)
{
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    Ticks(50);
    sdp_test::LogCapture log;
    uint32_t capacity[3] = {App()->GetRenderRing()->GetCapacity(), App()->GetReferenceRing()->GetCapacity(),
                            App()->GetCaptureRing()->GetCapacity()};
    const size_t sentBefore = probe.sent.size();
    for (int i = 0; i < 10 * 60 * 50; i++) {
        PutFar(SequenceFrame(i % 50));
        Tick(kF, 0);
        if (i % 3000 == 0)
            TakeRendered();
    }
    EXPECT_LE(App()->GetReferenceRing()->GetDataLen(), 10u * kF);
    EXPECT_EQ(App()->GetRenderRing()->GetCapacity(), capacity[0]);
    EXPECT_EQ(App()->GetReferenceRing()->GetCapacity(), capacity[1]);
    EXPECT_EQ(App()->GetCaptureRing()->GetCapacity(), capacity[2]);
    EXPECT_LE(Status().renderedQueued, 160000u);
    EXPECT_EQ(probe.sent.size(), sentBefore + 1);  // the frame sent by the last tick before the stall
    EXPECT_GT(App()->GetReferenceDrops(), 29000u);
    EXPECT_EQ(log.Count("the oldest echo reference is dropped"), 1);
    Ticks(5);
    // Each tick draws the frame the one before sent.
    EXPECT_EQ(probe.sent.size(), sentBefore + 5);
}

// A lost render buffer is restored and the frame still written; other lock failures drop the
// frame's playback with their cause, while the echo reference and the position move on.
TEST_F(DxSound, RenderLockFailuresAreLoggedAndTheCycleMovesOn)
{
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    Ticks(2);
    sdp_test::LogCapture log;
    ZVSoundManualFailLocks(device.c_str(), ZV_SOUND_RENDER, ZV_SOUND_BUFFER_LOST, 1);
    DWORD before = App()->GetRenderPosition();
    Tick();
    EXPECT_EQ(App()->GetRenderPosition(), (before + kF) % 10240);
    ZVSoundManualFailLocks(device.c_str(), ZV_SOUND_RENDER, ZV_SOUND_INVALID_PARAM, 1);
    before = App()->GetRenderPosition();
    Tick();
    EXPECT_EQ(App()->GetRenderPosition(), (before + kF) % 10240);
    ZVSoundManualFailLocks(device.c_str(), ZV_SOUND_CAPTURE, ZV_SOUND_INVALID_CALL, 1);
    Tick();
    EXPECT_EQ(log.Count("Render Buffer Lost!"), 1);
    EXPECT_EQ(log.Count("Cannot lock DirecSound secondary buffer"), 1);
    EXPECT_EQ(log.Count("An invalid parameter was passed to the returning function."), 1);
    EXPECT_EQ(log.Count("cannot lock capture buffer"), 1);
}

// A µ-law server: the far end's µ-law frames are expanded at the device, the microphone goes out
// as 160 µ-law bytes a frame.
TEST_F(DxSound, G711LineIsConvertedAtTheDevice)
{
    server->m_mediaFormat[0] = ZV_CODING_ULAW;
    ASSERT_NE(Device(), nullptr);
    EXPECT_EQ(App()->GetLineCoding(), ZV_CODING_ULAW);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    std::vector<BYTE> mu(kS);
    for (int i = 0; i < kS; i++)
        mu[(size_t)i] = (BYTE)(i + 20);
    std::vector<short> expanded(kS);
    ulaw2linear(mu.data(), kS, expanded.data());
    std::vector<short> mic(kS, 1000);
    for (int k = 0; k < 8; k++) {
        App()->PutRenderData(mu.data(), kS);
        FeedMic(mic);
        Tick();
    }
    const std::vector<short> out = TakeRendered();
    bool found = false;
    for (size_t i = 0; i + kS <= out.size() && !found; i += kS)
        found = memcmp(&out[i], expanded.data(), kS * 2) == 0;
    EXPECT_TRUE(found);
    ASSERT_GE(probe.sent.size(), 3u);
    EXPECT_EQ(probe.sent[2].size(), (size_t)kS);
    EXPECT_EQ(probe.sent[2][0], ZVLinearToULaw(1000));
    server->m_mediaFormat[0] = ZV_CODING_LINEAR_ALT;
}

// The tick of the sound DSP keeps its 20 ms pace across the wrap of the 32-bit tick count. The
// device is threadless: this thread ticks it on a clock that moves only by its steps, however
// long the machine keeps it from running.
TEST_F(DxSound, TickKeepsPaceAcrossTheTickCountWrap)
{
    DWORD now = 0xFFFFFFFFu - 200;
    ZVHoldThreadTicks(now);
    struct Release {
        ~Release() { ZVReleaseThreadTicks(); }
    } release;
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    Device()->StartTick(20);
    const WORD first = App()->GetFrameCounter();
    DWORD wait = 0;
    for (int i = 0; i < 40; i++) {
        now += 20;
        ZVHoldThreadTicks(now);
        ZVSoundManualAdvance(device.c_str(), kF, kF);
        ASSERT_TRUE(Device()->MsUntilNextDue(&wait));
        EXPECT_EQ(wait, 0u);
        Device()->ProcessTimers();
        ASSERT_TRUE(Device()->MsUntilNextDue(&wait));
        EXPECT_LE(wait, 20u);
        EXPECT_GT(wait, 0u);
    }
    EXPECT_EQ((WORD)(App()->GetFrameCounter() - first), 40);
}

// Restart re-creates the devices with the current keys and carries on with the same clients.
TEST_F(DxSound, RestartRecreatesTheDevicesForTheClients)
{
    ASSERT_NE(Device(), nullptr);
    ASSERT_EQ(server->StartDXAudio(0), 1);
    Ticks(3);
    const std::string second = device + "b";
    SetKey("zvsrv.sip.dxsound.device", "manual:" + second);
    EXPECT_EQ(server->RestartDxSound(), 1);
    ZVSoundManualStatus s;
    ASSERT_TRUE(ZVSoundManualGetStatus(second.c_str(), &s));
    EXPECT_TRUE(s.renderStarted);
    EXPECT_TRUE(s.captureStarted);
    EXPECT_TRUE(App()->IsStarted());
    EXPECT_EQ(App()->GetClientCount(), 1);
}

// The device keys choose among the listed devices: an index (the second entry for "1", logged
// as number 2), a part of a description, an index beyond the list (the default); only the capture
// key set leaves playback on the default. ALSA's default is a null PCM here, never the card.
TEST_F(DxSound, KeysChooseTheDevices)
{
    const std::string conf = dir.File("asound.conf");
    std::ofstream(conf) << "</usr/share/alsa/alsa.conf>\npcm.!default { type null }\n";
    setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
    snd_config_update_free_global();
    const std::string a = device + "A", b = device + "B";
    ZVSoundDeviceInfo list[2] = {};
    snprintf(list[0].id, sizeof(list[0].id), "manual:%s", a.c_str());
    snprintf(list[0].description, sizeof(list[0].description), "Front speaker");
    snprintf(list[1].id, sizeof(list[1].id), "manual:%s", b.c_str());
    snprintf(list[1].description, sizeof(list[1].description), "USB headset");
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, list, 2);
    ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, list, 2);
    struct Case {
        const char* device;
        const char* playback;
        const char* capture;
        const char* renderOn;   // manual device expected to render; null: neither
        const char* captureOn;  // manual device expected to capture; null: neither
        const char* line;
    };
    const Case cases[] = {
        {"1", "", "", "B", "B", "Playback Device(2):USB headset will play sound."},
        {"headset", "", "", "B", "B", "Capture Device(2):USB headset will record sound."},
        {"", "Front", "", "A", nullptr, "Playback Device(1):Front speaker will play sound."},
        {"", "", "USB", nullptr, "B", "Capture Device(2):USB headset will record sound."},
        {"7", "", "", nullptr, nullptr, "Playback Device(2):USB headset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.device) + "/" + c.playback + "/" + c.capture);
        ZVSoundManualReset();
        SetKey("zvsrv.sip.dxsound.device", c.device);
        SetKey("zvsrv.sip.dxsound.device.playback", c.playback);
        SetKey("zvsrv.sip.dxsound.device.capture", c.capture);
        sdp_test::LogCapture log;
        server->GetDxDSP(true, true);
        ZVSoundManualStatus sa, sb;
        ZVSoundManualGetStatus(a.c_str(), &sa);
        ZVSoundManualGetStatus(b.c_str(), &sb);
        const std::string renderOn = c.renderOn ? c.renderOn : "";
        const std::string captureOn = c.captureOn ? c.captureOn : "";
        EXPECT_EQ(sa.renderOpen, renderOn == "A");
        EXPECT_EQ(sb.renderOpen, renderOn == "B");
        EXPECT_EQ(sa.captureOpen, captureOn == "A");
        EXPECT_EQ(sb.captureOpen, captureOn == "B");
        EXPECT_GE(log.Count(c.line), 1);
        // What no entry serves is ALSA's default.
        if (!c.renderOn)
            EXPECT_STREQ(App()->GetRenderBuffer()->Backend(), "alsa");
        server->DestroyDxDSP();
    }
    unsetenv("ALSA_CONFIG_PATH");
    snd_config_update_free_global();
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, nullptr, -1);
    ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, nullptr, -1);
}

// The phone model makes the device at Init; DestroyAll takes it away with the main DSP.
TEST(DxSoundModel, PhoneModelMakesTheDeviceAtInit)
{
    CZVDxDSP::SetThreadless(true);
    SetKey("zvsrv.sip.server.model", "0");
    SetKey("zvsrv.sip.dxsound.device", "null:");
    SetKey("zvsrv.sip.boardnum.per.server", "0");
    auto* s = new ZVSIPAPI::CZVSIPServer();
    s->Init();
    EXPECT_NE(s->GetDxSoundApp(), nullptr);
    EXPECT_NE(s->GetMainDSP(), nullptr);
    EXPECT_EQ(s->GetMainDSP()->GetPeriod(), 20u);
    s->DestroyAll();
    EXPECT_EQ(s->GetMainDSP(), nullptr);
    delete s;
    SetKey("zvsrv.sip.server.model", "1");
    SetKey("zvsrv.sip.dxsound.device", "");
    SetKey("zvsrv.sip.boardnum.per.server", "1");
    CZVDxDSP::SetThreadless(false);
}
