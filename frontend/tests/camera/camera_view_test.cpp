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

// Runs the loop until cond holds, at most ms; false when it never did.
template <class F> bool RunUntil(F cond, int ms)
{
    for (int waited = 0; waited < ms && !cond(); waited += 50)
        ZVGuiTest::RunLoopFor(50);
    return cond();
}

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
    ASSERT_TRUE(WaitForGreen(kSlowMs)) << (log.empty() ? "" : log.back());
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
    // Tried again and again (each refusal may take long on a loaded machine), logged once, and
    // the log holds no password.
    RunUntil([&] { return view->Starts() >= 3; }, kSlowMs);
    EXPECT_FALSE(NearGreen(CentreColour(view->VideoWindow(), 320, 240)));
    EXPECT_GE(view->Starts(), 3);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("http://127.0.0.1:"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find("wrong"), std::string::npos) << log[0];
}

TEST_F(CameraView, AStalledCameraIsReplacedAtOnce)
{
    CFakeMjpegCamera stalled(true);
    CFakeMjpegCamera cam(false);
    view->PlayUrl(stalled.Url());
    EXPECT_TRUE(RunUntil([&] { return stalled.Connections() == 1; }, kSlowMs));
    auto t0 = std::chrono::steady_clock::now();
    view->PlayUrl(WithCredentials(cam, kPassword));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Waiting for the stalled source would cost its 5 s time-out; half of it leaves room for the
    // sanitizers and a loaded machine: the new pipeline is made and started on this thread, and
    // the old one is not waited for. How long it takes is bench_camera_replace's to measure.
    EXPECT_LT(took.count(), 2500);
    EXPECT_TRUE(WaitForGreen(kSlowMs));
    t0 = std::chrono::steady_clock::now();
    view->PlayUrl("");
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(took.count(), 2500);
}

TEST_F(CameraView, AKilledCameraComesBackAfterItsRestart)
{
    CFakeMjpegCamera cam(false);
    view->SetRestartDelay(300);
    view->PlayUrl(WithCredentials(cam, kPassword));
    ASSERT_TRUE(WaitForGreen(kSlowMs));
    int connections = cam.Connections();
    cam.DropClients();
    RunUntil([&] { return cam.Connections() > connections; }, kSlowMs);
    EXPECT_GT(cam.Connections(), connections);
    EXPECT_EQ(view->Starts(), 2);
    EXPECT_TRUE(WaitForGreen(kSlowMs));
    EXPECT_EQ(log.size(), 1u);
}

// An RTSP camera that stops sending without closing its session: the view's watchdog (on a clock
// the test moves) restarts the stream by the failed-stream path, logs the streak once, tries again
// while no frame comes, and shows the stream again once the camera resumes.
TEST_F(CameraView, AFrozenRtspCameraIsRestartedAndShowsAgainWhenItResumes)
{
    CFakeRtspCamera cam;
    int64_t now = 1000;
    view->SetClock([&now] { return now; });
    view->SetRestartDelay(300);
    view->PlayUrl(CameraUrlWithCredentials(cam.Url(), kUser, kPassword));
    ASSERT_TRUE(WaitForGreen(kSlowMs)) << (log.empty() ? "" : log.back());
    // Frames flowing: twice the watchdog's whole time passes without a restart. The clock moves
    // half of it a step, each once a new frame has come (on a loaded machine frames come late and
    // in bursts, and a look between two of them sees none).
    for (int step = 0; step < 4; step++) {
        const uint64_t seen = view->Frames();
        ASSERT_TRUE(RunUntil([&] { return view->Frames() > seen; }, kSlowMs)) << "frames stopped";
        now += ZV_CAMERA_STALL_MS / 2;
        view->CheckFrames();
    }
    ZVGuiTest::RunLoopFor(2 * ZV_CAMERA_WATCH_MS);
    EXPECT_EQ(view->Starts(), 1);
    EXPECT_TRUE(log.empty()) << log.front();

    cam.Stall(true);
    // Frames already on their way arrive; then none.
    uint64_t frames = view->Frames();
    for (int i = 0; i < 20; i++) {
        ZVGuiTest::RunLoopFor(3 * ZV_CAMERA_WATCH_MS);
        if (view->Frames() == frames)
            break;
        frames = view->Frames();
    }
    // Time moves on until the watchdog acts; a frame seen on the way starts its time again.
    auto stallUntil = [&](int starts) {
        for (int i = 0; i < 10 && view->Starts() < starts; i++) {
            now += ZV_CAMERA_STALL_MS;
            RunUntil([&] { return view->Starts() >= starts; }, 1500);
        }
        return view->Starts() >= starts;
    };
    ASSERT_TRUE(stallUntil(2));
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("no frame for 3000 ms; retrying every 300 ms"), std::string::npos) << log[0];
    EXPECT_EQ(log[0].find(kPassword), std::string::npos) << log[0];
    // Still frozen: tried again, not logged again.
    ASSERT_TRUE(stallUntil(3));
    EXPECT_EQ(log.size(), 1u);

    cam.Stall(false);
    EXPECT_TRUE(RunUntil([&] { return view->Frames() > 0; }, kSlowMs)) << "no frame after the camera resumed";
    EXPECT_TRUE(WaitForGreen(kSlowMs));
    EXPECT_EQ(view->Starts(), 3);
    EXPECT_EQ(log.size(), 1u);
}

// Closing views whose sources hang (an RTSP camera that takes the connection and never answers, an
// HTTP one that never sends its header) returns at once: their pipelines stop on threads of the
// reaper, which end by themselves (the fixture waits for them).
TEST_F(CameraView, ClosingViewsWhoseSourcesHangReturnsAtOnce)
{
    CSilentListener silent;
    CFakeMjpegCamera stalled(true);
    auto* second = new COndrelCameraView(frame, [this](const std::string& line) { log.push_back(line); },
                                         wxPoint(0, 0), wxSize(160, 120));
    view->PlayUrl("rtsp://127.0.0.1:" + std::to_string(silent.Port()) + "/cam");
    second->PlayUrl(stalled.Url());
    EXPECT_TRUE(RunUntil([&] { return stalled.Connections() == 1; }, kSlowMs));
    ZVGuiTest::RunLoopFor(300);
    const auto t0 = std::chrono::steady_clock::now();
    view->Destroy();
    second->Destroy();
    view = nullptr;
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(took, 200);
    EXPECT_TRUE(WaitForReapers(kSlowMs));
}

}  // namespace
