// Cost a call of our proxy site: sipp's caller places calls (INVITE, ACK and BYE along the route
// set) through the site, record-routing, to a sipp callee, which the environment names as the
// target, at rising rates a few seconds each (ZV_PROXY_SECONDS, 4 by default). Beside it, in the
// same run and with the same callee, kamailio (tm, record-route) relays the same calls. For each:
// calls completed and failed, the proxy's CPU a call (ours: this process, where the server's
// threads run; kamailio: its processes), and the ratio. The goal: no failed call and at most 4
// times kamailio's CPU a call at 500 calls/s.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVConfig.h"
#include "ZVObjectFactory.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvtick.h"

namespace {

using namespace ZVPeer;

constexpr double kGoal = 4.0;
constexpr int kGoalRate = 500;
const std::string kData = ZV_SIP_TEST_DATA_DIR;
const std::string kScenario = std::string(ZV_BENCH_SIPP_DIR) + "/proxy_uac.xml";

int Seconds()
{
    const char* s = getenv("ZV_PROXY_SECONDS");
    const int n = s ? atoi(s) : 0;
    return n > 0 && n <= 600 ? n : 4;
}

// --- CPU ---

double SelfCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of pid and of the processes it started (kamailio's workers), in seconds.
double TreeCpuSeconds(pid_t root)
{
    static const double hz = (double)sysconf(_SC_CLK_TCK);
    double total = 0;
    DIR* d = opendir("/proc");
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        const int pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name may hold spaces: the fields start after its closing parenthesis.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::vector<unsigned long long> fields;  // from field 3 (state) on
        const char* p = stat.c_str() + close + 2;
        p = strchr(p, ' ');  // past the state letter
        while (p && *p && fields.size() < 14) {
            char* end = nullptr;
            fields.push_back(strtoull(p, &end, 10));
            if (end == p)
                break;
            p = end;
        }
        if (fields.size() < 13)
            continue;
        const pid_t ppid = (pid_t)fields[0];  // field 4
        if (pid != root && ppid != root)
            continue;
        total += (double)(fields[10] + fields[11]) / hz;  // fields 14 and 15
    }
    closedir(d);
    return total;
}

// --- sipp ---

struct CallCounts {
    long completed = -1;
    long failed = -1;
    double setupMs = -1;  // INVITE to 200, the mean over the run
};

// A column of the last line of sipp's statistics file; "" when missing.
std::string StatColumn(const std::string& csv, const std::string& name)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < csv.size()) {
        const size_t end = csv.find('\n', at);
        lines.push_back(csv.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? csv.size() : end + 1;
    }
    if (lines.size() < 2 || lines[0].compare(0, 9, "StartTime") != 0)
        return "";
    auto split = [](const std::string& line) {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t semi; (semi = line.find(';', from)) != std::string::npos; from = semi + 1)
            out.push_back(line.substr(from, semi - from));
        out.push_back(line.substr(from));
        return out;
    };
    std::string last;
    for (size_t i = lines.size(); i-- > 1;)
        if (!lines[i].empty()) {
            last = lines[i];
            break;
        }
    const std::vector<std::string> names = split(lines[0]), values = split(last);
    for (size_t i = 0; i < names.size() && i < values.size(); i++)
        if (names[i] == name)
            return values[i];
    return "";
}

long StatCount(const std::string& csv, const std::string& name)
{
    const std::string text = StatColumn(csv, name);
    return text.empty() ? -1 : atol(text.c_str());
}

// A duration column ("hh:mm:ss:usec") in ms; -1 when missing.
double StatMs(const std::string& csv, const std::string& name)
{
    const std::string text = StatColumn(csv, name);
    int h = 0, m = 0, sec = 0;
    long us = 0;
    if (sscanf(text.c_str(), "%d:%d:%d:%ld", &h, &m, &sec, &us) != 4)
        return -1;
    return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + (double)us / 1000.0;
}

