// The camera area of the main window on a display, against the credential-checking fake camera:
// five cameras in the single view and the grid (titles, page dots, the Camera button), paging past
// the last page, a dot's click, a repeated redraw keeping every stream, and a door's call narrowing
// the area to the door's one camera.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OndrelMainFrame.h"
#include "config_text_builder.h"
#include "main_frame_test_util.h"
#include "zvguitest.h"
#include "fake_cameras.h"

namespace {

using namespace ZVCameraTest;

class CameraViewArea : public ZVMainFrameTest {
protected:
    // Cameras C0..C4 on the fake camera with its credentials; door "Gate" (MSN 17) shows C2.
    void Configure()
    {
        std::vector<CConfigTextBuilder::Entry> cams;
        for (int i = 0; i < 5; i++)
            cams.push_back({"CameraName=C" + std::to_string(i),
                            "CameraURL=" + cam.Url() + "?n=" + std::to_string(i), std::string("CameraUsername=") + kUser,
                            std::string("CameraPassword=") + kPassword});
        std::string text = CConfigTextBuilder()
                               .Sip({"SIPServerURL=pbx", "SIPAllowMakeCall=1", "MainDoorMSN=10"})
                               .Block(cams)
                               .Block({{"DoorName=Gate", "MSN=17", "DoorCameras=C2"}})
                               .Text();
        ASSERT_EQ(frame->Presenter().ParseConfigurationBlocks(text), ZV_CONFIG_APPLIED);
        frame->Presenter().ParseDoorConfiguration();
        frame->Presenter().RefreshButtons();
        frame->RedrawCameraArea();
    }
    static bool Green(COndrelCameraView* view)
    {
        wxSize s = view->GetClientSize();
        return NearGreen(CentreColour(view->VideoWindow(), s.x, s.y));
    }
    // Runs the loop until every view given shows the camera; false after ms.
    static bool WaitForGreen(const std::vector<COndrelCameraView*>& views, int ms)
    {
        for (int waited = 0; waited < ms; waited += 50) {
            ZVGuiTest::RunLoopFor(50);
            bool all = true;
            for (COndrelCameraView* v : views)
                all = all && Green(v);
            if (all)
                return true;
        }
        return false;
    }
    int DotsShown()
    {
        int n = 0;
        for (wxWindow* dot : frame->Cameras().Dots())
            n += dot->IsShown();
        return n;
    }

    CFakeMjpegCamera cam{false};
};

TEST_F(CameraViewArea, SingleViewGridAndPagingOverFiveCameras)
{
    Configure();
    COndrelCameraArea& area = frame->Cameras();
    CSkinButtonView* cameraButton = frame->Button(ZV_BTN_CAMERA);
    ASSERT_TRUE(WaitForGreen({area.Camera1()}, kSlowMs));
    EXPECT_TRUE(area.Camera1()->IsShown());
    EXPECT_EQ(area.CameraLabel()->GetLabel(), "C0");
    EXPECT_TRUE(cameraButton->IsShown());
    EXPECT_EQ(cameraButton->Model().Reference(), ZV_REF_CAMERA4);
    EXPECT_TRUE(area.DotsBackground()->IsShown());
    EXPECT_EQ(DotsShown(), 5);
    EXPECT_EQ(area.Model().State().litDot, 0);
    ZVGuiTest::Take(frame, "cameras-single");

    // The grid: four cameras under their titles, a page dot for each four.
    Click(cameraButton);
    ZVGuiTest::Settle();
    EXPECT_FALSE(area.Camera1()->IsShown());
    EXPECT_TRUE(area.Camera4BG()->IsShown());
    EXPECT_EQ(cameraButton->Model().Reference(), ZV_REF_CAMERA1);
    std::vector<COndrelCameraView*> grid = {area.Camera4(0), area.Camera4(1), area.Camera4(2), area.Camera4(3)};
    ASSERT_TRUE(WaitForGreen(grid, kSlowMs));
    for (int i = 0; i < ZV_GRID_VIEWS; i++) {
        EXPECT_TRUE(area.CameraTitle(i)->IsShown()) << i;
        EXPECT_EQ(area.CameraTitle(i)->GetLabel(), "C" + std::to_string(i));
    }
    EXPECT_EQ(DotsShown(), 2);
    EXPECT_EQ(area.Model().State().litDot, 0);
    ZVGuiTest::Take(frame, "cameras-grid");

    // A registration report or idle event redraws the area: every stream goes on as it was.
    int connections = cam.Connections();
    frame->RedrawCameraArea();
    ZVGuiTest::RunLoopFor(300);
    EXPECT_EQ(cam.Connections(), connections);
    for (COndrelCameraView* v : grid)
        EXPECT_EQ(v->Starts(), 1);

    // The second page holds C4 alone: the other views show nothing, their titles are hidden.
    Click(frame->Button(ZV_BTN_SCROLL1));
    ZVGuiTest::Settle();
    EXPECT_TRUE(WaitForGreen({area.Camera4(0)}, kSlowMs));
    EXPECT_EQ(area.CameraTitle(0)->GetLabel(), "C4");
    for (int i = 1; i < ZV_GRID_VIEWS; i++) {
        EXPECT_FALSE(area.CameraTitle(i)->IsShown()) << i;
        EXPECT_TRUE(area.Camera4(i)->IsShown()) << i;
        EXPECT_EQ(area.Camera4(i)->Url(), "") << i;
        EXPECT_FALSE(Green(area.Camera4(i))) << i;
    }
    EXPECT_EQ(area.Model().State().litDot, 1);
    // On past the last page starts over.
    Click(frame->Button(ZV_BTN_SCROLL1));
    EXPECT_EQ(area.CameraTitle(0)->GetLabel(), "C0");
    EXPECT_EQ(area.Model().State().litDot, 0);

    // Back to the single view by the button.
    Click(cameraButton);
    ZVGuiTest::Settle();
    EXPECT_TRUE(area.Camera1()->IsShown());
    EXPECT_FALSE(area.Camera4BG()->IsShown());
    EXPECT_EQ(DotsShown(), 5);
    // A dot jumps to its camera.
    Click(area.Dots()[3]);
    EXPECT_EQ(area.CameraLabel()->GetLabel(), "C3");
    EXPECT_NE(area.Camera1()->Url().find("?n=3"), std::string::npos);
    EXPECT_EQ(area.Model().State().litDot, 3);
}

TEST_F(CameraViewArea, ADoorsCallShowsItsOneCamera)
{
    Configure();
    COndrelCameraArea& area = frame->Cameras();
    ZVPhoneEvent offered;
    offered.dispid = ZV_DISPID_ONCALLOFFERED;
    offered.texts = {"", "sip:17@h", "sip:100@h", "", "", "", ""};
    offered.numbers = {0, 0, 0, 0, 0, 0, 0};
    offered.isText = {false, true, true, true, true, true, false};
    frame->Calls().OnPhoneEvent(offered);
    ZVGuiTest::Settle();
    EXPECT_EQ(frame->Calls().Model().CurrentDoor(), 1);
    EXPECT_EQ(area.CameraLabel()->GetLabel(), "C2");
    EXPECT_NE(area.Camera1()->Url().find("?n=2"), std::string::npos);
    EXPECT_FALSE(frame->Button(ZV_BTN_CAMERA)->IsShown());
    EXPECT_FALSE(area.DotsBackground()->IsShown());
    EXPECT_EQ(DotsShown(), 0);
    EXPECT_TRUE(WaitForGreen({area.Camera1()}, kSlowMs));
}

}  // namespace
