// The main window: the skinned buttons, the status line, the camera views and the control's
// place, the tray icon, and the settings form. It forwards its events to CMainPresenter and does
// what the presenter asks of a window.
#pragma once
#include <wx/frame.h>
#include <wx/stattext.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <memory>
#include <vector>

#include "OndrelCallView.h"
#include "OndrelCameraArea.h"
#include "OndrelClientPump.h"
#include "OndrelMain.h"
#include "OndrelPhoneHost.h"
#include "OndrelSkinView.h"

class COndrelInfoDialog;
class COndrelMainFrame;

// How a second start reaches the first; the application supplies it.
class CInstanceChannel {
public:
    virtual ~CInstanceChannel() = default;
    virtual bool OtherInstanceRunning() = 0;
    virtual bool AskOtherToRestore() = 0;
};

class COndrelTrayIcon : public wxTaskBarIcon {
public:
    explicit COndrelTrayIcon(COndrelMainFrame* frame);

protected:
    wxMenu* CreatePopupMenu() override;

private:
    COndrelMainFrame* m_frame;
};

// The tray menu's entries.
enum { ZV_ID_POP_RESTORE = wxID_HIGHEST + 1, ZV_ID_POP_EXIT };

class COndrelMainFrame : public wxFrame, public CMainView {
public:
    COndrelMainFrame(CInstanceChannel& instances, std::unique_ptr<CServerClient> client = nullptr);
    ~COndrelMainFrame() override;

    CMainPresenter& Presenter() { return m_presenter; }
    // The call buttons, door title, status line and pick lists.
    COndrelCallView& Calls() { return *m_calls; }
    // The single view, the grid and the page dots.
    COndrelCameraArea& Cameras() { return *m_cameras; }
    // Creates the control by its ProgID inside the window; a failure is logged and the window
    // runs without one.
    void CreatePhone(const std::string& progId);
    // An event of the control, on the wx thread.
    void OnPhoneEvent(const ZVPhoneEvent& event);
    // The "&Exit" shutdown, from the menu, a signal or the end of the session.
    void ExitProgram();
    // The tray menu, as the tray builds it.
    wxMenu* BuildTrayMenu();
    COndrelInfoDialog* InfoDialog() { return m_info; }
    CSkinButtonView* Button(ZVSkinButtonKind kind);
    void EnableCallButtons(bool enable) override;
    wxStaticText* StatusLine() { return m_status; }
    wxTaskBarIcon* TrayIcon() { return m_tray.get(); }
    // Places GreenButtonPlus against GreenButton's right edge and shows it when the configuration
    // has switches; without any it keeps its designed place and stays hidden.
    void LayoutGreenButtons(size_t switchCount);
    // The call buttons' captions in the presenter's language (chosen during Form_Load).
    void ApplyCaptions();
    // Draws the window's surface and buttons into dc (a shot without a screen grab).
    void DrawSkin(wxDC& dc);

    // CMainView
    void SetCaption(const std::string& caption) override;
    bool OtherInstanceRunning() override { return m_instances.OtherInstanceRunning(); }
    bool AskOtherInstanceToRestore() override { return m_instances.AskOtherToRestore(); }
    void PlaceStatusLine() override;
    void SetupCameras() override { m_cameras->SetupCameras(); }
    void ShowWindow() override;
    void HideWindow() override { Hide(); }
    void Iconify() override { wxFrame::Iconize(true); }
    void RestoreWindow() override;
    void BringToFront() override { Raise(); }
    void SetTopMost(bool topMost) override;
    bool TrayAvailable() override;
    bool AddTrayIcon() override;
    void RemoveTrayIcon() override;
    void PopupTrayMenu() override;
    std::string WindowId() override;
    void Quit() override;
    void ShowLog(const CMessageLog& log) override;
    void RedrawCameraArea() override { m_cameras->RedrawCameraArea(); }

private:
    void OnClose(wxCloseEvent& event);
    void OnIconize(wxIconizeEvent& event);
    void OnPaint(wxPaintEvent& event);
    void OnStatusClick(wxMouseEvent& event);
    void BuildButtons();

    CInstanceChannel& m_instances;
    CMainPresenter m_presenter;
    CPhoneHost m_phone;
    std::unique_ptr<COndrelTrayIcon> m_tray;
    COndrelInfoDialog* m_info = nullptr;
    wxStaticText* m_status = nullptr;
    wxWindow* m_phonePlace = nullptr;
    CSkinButton m_scroll0{ZV_BTN_SCROLL0};
    CSkinButton m_scroll1{ZV_BTN_SCROLL1};
    CSkinButton m_green{ZV_BTN_GREEN};
    CSkinButton m_greenPlus{ZV_BTN_GREEN_PLUS};
    CSkinButton m_red{ZV_BTN_RED};
    CSkinButton m_camera{ZV_BTN_CAMERA, "1"};
    std::vector<CSkinButtonView*> m_buttons;
    std::unique_ptr<COndrelClientPump> m_clientPump;
    std::unique_ptr<COndrelCallView> m_calls;
    std::unique_ptr<COndrelCameraArea> m_cameras;
    bool m_quitting = false;
    // The settings form's modal loop runs.
    bool m_settingsOpen = false;
    class CQuitRetry : public wxTimer {
    public:
        explicit CQuitRetry(COndrelMainFrame& frame) : m_frame(frame) {}
        void Notify() override { m_frame.Quit(); }

    private:
        COndrelMainFrame& m_frame;
    };
    CQuitRetry m_quitRetry{*this};
};
