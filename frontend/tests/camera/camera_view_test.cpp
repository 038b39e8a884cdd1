// Camera views on a display against a fake camera of our own: MJPEG over HTTP on 127.0.0.1 with
// Basic credentials, served from a thread of the test, with a mode that accepts and never answers.
// The video is read back from the view's X window (GTK's rendering does not hold it).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/imagjpeg.h>
#include <wx/mstream.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OndrelCameraView.h"
#include "OndrelCameras.h"
#include "zvguitest.h"
// X last: its macros (None, Bool) break the test framework's headers.
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

namespace {

constexpr const char* kUser = "cam";
constexpr const char* kPassword = "p@ss:w/rd";

std::string Base64(const std::string& in)
{
    static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], t[v & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += {t[v >> 18], t[v >> 12 & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += {t[v >> 18], t[v >> 12 & 63], t[v >> 6 & 63], '='};
    }
    return out;
}

// A green 320x240 picture as JPEG.
std::string GreenJpeg()
{
    if (!wxImage::FindHandler(wxBITMAP_TYPE_JPEG))
        wxImage::AddHandler(new wxJPEGHandler);
    wxImage image(320, 240);
    image.SetRGB(wxRect(0, 0, 320, 240), 0x20, 0xC0, 0x40);
    wxMemoryOutputStream out;
    EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_JPEG));
    std::string data(out.GetSize(), '\0');
    out.CopyTo(data.data(), data.size());
    return data;
}

// MJPEG over HTTP: frames at 10 a second to each client that sends the right Basic credentials,
// 401 to others. Stalled: connections are accepted and never answered.
class CFakeMjpegCamera {
public:
    explicit CFakeMjpegCamera(bool stalled) : m_stalled(stalled), m_frame(GreenJpeg())
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_listen, (sockaddr*)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(m_listen, (sockaddr*)&a, &len);
        m_port = ntohs(a.sin_port);
        listen(m_listen, 8);
        m_accept = std::thread([this] { AcceptLoop(); });
    }
    ~CFakeMjpegCamera()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        close(m_listen);
        m_accept.join();
        for (std::thread& t : m_clients)
            t.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/cam.mjpg"; }
    int Connections() const { return m_connections; }
    // Ends every connection (the camera restarts) but keeps accepting.
    void DropClients() { m_generation++; }

private:
    void AcceptLoop()
    {
        for (;;) {
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                return;
            m_connections++;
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
                request.append(buf, n);
        }
        while (m_stalled && !m_stop)
            usleep(20000);
        std::string auth = "Authorization: Basic " + Base64(std::string(kUser) + ":" + kPassword) + "\r\n";
        if (!m_stalled && request.find(auth) == std::string::npos) {
            std::string r = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                            "Content-Length: 0\r\n\r\n";
            send(fd, r.data(), r.size(), MSG_NOSIGNAL);
        } else if (!m_stalled) {
            int generation = m_generation;
            std::string head = "HTTP/1.0 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n";
            bool ok = send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0;
            while (ok && !m_stop && generation == m_generation) {
                std::string part = "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                                   std::to_string(m_frame.size()) + "\r\n\r\n" + m_frame + "\r\n";
                ok = send(fd, part.data(), part.size(), MSG_NOSIGNAL) == (ssize_t)part.size();
                usleep(100000);
            }
        }
        close(fd);
    }

    bool m_stalled;
    std::string m_frame;
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_generation{0};
    std::mutex m_mutex;
    std::thread m_accept;
    std::vector<std::thread> m_clients;
};

