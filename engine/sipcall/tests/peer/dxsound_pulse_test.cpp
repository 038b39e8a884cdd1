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
#include "zvsound.h"

namespace {

using namespace ZVPeer;

const char* const kPulse = "/usr/bin/pulseaudio";
const char* const kPactl = "/usr/bin/pactl";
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

class DxSoundPulse : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!HaveProgram(kPulse) || !HaveProgram(kPactl))
            return;
        s_dir = new CTempDir;
        const std::string d = s_dir->Path();
        mkdir((d + "/home").c_str(), 0700);
        mkdir((d + "/run").c_str(), 0700);
        setenv("HOME", (d + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (d + "/run").c_str(), 1);
        s_server = new CPeerProcess;
        s_server->Start({kPulse, "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                         "-L", "module-null-sink sink_name=q rate=8000 channels=1", "-L",
                         "module-native-protocol-unix auth-anonymous=1 socket=" + d + "/s"},
                        d + "/pulse.log");
        for (int i = 0; i < 50 && !s_ready; i++) {
            CPeerProcess pactl;
            pactl.Start({kPactl, "-s", "unix:" + d + "/s", "info"}, d + "/pactl.log");
            s_ready = pactl.Wait(5000) == 0;
            if (!s_ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        WriteFile(d + "/asound.conf",
                  "</usr/share/alsa/alsa.conf>\n"
                  "pcm.zvq { type pulse server \"unix:" + d + "/s\" device \"q\" hint { show on description \"Test speaker\" } }\n"
                  "pcm.zvqmon { type pulse server \"unix:" + d + "/s\" device \"q.monitor\" hint { show on description \"Test monitor\" } }\n");
        setenv("ALSA_CONFIG_PATH", (d + "/asound.conf").c_str(), 1);
        snd_config_update_free_global();
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
        delete s_dir;
        s_dir = nullptr;
        unsetenv("ALSA_CONFIG_PATH");
        snd_config_update_free_global();
    }
    void SetUp() override
    {
        if (!HaveProgram(kPulse) || !HaveProgram(kPactl))
            GTEST_SKIP() << "pulseaudio is not installed";
        ASSERT_TRUE(s_ready) << ReadFile(s_dir->File("pulse.log"));
    }
    static CTempDir* s_dir;
    static CPeerProcess* s_server;
    static bool s_ready;
};
CTempDir* DxSoundPulse::s_dir = nullptr;
CPeerProcess* DxSoundPulse::s_server = nullptr;
bool DxSoundPulse::s_ready = false;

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
