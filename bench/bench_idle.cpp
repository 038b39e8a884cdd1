// Idle cost of the engine program: zvapisrv with two channels, one account registered at a sipp
// registrar, no call, measured from /proc over 10 s (ZV_IDLE_SECONDS sets another length): its
// share of one core and each thread's wake-ups per second. Beside it, over the same seconds,
// baresip idle with the same kind of account (registered at a sipp registrar of its own, its
// configuration and control socket as the peer tests start it). Targets: the engine at most 0.5 %
// of a core, and at most 0.2 % of a core above baresip. ZV_IDLE_PROGRAM runs another build of the
// engine program in its place.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "baresip_user.h"
#include "cmd_peer_program.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvapisrv_run.h"
#include "zvtick.h"

namespace {

const char* const kProgram = ZVPeer::kEngineProgramPath;
constexpr double kMaxPercent = 0.5;           // of one core
constexpr double kMaxAboveBaresipPercent = 0.2;

// ZV_IDLE_PROGRAM names another build of the engine program (a before and after comparison).
const char* Program()
{
    const char* p = getenv("ZV_IDLE_PROGRAM");
    return p && *p ? p : kProgram;
}

int MeasureSeconds()
{
    const char* s = getenv("ZV_IDLE_SECONDS");
    const int n = s ? atoi(s) : 0;
    return n > 0 && n <= 600 ? n : 10;
}

// --- what /proc tells of a process's threads ---

struct ThreadCounts {
    std::string name;
    uint64_t cpuNs = 0;      // time on a CPU (schedstat)
    uint64_t voluntary = 0;  // sleeps given up by the thread itself: each ends in a wake-up
    uint64_t involuntary = 0;
};

std::string ReadSmall(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char buf[4096];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    return std::string(buf, n);
}

uint64_t Field(const std::string& status, const char* name)
{
    const size_t at = status.find(name);
    return at == std::string::npos ? 0 : strtoull(status.c_str() + at + strlen(name), nullptr, 10);
}

std::map<int, ThreadCounts> Sample(pid_t pid)
{
    std::map<int, ThreadCounts> out;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        const int tid = atoi(e->d_name);
        if (tid <= 0)
            continue;
        const std::string dir = base + "/" + e->d_name;
        ThreadCounts c;
        c.name = ReadSmall(dir + "/comm");
        while (!c.name.empty() && c.name.back() == '\n')
            c.name.pop_back();
        c.cpuNs = strtoull(ReadSmall(dir + "/schedstat").c_str(), nullptr, 10);
        const std::string status = ReadSmall(dir + "/status");
        c.voluntary = Field(status, "\nvoluntary_ctxt_switches:");
        c.involuntary = Field(status, "\nnonvoluntary_ctxt_switches:");
        out[tid] = c;
    }
    closedir(d);
    return out;
}

struct ThreadFigure {
    int tid = 0;
    std::string name;
    double cpuPercent = 0;
    double wakeupsPerSecond = 0;
};

struct ProcessFigures {
    double cpuPercent = 0;  // of one core
    double wakeupsPerSecond = 0;
    std::vector<ThreadFigure> threads;  // those alive from start to end
};

ProcessFigures Figures(const std::map<int, ThreadCounts>& before, const std::map<int, ThreadCounts>& after,
                       double elapsed)
{
    ProcessFigures p;
    for (const auto& [tid, a] : after) {
        const auto b = before.find(tid);
        if (b == before.end())
            continue;
        ThreadFigure t;
        t.tid = tid;
        t.name = a.name;
        t.cpuPercent = (double)(a.cpuNs - b->second.cpuNs) / 1e7 / elapsed;
        t.wakeupsPerSecond = (double)(a.voluntary - b->second.voluntary) / elapsed;
        p.cpuPercent += t.cpuPercent;
        p.wakeupsPerSecond += t.wakeupsPerSecond;
        p.threads.push_back(t);
    }
    return p;
}

// Both processes over the same seconds, so that what else the machine does weighs on both alike.
std::pair<ProcessFigures, ProcessFigures> MeasureBoth(pid_t first, pid_t second, int seconds)
{
    const std::map<int, ThreadCounts> before1 = Sample(first), before2 = Sample(second);
    const uint64_t begin = ZVMonotonicUs();
    ZVSleep((DWORD)seconds * 1000);
    const std::map<int, ThreadCounts> after1 = Sample(first), after2 = Sample(second);
    const double elapsed = (double)(ZVMonotonicUs() - begin) / 1e6;
    return {Figures(before1, after1, elapsed), Figures(before2, after2, elapsed)};
}

void Print(const char* who, const ProcessFigures& p)
{
    printf("%s: %.3f %% of a core, %.0f wake-ups/s in %zu threads\n", who, p.cpuPercent, p.wakeupsPerSecond,
           p.threads.size());
    for (const ThreadFigure& t : p.threads)
        printf("  %-16s %7d %8.3f %% %8.1f wake-ups/s\n", t.name.c_str(), t.tid, t.cpuPercent, t.wakeupsPerSecond);
}

