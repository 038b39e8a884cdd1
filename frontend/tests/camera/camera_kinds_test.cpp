// Each kind of camera the views play, against fakes on 127.0.0.1: RTSP with credentials from
// gst-rtsp-server, MJPEG and MPEG-TS over HTTP from ffmpeg. Each shows its colour within 2 s,
// measured by the view itself from asking the camera for the stream to the first frame at its
// sink (not by when a loaded machine let the test look); an RTSP camera refusing the password
// logs one line and leaves the view empty.
#include <gtest/gtest.h>
#include <wx/frame.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OndrelCameraView.h"
#include "OndrelCameras.h"
#include "zvguitest.h"
#include "fake_cameras.h"

namespace {

using namespace ZVCameraTest;

class CameraKinds : public CameraViewTest {
protected:
    void SetUp() override
    {
        // The plugins are loaded before any clock runs: the bound is for playing, not for loading
        // libraries.
        gst_init(nullptr, nullptr);
        for (const char* name : {"rtspsrc", "rtph264depay", "h264parse", "avdec_h264", "souphttpsrc", "tsdemux",
                                 "multipartdemux", "jpegdec", "videoconvert", "videoscale", "ximagesink"}) {
            GstElement* e = gst_element_factory_make(name, nullptr);
            if (e)
                gst_object_unref(e);
        }
        CameraViewTest::SetUp();
    }
};

TEST_F(CameraKinds, EachKindShowsItsColourWithinTwoSeconds)
{
    if (!ZVPeer::HaveProgram("/usr/bin/ffmpeg"))
        GTEST_SKIP() << "ffmpeg missing";
    struct Kind {
        const char* name;
        // Serves several clients: then another viewer watches it already, as a door camera runs
        // before anyone looks, and the time measured is the view's rather than the fake camera's
        // start (gst-rtsp-server makes its encoder at the first request, on this test's loop).
        bool shared;
        // Starts the camera and gives the URL the view plays.
        std::function<std::string(std::shared_ptr<void>&)> start;
    } kinds[] = {
        {"rtsp", true,
         [](std::shared_ptr<void>& keep) {
             auto cam = std::make_shared<CFakeRtspCamera>();
             keep = cam;
             return CameraUrlWithCredentials(cam->Url(), kUser, kPassword);
         }},
        {"mpegts", false,
         [](std::shared_ptr<void>& keep) {
             auto cam = std::make_shared<CFfmpegCamera>("mpegts");
             keep = cam;
             return cam->Url();
         }},
        {"mpjpeg", false,
         [](std::shared_ptr<void>& keep) {
             auto cam = std::make_shared<CFfmpegCamera>("mpjpeg");
             keep = cam;
             return cam->Url();
         }},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        std::shared_ptr<void> camera;
        std::string url = k.start(camera);
        COndrelCameraView* watcher = nullptr;
        if (k.shared) {
            watcher = new COndrelCameraView(frame, [](const std::string&) {}, wxPoint(320, 240), wxSize(80, 60));
            watcher->PlayUrl(url);
            for (int waited = 0; waited < kSlowMs && watcher->Frames() == 0; waited += 50)
                ZVGuiTest::RunLoopFor(50);
            ASSERT_GT(watcher->Frames(), 0u) << "the camera does not stream";
        }
        int starts = view->Starts();
        const auto t0 = std::chrono::steady_clock::now();
        view->PlayUrl(url);
        EXPECT_TRUE(WaitForGreen(kSlowMs))
            << "after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms; " << (log.empty() ? "" : log.back());
        // Played at the first attempt, its first frame within 2 s of the request.
        EXPECT_EQ(view->Starts(), starts + 1);
        EXPECT_GE(view->FirstFrameMs(), 0);
        EXPECT_LT(view->FirstFrameMs(), 2000);
        view->PlayUrl("");
        if (watcher)
            watcher->Destroy();
        ZVGuiTest::RunLoopFor(100);
        EXPECT_TRUE(log.empty()) << log.front();
        log.clear();
    }
}

TEST_F(CameraKinds, RtspWithAWrongPasswordLogsOnceAndShowsNothing)
{
    CFakeRtspCamera cam;
    view->SetRestartDelay(300);
    view->PlayUrl(CameraUrlWithCredentials(cam.Url(), kUser, "wrong"));
    // Tried again and again (its refusal may take long on a loaded machine), logged once.
    for (int waited = 0; waited < kSlowMs && view->Starts() < 3; waited += 50)
        ZVGuiTest::RunLoopFor(50);
    EXPECT_FALSE(NearGreen(CentreColour(view->VideoWindow(), 320, 240)));
    EXPECT_GE(view->Starts(), 3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("rtsp://127.0.0.1:"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("wrong"), std::string::npos) << log[0];
}

}  // namespace
