// The sound cycle on a device that paces itself: a PulseAudio null sink at 8000 Hz mono on a
// private socket, played into and captured back from its monitor through ALSA's pulse plugin.
//   Tick lateness: how long after its due millisecond each 20 ms tick of the sound-device DSP
//   ran, over 10 s (median, 99th percentile), beside a bare thread sleeping to the same absolute
//   20 ms deadlines.
//   Capture-to-send latency: a click written into the sink, until the near frame holding it is
//   put into the DSP's output pipe; beside it, a bare reader of 20 ms snd_pcm_readi calls on the
//   monitor. Both clicks come from the same writer.
// Without pulseaudio (or when it does not start) the benchmarks skip with a message.
#include <alsa/asoundlib.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVConfig.h"
#include "ZVDxDSP.h"
#include "ZVSIPSoundApp.h"
#include "zvsound.h"
#include "zvtick.h"

extern char** environ;

namespace {

constexpr int kFrame = 160;
constexpr uint64_t kRunUs = 10 * 1000000ULL;
constexpr int kClicks = 20;
constexpr uint64_t kClickGapUs = 500000;
constexpr short kClickLevel = 16000, kDetectLevel = 8000;

// ---- the private PulseAudio server

int Spawn(const std::vector<std::string>& args, const std::string& out)
{
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

class CPulse {
public:
    // Empty when ready; else why not.
    std::string Start()
    {
        if (access("/usr/bin/pulseaudio", X_OK) != 0 || access("/usr/bin/pactl", X_OK) != 0)
            return "pulseaudio is not installed";
        char tmpl[] = "/tmp/zvbenchpulseXXXXXX";
        if (!mkdtemp(tmpl))
            return "no temporary folder";
        m_dir = tmpl;
        mkdir((m_dir + "/home").c_str(), 0700);
        mkdir((m_dir + "/run").c_str(), 0700);
        setenv("HOME", (m_dir + "/home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_dir + "/run").c_str(), 1);
        m_pid = Spawn({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                       "--disable-shm=yes", "-L", "module-null-sink sink_name=q rate=8000 channels=1", "-L",
                       "module-native-protocol-unix auth-anonymous=1 socket=" + m_dir + "/s"},
                      m_dir + "/pulse.log");
        if (m_pid <= 0)
            return "pulseaudio cannot be started";
        bool ready = false;
        for (int i = 0; i < 50 && !ready; i++) {
            const int pactl = Spawn({"/usr/bin/pactl", "-s", "unix:" + m_dir + "/s", "info"}, m_dir + "/pactl.log");
            int status = -1;
            if (pactl > 0)
                waitpid(pactl, &status, 0);
            ready = pactl > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (!ready)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (!ready)
            return "pulseaudio did not answer (see " + m_dir + "/pulse.log)";
        const std::string conf = m_dir + "/asound.conf";
        FILE* f = fopen(conf.c_str(), "w");
        if (!f)
            return "cannot write " + conf;
        fprintf(f,
                "</usr/share/alsa/alsa.conf>\n"
                "pcm.zvq { type pulse server \"unix:%s/s\" device \"q\" }\n"
                "pcm.zvqmon { type pulse server \"unix:%s/s\" device \"q.monitor\" }\n",
                m_dir.c_str(), m_dir.c_str());
        fclose(f);
        setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
        snd_config_update_free_global();
        return "";
    }
    ~CPulse()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (!m_dir.empty()) {
            const std::string cmd = "rm -rf '" + m_dir + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "cannot remove %s\n", m_dir.c_str());
        }
    }

private:
    std::string m_dir;
    int m_pid = -1;
};

// The server for the whole run, or why there is none.
const std::string& PulseProblem()
{
    static CPulse pulse;
    static const std::string problem = pulse.Start();
    return problem;
}

void Report(benchmark::State& state, std::vector<uint32_t>& us)
{
    if (us.empty()) {
        state.SkipWithError("nothing measured");
        return;
    }
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["max_us"] = us.back();
    state.counters["count"] = (double)us.size();
}

// ---- the sound-device DSP on the sink

// Times each tick, and each near frame the cycle sends that holds a click.
class CTimingApp : public CZVDSPApp {
public:
    void OnTick(DWORD, const BYTE*, int) override
    {
        if (ticks.size() < ticks.capacity())
            ticks.push_back(ZVMonotonicUs());
    }
    void OnOutputFrame(WORD, DWORD, const BYTE* data, int length) override
    {
        const auto* s = reinterpret_cast<const short*>(data);
        for (int i = 0; i < length / 2; i++)
            if (s[i] > kDetectLevel || s[i] < -kDetectLevel) {
                heard.store(ZVMonotonicUs());
                return;
            }
    }
    // The near frames as the cycle hands them to the output pipe (the raw-audio event comes
    // right before the put); the pipe itself is drawn a tick later, by the joined channels.
    static void RawAudio(void* context, int slot, int, int, BYTE* data, int length, WORD, DWORD, int64_t)
    {
        if (slot != ZV_RAW_AUDIO_NEAR)
            return;
        auto* self = static_cast<CTimingApp*>(context);
        const auto* s = reinterpret_cast<const short*>(data);
        for (int i = 0; i < length / 2; i++)
            if (s[i] > kDetectLevel || s[i] < -kDetectLevel) {
                self->put.store(ZVMonotonicUs());
                return;
            }
    }
    std::vector<uint64_t> ticks;
    std::atomic<uint64_t> heard{0};
    std::atomic<uint64_t> put{0};
};

// The sound-device DSP with its sound application on the sink, running on its own thread. The
// probe ticks before the sound application (it sees when the tick began) or after it (it draws
// the near frame of the same tick).
struct CSoundDevice {
    CZVDxDSP dsp{nullptr};
    CZVDXSoundApp app{nullptr};
    CSoundDevice(CTimingApp* probe, bool probeFirst)
    {
        if (probeFirst)
            dsp.AddApp(probe);
        CZVCfgInterface::SetString("zvsrv.sip.dxsound.device", "");
        CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "zvq");
        CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.capture", "zvqmon");
        dsp.AddApp(&app);
        ZVSoundSettings s;
        s.echoMode = 0;
        s.onDxAudio = 3;
        app.SetSettings(s);
        ZVSetRawAudioHook(&CTimingApp::RawAudio, probe);
        const int format[3] = {7, 3, 112};
        app.SetFormat(nullptr, format, 20);
        if (!probeFirst)
            dsp.AddApp(probe);
        dsp.StartTick(20);
        app.AddClient(nullptr);
        m_probe = probe;
    }
    ~CSoundDevice()
    {
        dsp.StopTick();
        ZVSetRawAudioHook(nullptr, nullptr);
        app.RemoveClient(nullptr);
        dsp.RemoveApp(m_probe);
        dsp.RemoveApp(&app);
        CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "");
        CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.capture", "");
    }
    CZVDSPApp* m_probe;
};

// Lateness of ticks due every 20 ms from the best-aligned start: a tick is measured against the
// schedule its earliest tick (less its index's periods) sets, on the millisecond.
std::vector<uint32_t> TickLateness(const std::vector<uint64_t>& ticks)
{
    uint64_t base = UINT64_MAX;
    for (size_t k = 0; k < ticks.size(); k++)
        base = std::min<uint64_t>(base, ticks[k] - 20000ULL * k);
    base = base / 1000 * 1000;
    std::vector<uint32_t> us;
    for (size_t k = 0; k < ticks.size(); k++)
        us.push_back((uint32_t)(ticks[k] - (base + 20000ULL * k)));
    return us;
}

void BM_SoundTick_20ms_Lateness(benchmark::State& state)
{
    if (!PulseProblem().empty()) {
        state.SkipWithError(PulseProblem().c_str());
        return;
    }
    for (auto _ : state) {
        CTimingApp probe;
        probe.ticks.reserve(kRunUs / 20000 + 100);
        std::vector<uint64_t> ticks;
        {
            CSoundDevice device(&probe, true);
            std::this_thread::sleep_for(std::chrono::microseconds(kRunUs + 500000));
            device.dsp.StopTick();
            ticks = probe.ticks;
        }
        // The first half second settles the device.
        if (ticks.size() > 25)
            ticks.erase(ticks.begin(), ticks.begin() + 25);
        if (ticks.size() > kRunUs / 20000)
            ticks.resize(kRunUs / 20000);
        std::vector<uint32_t> us = TickLateness(ticks);
        Report(state, us);
    }
}
BENCHMARK(BM_SoundTick_20ms_Lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: a bare thread sleeping to absolute 20 ms deadlines.
void BM_Ref_AbsoluteSleep_20ms_Lateness(benchmark::State& state)
{
    for (auto _ : state) {
        std::vector<uint32_t> us;
        us.reserve(kRunUs / 20000 + 10);
        std::thread th([&] {
            uint64_t due = (ZVMonotonicUs() / 1000 + 1) * 1000;
            const uint64_t end = due + kRunUs;
            while (due < end) {
                struct timespec ts;
                ts.tv_sec = (time_t)(due / 1000000);
                ts.tv_nsec = (long)(due % 1000000) * 1000L;
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
                us.push_back((uint32_t)(ZVMonotonicUs() - due));
                due += 20000;
            }
        });
        th.join();
        Report(state, us);
    }
}
BENCHMARK(BM_Ref_AbsoluteSleep_20ms_Lateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- clicks

// Writes 20 ms frames of silence into the sink, paced by it, with a click every half second;
// waits for heard to move past each click's time and keeps the delays.
std::vector<uint32_t> Clicks(const std::atomic<uint64_t>& heard)
{
    std::vector<uint32_t> us;
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, "zvq", SND_PCM_STREAM_PLAYBACK, 0) < 0)
        return us;
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 8000, 1, 60000) < 0) {
        snd_pcm_close(pcm);
        return us;
    }
    short silence[kFrame] = {}, click[kFrame] = {};
    for (int i = 0; i < 40; i++)
        click[i] = (i & 1) ? kClickLevel : (short)-kClickLevel;
    uint64_t sent = 0, nextClick = ZVMonotonicUs() + 1000000;
    for (int frames = 0; us.size() < (size_t)kClicks && frames < 5000; frames++) {
        const uint64_t now = ZVMonotonicUs();
        if (sent && heard.load() >= sent) {
            us.push_back((uint32_t)(heard.load() - sent));
            sent = 0;
            nextClick = now + kClickGapUs;
        }
        const bool clickNow = !sent && now >= nextClick;
        if (clickNow)
            sent = ZVMonotonicUs();
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, clickNow ? click : silence, kFrame);
        if (n < 0)
            snd_pcm_recover(pcm, (int)n, 1);
        if (sent && ZVMonotonicUs() - sent > 2000000)
            sent = 0;  // lost: the next one
    }
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    return us;
}

