#include "OndrelCameraView.h"

#include <gdk/gdkx.h>
#include <gst/gst.h>
#include <gst/video/videooverlay.h>
#include <gtk/gtk.h>
#include <wx/dcclient.h>
#include <wx/log.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "OndrelCameras.h"
#include "OndrelPipelineReaper.h"

namespace {

// playbin's flags: video only.
constexpr int ZV_PLAYBIN_VIDEO = 1;
constexpr int ZV_HTTP_TIMEOUT_S = 5;
constexpr int ZV_RTSP_LATENCY_MS = 200;
constexpr guint64 ZV_RTSP_TCP_TIMEOUT_US = 3000000;

void InitGstreamer()
{
    static std::once_flag once;
    std::call_once(once, [] {
        GError* error = nullptr;
        if (!gst_init_check(nullptr, nullptr, &error)) {
            wxLogError("GStreamer: %s", error ? error->message : "cannot start");
            g_clear_error(&error);
            return;
        }
        // The network sources are loaded here, on one thread, before any stream runs: loading the
        // HTTP source registers GIO's socket types, and doing that while an RTSP source's thread
        // makes its first socket address deadlocks inside GLib's type registry (seen with an HTTP
        // and an RTSP camera starting side by side).
        for (const char* name : {"souphttpsrc", "rtspsrc"}) {
            GstPluginFeature* feature = gst_registry_lookup_feature(gst_registry_get(), name);
            if (feature == nullptr)
                continue;
            if (GstPluginFeature* loaded = gst_plugin_feature_load(feature))
                gst_object_unref(loaded);
            gst_object_unref(feature);
        }
    });
}

bool HasProperty(GstElement* element, const char* name)
{
    return g_object_class_find_property(G_OBJECT_GET_CLASS(element), name) != nullptr;
}

std::string FactoryName(GstElement* element)
{
    GstElementFactory* factory = gst_element_get_factory(element);
    return factory ? GST_OBJECT_NAME(factory) : "";
}

// Cameras are live: no buffering, and a source that cannot reach its camera gives up in seconds.
void OnSourceSetup(GstElement*, GstElement* source, gpointer)
{
    if (HasProperty(source, "is-live"))
        g_object_set(source, "is-live", TRUE, nullptr);
    std::string name = FactoryName(source);
    if (name == "souphttpsrc") {
        g_object_set(source, "timeout", (guint)ZV_HTTP_TIMEOUT_S, nullptr);
    } else if (name == "rtspsrc") {
        g_object_set(source, "latency", (guint)ZV_RTSP_LATENCY_MS, "tcp-timeout", ZV_RTSP_TCP_TIMEOUT_US, nullptr);
    }
}

// Without single-stream the demuxer waits for more parts before it exposes its pad: MJPEG stalls.
void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer)
{
    if (FactoryName(element) == "multipartdemux")
        g_object_set(element, "single-stream", TRUE, nullptr);
}

int64_t SteadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct COndrelCameraView::CSinkCount {
    std::atomic<uint64_t> frames{0};
    // When the first frame reached the sink (steady ms), -1 before.
    std::atomic<int64_t> firstAt{-1};
    // Once retired, the sink draws nothing more: the view's window may be gone before the reaper
    // has stopped the pipeline.
    std::atomic<bool> retired{false};

    static GstPadProbeReturn Probe(GstPad*, GstPadProbeInfo*, gpointer data)
    {
        auto& count = **static_cast<std::shared_ptr<CSinkCount>*>(data);
        if (count.retired.load(std::memory_order_relaxed))
            return GST_PAD_PROBE_DROP;
        if (count.frames.fetch_add(1, std::memory_order_relaxed) == 0)
            count.firstAt.store(SteadyMs());
        return GST_PAD_PROBE_OK;
    }
    static void Free(gpointer data) { delete static_cast<std::shared_ptr<CSinkCount>*>(data); }
};

COndrelCameraView::COndrelCameraView(wxWindow* parent, LogFunc log, const wxPoint& pos, const wxSize& size)
    : m_log(std::move(log)), m_clock(SteadyMs)
{
    // The video covers the view: a background painted over it would flicker.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Create(parent, wxID_ANY, pos, size, wxFULL_REPAINT_ON_RESIZE);
    Bind(wxEVT_PAINT, &COndrelCameraView::OnPaint, this);
    Bind(wxEVT_SIZE, &COndrelCameraView::OnSize, this);

    InitGstreamer();
    MakePipeline();
}

