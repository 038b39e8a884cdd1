// The control's window in the host's window and its about box: thin wx views over the control.
// The window paints the background colour, holds the panel's window over its client area and
// ticks the event timer.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/window.h>

#include "QuorvelCtrl.h"

namespace {

// A RECT's right and bottom lie just outside it, so plain differences give the size: {10, 20, 110,
// 70} becomes 100 by 50 at (10, 20).
wxRect ToWx(const RECT& r) { return wxRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// Either side may go first. If the host's window does, the destructor tells the control; if the
// control does, Discard clears m_ctrl so that nothing calls back into it.
class CQuorvelCtrlWindow final : public wxWindow, public IQuorvelCtrlWindow {
public:
    CQuorvelCtrlWindow(CQuorvelCtrl* ctrl, wxWindow* parent, const RECT& rect)
        : wxWindow(parent, wxID_ANY, ToWx(rect).GetPosition(), ToWx(rect).GetSize(), wxFULL_REPAINT_ON_RESIZE),
          m_ctrl(ctrl), m_timer(this, QUORVEL_EVENT_TIMER_ID)
    {
        // With this style wx erases no background, so OnPaint must fill the whole client area.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &CQuorvelCtrlWindow::OnPaint, this);
        Bind(wxEVT_TIMER, &CQuorvelCtrlWindow::OnTimer, this);
        Bind(wxEVT_SIZE, &CQuorvelCtrlWindow::OnSize, this);
        wxSize client = GetClientSize();
        RECT area = {0, 0, client.x, client.y};
        // The cast to wxWindow* comes before the conversion to void*, because with two base
        // classes the addresses may differ. The control is called here before
        // QuorvelCreateCtrlWindow has returned the window.
        m_panel = static_cast<wxWindow*>(m_ctrl->OnCreate(static_cast<wxWindow*>(this), area));
        m_timer.Start(QUORVEL_EVENT_TIMER_MS);
    }

    ~CQuorvelCtrlWindow() override
    {
        m_timer.Stop();
        // Destroyed with the host's window while the control lives on.
        if (m_ctrl)
            m_ctrl->OnDestroy();
    }

    void Place(const RECT& rect) override { SetSize(ToWx(rect)); }

    void Discard() override
    {
        m_timer.Stop();
        m_ctrl = nullptr;
        // The control may go inside this window's own timer handler (a handler released it).
        if (m_inTimer) {
            // OnTimer still writes m_inTimer after the control's call returns, so deletion waits
            // until the handler has unwound.
            Hide();
            wxTheApp->ScheduleForDestruction(this);
        } else {
            wxWindow::Destroy();
        }
    }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxPaintDC dc(this);
        uint32_t rgb = m_ctrl ? m_ctrl->BackgroundRGB() : 0xFFFFFF;
        wxColour colour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
        dc.SetBrush(wxBrush(colour));
        dc.SetPen(wxPen(colour));
        dc.DrawRectangle(wxPoint(0, 0), GetClientSize());
    }

    // A handler's message loop can deliver another tick; the flag drops it. m_ctrl may be null
    // after the call.
    void OnTimer(wxTimerEvent& event)
    {
        if (!m_ctrl || m_inTimer)
            return;
        m_inTimer = true;
        m_ctrl->OnTimer(event.GetId());
        m_inTimer = false;
    }

    void OnSize(wxSizeEvent& event)
    {
        // Null until OnCreate has returned, and afterwards if it gave no panel.
        if (m_panel)
            m_panel->SetSize(GetClientSize());
        Refresh();
        event.Skip();
    }

    CQuorvelCtrl* m_ctrl;
    wxTimer m_timer;
    wxWindow* m_panel = nullptr;
    bool m_inTimer = false;
};

}  // namespace

IQuorvelCtrlWindow* QuorvelCreateCtrlWindow(CQuorvelCtrl* ctrl, void* parent, const RECT& rect)
{
    if (!wxTheApp || !parent)
        return nullptr;
    // The parent window owns the new one and deletes it with itself.
    return new CQuorvelCtrlWindow(ctrl, static_cast<wxWindow*>(parent), rect);
}

bool QuorvelShowAboutBox(void* parent)
{
    if (!wxTheApp)
        return false;
    wxDialog dialog(static_cast<wxWindow*>(parent), wxID_ANY, "About Quorvel");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(&dialog, wxID_ANY, "Quorvel Control, Version 1.0"), 0, wxALL, 12);
    sizer->Add(new wxButton(&dialog, wxID_OK, "OK"), 0, wxALIGN_CENTER | wxBOTTOM, 12);
    dialog.SetSizerAndFit(sizer);
    dialog.ShowModal();
    return true;
}