std::vector<std::string> SippPorts()
{
    return {"-i",      "127.0.0.1",
            "-mi",     "127.0.0.1",
            "-p",      std::to_string(FreeUdpPort()),
            "-mp",     std::to_string(FreeEvenUdpRun(4)),
            "-cp",     std::to_string(FreeUdpPort()),
            "-nostdin"};
}

// sipp's callee on port, answering every call with the Record-Route set it got.
bool StartCallee(CPeerProcess& process, const CTempDir& dir, uint16_t port)
{
    std::vector<std::string> argv = {CSippRuns::kSipp, "-sf", std::string(ZV_BENCH_SIPP_DIR) + "/proxy_uas.xml"};
    for (std::string& a : SippPorts())
        argv.push_back(a);
    for (size_t i = 0; i + 1 < argv.size(); i++)
        if (argv[i] == "-p")
            argv[i + 1] = std::to_string(port);
    argv.insert(argv.end(), {"-timeout", "600s"});
    if (!process.Start(argv, dir.File("uas.out"), dir.Path()))
        return false;
    ZVSleep(300);
    return process.Wait(0) == -1;
}

// rate calls a second for seconds through the proxy at proxyPort.
CallCounts PlaceCalls(const CTempDir& dir, const std::string& tag, uint16_t proxyPort, int rate, int seconds)
{
    std::vector<std::string> argv = {CSippRuns::kSipp, "-sf", kScenario, "127.0.0.1:" + std::to_string(proxyPort)};
    for (std::string& a : SippPorts())
        argv.push_back(a);
    const std::string stats = dir.File("stats_" + tag + ".csv");
    argv.insert(argv.end(), {"-s",
                             "callee",
                             "-r",
                             std::to_string(rate),
                             "-m",
                             std::to_string(rate * seconds),
                             "-l",
                             std::to_string(rate * 4),
                             "-recv_timeout",
                             "5000",
                             "-timeout",
                             std::to_string(seconds + 60) + "s",
                             "-trace_stat",
                             "-stf",
                             stats,
                             "-fd",
                             "1",
                             "-trace_err",
                             "-error_file",
                             dir.File("errors_" + tag + ".log")});
    CPeerProcess sipp;
    CallCounts counts;
    if (!sipp.Start(argv, dir.File("uac_" + tag + ".out"), dir.Path()))
        return counts;
    sipp.Wait((seconds + 70) * 1000);
    sipp.Stop();
    const std::string csv = ReadFile(stats);
    counts.completed = StatCount(csv, "SuccessfulCall(C)");
    counts.failed = StatCount(csv, "FailedCall(C)");
    counts.setupMs = StatMs(csv, "ResponseTime1(C)");
    return counts;
}

// --- our proxy ---

std::string g_target;

void RouteToCallee(int, uint32_t, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                   std::string* answer)
{
    *answer = g_target;
}

const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, nullptr, RouteToCallee, nullptr};
const ZVObjectFactory kFactory = {ZVCreateObject, ZVDestroyObject};

