// A SIP server whose sound device is a manual one: the sound-device DSP runs no thread, and the
// test moves the device's cursors and ticks the DSP, 20 ms at a time. A probe on the DSP puts
// far-end frames into its input pipe and collects the near-end frames the cycle sends.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ZVDSP.h"
#include "ZVDxDSP.h"
#include "ZVEventInterface.h"
#include "ZVEventLines.h"
#include "ZVRTMB.h"
#include "ZVSIPSoundApp.h"
#include "audio_test_files.h"
#include "sdp_test_util.h"
#include "sipcall_fixture.h"
#include "zvsound.h"

namespace dxsound_test {

using namespace sipcall_test;

constexpr int kF = 320;  // bytes of a 20 ms frame
constexpr int kS = 160;  // samples of it

inline TZVEvent MediaTick()
{
    TZVEvent e{};
    e.type = ZV_EVENT_MEDIA_TICK;
    return e;
}

// Frame k of a sequence whose samples all differ from those of other frames (never 0).
inline std::vector<short> SequenceFrame(int k)
{
    std::vector<short> f(kS);
    for (int i = 0; i < kS; i++)
        f[(size_t)i] = (short)(1 + (k * kS + i) % 30000);
    return f;
}

// Puts far-end frames into the sound DSP's input pipe and keeps what the DSP draws from its
// output pipe: the near-end frames the cycle sent.
class Probe : public CZVDSPApp {
public:
    void OnOutputFrame(WORD, DWORD, const BYTE* data, int length) override
    {
        sent.emplace_back(data, data + length);
    }
    std::vector<std::vector<BYTE>> sent;
};

struct EventLog {
    std::mutex mutex;
    std::vector<std::string> lines;
    static void Receive(void* context, int, const char* line)
    {
        auto* self = static_cast<EventLog*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.emplace_back(line);
    }
    std::vector<std::string> With(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos)
                out.push_back(l);
        return out;
    }
};

class DxFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        static std::atomic<int> serial{0};
        device = "zvdx" + std::to_string(getpid()) + "_" + std::to_string(++serial);
        ZVSoundManualReset();
        CZVDxDSP::SetThreadless(true);
        SetKey("zvsrv.sip.dxsound.device", "manual:" + device);
        SetKey("zvsrv.sip.dxsound.device.playback", "");
        SetKey("zvsrv.sip.dxsound.device.capture", "");
        SetKey("zvsrv.sip.echo.can.enabled", std::to_string(EchoMode()));
        SetKey("zvphone.audio.record.rootdir", dir.path);
        SetKey("zvphone.audio.record.enabled", "0");
        SetKey("zvsrv.sip.dx.playback.delay", "2");
        SetKey("zvsrv.sip.on.dx.audio", "0");
        ZVSoundManualConfigure(device.c_str(), Config());
        SetLoopbackServerKeys();
        SetKey("zvsrv.sip.boardnum.per.server", "1");
        SetKey("zvsrv.sip.channum.per.span", "4");
        const uint16_t rtp = FreeEvenRun(64);
        ASSERT_NE(rtp, 0);
        SetKey("zvsrv.sip.rtpstartrange", std::to_string(rtp));
        SetKey("zvsrv.sip.rtpendrange", std::to_string(rtp + 63));
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ASSERT_TRUE(server->StartAll());
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        ZV_EVT_SetReceiver(&EventLog::Receive, &events);
    }
    void TearDown() override
    {
        if (server) {
            server->DestroyDxDSP();
            server->StopAll();
            server->DestroyAll();
            delete server;
            server = nullptr;
        }
        CZVSIPAPICC::ClearAbandoned();
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
        SetKey("zvsrv.sip.rtpstartrange", "28400");
        SetKey("zvsrv.sip.rtpendrange", "30000");
        SetKey("zvsrv.sip.channum.per.span", "2");
        ZV_EVT_SetReceiver(nullptr, nullptr);
        ZVClearNetCmdServer();
        ZVSetRawAudioHook(nullptr, nullptr);
        CZVDxDSP::SetThreadless(false);
        ZVSoundManualReset();
        SetKey("zvsrv.sip.dxsound.device", "");
        SetKey("zvsrv.sip.echo.can.enabled", "3");
        SetKey("zvphone.audio.record.enabled", "0");
        SetKey("zvsrv.sip.on.dx.audio", "0");
        SetKey("zvsrv.sip.dx.playback.delay", "2");
    }
    virtual int EchoMode() const { return 0; }
    virtual ZVSoundManualConfig Config() const { return ZVSoundManualConfig{}; }

    // The sound device made and the probe on its DSP.
    CZVDxDSP* Device()
    {
        auto* dsp = static_cast<CZVDxDSP*>(server->GetDxDSP(true, true));
        if (dsp && !probeAdded) {
            dsp->AddApp(&probe);
            probeAdded = true;
        }
        return dsp;
    }
    CZVDXSoundApp* App() { return server->GetDxSoundApp(); }
    // One 20 ms step: the device moves on, then the DSP ticks.
    void Tick(DWORD render = kF, DWORD capture = kF)
    {
        ZVSoundManualAdvance(device.c_str(), render, capture);
        Device()->Process(MediaTick());
    }
    void Ticks(int n)
    {
        for (int i = 0; i < n; i++)
            Tick();
    }
    void PutFar(const std::vector<short>& frame)
    {
        Device()->GetInputPipe()->Put(&probe, 0, 0, frame.data(), (int)(frame.size() * 2));
    }
    void FeedMic(const std::vector<short>& samples)
    {
        ZVSoundManualFeedCapture(device.c_str(), samples.data(), samples.size());
    }
    std::vector<short> TakeRendered()
    {
        std::vector<short> out(Status().renderedQueued / 2 + kS);
        out.resize(ZVSoundManualTakeRendered(device.c_str(), out.data(), out.size()));
        return out;
    }
    ZVSoundManualStatus Status()
    {
        ZVSoundManualStatus s;
        ZVSoundManualGetStatus(device.c_str(), &s);
        return s;
    }
    static std::vector<short> Samples(const std::vector<BYTE>& bytes)
    {
        std::vector<short> s(bytes.size() / 2);
        memcpy(s.data(), bytes.data(), s.size() * 2);
        return s;
    }

    CZVSIPAPIChan* Channel(int i) { return dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(i)); }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    ZVObjectFactory m_record{ZVCreateObject, ZVDestroyObject};
    std::string device;
    zvaudiotest::TempDir dir{"zvdxsound"};
    Probe probe;
    bool probeAdded = false;
    EventLog events;
};

}  // namespace dxsound_test
