// One camera view: a child window that plays one stream into itself through GStreamer (a playbin
// a view, video only, drawn by ximagesink into the view's own X window). The operations are those
// of a player's playlist (clear, add a URL and get its id, play by id) plus PlayUrl, which keeps a
// stream that already plays the URL asked for. A stream that fails or ends is tried again after
// the restart delay while the view still holds it; each failure streak logs one line. URLs are
// logged without their userinfo.
#pragma once
#include <wx/timer.h>
#include <wx/window.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstBus GstBus;
typedef struct _GstMessage GstMessage;

constexpr int ZV_CAMERA_RESTART_MS = 5000;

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

    void MakePipeline();
    // Hands the playing pipeline to a thread that stops it, and makes a fresh one.
    void RetirePipeline();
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
    struct CReaper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<CReaper> m_reapers;
    int m_starts = 0;
    int m_restartMs = ZV_CAMERA_RESTART_MS;
    CRestart m_restart{*this};
};
