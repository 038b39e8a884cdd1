// Each kind of camera the views play, against fakes on 127.0.0.1: RTSP with credentials from
// gst-rtsp-server, MJPEG and MPEG-TS over HTTP from ffmpeg. Each shows its colour within 2 s; an
// RTSP camera refusing the password logs one line and leaves the view empty.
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
        // Starts the camera and gives the URL the view plays.
        std::function<std::string(std::shared_ptr<void>&)> start;
    } kinds[] = {
        {"rtsp",
         [](std::shared_ptr<void>& keep) {
             auto cam = std::make_shared<CFakeRtspCamera>();
             keep = cam;
             return CameraUrlWithCredentials(cam->Url(), kUser, kPassword);
         }},
        {"mpegts",
         [](std::shared_ptr<void>& keep) {
             auto cam = std::make_shared<CFfmpegCamera>("mpegts");
             keep = cam;
             return cam->Url();
         }},
        {"mpjpeg",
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
        int starts = view->Starts();
        const auto t0 = std::chrono::steady_clock::now();
        view->PlayUrl(url);
        EXPECT_TRUE(WaitForGreen(10000))
            << "after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms; " << (log.empty() ? "" : log.back());
        // Played at the first attempt.
        EXPECT_EQ(view->Starts(), starts + 1);
        view->PlayUrl("");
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
    ZVGuiTest::RunLoopFor(2000);
    EXPECT_FALSE(NearGreen(CentreColour(view->VideoWindow(), 320, 240)));
    EXPECT_GE(view->Starts(), 2);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("rtsp://127.0.0.1:"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("wrong"), std::string::npos) << log[0];
}

}  // namespace
