// Cost a call of our proxy site: sipp's caller places calls (INVITE, ACK and BYE along the route
// set) through the site, record-routing, to a sipp callee, which the environment names as the
// target, at rising rates a few seconds each (ZV_PROXY_SECONDS, 4 by default). Beside it, in the
// same run and with the same callee, kamailio (tm, record-route) relays the same calls. For each:
// calls completed and failed, the proxy's CPU a call (ours: this process, where the server's
// threads run; kamailio: its processes), and the ratio. The goal: no failed call and at most 4
// times kamailio's CPU a call at 500 calls/s.
// Also the memory the proxy spends on a call whose callee is the proxy itself, and on a session.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVConfig.h"
#include "ZVObjectFactory.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvtick.h"

namespace {

using namespace ZVPeer;

// The ratio that still prints ok; it is judged in the kGoalRate row alone, and the other rates
// just report.
constexpr double kGoal = 4.0;
constexpr int kGoalRate = 500;
const std::string kData = ZV_SIP_TEST_DATA_DIR;
const std::string kScenario = std::string(ZV_BENCH_SIPP_DIR) + "/proxy_uac.xml";

// atoi gives 0 for text without a leading number, so an unset, empty, zero or negative value falls
// back to 4. So does one above 600: "601" gives 4 and is not cut down to 600.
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
    // RUSAGE_SELF adds up the threads of this process, so the server's threads count, and so does
    // what the benchmark's own thread does meanwhile. Programs run as separate processes do not.
    getrusage(RUSAGE_SELF, &u);
    // Whole seconds and microseconds are summed apart: 1 s 700000 us of user time and 0 s 600000
    // us of system time give 1 + 1.3 = 2.3.
    return (double)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// utime + stime of pid and of the processes it started (kamailio's workers), in seconds.
double TreeCpuSeconds(pid_t root)
{
    // The kernel states these times in clock ticks; the number of ticks a second does not change
    // while the process runs, so it is asked for once.
    static const double hz = (double)sysconf(_SC_CLK_TCK);
    double total = 0;
    DIR* d = opendir("/proc");
    if (!d)
        return 0;
    while (dirent* e = readdir(d)) {
        const int pid = atoi(e->d_name);
        // Entries such as "self" or "meminfo" become 0 through atoi and are passed over, which
        // leaves the process directories.
        if (pid <= 0)
            continue;
        const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The command name may hold spaces: the fields start after its closing parenthesis.
        const size_t close = stat.rfind(')');
        // A process can end between the directory listing and this read; text without a closing
        // parenthesis, empty text included, is skipped.
        if (close == std::string::npos)
            continue;
        std::vector<unsigned long long> fields;  // from field 3 (state) on
        // Two characters on from the parenthesis is the state letter: in "12 (a b) S 1 12" p lands
        // on the S, and the strchr below moves it to the space before the 1.
        const char* p = stat.c_str() + close + 2;
        p = strchr(p, ' ');  // past the state letter
        // With the letter passed, fields[i] holds field i + 4. strtoull skips the space before
        // each number; a negative field turns into a huge value, which does not matter for the
        // ones used here.
        while (p && *p && fields.size() < 14) {
            char* end = nullptr;
            fields.push_back(strtoull(p, &end, 10));
            // No digits were left, so strtoull did not advance; going on would push the same zero
            // again until the vector is full.
            if (end == p)
                break;
            p = end;
        }
        if (fields.size() < 13)
            continue;
        const pid_t ppid = (pid_t)fields[0];  // field 4
        // Takes root and its direct children, not their children in turn. A process that has ended
        // is no longer listed, so two totals can be subtracted only if the same processes live
        // through both readings.
        if (pid != root && ppid != root)
            continue;
        // At 100 ticks a second, 150 user and 50 system ticks add 2.0 s.
        total += (double)(fields[10] + fields[11]) / hz;  // fields 14 and 15
    }
    closedir(d);
    return total;
}

// --- sipp ---

struct CallCounts {
    // -1 stands for no figure, when sipp did not start or the column is missing, and so stays
    // apart from a true count of 0.
    long completed = -1;
    long failed = -1;
    double setupMs = -1;  // INVITE to 200, the mean over the run
};

// A column of the last line of sipp's statistics file; "" when missing.
std::string StatColumn(const std::string& csv, const std::string& name)
{
    // Cuts the text into lines; a last line without a line break is kept as well.
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < csv.size()) {
        const size_t end = csv.find('\n', at);
        lines.push_back(csv.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? csv.size() : end + 1;
    }
    // A result needs the heading and at least one row; text that does not begin with the heading's
    // first column is refused.
    if (lines.size() < 2 || lines[0].compare(0, 9, "StartTime") != 0)
        return "";
    // Empty fields are kept, so "a;b;" gives "a", "b" and "". Dropping them would shift the values
    // against the names, which are matched by index.
    auto split = [](const std::string& line) {
        std::vector<std::string> out;
        size_t from = 0;
        for (size_t semi; (semi = line.find(';', from)) != std::string::npos; from = semi + 1)
            out.push_back(line.substr(from, semi - from));
        out.push_back(line.substr(from));
        return out;
    };
    std::string last;
    // Walks back from the end to the last line with text and stops at index 1, so the heading at
    // index 0 is not taken for a row.
    for (size_t i = lines.size(); i-- > 1;)
        if (!lines[i].empty()) {
            last = lines[i];
            break;
        }
    const std::vector<std::string> names = split(lines[0]), values = split(last);
    // The shorter of the two lists ends the search, so a row cut off before the wanted column
    // gives "" as if the column were missing.
    for (size_t i = 0; i < names.size() && i < values.size(); i++)
        if (names[i] == name)
            return values[i];
    return "";
}

// -1 when the column is missing or empty; other text goes through atol, which gives 0 when it
// finds no number.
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
    // All four parts must be read for a result: "00:00:01:250000" gives 1000 + 250 = 1250 ms,
    // while "" reads nothing and gives -1.
    if (sscanf(text.c_str(), "%d:%d:%d:%ld", &h, &m, &sec, &us) != 4)
        return -1;
    return ((h * 60.0 + m) * 60.0 + sec) * 1000.0 + (double)us / 1000.0;
}

