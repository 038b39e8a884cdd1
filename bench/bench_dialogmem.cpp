// Memory a confirmed idle dialog costs the engine program: zvapisrv with 1000 channels answering by
// themselves, and sipp placing 1000 calls to it (a scenario of ours: INVITE, 200, ACK, then the
// call held by a pause, then BYE). Its resident set is read before the calls and again while all
// 1000 are confirmed and held; the growth divided by 1000 is the figure. Beside it, in the same
// run, sipp's own callee ("uas") takes the same calls from a second sipp: its growth per dialog is
// the reference. Target: at most 64 KB a dialog.
//
// The sets are read once both callers' statistics show every call placed and the 5 s in which a
// call must be answered (else it fails: the scenario's time-out) have passed, and while the first
// call placed is still held: a caller that then ends with every call successful shows that all
// 1000 were confirmed and held at that moment.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvapisrv_run.h"
#include "zvtick.h"

namespace {

const char* const kProgram = ZVPeer::kEngineProgramPath;
constexpr int kDialogs = 1000;
constexpr int kRate = 100;             // calls a second
constexpr int kAnswerMs = 5000;        // the scenario's wait for the 200
constexpr int kPerSpan = 125;          // channels of a span (a span holds at most 128)
constexpr int kRtpPortsPerChannel = 4;
constexpr double kMaxKbPerDialog = 64;

// A number field of a process's status ("VmRSS:" in KB, "Threads:"); -1 when it cannot be read.
long StatusField(pid_t pid, const std::string& name)
{
    const std::string status = ZVPeer::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find("\n" + name);
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 1 + name.size(), nullptr, 10);
}
long RssKb(pid_t pid) { return StatusField(pid, "VmRSS:"); }

// A column of the last line of a sipp statistics file ("?" when there is none).
std::string StatColumn(const std::string& path, const std::string& name)
{
    const std::string text = ZVPeer::ReadFile(path);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() < 2)
        return "?";
    auto split = [](const std::string& line) {
        std::vector<std::string> cells;
        size_t at = 0;
        for (size_t semi; (semi = line.find(';', at)) != std::string::npos; at = semi + 1)
            cells.push_back(line.substr(at, semi - at));
        cells.push_back(line.substr(at));
        return cells;
    };
    const std::vector<std::string> head = split(lines.front()), last = split(lines.back());
    for (size_t i = 0; i < head.size() && i < last.size(); i++)
        if (head[i] == name)
            return last[i];
    return "?";
}

// The caller's arguments after those CSippRuns gives every sipp: 1000 held calls to target.
std::vector<std::string> CallerArgs(const std::string& dir, const std::string& name, uint16_t target, int holdMs)
{
    return {"-m", std::to_string(kDialogs), "-r", std::to_string(kRate), "-l", std::to_string(kDialogs), "-d",
            std::to_string(holdMs), "-trace_stat", "-stf", dir + "/" + name + "_stats.csv", "-fd", "1",
            "127.0.0.1:" + std::to_string(target)};
}

