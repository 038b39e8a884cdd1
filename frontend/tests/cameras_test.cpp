// The camera area's model: the grid's geometry, paging and wrapping in both views, the page dots,
// the Camera button, the credentials put into a stream URL, and doors with few or unknown cameras.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OndrelCameras.h"
#include "config_text_builder.h"

namespace {

class CameraArea : public ::testing::Test {
protected:
    CConfiguration config{nullptr};
    SHORT door = 0;
    CCameraArea area{config, [this] { return door; }};

    // Cameras C0..C<n-1> (URL rtsp://cam/<i>), door 1 "Gate" listing doorCameras.
    void Install(int n, const std::string& doorCameras = "")
    {
        std::vector<CConfigTextBuilder::Entry> cams;
        for (int i = 0; i < n; ++i)
            cams.push_back({"CameraName=C" + std::to_string(i), "CameraURL=rtsp://cam/" + std::to_string(i)});
        CConfigTextBuilder text;
        text.Sip({"SIPServerURL=pbx", "SIPServerPort=5070", "SIPUsername=100", "SIPPassword=pw", "MainDoorMSN=10"});
        if (n > 0)
            text.Block(cams);
        text.Block({{"DoorName=Gate", "MSN=17", "DoorCameras=" + doorCameras}});
        ASSERT_EQ(config.ParseConfigurationBlocks(text.Text()), ZV_CONFIG_APPLIED);
        config.ParseDoorConfiguration();
        ZVCameraAreaState& s = area.State();
        s.designCamera1 = {150, 300, 6000, 4500};
        s.designLabel = {150, 4800, 6000, 300};
        s.designTitle = {0, 0, 3000, 240};
        s.dotsBackground = {150, 5200, 6000, 300};
        s.dotWidth = 150;
        s.dotHeight = 150;
        area.SetupCameras();
        area.RedrawCameraArea();
    }
    std::vector<std::string> GridUrls() const
    {
        std::vector<std::string> urls;
        for (const ZVCameraSlot& slot : area.State().grid)
            urls.push_back(slot.url);
        return urls;
    }
    std::vector<bool> TitlesShown() const
    {
        std::vector<bool> shown;
        for (const ZVCameraTitle& t : area.State().titles)
            shown.push_back(t.visible);
        return shown;
    }
    int DotsShown() const
    {
        int n = 0;
        for (bool v : area.State().dotVisible)
            n += v;
        return n;
    }
};

TEST_F(CameraArea, GridGeometryFromTheDesign)
{
    Install(1);
    const ZVCameraAreaState& s = area.State();
    // From the single view's top to the label's bottom: 4800 + 300 - 300.
    EXPECT_EQ(s.camera4BG, (ZVTwipRect{150, 300, 6000, 4800}));
    EXPECT_FALSE(s.camera4BGVisible);
    const ZVTwipRect views[] = {{0, 240, 3000, 2160}, {3000, 240, 3000, 2160}, {0, 2400, 3000, 2160},
                                {3000, 2400, 3000, 2160}};
    const ZVTwipRect titles[] = {{0, 0, 3000, 240}, {3000, 0, 3000, 240}, {0, 4530, 3000, 240},
                                 {3000, 4530, 3000, 240}};
    for (int i = 0; i < ZV_GRID_VIEWS; ++i) {
        EXPECT_EQ(s.grid[i].rect, views[i]) << i;
        EXPECT_EQ(s.titles[i].rect, titles[i]) << i;
    }
}

TEST_F(CameraArea, FiveCamerasInTheGridPageAndWrap)
{
    Install(5);
    area.Camera_Click();
    const ZVCameraAreaState& s = area.State();
    EXPECT_EQ(s.mode, "4");
    EXPECT_FALSE(s.camera1.visible);
    EXPECT_TRUE(s.camera4BGVisible);
    EXPECT_EQ(GridUrls(), (std::vector<std::string>{"rtsp://cam/0", "rtsp://cam/1", "rtsp://cam/2", "rtsp://cam/3"}));
    EXPECT_EQ(DotsShown(), 2);
    EXPECT_EQ(s.litDot, 0);

    area.ScrollButton_Click(1);
    EXPECT_EQ(s.tag, "4");
    EXPECT_EQ(GridUrls(), (std::vector<std::string>{"rtsp://cam/4", "", "", ""}));
    EXPECT_EQ(TitlesShown(), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(s.titles[0].text, U"C4");
    for (const ZVCameraSlot& slot : s.grid)
        EXPECT_TRUE(slot.visible);
    EXPECT_EQ(s.litDot, 1);

    area.ScrollButton_Click(1);
    EXPECT_EQ(s.tag, "0");
    EXPECT_EQ(s.litDot, 0);
    // Back from the first page: the last camera leads the page.
    area.ScrollButton_Click(0);
    EXPECT_EQ(s.tag, "4");
    area.Dots_Click(0);
    EXPECT_EQ(s.tag, "0");
    area.Dots_Click(1);
    EXPECT_EQ(s.tag, "4");
    EXPECT_EQ(s.litDot, 1);
}

TEST_F(CameraArea, DotsAreCentredAtTwoDotWidths)
{
    Install(3);
    const ZVCameraAreaState& s = area.State();
    ASSERT_EQ(DotsShown(), 3);
    // Row of 5 dot widths (750) centred in 6000 from 150; vertically centred.
    EXPECT_EQ(s.dots[0], (ZVTwipRect{150 + 2625, 5275, 150, 150}));
    EXPECT_EQ(s.dots[2].left - s.dots[0].left, 600);
    // The grid: one page, one dot; more than one camera keeps the row and the button.
    area.Camera_Click();
    EXPECT_EQ(DotsShown(), 1);
    EXPECT_TRUE(s.cameraButtonVisible);
    area.Camera_Click();
    EXPECT_EQ(s.mode, "1");
    EXPECT_TRUE(s.camera1.visible);
    EXPECT_FALSE(s.camera4BGVisible);
    EXPECT_EQ(DotsShown(), 3);
}

TEST_F(CameraArea, SingleViewWrapsBothWays)
{
    Install(3);
    const ZVCameraAreaState& s = area.State();
    EXPECT_EQ(s.camera1.url, "rtsp://cam/0");
    EXPECT_EQ(s.cameraLabel, U"C0");
    area.ScrollButton_Click(0);
    EXPECT_EQ(s.tag, "2");
    EXPECT_EQ(s.camera1.url, "rtsp://cam/2");
    EXPECT_EQ(s.litDot, 2);
    area.ScrollButton_Click(1);
    EXPECT_EQ(s.tag, "0");
    EXPECT_EQ(s.camera1.url, "rtsp://cam/0");
    area.Dots_Click(1);
    EXPECT_EQ(s.cameraLabel, U"C1");
}

TEST_F(CameraArea, SameNameInTheSingleViewKeepsTheStream)
{
    Install(1);
    ZVCameraAreaState& s = area.State();
    ASSERT_EQ(s.camera1.url, "rtsp://cam/0");
    // A URL the view no longer holds shows whether the layout put one in again.
    s.camera1.url = "kept";
    area.ScrollButton_Click(1);
    EXPECT_EQ(s.camera1.url, "kept");
    area.RedrawCameraArea();
    EXPECT_EQ(s.camera1.url, "kept");
}

TEST_F(CameraArea, DoorsWithFewOrUnknownCameras)
{
    Install(5, "C3+Nobody");
    ZVCameraAreaState& s = area.State();
    EXPECT_TRUE(s.cameraButtonVisible);
    EXPECT_EQ(DotsShown(), 5);

    door = 1;
    area.RedrawCameraArea();
    // Two names, so the row and the button stay; the unknown name is an empty view.
    EXPECT_EQ(DotsShown(), 2);
    EXPECT_EQ(s.camera1.url, "rtsp://cam/3");
    area.ScrollButton_Click(1);
    EXPECT_EQ(s.cameraLabel, U"");
    EXPECT_EQ(s.camera1.url, "");
    area.Camera_Click();
    EXPECT_EQ(GridUrls(), (std::vector<std::string>{"rtsp://cam/3", "", "", ""}));
    EXPECT_EQ(TitlesShown(), (std::vector<bool>{true, false, false, false}));
    // Paging counts the door's two cameras, not the five: "on" comes back to the first page.
    area.ScrollButton_Click(1);
    EXPECT_EQ(s.tag, "0");
    area.ScrollButton_Click(0);
    EXPECT_EQ(s.tag, "1");
    EXPECT_EQ(s.litDot, 0);
}

TEST_F(CameraArea, OneCameraOrNoneHidesDotsAndButton)
{
    struct Case {
        const char* name;
        int cameras;
        std::string doorCameras;
        bool camera1Shown;
        std::string url;
    };
    const Case cases[] = {
        {"one camera", 1, "", true, "rtsp://cam/0"},
        {"door with one", 3, "C2", true, "rtsp://cam/2"},
        {"door with none", 3, "", false, ""},
        {"no cameras at all", 0, "", false, ""},
    };
    for (const Case& c : cases) {
        Install(c.cameras, c.doorCameras);
        door = c.cameras == 1 ? 0 : 1;
        area.RedrawCameraArea();
        const ZVCameraAreaState& s = area.State();
        EXPECT_FALSE(s.cameraButtonVisible) << c.name;
        EXPECT_FALSE(s.dotsBackgroundVisible) << c.name;
        EXPECT_EQ(DotsShown(), 0) << c.name;
        EXPECT_EQ(s.camera1.visible, c.camera1Shown) << c.name;
        EXPECT_EQ(s.camera1.url, c.url) << c.name;
        door = 0;
    }
}

TEST_F(CameraArea, ADoorWithCamerasAfterOneWithoutShowsTheSingleViewAgain)
{
    Install(2, "");
    door = 1;
    area.RedrawCameraArea();
    EXPECT_FALSE(area.State().camera1.visible);
    door = 0;
    area.RedrawCameraArea();
    EXPECT_TRUE(area.State().camera1.visible);
    EXPECT_EQ(area.State().camera1.url, "rtsp://cam/0");
}

TEST(CameraUrl, CredentialsAsUserinfo)
{
    struct Case {
        const char* url;
        const char* user;
        const char* password;
        const char* expected;
    };
    const Case cases[] = {
        {"rtsp://cam/1", "", "pw", "rtsp://cam/1"},
        {"cam/1", "admin", "pw", "cam/1"},
        {"rtsp://cam/1", "admin", "pw", "rtsp://admin:pw@cam/1"},
        {"rtsp://cam/1", "admin", "", "rtsp://admin:@cam/1"},
        {"http://cam/a://b", "u", "p", "http://u:p@cam/a://b"},
        {"http://127.0.0.1:8080/cam.mjpg", "cam", "p@ss:w/rd", "http://cam:p%40ss%3Aw%2Frd@127.0.0.1:8080/cam.mjpg"},
        {"rtsp://cam/1", "dom\\us er", "%25", "rtsp://dom%5Cus%20er:%2525@cam/1"},
        {"rtsp://cam/1", "ü", "x", "rtsp://%C3%BC:x@cam/1"},
        {"://cam", "u", "p", "://u:p@cam"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CameraUrlWithCredentials(c.url, c.user, c.password), c.expected) << c.url << " " << c.user;
}

TEST(CameraUrl, LoggedWithoutUserinfo)
{
    struct Case {
        const char* url;
        const char* expected;
    };
    const Case cases[] = {
        {"rtsp://cam:p%40ss@127.0.0.1:8554/x", "rtsp://127.0.0.1:8554/x"},
        {"http://u:p@cam", "http://cam"},
        {"http://cam/path@x", "http://cam/path@x"},
        {"http://cam?q=a@b", "http://cam?q=a@b"},
        {"no-scheme@x", "no-scheme@x"},
        {"http://a@b@cam/x", "http://cam/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CameraUrlForLog(c.url), c.expected) << c.url;
}

}  // namespace