void COndrelCameraView::MakePipeline()
{
    m_playbin = gst_element_factory_make("playbin", nullptr);
    GstElement* bin = gst_bin_new(nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* scale = gst_element_factory_make("videoscale", nullptr);
    m_caps = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("ximagesink", nullptr);
    if (!m_playbin || !bin || !convert || !scale || !m_caps || !sink) {
        m_log("Camera view: GStreamer elements missing (playbin, videoconvert, videoscale, ximagesink)");
        for (GstElement* e : {m_playbin, bin, convert, scale, m_caps, sink})
            if (e)
                gst_object_unref(e);
        m_playbin = nullptr;
        m_caps = nullptr;
        return;
    }
    gst_bin_add_many(GST_BIN(bin), convert, scale, m_caps, sink, nullptr);
    gst_element_link_many(convert, scale, m_caps, sink, nullptr);
    GstPad* pad = gst_element_get_static_pad(convert, "sink");
    gst_element_add_pad(bin, gst_ghost_pad_new("sink", pad));
    gst_object_unref(pad);
    // The view paints and exposes itself: the sink's own event thread would keep touching the
    // view's window after a retired pipeline lost it.
    g_object_set(sink, "force-aspect-ratio", FALSE, "handle-events", FALSE, nullptr);
    m_sinkCount = std::make_shared<CSinkCount>();
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_add_probe(sinkPad, GST_PAD_PROBE_TYPE_BUFFER, &CSinkCount::Probe,
                      new std::shared_ptr<CSinkCount>(m_sinkCount), &CSinkCount::Free);
    gst_object_unref(sinkPad);
    g_object_set(m_playbin, "flags", ZV_PLAYBIN_VIDEO, "video-sink", bin, nullptr);
    g_signal_connect(m_playbin, "source-setup", G_CALLBACK(OnSourceSetup), nullptr);
    g_signal_connect(m_playbin, "deep-element-added", G_CALLBACK(OnDeepElementAdded), nullptr);
    SetSinkSize();
    // wx on GTK runs GLib's default context: the watch's messages arrive on the window's thread.
    GstBus* bus = gst_element_get_bus(m_playbin);
    m_watch = gst_bus_add_watch(bus, &COndrelCameraView::BusWatch, this);
    gst_object_unref(bus);
}

COndrelCameraView::~COndrelCameraView()
{
    m_restart.Stop();
    m_frameWatch.Stop();
    ReleasePipeline();
}

void COndrelCameraView::ReleasePipeline()
{
    if (!m_playbin)
        return;
    if (m_watch)
        g_source_remove(m_watch);
    m_watch = 0;
    if (m_sinkCount)
        m_sinkCount->retired = true;
    m_sinkCount.reset();
    GstElement* old = m_playbin;
    m_playbin = nullptr;
    m_caps = nullptr;
    CPipelineReaper::Instance().Retire(old);
}

void COndrelCameraView::RetirePipeline()
{
    if (!m_playbin)
        return;
    ReleasePipeline();
    MakePipeline();
}

void COndrelCameraView::SetClock(ZVCameraClock clock)
{
    m_clock = std::move(clock);
    m_lastProgress = m_clock();
}

uint64_t COndrelCameraView::Frames() const { return m_sinkCount ? m_sinkCount->frames.load() : 0; }

int64_t COndrelCameraView::FirstFrameMs() const
{
    const int64_t at = m_sinkCount ? m_sinkCount->firstAt.load() : -1;
    return at < 0 || !m_running ? -1 : at - m_startedAt;
}

void COndrelCameraView::CheckFrames()
{
    if (!m_running || !m_sinkCount)
        return;
    const int64_t now = m_clock();
    const uint64_t frames = m_sinkCount->frames.load();
    if (frames != m_seenFrames) {
        m_seenFrames = frames;
        m_lastProgress = now;
        // The stream shows again: a later failure is a new streak and is logged.
        m_failing = false;
        return;
    }
    // A restart already due gives the next pipeline its own full time.
    if (m_restart.IsRunning()) {
        m_lastProgress = now;
        return;
    }
    const int64_t bound = m_seenFrames == 0 ? ZV_CAMERA_FIRST_FRAME_MS : ZV_CAMERA_STALL_MS;
    if (now - m_lastProgress >= bound)
        Fail("no frame for " + std::to_string(bound) + " ms");
}

void COndrelCameraView::Fail(const std::string& why)
{
    if (!m_failing)
        m_log("Camera " + CameraUrlForLog(m_url) + ": " + why + "; retrying every " + std::to_string(m_restartMs) +
              " ms");
    m_failing = true;
    m_restart.StartOnce(m_restartMs);
}

void COndrelCameraView::ClearPlaylist()
{
    m_items.clear();
    m_url.clear();
    Stop();
}

int COndrelCameraView::AddItem(const std::string& url)
{
    m_items.push_back(url);
    return static_cast<int>(m_items.size());
}

bool COndrelCameraView::PlayItem(int id)
{
    if (id < 1 || id > static_cast<int>(m_items.size()))
        return false;
    m_url = m_items[id - 1];
    Stop();
    Start();
    return true;
}

void COndrelCameraView::PlayUrl(const std::string& url)
{
    if (url == m_url && (url.empty() || m_playbin))
        return;
    ClearPlaylist();
    if (!url.empty())
        PlayItem(AddItem(url));
}

void COndrelCameraView::Start()
{
    if (!m_playbin || m_url.empty())
        return;
    m_startedAt = SteadyMs();
    unsigned long xid = EnsureVideoWindow();
    if (!xid) {
        m_log("Camera " + CameraUrlForLog(m_url) + ": the view has no window to draw into");
        return;
    }
    gst_video_overlay_set_window_handle(GST_VIDEO_OVERLAY(m_playbin), xid);
    g_object_set(m_playbin, "uri", m_url.c_str(), nullptr);
    m_starts++;
    m_running = true;
    // The new pipeline has the full time for its first frame.
    m_seenFrames = 0;
    m_lastProgress = m_clock();
    if (!m_frameWatch.IsRunning())
        m_frameWatch.Start(ZV_CAMERA_WATCH_MS);
    if (gst_element_set_state(m_playbin, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        m_restart.StartOnce(m_restartMs);
}

void COndrelCameraView::Stop()
{
    m_restart.Stop();
    m_frameWatch.Stop();
    m_failing = false;
    if (m_running)
        RetirePipeline();
    m_running = false;
    Refresh();
}

void COndrelCameraView::Restart()
{
    if (m_url.empty() || !m_playbin)
        return;
    bool failing = m_failing;
    RetirePipeline();
    m_failing = failing;
    Start();
}

unsigned long COndrelCameraView::EnsureVideoWindow()
{
    if (m_xid)
        return m_xid;
    GtkWidget* widget = GetHandle();
    if (widget && !gtk_widget_get_realized(widget))
        gtk_widget_realize(widget);
    GdkWindow* window = GTKGetDrawingWindow();
    if (!window || !GDK_IS_X11_WINDOW(window))
        return 0;
    gdk_window_ensure_native(window);
    // Else the sink reads the window's size before the X server has it and draws nothing.
    gdk_display_sync(gdk_window_get_display(window));
    m_xid = gdk_x11_window_get_xid(window);
    return m_xid;
}

void COndrelCameraView::SetSinkSize()
{
    if (!m_caps)
        return;
    wxSize size = GetClientSize();
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, std::max(size.x, 1), "height", G_TYPE_INT,
                                        std::max(size.y, 1), nullptr);
    g_object_set(m_caps, "caps", caps, nullptr);
    gst_caps_unref(caps);
}

void COndrelCameraView::OnSize(wxSizeEvent& event)
{
    SetSinkSize();
    event.Skip();
}

void COndrelCameraView::OnPaint(wxPaintEvent&)
{
    wxPaintDC dc(this);
    GstState state = GST_STATE_NULL;
    if (m_playbin)
        gst_element_get_state(m_playbin, &state, nullptr, 0);
    if (state >= GST_STATE_PAUSED) {
        gst_video_overlay_expose(GST_VIDEO_OVERLAY(m_playbin));
    } else {
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
    }
}

int COndrelCameraView::BusWatch(GstBus*, GstMessage* msg, void* data)
{
    static_cast<COndrelCameraView*>(data)->OnBusMessage(msg);
    return TRUE;
}

void COndrelCameraView::OnBusMessage(GstMessage* msg)
{
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_EOS: {
        std::string why = "the stream ended";
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(msg, &error, nullptr);
            why = error ? error->message : "error";
            g_clear_error(&error);
        }
        // Errors of a stream already stopped or replaced belong to no one.
        if (m_url.empty() || m_restart.IsRunning())
            break;
        Fail(why);
        break;
    }
    default:
        // Buffering is ignored: live streams do not pause to fill.
        break;
    }
}
