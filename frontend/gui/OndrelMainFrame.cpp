#include "OndrelMainFrame.h"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <wx/app.h>
#include <wx/dcbuffer.h>
#include <wx/dialog.h>
#include <wx/menu.h>

#include "OndrelClient.h"
#include "OndrelInfoDialog.h"
#include "OndrelLanguage.h"
#include "OndrelWindowUtil.h"

namespace {

// The window's design: the camera grid on the left, the control's panel on the right, the
// buttons below, the status line at the bottom.
constexpr int kWidth = 560;
constexpr int kHeight = 400;
constexpr int kPhoneWidth = 187;
constexpr int kPhoneHeight = 300;
constexpr int kButtonTop = 316;
constexpr int kButtonHeight = 40;
constexpr int kStatusTop = 372;
// How soon a stop that found a modal dialog of the control looks again.
constexpr int kQuitRetryMs = 100;

wxIcon MakeTrayIcon()
{
    wxBitmap bmp(16, 16);
    {
        wxMemoryDC dc(bmp);
        dc.SetBackground(wxBrush(SkinBackground()));
        dc.Clear();
        dc.SetBrush(wxBrush(SkinFace({ZV_REF_GREEN, false})));
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.DrawRoundedRectangle(2, 2, 12, 12, 3);
    }
    wxIcon icon;
    icon.CopyFromBitmap(bmp);
    return icon;
}

}  // namespace

COndrelTrayIcon::COndrelTrayIcon(COndrelMainFrame* frame) : m_frame(frame)
{
    // One click gives LEFT_DOWN and then LEFT_DCLICK: the window is restored once, on the first.
    Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) { m_frame->Presenter().TrayEvent(ZV_TRAY_LEFT_UP); });
    Bind(wxEVT_TASKBAR_LEFT_DCLICK, [this](wxTaskBarIconEvent&) {
        if (!m_frame->IsShown() || m_frame->IsIconized())
            m_frame->Presenter().TrayEvent(ZV_TRAY_LEFT_DCLICK);
    });
    // Wherever the toolkit sends the popup menu's events, they reach the same handlers.
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_frame->Presenter().mPopRestore_Click(); }, ZV_ID_POP_RESTORE);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_frame->ExitProgram(); }, ZV_ID_POP_EXIT);
}

wxMenu* COndrelTrayIcon::CreatePopupMenu()
{
    // The tray shows the menu itself on a right click; the window comes forward first.
    m_frame->BringToFront();
    return m_frame->BuildTrayMenu();
}

COndrelMainFrame::COndrelMainFrame(CInstanceChannel& instances, std::unique_ptr<CServerClient> client)
    : wxFrame(nullptr, wxID_ANY, ZV_APP_TITLE, wxDefaultPosition, wxDefaultSize,
              wxDEFAULT_FRAME_STYLE & ~(wxRESIZE_BORDER | wxMAXIMIZE_BOX), "Main"),
      m_instances(instances),
      m_presenter(*this, std::move(client))
{
    SetClientSize(kWidth, kHeight);
    SetBackgroundColour(SkinBackground());
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    m_phonePlace = new wxWindow(this, wxID_ANY, wxPoint(kWidth - kPhoneWidth - 8, 8), wxSize(kPhoneWidth, kPhoneHeight),
                                wxBORDER_NONE, "SIPPhone");
    m_phonePlace->SetBackgroundColour(*wxWHITE);
    m_status = new wxStaticText(this, wxID_ANY, "", wxPoint(8, kStatusTop), wxSize(kWidth - 16, 20),
                                wxST_NO_AUTORESIZE, "PhoneComment");
    m_status->SetForegroundColour(*wxWHITE);
    m_status->SetBackgroundColour(SkinBackground());
    m_status->Bind(wxEVT_LEFT_UP, &COndrelMainFrame::OnStatusClick, this);
    m_info = new COndrelInfoDialog(this, m_presenter.Info());
    BuildButtons();
    m_calls = std::make_unique<COndrelCallView>(*this);
    m_presenter.SetRefreshButtons([this] { m_calls->Model().RefreshButtons(); });
    m_cameras = std::make_unique<COndrelCameraArea>(
        this, m_presenter.Configuration(), [this] { return m_calls->Model().CurrentDoor(); },
        [this](const std::string& line) { m_presenter.AddMessage(line); }, Button(ZV_BTN_CAMERA),
        Button(ZV_BTN_SCROLL0), Button(ZV_BTN_SCROLL1));
    Bind(wxEVT_CLOSE_WINDOW, &COndrelMainFrame::OnClose, this);
    Bind(wxEVT_ICONIZE, &COndrelMainFrame::OnIconize, this);
    Bind(wxEVT_PAINT, &COndrelMainFrame::OnPaint, this);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { m_presenter.mPopRestore_Click(); }, ZV_ID_POP_RESTORE);
    Bind(wxEVT_MENU, [this](wxCommandEvent&) { ExitProgram(); }, ZV_ID_POP_EXIT);
    if (!m_presenter.Client())
        m_presenter.SetClient(std::make_unique<CClient>(m_presenter));
    m_clientPump = std::make_unique<COndrelClientPump>(m_presenter);
}

