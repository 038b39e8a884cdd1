// CPU of the front-end's camera grid: ondrelfon on a display of its own, configured by the fake
// configuration server with four cameras, switched to the grid by a click on its Camera button,
// each view playing a 640x480 10 fps MJPEG stream over HTTP; its CPU time from /proc/<pid>/stat over
// 60 s (ZV_CAMERA_BENCH_SECONDS sets another length), less the same program's over the same length
// with the views cleared (a configuration without cameras). Beside it, in the same run, ffmpeg
// decoding the same four streams to nothing. The goal: the grid within 2 times ffmpeg's CPU.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeConfigServer.h"
#include "OndrelSettings.h"
#include "config_text_builder.h"
#include "peer_util.h"
#include "zvtick.h"

namespace {

#ifdef ZV_ONDRELFON_PATH
const char* const kProgram = ZV_ONDRELFON_PATH;
#else
const char* const kProgram = "";
#endif
constexpr double kGoal = 2.0;
constexpr int kCameras = 4;
constexpr const char* kWrapped = "ZV_CAMERA_BENCH_DISPLAY";
// The Camera button's centre in the window (its place in the main window's design).
constexpr int kCameraButtonX = 304;
constexpr int kCameraButtonY = 336;

int MeasureSeconds()
{
    const char* s = getenv("ZV_CAMERA_BENCH_SECONDS");
    const int n = s ? atoi(s) : 0;
    return n > 0 && n <= 600 ? n : 60;
}

std::string Shell(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A process's user and system time in seconds, its threads included.
double CpuSeconds(pid_t pid)
{
    std::string stat = ZVPeer::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    // The name in parentheses may hold spaces: fields are counted after its closing one.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    unsigned long utime = 0, stime = 0;
    if (sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return -1;
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// MJPEG over HTTP at 10 frames a second to every client, the frames in turn.
class CMjpegServer {
public:
    explicit CMjpegServer(std::vector<std::string> frames) : m_frames(std::move(frames))
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, (sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_listen, (sockaddr*)&a, &len);
        m_port = ntohs(a.sin_port);
        listen(m_listen, 16);
        m_accept = std::thread([this] { AcceptLoop(); });
    }
    ~CMjpegServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_accept.join();
        for (std::thread& t : m_clients)
            t.join();
    }
    std::string Url(int n) const { return "http://127.0.0.1:" + std::to_string(m_port) + "/cam" + std::to_string(n); }
    int Streaming() const { return m_streaming; }

private:
    void AcceptLoop()
    {
        for (;;) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_clients.emplace_back([this, fd] { Serve(fd); });
        }
    }
    void Serve(int fd)
    {
        char buf[2048];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            request.append(buf, (size_t)n);
        }
        std::string head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";
        bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
        m_streaming++;
        uint64_t due = ZVMonotonicMs();
        for (size_t i = 0; ok && !m_stop; i++) {
            const std::string& f = m_frames[i % m_frames.size()];
            std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(f.size()) +
                               "\r\n\r\n" + f + "\r\n";
            ok = send(fd, part.data(), part.size(), MSG_NOSIGNAL) == (ssize_t)part.size();
            due += 100;
            uint64_t now = ZVMonotonicMs();
            if (due > now)
                ZVSleep((DWORD)(due - now));
        }
        m_streaming--;
        close(fd);
    }

    std::vector<std::string> m_frames;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_streaming{0};
    std::mutex m_mutex;
    std::thread m_accept;
    std::vector<std::thread> m_clients;
};

bool WaitFor(const std::function<bool()>& cond, int ms)
{
    uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    while (ZVMonotonicMs() < end) {
        if (cond())
            return true;
        ZVSleep(100);
    }
    return cond();
}

// The configuration of the run: the account, and the cameras when given.
std::string Configuration(const CMjpegServer* cameras)
{
    CConfigTextBuilder text;
    text.Sip({"SIPServerURL=127.0.0.1", "SIPServerPort=9", "SIPUsername=100", "SIPPassword=pw", "MainDoorMSN=10"});
    if (cameras) {
        std::vector<CConfigTextBuilder::Entry> cams;
        for (int i = 0; i < kCameras; i++)
            cams.push_back({"CameraName=C" + std::to_string(i), "CameraURL=" + cameras->Url(i)});
        text.Block(cams);
    }
    return text.Text();
}

struct CRun {
    ZVPeer::CPeerProcess program;
    std::unique_ptr<CFakeConfigServer> server;
};

// ondrelfon against a configuration server serving text; false when it does not take it.
bool StartProgram(CRun& run, const ZVPeer::CTempDir& dir, const std::string& text, const std::string& log)
{
    run.server = std::make_unique<CFakeConfigServer>(ZV_FAKECFG_NORMAL, text);
    if (!run.server->Start())
        return false;
    OndrelSettingsReset();
    SaveSetting("morquent", "Trelvane", "URL", "127.0.0.1");
    SaveSetting("morquent", "Trelvane", "Port", std::to_string(run.server->Port()));
    if (!run.program.Start({kProgram}, dir.File(log), dir.Path()))
        return false;
    return WaitFor([&] { return run.server->ConfigurationsSent() > 0; }, 20000);
}

void Stop(CRun& run)
{
    run.program.Stop(5000);
    run.server.reset();
}