void BM_SoundClick_CaptureToSend(benchmark::State& state)
{
    if (!PulseProblem().empty()) {
        state.SkipWithError(PulseProblem().c_str());
        return;
    }
    for (auto _ : state) {
        CTimingApp probe;
        CSoundDevice device(&probe, false);
        std::vector<uint32_t> us = Clicks(probe.put);
        Report(state, us);
    }
}
BENCHMARK(BM_SoundClick_CaptureToSend)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: a bare reader of 20 ms snd_pcm_readi calls on the monitor, asking for the same
// 120 ms latency as the sound layer's ALSA backend.
void BM_Ref_MonitorReader_ClickLatency(benchmark::State& state)
{
    if (!PulseProblem().empty()) {
        state.SkipWithError(PulseProblem().c_str());
        return;
    }
    for (auto _ : state) {
        snd_pcm_t* pcm = nullptr;
        if (snd_pcm_open(&pcm, "zvqmon", SND_PCM_STREAM_CAPTURE, 0) < 0 ||
            snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 8000, 1, 120000) < 0) {
            state.SkipWithError("the monitor cannot be opened");
            return;
        }
        std::atomic<uint64_t> heard{0};
        std::atomic<bool> stop{false};
        std::thread reader([&] {
            short frame[kFrame];
            while (!stop.load()) {
                snd_pcm_sframes_t n = snd_pcm_readi(pcm, frame, kFrame);
                if (n < 0) {
                    snd_pcm_recover(pcm, (int)n, 1);
                    continue;
                }
                for (snd_pcm_sframes_t i = 0; i < n; i++)
                    if (frame[i] > kDetectLevel || frame[i] < -kDetectLevel) {
                        heard.store(ZVMonotonicUs());
                        break;
                    }
            }
        });
        std::vector<uint32_t> us = Clicks(heard);
        stop.store(true);
        reader.join();
        snd_pcm_close(pcm);
        Report(state, us);
    }
}
BENCHMARK(BM_Ref_MonitorReader_ClickLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