void SetKey(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

struct OurProxy {
    ZVSIPAPI::CZVSIPServer* server = nullptr;

    bool Start(uint16_t callee)
    {
        SetKey("zvsrv.set.process.priority", "0");
        SetKey("zvsrv.sip.ip.address", "127.0.0.1");
        SetKey("zvsrv.sip.ip.port", "0");
        SetKey("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
        SetKey("zvsrv.sip.keep.alive.msg", "0");
        SetKey("zvsrv.sip.reg.client.num", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
        SetKey("zvsrv.sip.server.model", "1");
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
        SetKey("zvsrv.sip.proxy.site1.recordroute", "1");
        g_target = "sip:callee@127.0.0.1:" + std::to_string(callee);
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&kFactory);
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        server = new ZVSIPAPI::CZVSIPServer();
        return server->Init() && server->StartAll() && server->GetSIPPort() != 0;
    }
    ~OurProxy()
    {
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
        }
        ZVSIPAPI::ZVSIPSetProxyHooks(nullptr);
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        SetKey("zvsrv.sip.proxy.sites.num", "0");
    }
};

void BM_Proxy_Calls_BesideKamailio(benchmark::State& state)
{
    const int rate = (int)state.range(0);
    if (!HaveProgram(CSippRuns::kSipp) || !CKamailio::Installed()) {
        state.SkipWithError("sipp or kamailio is not installed");
        return;
    }
    const int seconds = Seconds();
    for (auto _ : state) {
        CTempDir dir;
        CPeerProcess callee;
        const uint16_t calleePort = FreeUdpPort();
        if (!StartCallee(callee, dir, calleePort)) {
            state.SkipWithError(("sipp's callee did not start: " + ReadFile(dir.File("uas.out"))).c_str());
            return;
        }

        double ours = 0;
        CallCounts ourCalls;
        {
            OurProxy proxy;
            if (!proxy.Start(calleePort)) {
                state.SkipWithError("our proxy did not start");
                return;
            }
            ZVSleep(500);
            const double before = SelfCpuSeconds();
            ourCalls = PlaceCalls(dir, "ours", proxy.server->GetSIPPort(), rate, seconds);
            ours = SelfCpuSeconds() - before;
        }

        double theirs = 0;
        CallCounts theirCalls;
        {
            CKamailio kamailio(dir);
            if (!kamailio.Start(kData + "/kamailio/relay.cfg",
                                {{"@TARGET@", "127.0.0.1:" + std::to_string(calleePort)}}, false)) {
                state.SkipWithError(("kamailio did not start: " + kamailio.Log()).c_str());
                return;
            }
            ZVSleep(500);
            const double before = TreeCpuSeconds(kamailio.Pid());
            theirCalls = PlaceCalls(dir, "kamailio", kamailio.Port(), rate, seconds);
            theirs = TreeCpuSeconds(kamailio.Pid()) - before;
        }
        callee.Stop();

        const double ourPerCall = ourCalls.completed > 0 ? ours * 1e6 / (double)ourCalls.completed : 0;
        const double theirPerCall = theirCalls.completed > 0 ? theirs * 1e6 / (double)theirCalls.completed : 0;
        const double ratio = theirPerCall > 0 ? ourPerCall / theirPerCall : 0;
        printf("%d calls/s for %d s: ours %ld completed %ld failed, %.1f us CPU a call, %.1f ms to the 200; "
               "kamailio %ld completed %ld failed, %.1f us CPU a call, %.1f ms to the 200; ratio %.2fx",
               rate, seconds, ourCalls.completed, ourCalls.failed, ourPerCall, ourCalls.setupMs, theirCalls.completed,
               theirCalls.failed, theirPerCall, theirCalls.setupMs, ratio);
        if (rate == kGoalRate)
            printf(", goal %.1fx and 0 failed: %s", kGoal,
                   ratio > 0 && ratio <= kGoal && ourCalls.failed == 0 && ourCalls.completed > 0 ? "ok" : "MISSED");
        printf("\n");
        for (const char* tag : {"ours", "kamailio"}) {
            const std::string errors = ReadFile(dir.File(std::string("errors_") + tag + ".log"));
            if (!errors.empty())
                printf("the caller through %s saw (first errors):\n%s\n", tag, errors.substr(0, 3000).c_str());
        }
        state.counters["ours_completed"] = (double)ourCalls.completed;
        state.counters["ours_failed"] = (double)ourCalls.failed;
        state.counters["ours_us_call"] = ourPerCall;
        state.counters["ref_completed"] = (double)theirCalls.completed;
        state.counters["ref_failed"] = (double)theirCalls.failed;
        state.counters["ref_us_call"] = theirPerCall;
        state.counters["ours_setup_ms"] = ourCalls.setupMs;
        state.counters["ref_setup_ms"] = theirCalls.setupMs;
        state.counters["ratio"] = ratio;
    }
}

BENCHMARK(BM_Proxy_Calls_BesideKamailio)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