// The colour at the centre of an X window, 0xRRGGBB; 0xFF000000 when it cannot be read.
uint32_t CentreColour(unsigned long xid, int w, int h)
{
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XImage* image = XGetImage(dpy, xid, w / 2, h / 2, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xFF000000;
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return p & 0xFFFFFF;
}

bool NearGreen(uint32_t rgb)
{
    int r = rgb >> 16 & 255, g = rgb >> 8 & 255, b = rgb & 255;
    return std::abs(r - 32) <= 24 && std::abs(g - 192) <= 24 && std::abs(b - 64) <= 24;
}

class CameraView : public ::testing::Test {
protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "cameras", wxPoint(0, 0), wxSize(400, 320));
        view = new COndrelCameraView(frame, [this](const std::string& line) { log.push_back(line); }, wxPoint(0, 0),
                                     wxSize(320, 240));
        frame->Show();
        ZVGuiTest::Settle();
    }
    void TearDown() override
    {
        frame->Destroy();
        ZVGuiTest::Settle();
    }
    // Runs the loop until the view shows the camera's colour; false after ms.
    bool WaitForGreen(int ms)
    {
        for (int waited = 0; waited < ms; waited += 50) {
            ZVGuiTest::RunLoopFor(50);
            if (NearGreen(CentreColour(view->VideoWindow(), 320, 240)))
                return true;
        }
        return false;
    }
    static std::string WithCredentials(const CFakeMjpegCamera& cam, const char* password)
    {
        return CameraUrlWithCredentials(cam.Url(), kUser, password);
    }

    wxFrame* frame = nullptr;
    COndrelCameraView* view = nullptr;
    std::vector<std::string> log;
};

TEST_F(CameraView, MjpegWithCredentialsPlaysAndTheSameUrlKeepsItsStream)
{
    CFakeMjpegCamera cam(false);
    view->PlayUrl(WithCredentials(cam, kPassword));
    ASSERT_TRUE(WaitForGreen(2000)) << (log.empty() ? "" : log.back());
    // The client may ask once without credentials before it answers the 401.
    int connections = cam.Connections();
    view->PlayUrl(WithCredentials(cam, kPassword));
    ZVGuiTest::RunLoopFor(300);
    EXPECT_EQ(cam.Connections(), connections);
    EXPECT_EQ(view->Starts(), 1);
    EXPECT_TRUE(log.empty()) << log.front();
}

TEST_F(CameraView, WrongPasswordLogsOnceAndLeavesTheViewEmpty)
{
    CFakeMjpegCamera cam(false);
    view->SetRestartDelay(200);
    view->PlayUrl(WithCredentials(cam, "wrong"));
    ZVGuiTest::RunLoopFor(1500);
    EXPECT_FALSE(NearGreen(CentreColour(view->VideoWindow(), 320, 240)));
    // Tried again and again, logged once, and the log holds no password.
    EXPECT_GE(view->Starts(), 2);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("http://127.0.0.1:"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("wrong"), std::string::npos) << log[0];
}

TEST_F(CameraView, AStalledCameraIsReplacedAtOnce)
{
    CFakeMjpegCamera stalled(true);
    CFakeMjpegCamera cam(false);
    view->PlayUrl(stalled.Url());
    ZVGuiTest::RunLoopFor(500);
    EXPECT_EQ(stalled.Connections(), 1);
    auto t0 = std::chrono::steady_clock::now();
    view->PlayUrl(WithCredentials(cam, kPassword));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Bounds far below the source's 5 s time-out, with room for the sanitizers and a loaded
    // machine: the new pipeline is made and started on this thread.
    EXPECT_LT(took.count(), 500);
    EXPECT_TRUE(WaitForGreen(2000));
    t0 = std::chrono::steady_clock::now();
    view->PlayUrl("");
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(took.count(), 250);
}

TEST_F(CameraView, AKilledCameraComesBackAfterItsRestart)
{
    CFakeMjpegCamera cam(false);
    view->SetRestartDelay(300);
    view->PlayUrl(WithCredentials(cam, kPassword));
    ASSERT_TRUE(WaitForGreen(2000));
    int connections = cam.Connections();
    cam.DropClients();
    for (int i = 0; i < 60 && cam.Connections() == connections; i++)
        ZVGuiTest::RunLoopFor(50);
    EXPECT_GT(cam.Connections(), connections);
    EXPECT_EQ(view->Starts(), 2);
    EXPECT_TRUE(WaitForGreen(2000));
    EXPECT_EQ(log.size(), 1u);
}

}  // namespace

// GStreamer and its plugins keep caches and state until the process ends. Their stacks end in
// GLib's allocator under the fast unwinder (the libraries have no frame pointers), so GLib's
// allocations are left out here, in this program only.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgstbase-1.0.so\nleak:libgstsoup.so\n";
}
