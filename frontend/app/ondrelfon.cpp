// ondrelfon: the door-intercom front-end. One instance per user; a second start brings the first
// window forward and ends. The window hosts the phone control found by its ProgID, waits in the
// tray, and keeps its message log (also written to standard error).
#include <wx/app.h>
#include <wx/log.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "OndrelInstance.h"
#include "OndrelLogTarget.h"
#include "OndrelMainFrame.h"
#include "OndrelPipelineReaper.h"
#include "OndrelStopSignals.h"
#include "zvcomcreate.h"
#include "zvplatformlog.h"

namespace {

COndrelMainFrame* g_frame = nullptr;
// This start found a first instance and handed over to it.
bool g_handedOver = false;
// How long the exit waits for retired camera pipelines to stop.
constexpr int kReaperWaitMs = 1000;

void PlatformLog(int level, const char* text)
{
    (void)level;
    if (g_frame)
        g_frame->Presenter().AddMessage(text);
    else
        fprintf(stderr, "%s: %s\n", ZV_APP_NAME, text);
}

// On the window's thread: the "&Exit" shutdown, whatever window or loop is open.
void OnStopSignal()
{
    if (g_frame)
        g_frame->ExitProgram();
    else if (wxTheApp)
        wxTheApp->ExitMainLoop();
}

}  // namespace

class COndrelApp final : public wxApp {
public:
    bool OnInit() override
    {
        SetAppName("ondrelfon");
        delete wxLog::SetActiveTarget(new COndrelLogTarget([](const std::string& line) {
            if (g_frame)
                g_frame->Presenter().AddMessage(line);
            else
                fprintf(stderr, "%s: %s\n", ZV_APP_NAME, line.c_str());
        }));
        COndrelLogTarget::InstallAssertHandler();
        ZVPlatformSetLogSink(PlatformLog);
        // Queued from the signal thread: CallAfter is safe from any thread and wakes the loop.
        ZVStopSignals::Install([this] { CallAfter([] { OnStopSignal(); }); });
        Bind(wxEVT_END_SESSION, [](wxCloseEvent&) { OnStopSignal(); });

        m_instances = std::make_unique<COndrelInstances>([] {
            if (g_frame)
                g_frame->Presenter().TrayEvent(ZV_TRAY_LEFT_UP);
        });
        auto* frame = new COndrelMainFrame(*m_instances);
        g_frame = frame;
        if (!frame->Presenter().Form_Load()) {
            g_frame = nullptr;
            g_handedOver = true;
            frame->Destroy();
            // A second start has done its part.
            return false;
        }
        m_instances->Listen();
        frame->ApplyCaptions();
        frame->CreatePhone(ZV_PHONE_PROGID);
        frame->Bind(wxEVT_DESTROY, [frame](wxWindowDestroyEvent& e) {
            if (e.GetEventObject() == frame)
                g_frame = nullptr;
            e.Skip();
        });
        return true;
    }
    int OnExit() override
    {
        ZVStopSignals::ClearRequest();
        g_frame = nullptr;
        ZVPlatformSetLogSink(nullptr);
        m_instances.reset();
        // The control is released by now: its library (and any thread of its own) goes before
        // the toolkit's teardown rather than during the process's exit.
        CoFreeUnusedLibraries();
        // The camera views' pipelines stop on threads of their own; the sources' time-outs bound
        // them, and the exit does not wait longer than this for them.
        if (!CPipelineReaper::Instance().WaitIdle(kReaperWaitMs))
            fprintf(stderr, "%s: %d camera pipelines still stopping at exit\n", ZV_APP_NAME,
                    CPipelineReaper::Instance().Pending());
        return wxApp::OnExit();
    }
private:
    std::unique_ptr<COndrelInstances> m_instances;
};

wxIMPLEMENT_APP_NO_MAIN(COndrelApp);

int main(int argc, char** argv)
{
    // The camera views draw into X windows; on a Wayland session GTK runs through XWayland.
    setenv("GDK_BACKEND", "x11", 0);
    int rc = wxEntry(argc, argv);
    ZVStopSignals::Uninstall();
    // wx reports a refused start as a failure; a second start that handed over is not one.
    return g_handedOver ? 0 : rc;
}
