// Replacing a stalled camera in a camera view, beside starting the same stream fresh in the same
// run. A view of the front-end plays a camera that took the connection and never answers (its
// source waits in its connect); the stream is then replaced by a live MJPEG camera over HTTP. The
// figures: the replacement call alone (the stalled pipeline handed to the reaper, a new one made
// and started; goal at most 100 ms), and the time from the call to the new pipeline's first frame
// at the sink. The reference: the same view with nothing playing started on the same live camera,
// from the call to its first frame. Both cameras are served from threads of this program on
// 127.0.0.1; the view draws on a virtual display of its own.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/mstream.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OndrelCameraView.h"
#include "OndrelPipelineReaper.h"

namespace {

constexpr const char* kWrapped = "ZV_CAMERA_REPLACE_BENCH_DISPLAY";
constexpr double kReplaceGoalMs = 100;
constexpr int kFrameIntervalMs = 40;

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A 320x240 picture as JPEG.
std::string Jpeg()
{
    wxImage image(320, 240);
    image.SetRGB(wxRect(0, 0, 320, 240), 0x20, 0xC0, 0x40);
    wxMemoryOutputStream out;
    image.SaveFile(out, wxBITMAP_TYPE_JPEG);
    std::string data(out.GetSize(), '\0');
    out.CopyTo(data.data(), data.size());
    return data;
}

// MJPEG over HTTP on 127.0.0.1: every client gets a frame every kFrameIntervalMs. Stalled: the
// connection is taken and never answered.
class CCamera {
public:
    CCamera(bool stalled, std::string frame) : m_stalled(stalled), m_frame(std::move(frame))
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, (sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_listen, (sockaddr*)&a, &len);
        m_port = ntohs(a.sin_port);
        listen(m_listen, 64);
        m_accept = std::thread([this] { AcceptLoop(); });
    }
    ~CCamera()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_accept.join();
        for (std::thread& t : m_clients)
            t.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/cam.mjpg"; }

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
        timeval tv{0, 100000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string request;
        char buf[2048];
        while (!m_stop && request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n == 0)
                break;
            if (n > 0)
                request.append(buf, (size_t)n);
        }
        // A stalled camera holds the connection until the client goes or the run ends.
        while (m_stalled && !m_stop && recv(fd, buf, sizeof buf, 0) != 0)
            ;
        if (!m_stalled) {
            std::string head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";
            bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            while (ok && !m_stop) {
                std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(m_frame.size()) + "\r\n\r\n" + m_frame + "\r\n";
                ok = send(fd, part.data(), part.size(), MSG_NOSIGNAL) == (ssize_t)part.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(kFrameIntervalMs));
            }
        }
        close(fd);
    }

    bool m_stalled;
    std::string m_frame;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::thread m_accept;
    std::vector<std::thread> m_clients;
};

// Runs the window's loop until cond holds or ms passed; whether it held.
bool RunUntil(const std::function<bool()>& cond, int ms)
{
    wxGUIEventLoop loop;
    wxEventLoopActivator active(&loop);
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (Clock::now() >= end)
            return false;
        loop.DispatchTimeout(1);
        wxTheApp->ProcessPendingEvents();
    }
    return true;
}

struct CRig {
    wxFrame* frame = nullptr;
    COndrelCameraView* view = nullptr;
    std::vector<std::string> log;
    CCamera live{false, Jpeg()};
    CCamera stalled{true, std::string()};

    CRig()
    {
        frame = new wxFrame(nullptr, wxID_ANY, "cameras", wxPoint(0, 0), wxSize(400, 320));
        view = new COndrelCameraView(frame, [this](const std::string& line) { log.push_back(line); }, wxPoint(0, 0),
                                     wxSize(320, 240));
        frame->Show();
        RunUntil([] { return false; }, 300);
    }
    ~CRig()
    {
        frame->Destroy();
        RunUntil([] { return CPipelineReaper::Instance().Pending() == 0; }, 10000);
    }
};

CRig* g_rig = nullptr;
// Medians of the run, for the closing line.
double g_freshFirstMs = 0, g_replaceFirstMs = 0, g_replaceCallMs = 0;

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void BM_CameraView_StartFresh(benchmark::State& state)
{
    CRig& rig = *g_rig;
    std::vector<double> first;
    for (auto _ : state) {
        rig.view->PlayUrl("");
        RunUntil([] { return false; }, 100);
        const auto t0 = Clock::now();
        rig.view->PlayUrl(rig.live.Url());
        if (!RunUntil([&] { return rig.view->Frames() > 0; }, 10000)) {
            state.SkipWithError("no frame from the live camera");
            return;
        }
        first.push_back(MsSince(t0));
        state.SetIterationTime(first.back() / 1000);
    }
    g_freshFirstMs = Median(first);
    state.counters["first_frame_ms"] = g_freshFirstMs;
}

void BM_CameraView_ReplaceStalled(benchmark::State& state)
{
    CRig& rig = *g_rig;
    std::vector<double> first, call;
    for (auto _ : state) {
        rig.view->PlayUrl("");
        rig.view->PlayUrl(rig.stalled.Url());
        // The stalled source has connected and waits for an answer that never comes.
        RunUntil([] { return false; }, 300);
        if (rig.view->Frames() != 0) {
            state.SkipWithError("the stalled camera sent a frame");
            return;
        }
        const auto t0 = Clock::now();
        rig.view->PlayUrl(rig.live.Url());
        call.push_back(MsSince(t0));
        if (!RunUntil([&] { return rig.view->Frames() > 0; }, 10000)) {
            state.SkipWithError("no frame from the live camera after the replacement");
            return;
        }
        first.push_back(MsSince(t0));
        state.SetIterationTime(first.back() / 1000);
    }
    g_replaceFirstMs = Median(first);
    g_replaceCallMs = Median(call);
    state.counters["first_frame_ms"] = g_replaceFirstMs;
    state.counters["replace_call_ms"] = g_replaceCallMs;
    state.counters["replace_call_max_ms"] = *std::max_element(call.begin(), call.end());
}

BENCHMARK(BM_CameraView_StartFresh)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraView_ReplaceStalled)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

class CBenchApp final : public wxApp {
public:
    bool OnInit() override { return true; }
};

}  // namespace

int main(int argc, char** argv)
{
    // The view needs a display: a virtual one of its own unless the caller gave one.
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
    setenv("GDK_BACKEND", "x11", 0);
    benchmark::Initialize(&argc, argv);
    wxApp::SetInstance(new CBenchApp());
    if (!wxEntryStart(argc, argv)) {
        fprintf(stderr, "wx could not start\n");
        return 2;
    }
    delete wxLog::SetActiveTarget(new wxLogStderr());
    wxInitAllImageHandlers();
    {
        CRig rig;
        g_rig = &rig;
        benchmark::RunSpecifiedBenchmarks();
        g_rig = nullptr;
        for (const std::string& line : rig.log)
            fprintf(stderr, "view: %s\n", line.c_str());
    }
    if (g_freshFirstMs > 0 && g_replaceFirstMs > 0)
        printf("replacing a stalled camera: the call %.1f ms (goal at most %.0f ms), its first frame %.1f ms after "
               "the call; starting the same stream fresh: first frame %.1f ms; ratio %.2fx (medians)\n",
               g_replaceCallMs, kReplaceGoalMs, g_replaceFirstMs, g_freshFirstMs, g_replaceFirstMs / g_freshFirstMs);
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
