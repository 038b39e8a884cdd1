// The camera area of the main window on wx: the single view Camera1 with its label, the grid
// Camera4BG holding Camera4 0-3 and their titles, and the page dots. It runs the camera-area model
// and applies its state to these windows after each operation; the Camera and scroll buttons of
// the frame come here through their clicks.
#pragma once
#include <wx/stattext.h>
#include <wx/window.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "OndrelCameraView.h"
#include "OndrelCameras.h"

class CSkinButtonView;

class COndrelCameraArea {
public:
    typedef std::function<void(const std::string&)> LogFunc;
    // camera, scroll0, scroll1: the frame's buttons (any may be null).
    COndrelCameraArea(wxWindow* parent, const CConfiguration& config, CCameraArea::DoorFunc currentDoor, LogFunc log,
                      CSkinButtonView* camera, CSkinButtonView* scroll0, CSkinButtonView* scroll1);

    CCameraArea& Model() { return m_model; }
    void SetupCameras();
    void RedrawCameraArea();
    void Camera_Click();
    void ScrollButton_Click(int index);
    void Dots_Click(int index);

    COndrelCameraView* Camera1() { return m_camera1; }
    COndrelCameraView* Camera4(int i) { return m_grid[i]; }
    wxWindow* Camera4BG() { return m_camera4BG; }
    wxStaticText* CameraTitle(int i) { return m_titles[i]; }
    wxStaticText* CameraLabel() { return m_label; }
    wxWindow* DotsBackground() { return m_dotsBackground; }
    // The dots made so far (only the first ones of a redraw are shown).
    const std::vector<wxWindow*>& Dots() const { return m_dots; }

    // The area's design, in pixels of the main window.
    static wxRect DesignCamera1();
    static wxRect DesignLabel();
    static wxRect DesignDotsBackground();

private:
    // Moves, shows and fills every window as the model's state says.
    void Apply();

    wxWindow* m_parent;
    CCameraArea m_model;
    LogFunc m_log;
    CSkinButtonView* m_cameraButton;
    COndrelCameraView* m_camera1 = nullptr;
    wxStaticText* m_label = nullptr;
    wxWindow* m_camera4BG = nullptr;
    std::array<COndrelCameraView*, ZV_GRID_VIEWS> m_grid{};
    std::array<wxStaticText*, ZV_GRID_VIEWS> m_titles{};
    wxWindow* m_dotsBackground = nullptr;
    std::vector<wxWindow*> m_dots;
};