// Asks for channel 0's registration until it is reported registered (the answer goes to every
// client of the command port, the asking one too).
bool WaitRegistered(uint16_t port, int ms)
{
    const uint64_t begin = ZVMonotonicMs();
    while (ZVMonotonicMs() - begin < (uint64_t)ms) {
        ZVCmdTest::CProgram nc;
        if (nc.Start({ZVCmdTest::Nc(), "-q", "1", "127.0.0.1", std::to_string(port)}, "GetRegStatus CH 0\n")) {
            nc.Finish(10000);
            if (nc.Output().find("RegStatus CH 0|Status 1|") != std::string::npos)
                return true;
        }
        ZVSleep(200);
    }
    return false;
}

// baresip's log names the registrar's bindings once it is registered (the control socket's event
// may have gone before the listener connected).
bool WaitBaresipRegistered(ZVPeer::BaresipUser& baresip, int ms)
{
    const uint64_t begin = ZVMonotonicMs();
    while (ZVMonotonicMs() - begin < (uint64_t)ms) {
        if (baresip.events.Text().find("REGISTER_OK") != std::string::npos ||
            ZVPeer::ReadFile(baresip.dir.File("baresip.log")).find(" 200 OK () [1 binding]") != std::string::npos)
            return true;
        if (baresip.process.Wait(0) >= 0)
            return false;
        ZVSleep(50);
    }
    return false;
}

void BM_Zvapisrv_Idle_2Channels_Registered(benchmark::State& state)
{
    using namespace ZVPeer;
    const char* const program = Program();
    if (!*program) {
        state.SkipWithError("the engine program is not built");
        return;
    }
    if (!HaveProgram(CSippRuns::kSipp) || !HaveProgram("/bin/nc.openbsd") || !HaveProgram(BaresipUser::kBaresip)) {
        state.SkipWithError("sipp, baresip or openbsd's nc is not installed");
        return;
    }
    const int seconds = MeasureSeconds();
    for (auto _ : state) {
        CTempDir dir;
        CSippRuns sipps(dir);
        const std::string registrar = std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/registrar_ok.xml";
        // Each port looked for once the sipp before it holds its own.
        const uint16_t ourRegistrar = FreeUdpPort();
        const bool ourStarted = sipps.Start(registrar, ourRegistrar, {}) != nullptr;
        const uint16_t baresipRegistrar = FreeUdpPort();
        if (!ourStarted || !sipps.Start(registrar, baresipRegistrar, {})) {
            state.SkipWithError("sipp did not start");
            return;
        }
        const uint16_t rtp = FreeEvenUdpRun(8);
        CEngineProgram engine(dir, "engine");
        const bool started =
            engine.Start(program, {{"zvsrv.log.level", "1"},
                                    {"zvsrv.sip.reg.client.num", "1"},
                                    {"zvsrv.sip.reg1.username", "alice"},
                                    {"zvsrv.sip.reg1.domain", "127.0.0.1"},
                                    {"zvsrv.sip.reg1.proxy", "127.0.0.1:" + std::to_string(ourRegistrar)},
                                    {"zvsrv.sip.reg1.password", "pw"},
                                    {"zvsrv.sip.rtpstartrange", std::to_string(rtp)},
                                    {"zvsrv.sip.rtpendrange", std::to_string(rtp + 7)}});
        if (!started || engine.Channels() != 2 || !WaitRegistered(engine.CommandPort(), 30000)) {
            state.SkipWithError(("the engine did not start or register: " + engine.Output()).c_str());
            return;
        }
        // The same kind of account for baresip: registered for an hour through its registrar.
        BaresipUser baresip;
        if (!baresip.Start("bob", "pw", baresipRegistrar, 3600) || !WaitBaresipRegistered(baresip, 20000)) {
            state.SkipWithError(("baresip did not start or register: " + baresip.Log()).c_str());
            return;
        }
        // What registering and the command client's connection brought is over by now.
        ZVSleep(1000);
        const auto [ours, theirs] = MeasureBoth(engine.Pid(), baresip.process.Pid(), seconds);
        engine.Terminate(10000);
        baresip.process.Stop(500);
        baresip.events.Stop();

        Print("zvapisrv", ours);
        Print("baresip", theirs);
        const double above = ours.cpuPercent - theirs.cpuPercent;
        const bool ok = ours.cpuPercent <= kMaxPercent && above <= kMaxAboveBaresipPercent;
        printf("zvapisrv %.3f %% of a core, baresip %.3f %%, difference %+.3f %%; target <= %.1f %% and <= %.1f %% "
               "above baresip: %s\n",
               ours.cpuPercent, theirs.cpuPercent, above, kMaxPercent, kMaxAboveBaresipPercent, ok ? "ok" : "MISSED");
        state.counters["seconds"] = seconds;
        state.counters["ours_cpu_pct"] = ours.cpuPercent;
        state.counters["baresip_cpu_pct"] = theirs.cpuPercent;
        state.counters["diff_cpu_pct"] = above;
        state.counters["ours_wakeups_s"] = ours.wakeupsPerSecond;
        state.counters["baresip_wakeups_s"] = theirs.wakeupsPerSecond;
    }
}

BENCHMARK(BM_Zvapisrv_Idle_2Channels_Registered)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
