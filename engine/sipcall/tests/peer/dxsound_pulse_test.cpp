// The sound cycle on a device that paces itself: a PulseAudio null sink at 8000 Hz mono on a
// private socket, played into through ALSA's pulse plugin and captured back from its monitor.
// The sound-device DSP runs on its own thread for 10 s with a tone fed to its input pipe.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVConfig.h"
#include "ZVDxDSP.h"
#include "ZVObjectFactory.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "ZVSIPSoundApp.h"
#include "peer_util.h"
#include "pulse_null_sink.h"
#include "zvsound.h"

namespace {

using namespace ZVPeer;

constexpr int kS = 160;

void Key(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

// Feeds a 1 kHz tone at -20 dBFS into the DSP's input pipe once a tick, counts the ticks, and
// keeps the near frames the cycle sent.
class CToneFeeder : public CZVDSPApp {
public:
    void OnTick(DWORD, const BYTE*, int) override
    {
        short frame[kS];
        for (int i = 0; i < kS; i++, m_phase++)
            frame[i] = (short)std::lround(4634.0 * std::sin(2.0 * M_PI * 1000.0 * m_phase / 8000.0));
        GetDSP()->PutInput(this, 0, 0, frame, (int)sizeof(frame));
        ticks++;
    }
    void OnOutputFrame(WORD, DWORD, const BYTE* data, int length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto* s = reinterpret_cast<const short*>(data);
        sent.insert(sent.end(), s, s + length / 2);
    }
    std::atomic<int> ticks{0};
    std::mutex mutex;
    std::vector<short> sent;

private:
    long m_phase = 0;
};

class DxSoundPulse : public PulseNullSinkSuite {};

// Ten seconds of the cycle: 500 +- 5 ticks, and the tone played comes back from the monitor into
// the sent frames at its level.
TEST_F(DxSoundPulse, TenSecondsOfTheCycleKeepPaceAndLevel)
{
    Key("zvsrv.set.process.priority", "0");
    Key("zvsrv.sip.ip.address", "127.0.0.1");
    Key("zvsrv.sip.ip.port", "0");
    Key("zvsrv.sip.boardnum.per.server", "0");
    Key("zvsrv.sip.server.model", "1");
    Key("zvsrv.sip.echo.can.enabled", "0");
    Key("zvsrv.sip.dxsound.device", "");
    Key("zvsrv.sip.dxsound.device.playback", "zvq");
    Key("zvsrv.sip.dxsound.device.capture", "zvqmon");
    ZVObjectFactory record{ZVCreateObject, ZVDestroyObject};
    ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
    ZVSetObjectFactory(&record);
    auto* server = new ZVSIPAPI::CZVSIPServer();
    ASSERT_TRUE(server->Init());
    CToneFeeder feeder;
    CZVDSP* dsp = server->GetDxDSP(true, true);
    ASSERT_NE(dsp, nullptr);
    ASSERT_NE(server->GetDxSoundApp()->GetCaptureBuffer(), nullptr);
    EXPECT_STREQ(server->GetDxSoundApp()->GetRenderBuffer()->Backend(), "alsa");
    dsp->AddApp(&feeder);
    ASSERT_EQ(server->StartDXAudio(-1), 1);
    const int before = feeder.ticks.load();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const int ticks = feeder.ticks.load() - before;
    server->StopDXAudio(-1);
    dsp->RemoveApp(&feeder);
    const DWORD recoveries = server->GetDxSoundApp()->GetCaptureBuffer()->Recoveries() +
                             server->GetDxSoundApp()->GetRenderBuffer()->Recoveries();
    server->DestroyAll();
    delete server;
    ZVSetObjectFactory(nullptr);
    ZVBindObjectMaker(nullptr, nullptr);
    Key("zvsrv.sip.dxsound.device.playback", "");
    Key("zvsrv.sip.dxsound.device.capture", "");
    Key("zvsrv.sip.echo.can.enabled", "3");
    Key("zvsrv.sip.boardnum.per.server", "1");

    fprintf(stderr, "paced sound cycle: %d ticks in 10 s, %u device recoveries\n", ticks, (unsigned)recoveries);
    EXPECT_NEAR(ticks, 500, 5);
    std::lock_guard<std::mutex> lock(feeder.mutex);
    ASSERT_GT(feeder.sent.size(), (size_t)8000 * 4);
    // The last 4 s: the tone has long come round.
    double sum = 0;
    const size_t from = feeder.sent.size() - 8000 * 4;
    for (size_t i = from; i < feeder.sent.size(); i++)
        sum += (double)feeder.sent[i] * feeder.sent[i];
    const double dbfs = 10.0 * std::log10(sum / (double)(feeder.sent.size() - from) / (32768.0 * 32768.0) + 1e-12);
    fprintf(stderr, "paced sound cycle: the tone came back at %.1f dBFS\n", dbfs);
    EXPECT_NEAR(dbfs, -20.0, 1.0);
}

}  // namespace