void BM_Zvapisrv_RssPerHeldDialog(benchmark::State& state)
{
    using namespace ZVPeer;
    if (!*kProgram) {
        state.SkipWithError("the engine program is not built");
        return;
    }
    if (!HaveProgram(CSippRuns::kSipp)) {
        state.SkipWithError("sipp is not installed");
        return;
    }
    // Placing takes kDialogs / kRate s at the rate asked; a busy machine may slow sipp down, so
    // the hold leaves some seconds over that.
    const int placeMs = kDialogs * 1000 / kRate;
    const int holdMs = placeMs + kAnswerMs + 10000;
    for (auto _ : state) {
        CTempDir dir;
        CSippRuns sipps(dir);
        // The channels' RTP ports and, after them, the three sipps' media ports (four each) in one
        // free run: a sipp whose media port lay among a channel's would make that channel's calls
        // fail.
        const int channelPorts = kDialogs * kRtpPortsPerChannel;
        const uint16_t rtp = FreeEvenUdpRun(channelPorts + 3 * 4);
        uint16_t nextMedia = (uint16_t)(rtp + channelPorts);
        auto media = [&] {
            const uint16_t p = nextMedia;
            nextMedia = (uint16_t)(nextMedia + 4);
            return p;
        };
        if (!rtp) {
            state.SkipWithError("no free run of UDP ports for the channels' RTP");
            return;
        }
        CEngineProgram engine(dir, "engine");
        const bool started = engine.Start(
            kProgram, {{"zvsrv.log.level", "1"},
                       {"zvsrv.sip.spannum.per.board", std::to_string(kDialogs / kPerSpan)},
                       {"zvsrv.sip.channum.per.span", std::to_string(kPerSpan)},
                       {"zvsrv.sip.rtpstartrange", std::to_string(rtp)},
                       {"zvsrv.sip.rtpendrange", std::to_string(rtp + channelPorts - 1)},
                       {"zvsrv.sip.keep.alive.msg", "0"},
                       // Each call's RTP read by its span's media ticks, as the call-rate runs do.
                       {"zvsrv.sip.rtp.poll", "0"},
                       {"zvsrv.sip.callcontrol.auto.answercall", "1"}},
            60000);
        if (!started || engine.Channels() != kDialogs) {
            state.SkipWithError(("the engine did not start with " + std::to_string(kDialogs) +
                                 " channels: " + engine.Output())
                                    .c_str());
            return;
        }
        const uint16_t refPort = FreeUdpPort();
        CPeerProcess* reference = sipps.StartBuiltIn("uas", refPort, {"-m", std::to_string(kDialogs)}, media());
        if (!reference || !reference->Running()) {
            state.SkipWithError(("sipp's callee did not start: " + sipps.Logs()).c_str());
            return;
        }
        ZVSleep(1000);
        const long oursBefore = RssKb(engine.Pid()), refBefore = RssKb(reference->Pid());
        const long threadsBefore = StatusField(engine.Pid(), "Threads:");
        const std::string scenario = std::string(ZV_BENCH_SIPP_DIR) + "/hold_uac.xml";
        // No call is placed before this.
        const uint64_t begin = ZVMonotonicMs();
        CPeerProcess* toOurs =
            sipps.Start(scenario, FreeUdpPort(), CallerArgs(dir.Path(), "ours", engine.SipPort(), holdMs), media());
        CPeerProcess* toRef =
            sipps.Start(scenario, FreeUdpPort(), CallerArgs(dir.Path(), "ref", refPort, holdMs), media());
        if (!toOurs || !toRef) {
            state.SkipWithError(("sipp's callers did not start: " + sipps.Logs()).c_str());
            return;
        }
        // Every call placed (the statistics are written each second), then the time to answer.
        const std::string dialogs = std::to_string(kDialogs);
        while ((StatColumn(dir.File("ours_stats.csv"), "OutgoingCall(C)") != dialogs ||
                StatColumn(dir.File("ref_stats.csv"), "OutgoingCall(C)") != dialogs) &&
               ZVMonotonicMs() - begin < (uint64_t)holdMs)
            ZVSleep(100);
        ZVSleep(kAnswerMs + 200);
        const long oursHeld = RssKb(engine.Pid()), refHeld = RssKb(reference->Pid());
        const long threadsHeld = StatusField(engine.Pid(), "Threads:");
        // The first call's hold began after it was answered, at the earliest when it was placed.
        const bool readInTime = ZVMonotonicMs() - begin < (uint64_t)holdMs;
        // sipp ends with 0 when every call succeeded; it lingers a while after its last call.
        const uint64_t endBy = begin + (uint64_t)holdMs + (uint64_t)placeMs + 30000;
        auto waitEnd = [&](CPeerProcess* p) {
            const uint64_t now = ZVMonotonicMs();
            return p->Wait(now < endBy ? (int)(endBy - now) : 0);
        };
        const int oursExit = waitEnd(toOurs);
        const int refExit = waitEnd(toRef);
        const std::string engineLog = engine.Log();
        engine.Terminate(20000);
        if (oursBefore < 0 || oursHeld < 0 || refBefore < 0 || refHeld < 0) {
            state.SkipWithError("a resident set could not be read");
            return;
        }
        const double ours = (double)(oursHeld - oursBefore) / kDialogs;
        const double ref = (double)(refHeld - refBefore) / kDialogs;
        const bool allHeld = oursExit == 0 && refExit == 0 && readInTime;
        const bool ok = allHeld && ours <= kMaxKbPerDialog;
        printf("%d held dialogs: zvapisrv RSS %ld -> %ld KB, %.1f KB a dialog; sipp uas %ld -> %ld KB, %.1f KB a "
               "dialog; ratio %.2fx; callers %s; target <= %.0f KB a dialog: %s\n",
               kDialogs, oursBefore, oursHeld, ours, refBefore, refHeld, ref, ref > 0 ? ours / ref : 0.0,
               allHeld ? "all calls held at the reading" : "NOT all calls held at the reading", kMaxKbPerDialog,
               ok ? "ok" : "MISSED");
        // Where the growth may come from: threads started for the calls.
        printf("zvapisrv's threads: %ld before the calls, %ld while they were held\n", threadsBefore, threadsHeld);
        if (!allHeld) {
            auto calls = [&](const char* name) {
                const std::string stats = dir.File(std::string(name) + "_stats.csv");
                return StatColumn(stats, "SuccessfulCall(C)") + " successful, " + StatColumn(stats, "FailedCall(C)") +
                       " failed, " + StatColumn(stats, "Retransmissions(C)") + " retransmissions";
            };
            printf("caller to zvapisrv: exit %d, %s; caller to sipp: exit %d, %s%s\n", oursExit, calls("ours").c_str(),
                   refExit, calls("ref").c_str(),
                   readInTime ? "" : "; placing the calls took so long that the first had ended before the reading");
            // The first errors of each caller (runs 1 and 2; run 0 is sipp's callee).
            for (const char* run : {"1", "2"}) {
                const std::string errors = ReadFile(dir.File(std::string("sipp_errors") + run + ".log"));
                if (!errors.empty())
                    printf("caller %s's first errors:\n%s\n", run, errors.substr(0, 1500).c_str());
            }
            printf("zvapisrv's log (errors):\n%s\n", engineLog.substr(0, 3000).c_str());
        }
        state.counters["ours_kb_per_dialog"] = ours;
        state.counters["sipp_kb_per_dialog"] = ref;
        state.counters["ratio"] = ref > 0 ? ours / ref : 0.0;
        state.counters["all_held"] = allHeld ? 1 : 0;
    }
}

BENCHMARK(BM_Zvapisrv_RssPerHeldDialog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