// Options the callee and the caller have in common. Signalling, media and control ports are picked
// afresh at each call, so two sipps can run side by side, and -nostdin keeps them off the
// terminal.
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
    // SippPorts put a port of its own after -p. The callee has to listen on the one chosen by the
    // benchmark, because both proxies are told that number as their target.
    for (size_t i = 0; i + 1 < argv.size(); i++)
        if (argv[i] == "-p")
            argv[i + 1] = std::to_string(port);
    // sipp ends itself after 600 s, should nobody stop it earlier.
    argv.insert(argv.end(), {"-timeout", "600s"});
    if (!process.Start(argv, dir.File("uas.out"), dir.Path()))
        return false;
    // Gives sipp 300 ms to open its sockets or give up; a callee that has already ended by then
    // makes this return false, so no calls are placed to a dead port.
    ZVSleep(300);
    return process.Wait(0) == -1;
}

// rate calls a second for seconds through the proxy at proxyPort.
CallCounts PlaceCalls(const CTempDir& dir, const std::string& tag, uint16_t proxyPort, int rate, int seconds)
{
    std::vector<std::string> argv = {CSippRuns::kSipp, "-sf", kScenario, "127.0.0.1:" + std::to_string(proxyPort)};
    for (std::string& a : SippPorts())
        argv.push_back(a);
    // The tag keeps the files of the two runs apart, as both are written to the same directory.
    const std::string stats = dir.File("stats_" + tag + ".csv");
    // At 500 calls/s for 4 s, -m ends the run after 2000 calls and -l allows 2000 open at once,
    // four seconds' worth. A message awaited for 5000 ms fails its call, and -timeout leaves 60 s
    // beyond the sending time for slow calls to end.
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
    // A sipp that does not start leaves the counts at -1, which the report shows and the verdict
    // counts as missed.
    if (!sipp.Start(argv, dir.File("uac_" + tag + ".out"), dir.Path()))
        return counts;
    // This limit is 10 s past sipp's own -timeout, so sipp normally ends by itself and has
    // finished its statistics before they are read.
    sipp.Wait((seconds + 70) * 1000);
    sipp.Stop();
    const std::string csv = ReadFile(stats);
    // The (C) columns are cumulative, so the last row alone covers the whole run.
    counts.completed = StatCount(csv, "SuccessfulCall(C)");
    counts.failed = StatCount(csv, "FailedCall(C)");
    counts.setupMs = StatMs(csv, "ResponseTime1(C)");
    return counts;
}