void COndrelMainFrame::EnableCallButtons(bool enable)
{
    for (ZVSkinButtonKind kind : {ZV_BTN_RED, ZV_BTN_GREEN})
        if (CSkinButtonView* button = Button(kind))
            button->Enable(enable);
}

COndrelMainFrame::~COndrelMainFrame()
{
    m_phone.Close();
    // A live tray icon would keep the program running.
    if (m_tray) {
        m_tray->RemoveIcon();
        m_tray.reset();
    }
}

void COndrelMainFrame::ApplyCaptions()
{
    m_green.SetTag(m_presenter.Translate("Call Door"));
    m_red.SetTag(m_presenter.Translate("Cancel"));
    m_greenPlus.SetTag(m_presenter.Translate("+"));
    for (CSkinButtonView* b : m_buttons)
        b->Refresh();
}

void COndrelMainFrame::BuildButtons()
{
    CMuteButtons& mute = m_presenter.Mute();
    struct Place {
        CSkinButton* model;
        int x;
        int width;
        std::function<void()> click;
    } places[] = {
        {&m_green, 8, 110, nullptr},
        {&m_greenPlus, 118, 40, nullptr},
        {&m_red, 166, 110, nullptr},
        {&m_camera, 284, 40, nullptr},
        {&mute.Microphone(), 332, 40, [&mute] { mute.Microphone_Click(); }},
        {&mute.Loudspeaker(), 380, 40, [&mute] { mute.Loudspeaker_Click(); }},
        {&m_scroll0, 428, 28, nullptr},
        {&m_scroll1, 460, 28, nullptr},
    };
    for (Place& p : places) {
        auto* view = new CSkinButtonView(this, *p.model, wxPoint(p.x, kButtonTop), wxSize(p.width, kButtonHeight),
                                         std::move(p.click));
        m_buttons.push_back(view);
    }
    // Shown only when the configuration has switches.
    Button(ZV_BTN_GREEN_PLUS)->Hide();
}

CSkinButtonView* COndrelMainFrame::Button(ZVSkinButtonKind kind)
{
    for (CSkinButtonView* b : m_buttons)
        if (b->Model().Kind() == kind)
            return b;
    return nullptr;
}

void COndrelMainFrame::CreatePhone(const std::string& progId)
{
    HRESULT hr = m_phone.Create(progId, [this](const ZVPhoneEvent& e) {
        // Events may come from any thread of the control: handled on the wx thread, later.
        CallAfter([this, e] { OnPhoneEvent(e); });
    });
    if (FAILED(hr)) {
        char line[128];
        snprintf(line, sizeof(line), "The phone control %s cannot be created (0x%08X)", progId.c_str(), (unsigned)hr);
        m_presenter.AddMessage(line);
        return;
    }
    RECT rect{0, 0, kPhoneWidth, kPhoneHeight};
    hr = m_phone.Activate(m_phonePlace, rect);
    if (FAILED(hr)) {
        char line[128];
        snprintf(line, sizeof(line), "The phone control cannot be placed (0x%08X)", (unsigned)hr);
        m_presenter.AddMessage(line);
    }
    m_presenter.SetPhone(m_phone.Dispatch());
    m_calls->SetPhone(m_phone.Dispatch());
}

void COndrelMainFrame::OnPhoneEvent(const ZVPhoneEvent& event)
{
    if (m_quitting)
        return;
    if (event.dispid == ZV_DISPID_ONPHONEREADY) {
        m_presenter.OnPhoneReady(event.Long(0));
        for (CSkinButtonView* b : m_buttons)
            b->Refresh();
    }
    m_calls->OnPhoneEvent(event);
}

void COndrelMainFrame::SetCaption(const std::string& caption) { SetTitle(wxString::FromUTF8(caption)); }

void COndrelMainFrame::PlaceStatusLine()
{
    m_status->SetSize(0, kStatusTop, GetClientSize().x, 20);
}

void COndrelMainFrame::ShowWindow()
{
    Show(true);
    Refresh();
    Update();
}

void COndrelMainFrame::RestoreWindow()
{
    if (IsIconized())
        wxFrame::Iconize(false);
    Show(true);
}

void COndrelMainFrame::SetTopMost(bool topMost) { ::SetTopMost(this, topMost ? ZV_TOPMOST_ON : ZV_TOPMOST_OFF); }

void COndrelMainFrame::LayoutGreenButtons(size_t switchCount)
{
    if (switchCount == 0)
        return;
    CSkinButtonView* green = Button(ZV_BTN_GREEN);
    CSkinButtonView* plus = Button(ZV_BTN_GREEN_PLUS);
    wxRect g = green->GetRect();
    plus->Move(g.x + g.width, plus->GetPosition().y);
    m_greenPlus.SetTag(m_presenter.Translate("+"));
    plus->Show();
    plus->Refresh();
}

