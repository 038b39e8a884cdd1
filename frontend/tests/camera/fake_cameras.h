// Fake cameras on 127.0.0.1 for the camera tests, each showing one solid colour (32, 192, 64):
// MJPEG over HTTP served from a thread of the test, with Basic credentials and a mode that accepts
// and never answers; RTSP from gst-rtsp-server on the test's main loop; MJPEG and MPEG-TS over HTTP
// from ffmpeg serving one client. The video is read back from a view's X window (GTK's rendering
// does not hold it).
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/imagjpeg.h>
#include <wx/mstream.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/rtsp-server/rtsp-server.h>
#include <gtest/gtest.h>

#include "OndrelCameraView.h"
#include "OndrelPipelineReaper.h"
#include "peer_util.h"
#include "zvguitest.h"
// X last: its macros (None, Bool) break the test framework's headers.
#include <gdk/gdkx.h>
#include <X11/Xutil.h>

namespace ZVCameraTest {

inline constexpr const char* kUser = "cam";
inline constexpr const char* kPassword = "p@ss:w/rd";
// How long a test waits for what a view does not promise to do quickly (a stream shown at all, a
// connection made again): several tests decoding video may run at once on a loaded machine; a
// wait ends as soon as its condition holds.
inline constexpr int kSlowMs = 60000;

inline std::string Base64(const std::string& in)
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
inline std::string GreenJpeg()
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
inline uint32_t CentreColour(unsigned long xid, int w, int h)
{
    Display* dpy = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    XImage* image = XGetImage(dpy, xid, w / 2, h / 2, 1, 1, AllPlanes, ZPixmap);
    if (!image)
        return 0xFF000000;
    unsigned long p = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return p & 0xFFFFFF;
}

inline bool NearGreen(uint32_t rgb)
{
    int r = rgb >> 16 & 255, g = rgb >> 8 & 255, b = rgb & 255;
    return std::abs(r - 32) <= 24 && std::abs(g - 192) <= 24 && std::abs(b - 64) <= 24;
}


// RTSP with Basic credentials from gst-rtsp-server, served on the default main context (the
// test's wx loop runs it): a live solid-colour H.264 stream. Stall stops its frames at the source
// while every session stays open, as a camera whose network drops packets silently.
class CFakeRtspCamera {
public:
    CFakeRtspCamera()
    {
        gst_init(nullptr, nullptr);
        m_server = gst_rtsp_server_new();
        gst_rtsp_server_set_address(m_server, "127.0.0.1");
        gst_rtsp_server_set_service(m_server, "0");
        GstRTSPAuth* auth = gst_rtsp_auth_new();
        GstRTSPToken* token =
            gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "camera", nullptr);
        gchar* basic = gst_rtsp_auth_make_basic(kUser, kPassword);
        gst_rtsp_auth_add_basic(auth, basic, token);
        g_free(basic);
        gst_rtsp_token_unref(token);
        gst_rtsp_server_set_auth(m_server, auth);
        g_object_unref(auth);

        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(
            factory, "( videotestsrc is-live=true pattern=solid-color foreground-color=0xFF20C040 "
                     "! video/x-raw,width=320,height=240,framerate=10/1 ! valve name=gate ! openh264enc gop-size=2 "
                     "! h264parse ! rtph264pay name=pay0 pt=96 config-interval=1 )");
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        g_signal_connect(factory, "media-configure", G_CALLBACK(&CFakeRtspCamera::OnMediaConfigure), this);
        gst_rtsp_media_factory_add_role(factory, "camera", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN,
                                        TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(m_server);
        gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
        g_object_unref(mounts);
        m_source = gst_rtsp_server_attach(m_server, nullptr);
        EXPECT_NE(m_source, 0u);
        m_port = gst_rtsp_server_get_bound_port(m_server);
    }
    ~CFakeRtspCamera()
    {
        for (GstElement* gate : m_gates)
            gst_object_unref(gate);
        if (m_source)
            g_source_remove(m_source);
        GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(m_server);
        gst_rtsp_session_pool_cleanup(pool);
        g_object_unref(pool);
        g_object_unref(m_server);
    }
    std::string Url() const { return "rtsp://127.0.0.1:" + std::to_string(m_port) + "/cam"; }
    // Frames stop (or flow again) for every media made so far and every one made later.
    void Stall(bool stalled)
    {
        m_stalled = stalled;
        for (GstElement* gate : m_gates)
            g_object_set(gate, "drop", stalled ? TRUE : FALSE, nullptr);
    }

private:
    static void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data)
    {
        auto* self = static_cast<CFakeRtspCamera*>(data);
        GstElement* element = gst_rtsp_media_get_element(media);
        GstElement* gate = gst_bin_get_by_name(GST_BIN(element), "gate");
        gst_object_unref(element);
        if (!gate)
            return;
        g_object_set(gate, "drop", self->m_stalled ? TRUE : FALSE, nullptr);
        self->m_gates.push_back(gate);
    }

