// Camera views on a display against a fake camera of our own: MJPEG over HTTP on 127.0.0.1 with
// Basic credentials, served from a thread of the test, with a mode that accepts and never answers.
// The video is read back from the view's X window (GTK's rendering does not hold it).
#include <gtest/gtest.h>
#include <wx/frame.h>

#include <chrono>
#include <string>
#include <vector>

#include "OndrelCameraView.h"
#include "OndrelCameras.h"
#include "zvguitest.h"
#include "fake_cameras.h"

namespace {

using namespace ZVCameraTest;

class CameraView : public CameraViewTest {
protected:
    static std::string WithCredentials(const CFakeMjpegCamera& cam, const char* password)
    {
        return CameraUrlWithCredentials(cam.Url(), kUser, password);
    }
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
