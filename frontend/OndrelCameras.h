// The camera area of the main window without its widgets: the single view and the two-by-two
// grid, their titles, the page dots, the Camera button and the scroll buttons. Lengths are twips
// (15 to a pixel). The model keeps the whole area's state; the window applies it after each
// operation and plays what each view's URL names (an empty URL: the view plays nothing).
//
// Paging, dots and the redraw count the cameras of the current door, so paging never lands on
// positions past the door's list.
#pragma once
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "OndrelConfig.h"

constexpr int ZV_TWIPS_PER_PIXEL = 15;
constexpr int ZV_GRID_VIEWS = 4;
// The gap the bottom row's titles keep from the grid's lower edge.
constexpr int ZV_GRID_TITLE_GAP = 30;

struct ZVTwipRect {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool operator==(const ZVTwipRect&) const = default;
};

struct ZVCameraSlot {
    ZVTwipRect rect;
    bool visible = true;
    // With userinfo; the view logs it without.
    std::string url;
};

struct ZVCameraTitle {
    ZVTwipRect rect;
    bool visible = true;
    std::u32string text;
};

struct ZVCameraAreaState {
    // The window's design, set before SetupCameras.
    ZVTwipRect designCamera1;
    ZVTwipRect designLabel;
    ZVTwipRect designTitle;
    ZVTwipRect dotsBackground;
    int dotWidth = 0;
    int dotHeight = 0;

    // "1": the single view; "4": the grid. Also the scroll step.
    std::string mode = "1";
    // The start position as the single view's tag holds it.
    std::string tag = "0";
    ZVCameraSlot camera1;
    std::u32string cameraLabel;
    ZVTwipRect camera4BG;
    bool camera4BGVisible = false;
    // Grid views and titles, placed inside camera4BG.
    std::array<ZVCameraSlot, ZV_GRID_VIEWS> grid;
    std::array<ZVCameraTitle, ZV_GRID_VIEWS> titles;
    bool cameraButtonVisible = true;
    bool dotsBackgroundVisible = true;
    // Every dot made so far; the row in use is the first dotCount of them.
    std::vector<ZVTwipRect> dots;
    std::vector<bool> dotVisible;
    int litDot = -1;
};

class CCameraArea {
public:
    // The current door's index into the configuration's door table.
    typedef std::function<SHORT()> DoorFunc;
    CCameraArea(const CConfiguration& config, DoorFunc currentDoor)
        : m_config(config), m_currentDoor(std::move(currentDoor))
    {
    }

    ZVCameraAreaState& State() { return m_state; }
    const ZVCameraAreaState& State() const { return m_state; }

    void SetupCameras();
    void LayoutCameras(int start);
    void Camera_Click();
    void ScrollButton_Click(int index);
    void Dots_Click(int index);
    void RedrawCameraArea();

    // The cameras of the current door; null when the door has no list.
    const ZVConfigList* DoorCameras() const;

private:
    // The camera at position pos of the door's list; null for an empty position.
    const ZVConfigEntry* CameraAt(int pos) const;
    int CameraCount() const;

    const CConfiguration& m_config;
    DoorFunc m_currentDoor;
    ZVCameraAreaState m_state;
    std::u32string m_lastSingleName;
    bool m_lastSingleSet = false;
};

// url with user and password as its userinfo, both percent-encoded (RFC 3986): a user name or
// password holding "@", ":" or "/" still reaches the camera whole. An empty user, or a URL without
// "://", gives url unchanged; only the first "://" counts; an empty password still gives "user:@".
std::string CameraUrlWithCredentials(const std::string& url, const std::string& user, const std::string& password);
// url without its userinfo, for the log.
std::string CameraUrlForLog(const std::string& url);