// --- our proxy ---

std::string g_target;

// Routing hook: gives g_target as the answer whatever the request. The server's threads read that
// string without a lock, so it is set before the first INVITE is sent and left alone while calls
// run. An empty answer leaves the choice to the registered contacts, on which the self-loop
// benchmark relies.
void RouteToCallee(int, uint32_t, sip_msg*, const char*, const char*, int, int, int, const char*, int, int,
                   std::string* answer)
{
    *answer = g_target;
}

// Just the routing hook is filled in. Hooks and factory sit at namespace scope, so the addresses
// handed over in Start outlast the server.
const ZVSIPAPI::ZVSIPProxyHooks kHooks = {nullptr, nullptr, RouteToCallee, nullptr};
const ZVObjectFactory kFactory = {ZVCreateObject, ZVDestroyObject};

void SetKey(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

// Runs the proxy inside this process, so that its CPU and memory can be read from our own figures.
// Settings, hooks and factory are shared by the whole process: have one of these at a time, and
// let it be destroyed before the next one starts.
struct OurProxy {
    // Owned. It stays null until Start has made its settings, and the destructor then has just
    // those to take back.
    ZVSIPAPI::CZVSIPServer* server = nullptr;

    // callee is the port calls are routed to. The self-loop benchmark passes 0 and empties
    // g_target afterwards, before it places a call.
    bool Start(uint16_t callee)
    {
        SetKey("zvsrv.set.process.priority", "0");
        SetKey("zvsrv.sip.ip.address", "127.0.0.1");
        // Port 0 leaves the choice to the system; GetSIPPort tells the real one once the server
        // runs.
        SetKey("zvsrv.sip.ip.port", "0");
        SetKey("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
        SetKey("zvsrv.sip.keep.alive.msg", "0");
        SetKey("zvsrv.sip.reg.client.num", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
        SetKey("zvsrv.sip.server.model", "1");
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "127.0.0.1");
        // Record-routing keeps the proxy on the path of the ACK and the BYE too, so that a
        // measured call includes relaying them.
        SetKey("zvsrv.sip.proxy.site1.recordroute", "1");
        g_target = "sip:callee@127.0.0.1:" + std::to_string(callee);
        // Settings, makers and hooks are in place before the server is constructed, so its
        // constructor and Init already find them.
        ZVBindObjectMaker(CreateObjectByType, DestroyObjectByType);
        ZVSetObjectFactory(&kFactory);
        ZVSIPAPI::ZVSIPSetProxyHooks(&kHooks);
        server = new ZVSIPAPI::CZVSIPServer();
        // A step runs only when the one before it succeeded. On false the server stays allocated,
        // and the destructor takes it down.
        return server->Init() && server->StartAll() && server->GetSIPPort() != 0;
    }
    ~OurProxy()
    {
        // Threads are stopped before the objects they work on are destroyed, and hooks and factory
        // are withdrawn after the server is gone, so nothing it may still call disappears under
        // it.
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
    // Both programs are needed even for our own figure: sipp places and answers the calls, and
    // without kamailio there is no ratio.
    if (!HaveProgram(CSippRuns::kSipp) || !CKamailio::Installed()) {
        state.SkipWithError("sipp or kamailio is not installed");
        return;
    }
    const int seconds = Seconds();
    for (auto _ : state) {
        CTempDir dir;
        CPeerProcess callee;
        // Chosen here and not in StartCallee, since both proxies have to be given the same port.
        const uint16_t calleePort = FreeUdpPort();
        if (!StartCallee(callee, dir, calleePort)) {
            state.SkipWithError(("sipp's callee did not start: " + ReadFile(dir.File("uas.out"))).c_str());
            return;
        }

        double ours = 0;
        CallCounts ourCalls;
        {
            // The enclosing block takes our proxy down before kamailio starts, so the two do not
            // compete for CPU and our idle threads are gone in the second run.
            OurProxy proxy;
            if (!proxy.Start(calleePort)) {
                state.SkipWithError("our proxy did not start");
                return;
            }
            // Half a second lets start-up work finish before the first CPU reading.
            ZVSleep(500);
            const double before = SelfCpuSeconds();
            ourCalls = PlaceCalls(dir, "ours", proxy.server->GetSIPPort(), rate, seconds);
            // Read while the proxy still lives, so that tearing it down is not charged to the
            // calls.
            ours = SelfCpuSeconds() - before;
        }

        double theirs = 0;
        CallCounts theirCalls;
        {
            CKamailio kamailio(dir);
            // The pair puts the callee's address in the place of @TARGET@, so kamailio relays to
            // the same sipp as our proxy did.
            if (!kamailio.Start(kData + "/kamailio/relay.cfg",
                                {{"@TARGET@", "127.0.0.1:" + std::to_string(calleePort)}}, false)) {
                state.SkipWithError(("kamailio did not start: " + kamailio.Log()).c_str());
                return;
            }
            ZVSleep(500);
            const double before = TreeCpuSeconds(kamailio.Pid());
            theirCalls = PlaceCalls(dir, "kamailio", kamailio.Port(), rate, seconds);
            // Both readings are taken while kamailio runs; after its end its processes would be
            // missing from /proc and the difference would be wrong.
            theirs = TreeCpuSeconds(kamailio.Pid()) - before;
        }
        callee.Stop();

        // 0.8 s of CPU over 2000 completed calls gives 400 us a call. CPU spent on failed calls is
        // borne by the completed ones, and a count of 0 or -1 gives 0 instead of a division.
        const double ourPerCall = ourCalls.completed > 0 ? ours * 1e6 / (double)ourCalls.completed : 0;
        const double theirPerCall = theirCalls.completed > 0 ? theirs * 1e6 / (double)theirCalls.completed : 0;
        // 400 us against 125 us gives 3.2. A ratio of 0 means that one side has no figure, and the
        // verdict does not accept it as ok.
        const double ratio = theirPerCall > 0 ? ourPerCall / theirPerCall : 0;
        printf("%d calls/s for %d s: ours %ld completed %ld failed, %.1f us CPU a call, %.1f ms to the 200; "
               "kamailio %ld completed %ld failed, %.1f us CPU a call, %.1f ms to the 200; ratio %.2fx",
               rate, seconds, ourCalls.completed, ourCalls.failed, ourPerCall, ourCalls.setupMs, theirCalls.completed,
               theirCalls.failed, theirPerCall, theirCalls.setupMs, ratio);
        // The test for exactly 0 failed also turns down -1, so missing statistics cannot pass as a
        // good run.
        if (rate == kGoalRate)
            printf(", goal %.1fx and 0 failed: %s", kGoal,
                   ratio > 0 && ratio <= kGoal && ourCalls.failed == 0 && ourCalls.completed > 0 ? "ok" : "MISSED");
        printf("\n");
        // Shows up to 3000 characters of each caller's error file, because the directory holding
        // them is a local of this iteration.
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

// One iteration already lasts two runs of several seconds, so the library must not repeat it to
// gain precision. Real time is reported because much of the work happens in other threads and
// processes.
BENCHMARK(BM_Proxy_Calls_BesideKamailio)
    ->Arg(100)
    ->Arg(250)
    ->Arg(500)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// --- a user whose contact is the proxy itself ---

// A UDP socket on loopback that writes and reads SIP texts.
struct Phone {
    // Owned by this Phone and closed by its destructor, so pass a Phone by reference: a copy would
    // close the same descriptor again.
    int fd = -1;
    uint16_t port = 0;
    Phone()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sa still has port 0 here, so the system picks a free one; getsockname then reads it back
        // for the Via and Contact texts.
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Phone() { close(fd); }
    // to is in host byte order. One text goes out as one datagram, and the result of sendto is not
    // looked at: a lost message shows up later as an answer that does not come.
    void Send(uint16_t to, const std::string& text) const
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(to);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    // The next datagram, "" after ms.
    std::string Receive(int ms) const
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return "";
        // Larger than the longest UDP payload over IPv4, so no datagram is cut short. An empty
        // datagram gives "" just like a timeout.
        char buffer[65536];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        return got > 0 ? std::string(buffer, (size_t)got) : "";
    }
};

// Finds the first header written exactly as "Name: ", with the same case and one space. The line
// break in the key ties the match to the start of a line, so "To" does not match inside another
// header. The value runs to the line's end, or to the end of the text when no line break follows.
std::string HeaderOf(const std::string& text, const char* name)
{
    const std::string key = std::string("\r\n") + name + ": ";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find("\r\n", start) - start);
}

// "SIP/2.0 486 Busy Here" gives 486, as atoi stops at the space. Requests and the "" of a timeout
// give 0, which callers treat like a provisional answer and pass over.
int StatusOfText(const std::string& text) { return text.compare(0, 8, "SIP/2.0 ") == 0 ? atoi(text.c_str() + 8) : 0; }

long SelfRssKb()
{
    const std::string status = ReadFile("/proc/self/status");
    const size_t at = status.find("\nVmRSS:");
    // The key is 7 characters long and a tab follows it, so 8 lands on the padding, which strtol
    // skips. The kernel gives the figure in kB.
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + 8, nullptr, 10);
}

// id goes into the branch, the From tag and the Call-ID, so an id used twice would look like the
// same call sent again. Callers therefore number their ids and give each group its own prefix.
std::string InviteText(const Phone& caller, const std::string& uri, const std::string& id)
{
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                            "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
    // Content-Length is taken from the body itself, so the SDP can be edited freely. Its media
    // port is not opened in this benchmark; the calls carry no audio.
    return "INVITE " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(caller.port) +
           ";branch=z9hG4bK" + id + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=a-" + id +
           "\r\nTo: <" + uri + ">\r\nCall-ID: " + id + "\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@127.0.0.1:" +
           std::to_string(caller.port) + ">\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

// One call from caller to uri through the proxy: its final status (acknowledged), 0 when none came
// within 5 s. busy, when given, is the callee: it refuses each INVITE that reaches it with 486.
int OneCall(const Phone& caller, const Phone* busy, uint16_t proxy, const std::string& uri, const std::string& id)
{
    caller.Send(proxy, InviteText(caller, uri, id));
    const uint64_t start = ZVMonotonicMs();
    // One thread plays both ends: each turn serves the callee's socket first and then looks at the
    // caller's.
    while (ZVMonotonicMs() - start < 5000) {
        if (busy) {
            // Takes at most one waiting datagram without blocking. Anything but an INVITE, such as
            // the ACK that follows a 486, is read and dropped, which keeps the socket from filling
            // up.
            const std::string invite = busy->Receive(0);
            if (invite.compare(0, 7, "INVITE ") == 0) {
                std::string reply = "SIP/2.0 486 Busy Here\r\n";
                // The answer must repeat all Via lines in their order, or it would not find its
                // way back. Stepping on by 2 passes just the line break found, so the one that
                // ends this Via is still ahead and can start the next match.
                for (size_t at = 0; (at = invite.find("\r\nVia: ", at)) != std::string::npos; at += 2)
                    reply += invite.substr(at + 2, invite.find("\r\n", at + 2) - at - 2) + "\r\n";
                // From, Call-ID and CSeq are echoed so that the answer matches its INVITE; the To
                // gets a tag, as a final answer should have one.
                reply += "From: " + HeaderOf(invite, "From") + "\r\nTo: " + HeaderOf(invite, "To") + ";tag=busy\r\n" +
                         "Call-ID: " + HeaderOf(invite, "Call-ID") + "\r\nCSeq: " + HeaderOf(invite, "CSeq") +
                         "\r\nContent-Length: 0\r\n\r\n";
                busy->Send(proxy, reply);
            }
        }
        // With a callee to serve the wait is 1 ms, so that its INVITE is not left lying while we
        // listen here; without one, 50 ms saves idle turns.
        const std::string r = caller.Receive(busy ? 1 : 50);
        // Passes over timeouts, provisional answers such as 100, and late answers that belong to
        // an earlier call.
        if (StatusOfText(r) < 200 || HeaderOf(r, "Call-ID") != id)
            continue;
        // The ACK to a refusal belongs to the INVITE's transaction: same branch and CSeq number,
        // with the To as answered, tag included. It ends the repeats of the final answer, which
        // would otherwise run into the following calls.
        caller.Send(proxy, "ACK " + uri + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(caller.port) +
                               ";branch=z9hG4bK" + id + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:alice@127.0.0.1>;tag=a-" +
                               id + "\r\nTo: " + HeaderOf(r, "To") + "\r\nCall-ID: " + id +
                               "\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
        return StatusOfText(r);
    }
    return 0;
}

// Resident-set growth of this process (where the proxy runs) over 100 INVITEs to a user whose
// registered contact is the proxy itself, beside the same 100 INVITEs to a user who refuses them
// at once (486): a call that loops must cost no more than one that is refused. Then the memory a
// proxy session costs: 1000 calls held unanswered (the site's bound), the growth divided by 1000,
// beside the size of the INVITE each session keeps two copies of.
void BM_Proxy_SelfLoop_Rss(benchmark::State& state)
{
    constexpr int kCalls = 100;
    // Taken from the manager's own default, so the held calls go right up to its bound even when
    // that number changes.
    constexpr int kHeld = ZVSIPAPI::CZVSIPProxySessionManager::kDefaultMaxSessions;
    for (auto _ : state) {
        // Declared before the proxy and so destroyed after it: the sockets stay open while the
        // server shuts down.
        Phone caller, busy, silent;
        OurProxy proxy;
        if (!proxy.Start(0)) {
            state.SkipWithError("our proxy did not start");
            return;
        }
        g_target.clear();  // each call goes to the user's registered contact
        ZVSIPAPI::CZVSIPServer* server = proxy.server;
        const uint16_t port = server->GetSIPPort();
        // The proxy's port is known only after Start, so the contact that leads back to it is
        // built here.
        const std::string self = "<sip:loop@127.0.0.1:" + std::to_string(port) + ">";
        const std::string busyContact = "<sip:busy@127.0.0.1:" + std::to_string(busy.port) + ">";
        const std::string silentContact = "<sip:silent@127.0.0.1:" + std::to_string(silent.port) + ">";
        server->ProxySetUser(0, "loop", "loop-secret", server->Now(), 3600, self.c_str(), "", "", -1, "127.0.0.1", port);
        server->ProxySetUser(0, "busy", "busy-secret", server->Now(), 3600, busyContact.c_str(), "", "", -1,
                             "127.0.0.1", busy.port);
        server->ProxySetUser(0, "silent", "silent-secret", server->Now(), 3600, silentContact.c_str(), "", "", -1,
                             "127.0.0.1", silent.port);
        // Warm the allocator and the stack's tables with calls of both kinds.
        for (int i = 0; i < 20; i++) {
            // The ids differ from those of the measured calls, so no measured INVITE can be taken
            // for a repeat of these.
            OneCall(caller, &busy, port, "sip:busy@127.0.0.1", "warm-busy-" + std::to_string(i));
            OneCall(caller, nullptr, port, "sip:loop@127.0.0.1", "warm-loop-" + std::to_string(i));
        }
        // Places kCalls calls one after the other and returns the growth in KB. As no two overlap,
        // the growth shows what the calls leave behind, not many calls open at once.
        auto run = [&](const char* tag, const Phone* callee, const char* uri, int* finals, int* worst) {
            const long before = SelfRssKb();
            for (int i = 0; i < kCalls; i++) {
                const uint64_t start = ZVMonotonicMs();
                const int status = OneCall(caller, callee, port, uri, std::string(tag) + std::to_string(i));
                *worst = std::max(*worst, (int)(ZVMonotonicMs() - start));
                // Counts refusals only. A call without an answer returns 0 and is left out here,
                // but its 5000 ms still show up in worst.
                if (status >= 400)
                    ++*finals;
            }
            return SelfRssKb() - before;
        };
        int busyFinals = 0, loopFinals = 0, busyWorst = 0, loopWorst = 0;
        const long busyGrowth = run("busy-", &busy, "sip:busy@127.0.0.1", &busyFinals, &busyWorst);
        const long loopGrowth = run("loop-", nullptr, "sip:loop@127.0.0.1", &loopFinals, &loopWorst);

        // Sessions held: calls that silent never answers.
        const long heldBefore = SelfRssKb();
        // Counts the 100 answers, the sign that the proxy has taken up an INVITE. The silent
        // phone's socket is not read anywhere, so these calls stay open.
        int trying = 0;
        for (int i = 0; i < kHeld; i++) {
            const std::string id = "held-" + std::to_string(i);
            caller.Send(port, InviteText(caller, "sip:silent@127.0.0.1", id));
            // After every 20th INVITE this waits until the caller has heard nothing for 200 ms; in
            // between it takes just what is there. The pauses keep a burst of 1000 datagrams from
            // overrunning the socket buffers.
            for (std::string r; !(r = caller.Receive(i % 20 == 19 ? 200 : 0)).empty();)
                trying += StatusOfText(r) == 100 ? 1 : 0;
        }
        // Collects the answers still due and ends when kHeld have come or 3 s pass in silence, so
        // memory is read after the INVITEs have been worked off.
        for (std::string r; trying < kHeld && !(r = caller.Receive(3000)).empty();)
            trying += StatusOfText(r) == 100 ? 1 : 0;
        const long heldGrowth = SelfRssKb() - heldBefore;
        int sessions = 0;
        {
            // The server's threads are still running and can change the sessions, so the count is
            // read under the server's lock, which the block gives back before the printing.
            ZVAPI::CMutexLock lock(server->GetServerMutex());
            auto* manager = server->GetProxySite(0)->GetSessionManager();
            sessions = manager ? manager->GetCount() : 0;
        }
        // Divided by the sessions really held, not by those asked for: 8000 KB over 1000 sessions
        // gives 8.0 KB each, and no session gives 0.
        const double perSession = sessions > 0 ? (double)heldGrowth / sessions : 0;
        // The last id is among the longest; it occurs three times in the text, so the other
        // INVITEs are at most a few bytes shorter.
        const double inviteKb = (double)InviteText(caller, "sip:silent@127.0.0.1", "held-999").size() / 1024.0;
        // The verdict needs all kCalls refusals besides growth below 1024 KB, since a proxy that
        // dropped the calls would also use little memory. The ratio prints 0.00 when the busy run
        // did not grow.
        printf("%d INVITEs to a user whose contact is the proxy: RSS +%ld KB, %d final answers (slowest %d ms); "
               "%d INVITEs refused 486 by their callee: RSS +%ld KB, %d final answers (slowest %d ms); "
               "ratio %.2f, goal below 1 MB: %s\n",
               kCalls, loopGrowth, loopFinals, loopWorst, kCalls, busyGrowth, busyFinals, busyWorst,
               busyGrowth > 0 ? (double)loopGrowth / (double)busyGrowth : 0.0,
               loopGrowth < 1024 && loopFinals == kCalls ? "ok" : "MISSED");
        printf("%d sessions held: RSS +%ld KB, %.1f KB a session, %.1f times the %.2f KB INVITE it keeps\n", sessions,
               heldGrowth, perSession, inviteKb > 0 ? perSession / inviteKb : 0.0, inviteKb);
        state.counters["loop_kb"] = (double)loopGrowth;
        state.counters["ref_kb"] = (double)busyGrowth;
        state.counters["loop_finals"] = loopFinals;
        state.counters["ref_finals"] = busyFinals;
        state.counters["session_kb"] = perSession;
    }
}

// Run once, because a second iteration would begin with the heap already grown by the held
// sessions and show too little growth.
BENCHMARK(BM_Proxy_SelfLoop_Rss)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
