// One camera view: a child window that plays one stream into itself through GStreamer (a playbin
// a view, video only, drawn by ximagesink into the view's own X window). The operations are those
// of a player's playlist (clear, add a URL and get its id, play by id) plus PlayUrl, which keeps a
// stream that already plays the URL asked for. A stream that fails or ends is tried again after
// the restart delay while the view still holds it, and so is one that stops sending without a word
// (no frame has reached the sink for ZV_CAMERA_STALL_MS while the view plays); each failure streak
// logs one line, and a frame shown ends the streak. URLs are logged without their userinfo.
// Replaced pipelines, and the view's own at its end, are stopped by the pipeline reaper: the
// window's thread never waits for a source.
#pragma once
#include <wx/timer.h>
#include <wx/window.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;

constexpr int ZV_CAMERA_RESTART_MS = 5000;
// A playing view without a frame for this long restarts its stream.
constexpr int64_t ZV_CAMERA_STALL_MS = 3000;
// The first frame of a stream may take longer: a camera sends its first whole picture only with
// its next key frame, seconds apart on many cameras.
constexpr int64_t ZV_CAMERA_FIRST_FRAME_MS = 10000;
// How often the view looks at its frame count.
constexpr int ZV_CAMERA_WATCH_MS = 250;

// Milliseconds of a monotonic clock (tests give a manual one).
using ZVCameraClock = std::function<int64_t()>;

class COndrelCameraView : public wxWindow {
public:
    typedef std::function<void(const std::string&)> LogFunc;
    COndrelCameraView(wxWindow* parent, LogFunc log, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize);
    ~COndrelCameraView() override;

    void ClearPlaylist();
    // The item's id (from 1).
    int AddItem(const std::string& url);
    // false for an id the playlist does not hold.
    bool PlayItem(int id);
    // url plays from now on; the same URL again keeps its stream, "" stops it.
    void PlayUrl(const std::string& url);
    const std::string& Url() const { return m_url; }
    // A stream opened since the view was made (each connection attempt counts once).
    int Starts() const { return m_starts; }
    void SetRestartDelay(int ms) { m_restartMs = ms; }
    // The clock the no-frame watchdog reads.
    void SetClock(ZVCameraClock clock);
    // Frames that reached the sink of the current pipeline since it started.
    uint64_t Frames() const;
    // Milliseconds from the current stream's start (the view asking the camera for it) to its
    // first frame at the sink, on the steady clock whatever clock the watchdog reads; -1 before
    // that frame.
    int64_t FirstFrameMs() const;
    // Looks at the frame count: a stream without a frame for ZV_CAMERA_STALL_MS (for
    // ZV_CAMERA_FIRST_FRAME_MS before its first) fails. The view's timer calls it every
    // ZV_CAMERA_WATCH_MS.
    void CheckFrames();
    // The X window the video is drawn into (0 before it exists).
    unsigned long VideoWindow() const { return m_xid; }

private:
    class CRestart : public wxTimer {
    public:
        explicit CRestart(COndrelCameraView& view) : m_view(view) {}
        void Notify() override { m_view.Restart(); }

    private:
        COndrelCameraView& m_view;
    };
    class CWatch : public wxTimer {
    public:
        explicit CWatch(COndrelCameraView& view) : m_view(view) {}
        void Notify() override { m_view.CheckFrames(); }

    private:
        COndrelCameraView& m_view;
    };
    // Shared by a pipeline's sink probe (on a streaming thread) and the view.
    struct CSinkCount;

    void MakePipeline();
    // Hands the playing pipeline to the reaper, and makes a fresh one.
    void RetirePipeline();
    // Hands the pipeline to the reaper; its sink draws nothing more.
    void ReleasePipeline();
    // The path of a stream that failed: one line a streak, another try after the restart delay.
    void Fail(const std::string& why);
    void Start();
    void Stop();
    void Restart();
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void SetSinkSize();
    unsigned long EnsureVideoWindow();
    static int BusWatch(GstBus* bus, GstMessage* msg, void* data);
    void OnBusMessage(GstMessage* msg);

    LogFunc m_log;
    std::vector<std::string> m_items;
    std::string m_url;
    GstElement* m_playbin = nullptr;
    GstElement* m_caps = nullptr;
    unsigned m_watch = 0;
    unsigned long m_xid = 0;
    bool m_failing = false;
    bool m_running = false;
    std::shared_ptr<CSinkCount> m_sinkCount;
    uint64_t m_seenFrames = 0;
    int64_t m_lastProgress = 0;
    int64_t m_startedAt = 0;
    ZVCameraClock m_clock;
    int m_starts = 0;
    int m_restartMs = ZV_CAMERA_RESTART_MS;
    CRestart m_restart{*this};
    CWatch m_frameWatch{*this};
};