void BM_Ondrelfon_Grid_4xMjpeg640x480(benchmark::State& state)
{
    const int seconds = MeasureSeconds();
    for (auto _ : state) {
        if (!ZVPeer::HaveProgram(kProgram) || !ZVPeer::HaveProgram("/usr/bin/ffmpeg")) {
            state.SkipWithError("ondrelfon or ffmpeg missing");
            return;
        }
        ZVPeer::CTempDir dir;
        setenv("QUORVEL_REGISTRY", dir.File("registry.db").c_str(), 1);
        std::string make = "cd '" + dir.Path() +
                           "' && ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc=size=640x480:rate=10 "
                           "-frames:v 10 -q:v 3 f%02d.jpg";
        std::vector<std::string> frames;
        if (system(make.c_str()) == 0)
            for (const std::string& f : ZVPeer::FindFiles(dir.Path(), ".jpg"))
                frames.push_back(ZVPeer::ReadFile(f));
        if (frames.empty()) {
            state.SkipWithError("ffmpeg made no frames");
            return;
        }
        CMjpegServer cameras(frames);

        // The grid: the single view plays the first camera, the click brings the grid's four.
        CRun grid;
        if (!StartProgram(grid, dir, Configuration(&cameras), "grid.log") ||
            !WaitFor([&] { return cameras.Streaming() >= 1; }, 20000)) {
            state.SkipWithError(("ondrelfon did not play: " + ZVPeer::ReadFile(dir.File("grid.log"))).c_str());
            return;
        }
        std::string window = Shell("xdotool search --onlyvisible --name '^Ondrel SIP Phone$' 2>/dev/null | head -1");
        while (!window.empty() && (window.back() == '\n' || window.back() == ' '))
            window.pop_back();
        Shell("xdotool mousemove --window " + window + " " + std::to_string(kCameraButtonX) + " " +
              std::to_string(kCameraButtonY) + " click 1");
        if (!WaitFor([&] { return cameras.Streaming() >= kCameras + 1; }, 20000)) {
            state.SkipWithError("the grid did not play four streams");
            return;
        }
        const int gridStreams = cameras.Streaming();
        ZVSleep(2000);
        double before = CpuSeconds(grid.program.Pid());
        ZVSleep((DWORD)seconds * 1000);
        const double gridCpu = CpuSeconds(grid.program.Pid()) - before;
        Stop(grid);
        WaitFor([&] { return cameras.Streaming() == 0; }, 10000);

        // The views cleared, and ffmpeg decoding the same four, over the same seconds.
        CRun cleared;
        if (!StartProgram(cleared, dir, Configuration(nullptr), "cleared.log")) {
            state.SkipWithError("ondrelfon without cameras did not start");
            return;
        }
        std::vector<std::unique_ptr<ZVPeer::CPeerProcess>> decoders;
        for (int i = 0; i < kCameras; i++) {
            decoders.push_back(std::make_unique<ZVPeer::CPeerProcess>());
            decoders.back()->Start({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "mpjpeg",
                                    "-i", cameras.Url(i), "-f", "null", "-"},
                                   dir.File("ffmpeg" + std::to_string(i) + ".log"), dir.Path());
        }
        WaitFor([&] { return cameras.Streaming() >= kCameras; }, 10000);
        ZVSleep(2000);
        before = CpuSeconds(cleared.program.Pid());
        std::vector<double> decoderBefore;
        for (auto& d : decoders)
            decoderBefore.push_back(CpuSeconds(d->Pid()));
        ZVSleep((DWORD)seconds * 1000);
        const double clearedCpu = CpuSeconds(cleared.program.Pid()) - before;
        double ffmpegCpu = 0;
        for (size_t i = 0; i < decoders.size(); i++)
            ffmpegCpu += CpuSeconds(decoders[i]->Pid()) - decoderBefore[i];
        for (auto& d : decoders)
            d->Stop(2000);
        Stop(cleared);

        const double viewsCpu = gridCpu - clearedCpu;
        const double ratio = ffmpegCpu > 0 ? viewsCpu / ffmpegCpu : 0;
        state.counters["grid_cpu_s"] = gridCpu;
        state.counters["cleared_cpu_s"] = clearedCpu;
        state.counters["views_cpu_s"] = viewsCpu;
        state.counters["ffmpeg_cpu_s"] = ffmpegCpu;
        state.counters["ratio"] = ratio;
        state.counters["streams"] = gridStreams;
        printf("ondrelfon's grid over %d s: %.2f s of CPU, %.2f s with the views cleared: %.2f s for the views "
               "(%d streams open, the hidden single view's among them); ffmpeg decoding the four: %.2f s; "
               "ratio %.2fx (goal %.1fx)\n",
               seconds, gridCpu, clearedCpu, viewsCpu, gridStreams, ffmpegCpu, ratio, kGoal);
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_Ondrelfon_Grid_4xMjpeg640x480)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    // The program's window needs a display: a virtual one of its own unless the caller gave one.
    if (!getenv(kWrapped)) {
        setenv(kWrapped, "1", 1);
        std::vector<char*> args = {(char*)"xvfb-run", (char*)"-a", (char*)"-s", (char*)"-screen 0 640x480x24"};
        for (int i = 0; i < argc; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        perror("xvfb-run");
        return 1;
    }
    setenv("NO_AT_BRIDGE", "1", 1);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