    bool m_stalled = false;
    std::vector<GstElement*> m_gates;
    GstRTSPServer* m_server = nullptr;
    guint m_source = 0;
    int m_port = 0;
};

// A TCP port of 127.0.0.1 that takes connections (the system completes them) and never answers:
// a camera that hangs in its connect.
class CSilentListener {
public:
    CSilentListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_fd, (sockaddr*)&a, sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(m_fd, (sockaddr*)&a, &len);
        m_port = ntohs(a.sin_port);
        EXPECT_EQ(listen(m_fd, 8), 0);
    }
    ~CSilentListener() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

// Whether a TCP port of 127.0.0.1 is listening (seen in /proc: a probing connection would take
// the one client ffmpeg serves).
inline bool Listening(int port)
{
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f)
        return false;
    char line[512];
    char want[32];
    snprintf(want, sizeof want, "0100007F:%04X", port);
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
        char local[64] = "", remote[64] = "";
        unsigned state = 0;
        if (sscanf(line, " %*d: %63s %63s %x", local, remote, &state) == 3)
            found = state == 0x0A && std::string(local) == want;
    }
    fclose(f);
    return found;
}

// ffmpeg serving one client a solid-colour stream over HTTP: "mpjpeg" (MJPEG parts) or "mpegts"
// (H.264 in MPEG-TS).
class CFfmpegCamera {
public:
    CFfmpegCamera(const std::string& kind, int width = 320, int height = 240)
    {
        m_port = ZVPeer::FreeTcpPort();
        m_url = "http://127.0.0.1:" + std::to_string(m_port) + (kind == "mpegts" ? "/cam.ts" : "/cam.mjpg");
        std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "warning",
                                         "-re", "-f", "lavfi", "-i",
                                         "color=c=0x20C040:size=" + std::to_string(width) + "x" +
                                             std::to_string(height) + ":rate=10"};
        if (kind == "mpegts")
            argv.insert(argv.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "10",
                                     "-pix_fmt", "yuv420p", "-f", "mpegts"});
        else
            argv.insert(argv.end(), {"-c:v", "mjpeg", "-q:v", "3", "-f", "mpjpeg"});
        argv.insert(argv.end(), {"-listen", "1", m_url});
        EXPECT_TRUE(m_process.Start(argv, m_dir.File("ffmpeg.log"), m_dir.Path()));
        for (int i = 0; i < 200 && !Listening(m_port) && m_process.Wait(0) < 0; i++)
            usleep(10000);
        EXPECT_TRUE(Listening(m_port)) << ZVPeer::ReadFile(m_dir.File("ffmpeg.log"));
    }
    const std::string& Url() const { return m_url; }
    ZVPeer::CPeerProcess& Process() { return m_process; }

private:
    ZVPeer::CTempDir m_dir;
    ZVPeer::CPeerProcess m_process;
    int m_port = 0;
    std::string m_url;
};

// One camera view of 320x240 in a shown frame, its log lines kept.
class CameraViewTest : public ::testing::Test {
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
        // The retired pipelines stop by themselves, bounded by their sources' time-outs; the loop
        // runs meanwhile for the RTSP servers of the tests.
        EXPECT_TRUE(WaitForReapers(kSlowMs)) << CPipelineReaper::Instance().Pending() << " still stopping";
    }
    static bool WaitForReapers(int ms)
    {
        for (int waited = 0; waited < ms && CPipelineReaper::Instance().Pending() > 0; waited += 50)
            ZVGuiTest::RunLoopFor(50);
        return CPipelineReaper::Instance().Pending() == 0;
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
    wxFrame* frame = nullptr;
    COndrelCameraView* view = nullptr;
    std::vector<std::string> log;
};

}  // namespace ZVCameraTest