bool COndrelMainFrame::TrayAvailable() { return m_tray && wxTaskBarIcon::IsAvailable(); }

bool COndrelMainFrame::AddTrayIcon()
{
    if (!wxTaskBarIcon::IsAvailable())
        return false;
    if (!m_tray)
        m_tray = std::make_unique<COndrelTrayIcon>(this);
    if (!m_tray->SetIcon(MakeTrayIcon(), ZV_APP_TITLE)) {
        m_tray.reset();
        return false;
    }
    return true;
}

void COndrelMainFrame::RemoveTrayIcon()
{
    if (m_tray) {
        m_tray->RemoveIcon();
        // Destroyed only after the running menu handler (if any) returned.
        COndrelTrayIcon* tray = m_tray.release();
        CallAfter([tray] { delete tray; });
    }
}

void COndrelMainFrame::PopupTrayMenu()
{
    if (m_tray) {
        std::unique_ptr<wxMenu> menu(BuildTrayMenu());
        m_tray->PopupMenu(menu.get());
    }
}

wxMenu* COndrelMainFrame::BuildTrayMenu()
{
    auto* menu = new wxMenu;
    menu->Append(ZV_ID_POP_RESTORE, "&Restore");
    menu->Append(ZV_ID_POP_EXIT, "&Exit");
    return menu;
}

std::string COndrelMainFrame::WindowId()
{
    GtkWidget* widget = GetHandle();
    GdkWindow* window = widget ? gtk_widget_get_window(widget) : nullptr;
    if (!window || !GDK_IS_X11_WINDOW(window))
        return "0";
    return std::to_string((unsigned long)gdk_x11_window_get_xid(window));
}

void COndrelMainFrame::Quit()
{
    m_quitting = true;
    // A modal dialog (the settings form, a dialog of the control) runs a loop of its own, which
    // would keep the program running after the frame went: each is ended, and the windows go only
    // once those loops have returned (a dialog deleted under its own loop takes the program down).
    bool modal = m_settingsOpen;
    for (wxWindow* window : wxTopLevelWindows) {
        auto* dialog = dynamic_cast<wxDialog*>(window);
        if (dialog && dialog->IsModal()) {
            dialog->EndModal(wxID_CANCEL);
            modal = true;
        }
    }
    if (modal) {
        // The settings form's opener quits once its loop returned; a dialog of the control is
        // looked at again shortly.
        if (!m_settingsOpen)
            m_quitRetry.StartOnce(kQuitRetryMs);
        return;
    }
    m_calls->SetPhone(nullptr);
    m_phone.Close();
    m_presenter.SetPhone(nullptr);
    if (m_info) {
        m_info->Destroy();
        m_info = nullptr;
    }
    Destroy();
    // The frame goes at the next idle time; when the request came from a signal on a quiet
    // display, no event would bring one.
    wxWakeUpIdle();
}

void COndrelMainFrame::ExitProgram()
{
    if (!m_quitting)
        m_presenter.mPopExit_Click();
}

void COndrelMainFrame::ShowLog(const CMessageLog&)
{
    if (m_info)
        m_info->ShowLog();
}

void COndrelMainFrame::OnClose(wxCloseEvent& event)
{
    if (m_quitting) {
        event.Skip();
        return;
    }
    if (event.CanVeto() && m_presenter.Form_QueryUnload(ZV_UNLOAD_USER_CLOSE)) {
        event.Veto();
        return;
    }
    // An unload that cannot be refused (the session ends) shuts down as "&Exit" does.
    m_presenter.mPopExit_Click();
}

void COndrelMainFrame::OnIconize(wxIconizeEvent& event)
{
    if (event.IsIconized())
        m_presenter.Form_Minimized();
    event.Skip();
}

void COndrelMainFrame::DrawSkin(wxDC& dc)
{
    dc.SetBackground(wxBrush(SkinBackground()));
    dc.Clear();
    for (CSkinButtonView* b : m_buttons) {
        if (!b->IsShown())
            continue;
        wxPoint at = b->GetPosition();
        dc.SetDeviceOrigin(at.x, at.y);
        b->DrawOn(dc);
    }
    dc.SetDeviceOrigin(0, 0);
}

void COndrelMainFrame::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    dc.SetBackground(wxBrush(SkinBackground()));
    dc.Clear();
}

void COndrelMainFrame::OnStatusClick(wxMouseEvent& event)
{
    m_presenter.PhoneComment_Click();
    m_info->FromModel();
    m_settingsOpen = true;
    m_info->ShowModal();
    m_settingsOpen = false;
    // A stop asked for while the form was open ends the program now that its loop returned.
    if (m_quitting)
        CallAfter([this] { Quit(); });
    event.Skip();
}
