/*
 * Puts the panel on the screen as one wx window whose children sit at the rectangles of a fixed
 * table. The constructor builds the children from that table and files them in a map by control
 * id; the panel's later calls look them up there. Clicks, slider moves and timer ticks travel the
 * other way, through the window's event handlers to the panel pointer. Either side may end first:
 * the view's destructor tells the panel, and a panel that goes tells the view, and in both cases
 * the pointer is cleared so that nothing calls into a dead object.
 */
#include "SIPPhoneView.h"

#include <gtk/gtk.h>
#include <wx/app.h>
#include <wx/dcbuffer.h>
#include <wx/msgdlg.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/window.h>

#include <map>
#include <memory>

#include "SIPPhoneDialogs.h"
#include "SIPPhoneImages.h"
#include "SIPPhoneWnd.h"

namespace {

// Right and bottom are edges, not sizes: {18, 18, 178, 30} is 160 by 12 pixels. The two record
// buttons share one rectangle, as do the two voice-mail ones, so one of a pair at most should be
// shown. An id that the constructor or SetLineButton uses must stay in this table, because both
// take its map entry without a null check.
const SIPPhoneLayoutItem kLayout[] = {
    {SIPPHONE_ID_STATUS, {18, 18, 178, 30}},
    {SIPPHONE_ID_DIALBOX, {18, 32, 178, 68}},
    {SIPPHONE_ID_LINE_STATUS, {18, 70, 168, 82}},
    {SIPPHONE_ID_LINE_0, {10, 110, 49, 130}},
    {SIPPHONE_ID_LINE_0 + 1, {55, 110, 94, 130}},
    {SIPPHONE_ID_HISTORY, {104, 106, 128, 130}},
    {SIPPHONE_ID_OPTIONS, {130, 106, 154, 130}},
    {SIPPHONE_ID_RECORD_OFF, {156, 106, 180, 130}},
    {SIPPHONE_ID_RECORD_ON, {156, 106, 180, 130}},
    {SIPPHONE_ID_KEY_1, {8, 140, 38, 160}},
    {SIPPHONE_ID_KEY_1 + 1, {40, 140, 70, 160}},
    {SIPPHONE_ID_KEY_1 + 2, {72, 140, 102, 160}},
    {SIPPHONE_ID_KEY_1 + 3, {8, 165, 38, 185}},
    {SIPPHONE_ID_KEY_1 + 4, {40, 165, 70, 185}},
    {SIPPHONE_ID_KEY_1 + 5, {72, 165, 102, 185}},
    {SIPPHONE_ID_KEY_1 + 6, {8, 190, 38, 210}},
    {SIPPHONE_ID_KEY_1 + 7, {40, 190, 70, 210}},
    {SIPPHONE_ID_KEY_1 + 8, {72, 190, 102, 210}},
    {SIPPHONE_ID_KEY_STAR, {8, 215, 38, 235}},
    {SIPPHONE_ID_KEY_0, {40, 215, 70, 235}},
    {SIPPHONE_ID_KEY_POUND, {72, 215, 102, 235}},
    {SIPPHONE_ID_DIAL, {107, 161, 141, 195}},
    {SIPPHONE_ID_HANGUP, {145, 161, 179, 195}},
    {SIPPHONE_ID_HOLD, {107, 199, 141, 233}},
    {SIPPHONE_ID_TRANSFER, {145, 199, 179, 233}},
    {SIPPHONE_ID_VMAIL_BLINK, {104, 135, 128, 159}},
    {SIPPHONE_ID_VMAIL_STEADY, {104, 135, 128, 159}},
    {SIPPHONE_ID_FEATURES, {130, 135, 154, 159}},
    {SIPPHONE_ID_SPEAKER_ICON, {15, 242, 37, 264}},
    {SIPPHONE_ID_SPEAKER, {50, 246, 170, 262}},
    {SIPPHONE_ID_MICROPHONE_ICON, {15, 269, 37, 291}},
    {SIPPHONE_ID_MICROPHONE, {50, 273, 170, 289}},
};

// {10, 110, 49, 130} becomes position 10, 110 with a size of 39 by 20.
wxRect ToWx(const RECT& r) { return wxRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// Red is in the high byte, unlike a Win32 COLORREF: 0x102030 gives red 16, green 32, blue 48.
wxColour Rgb(unsigned long rgb) { return wxColour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

bool IsLine(int id) { return id >= SIPPHONE_ID_LINE_0 && id < SIPPHONE_ID_LINE_0 + CSIPPhoneLines::kMaxLines; }

// GTK's scale wants 34 pixels of height and warns "Negative content height" in the table's 16;
// the scale's own margins and its slider's size give way under rules for these widget names only.
const char kSliderName[] = "zv-phone-slider";
const char kDialName[] = "zv-phone-dial";
// The widget names are repeated in these selectors and must change together with the constants
// above. The slider's negative margins make its 12 pixels count as 12 - 4 - 4 = 4, the trough's
// own height; with the trough's margins of 6 above and below that comes to the 16 pixels of the
// table's row.
const char kCss[] =
    "#zv-phone-slider, #zv-phone-slider contents, #zv-phone-slider trough, #zv-phone-slider highlight {"
    " min-height: 0; margin: 0; padding: 0; }\n"
    "#zv-phone-slider trough { min-height: 4px; margin: 6px 0; }\n"
    "#zv-phone-slider slider { min-height: 12px; min-width: 12px; margin: -4px 0; padding: 0; }\n"
    "#zv-phone-dial, #zv-phone-dial text, #zv-phone-dial textview { background-color: transparent;"
    " color: rgb(167, 48, 18); padding: 0; margin: 0; min-height: 0; border: none; box-shadow: none; }\n";

void InstallCss()
{
    // The rules hold for the whole screen, so one installation serves every view of the process.
    // The flag is set at the end: a call that finds no screen leaves the work to the next view.
    static bool installed = false;
    if (installed)
        return;
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen)
        return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen's style list holds its own reference to the provider, so this one can be dropped.
    g_object_unref(provider);
    installed = true;
}

void NameWidget(wxWindow* window, const char* name)
{
    if (GtkWidget* widget = window->GetHandle())
        gtk_widget_set_name(widget, name);
}

wxFont PanelFont(int pixels, bool bold)
{
    // A size in pixels instead of points keeps the text in proportion to the table's pixel
    // rectangles at any screen resolution; width 0 leaves the width to the font.
    wxFontInfo info(wxSize(0, pixels));
    info.FaceName("Liberation Sans");
    if (bold)
        info.Bold();
    return wxFont(info);
}

// A bitmap push button: up, down and disabled images; a line button also stays shown pressed.
class CSIPPhoneButton final : public wxWindow {
public:
    // With clickable false this is a mere picture: no mouse handlers are bound, and the disabled
    // image is not used for it.
    CSIPPhoneButton(wxWindow* parent, int id, const wxRect& rect, bool clickable)
        : wxWindow(parent, id, rect.GetPosition(), rect.GetSize(), wxBORDER_NONE), m_clickable(clickable)
    {
        // wxAutoBufferedPaintDC requires this style; it also keeps wx from erasing the background
        // before OnPaint.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Bind(wxEVT_PAINT, &CSIPPhoneButton::OnPaint, this);
        if (clickable) {
            Bind(wxEVT_LEFT_DOWN, &CSIPPhoneButton::OnDown, this);
            Bind(wxEVT_LEFT_UP, &CSIPPhoneButton::OnUp, this);
            // When the capture is taken away no button-up event will follow, so the button has to
            // be raised here or it would stay drawn as pressed.
            Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) { SetDown(false); });
        }
    }

    void SetImages(const wxBitmap& up, const wxBitmap& down, const wxBitmap& disabled)
    {
        m_images[SIPPHONE_IMAGE_UP] = up;
        m_images[SIPPHONE_IMAGE_DOWN] = down;
        m_images[SIPPHONE_IMAGE_DISABLED] = disabled;
        Refresh();
    }
    void SetPressed(bool pressed)
    {
        m_pressed = pressed;
        Refresh();
    }
    // OnPaint picks the image by the enabled state, so a change of that state needs a repaint of
    // its own.
    bool Enable(bool enable = true) override
    {
        bool changed = wxWindow::Enable(enable);
        Refresh();
        return changed;
    }
    // A click as the mouse makes it: what tests and the keyboard-less host use.
    void Click()
    {
        // The state is checked again here because a mouse click can end on a button that was
        // disabled or hidden after the press.
        if (!IsEnabled() || !IsShown() || !m_clickable)
            return;
        wxCommandEvent event(wxEVT_BUTTON, GetId());
        event.SetEventObject(this);
        // A button event climbs from child to parent until it is handled; that is how it reaches
        // the view's OnButton with this control's id.
        ProcessWindowEvent(event);
    }

private:
    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        // Disabled wins over pressed. m_down is the mouse's momentary press, m_pressed the lasting
        // mark of a line button; either one gives the down image.
        SIPPhoneImageKind kind = !IsEnabled() && m_clickable ? SIPPHONE_IMAGE_DISABLED
                                 : (m_down || m_pressed)     ? SIPPHONE_IMAGE_DOWN
                                                             : SIPPHONE_IMAGE_UP;
        // A kind without a usable bitmap falls back to the up image; without that one too, nothing
        // is drawn.
        const wxBitmap& image = m_images[kind].IsOk() ? m_images[kind] : m_images[SIPPHONE_IMAGE_UP];
        if (image.IsOk())
            dc.DrawBitmap(image, 0, 0);
    }
    void SetDown(bool down)
    {
        m_down = down;
        Refresh();
    }
    void OnDown(wxMouseEvent&)
    {
        if (!IsEnabled())
            return;
        SetDown(true);
        // The capture brings the button-up event here even when the pointer has left the button;
        // without it a press dragged outside would never end.
        if (!HasCapture())
            CaptureMouse();
    }
    void OnUp(wxMouseEvent& event)
    {
        // Released before Click, since a click's handler may open a modal box, which must not run
        // with the mouse still held by this button.
        if (HasCapture())
            ReleaseMouse();
        bool inside = wxRect(GetClientSize()).Contains(event.GetPosition());
        // Kept before SetDown clears it: a release without a press that began here is no click,
        // nor is one outside the button.
        bool wasDown = m_down;
        SetDown(false);
        if (wasDown && inside)
            Click();
    }

    bool m_clickable;
    bool m_pressed = false;
    bool m_down = false;
    wxBitmap m_images[3];
};

// Message boxes as plain wx boxes; the five dialogs answer Cancel until they exist.
class CSIPPhoneWxDialogs final : public ISIPPhoneDialogs {
public:
    void MessageBox(void* parent, const std::string& text, const std::string& caption) override
    {
        wxMessageDialog box(static_cast<wxWindow*>(parent), wxString::FromUTF8(text), wxString::FromUTF8(caption),
                            wxOK | wxICON_WARNING);
        // ShowModal runs an event loop until the box is closed, so timer ticks keep arriving
        // meanwhile; the view's OnTimer is written for that.
        box.ShowModal();
    }
};

// The children belong to wx and are deleted with this window. The interface's Show and Enable,
// which take an id, hide the wxWindow functions of the same names, so acting on the panel as a
// whole needs the qualified call, as in ShowPanel.
class CSIPPhoneView final : public wxWindow, public ISIPPhoneView {
public:
    CSIPPhoneView(CSIPPhoneWnd* panel, wxWindow* parent, int id, const wxRect& rect)
        : wxWindow(parent, id, rect.GetPosition(), rect.GetSize(), wxBORDER_NONE), m_panel(panel)
    {
        InstallCss();
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        m_background = SIPPhoneBackgroundImage();
        Bind(wxEVT_PAINT, &CSIPPhoneView::OnPaint, this);
        Bind(wxEVT_BUTTON, &CSIPPhoneView::OnButton, this);
        Bind(wxEVT_SLIDER, &CSIPPhoneView::OnSlider, this);
        Bind(wxEVT_TIMER, &CSIPPhoneView::OnTimer, this);
        // The timers are made here but not started; the panel starts them. This window is their
        // owner, so their ticks arrive in OnTimer under the same ids.
        for (int timer : {SIPPHONE_TIMER_CLOCK, SIPPHONE_TIMER_BLINK, SIPPHONE_TIMER_PUMP, SIPPHONE_TIMER_RESTART})
            m_timers[timer] = std::make_unique<wxTimer>(this, timer);
        for (const SIPPhoneLayoutItem& item : kLayout)
            Create(item.id, ToWx(item.rect));
        // These start hidden and stay so unless the panel's settings show them.
        for (int id : {SIPPHONE_ID_RECORD_OFF, SIPPHONE_ID_RECORD_ON, SIPPHONE_ID_VMAIL_BLINK, SIPPHONE_ID_VMAIL_STEADY,
                       SIPPHONE_ID_FEATURES})
            m_controls[id]->Hide();
    }

    ~CSIPPhoneView() override
    {
        // Stopped first, so that no tick comes in while the panel is taking the phone down.
        for (auto& timer : m_timers)
            timer.second->Stop();
        // The window's end stops the phone; the panel lives on with the control.
        if (CSIPPhoneWnd* panel = m_panel) {
            m_panel = nullptr;
            // ViewGone still reads the dial box through this view. That works because the children
            // are destroyed later, by the base class destructor.
            panel->ViewGone(this);
        }
    }

    // ISIPPhoneView
    void SetStatusLine(const std::string& text) override { m_status->SetLabel(wxString::FromUTF8(text)); }
    std::string GetDialText() override { return m_dial->GetValue().utf8_string(); }
    // ChangeValue, unlike SetValue, sends no text event for a change made by the program.
    void SetDialText(const std::string& text) override { m_dial->ChangeValue(wxString::FromUTF8(text)); }
    void InsertDialText(const std::string& text) override { m_dial->WriteText(wxString::FromUTF8(text)); }
    void SetDialReadOnly(bool readOnly) override { m_dial->SetEditable(!readOnly); }
    void SetLineStatus(const std::string& text) override { m_lineStatus->SetLabel(wxString::FromUTF8(text)); }
    void SetLineButton(int line, int image, bool pressed) override
    {
        // An index outside the table would make the map add a null entry, which the lines below
        // would then use.
        if (line < 0 || line >= CSIPPhoneLines::kMaxLines)
            return;
        auto* button = static_cast<CSIPPhoneButton*>(m_controls[SIPPHONE_ID_LINE_0 + line]);
        wxSize size = button->GetSize();
        // The up image also serves as the disabled one, so a line button does not change its look
        // when it is disabled.
        wxBitmap up = SIPPhoneLineImage(line, image, pressed, size);
        button->SetImages(up, SIPPhoneLineImage(line, image, true, size), up);
        button->SetPressed(pressed);
    }
    void Enable(int id, bool enabled) override
    {
        if (wxWindow* control = Control(id))
            control->Enable(enabled);
    }
    void Show(int id, bool shown) override
    {
        if (wxWindow* control = Control(id))
            control->Show(shown);
    }
    void SetSlider(int id, int position) override
    {
        // An id that is unknown or not a slider gives null and is ignored. SetValue sends no
        // slider event, so a position set by the panel does not come back to it as a user's move.
        if (auto* slider = dynamic_cast<wxSlider*>(Control(id)))
            slider->SetValue(position);
    }
    void ShowPanel(bool shown) override { wxWindow::Show(shown); }
    void SetTimer(int id, int ms) override
    {
        auto it = m_timers.find(id);
        if (it != m_timers.end())
            it->second->Start(ms);
    }
    void KillTimer(int id) override
    {
        auto it = m_timers.find(id);
        if (it != m_timers.end())
            it->second->Stop();
    }
    // The cast to wxWindow* has to come first: the object has two bases, and the receivers turn
    // the void* straight back into a wxWindow*.
    void* Window() override { return static_cast<wxWindow*>(this); }
    ISIPPhoneDialogs* Dialogs() override { return &m_dialogs; }
    void PanelGone() override
    {
        // With the pointer cleared, later clicks do nothing and the destructor leaves out its
        // ViewGone call to a panel that no longer exists.
        m_panel = nullptr;
        for (auto& timer : m_timers)
            timer.second->Stop();
    }

private:
    wxWindow* Control(int id)
    {
        // find instead of operator[], so that asking for an unknown id does not add a null entry.
        auto it = m_controls.find(id);
        return it == m_controls.end() ? nullptr : it->second;
    }

    void Create(int id, const wxRect& rect)
    {
        wxWindow* control = nullptr;
        switch (id) {
        case SIPPHONE_ID_STATUS:
            m_status = new wxStaticText(this, id, "", rect.GetPosition(), rect.GetSize(),
                                        wxST_NO_AUTORESIZE | wxALIGN_LEFT);
            m_status->SetFont(PanelFont(10, true));
            control = m_status;
            break;
        case SIPPHONE_ID_DIALBOX:
            // Multi-line without a scroll bar lets a long address wrap within the box's 160 by 36
            // pixels.
            m_dial = new wxTextCtrl(this, id, "", rect.GetPosition(), rect.GetSize(),
                                    wxTE_MULTILINE | wxTE_NO_VSCROLL | wxBORDER_NONE);
            NameWidget(m_dial, kDialName);
            m_dial->SetFont(PanelFont(12, true));
            m_dial->SetForegroundColour(wxColour(167, 48, 18));
            control = m_dial;
            break;
        case SIPPHONE_ID_LINE_STATUS:
            m_lineStatus = new wxStaticText(this, id, "", rect.GetPosition(), rect.GetSize(),
                                            wxST_NO_AUTORESIZE | wxALIGN_RIGHT);
            m_lineStatus->SetFont(PanelFont(10, false));
            control = m_lineStatus;
            break;
        case SIPPHONE_ID_SPEAKER:
        case SIPPHONE_ID_MICROPHONE: {
            // The range 0 to 100 is what the panel's OnSlider accepts and divides by 100 to get a
            // volume.
            auto* slider = new wxSlider(this, id, 0, 0, 100, rect.GetPosition(), rect.GetSize(), wxSL_HORIZONTAL);
            NameWidget(slider, kSliderName);
            slider->SetBackgroundColour(Rgb(kSIPPhoneBackgroundRGB));
            control = slider;
            break;
        }
        case SIPPHONE_ID_SPEAKER_ICON:
        case SIPPHONE_ID_MICROPHONE_ICON: {
            auto* icon = new CSIPPhoneButton(this, id, rect, false);
            wxBitmap image = SIPPhoneIconImage(id, rect.GetSize());
            icon->SetImages(image, image, image);
            control = icon;
            break;
        }
        default: {
            auto* button = new CSIPPhoneButton(this, id, rect, true);
            if (IsLine(id)) {
                int line = id - SIPPHONE_ID_LINE_0;
                m_controls[id] = button;
                SetLineButton(line, line == 0 ? SIPPHONE_IMG_CURRENT : SIPPHONE_IMG_IDLE, line == 0);
            } else {
                button->SetImages(SIPPhoneButtonImage(id, SIPPHONE_IMAGE_UP, rect.GetSize()),
                                  SIPPhoneButtonImage(id, SIPPHONE_IMAGE_DOWN, rect.GetSize()),
                                  SIPPhoneButtonImage(id, SIPPHONE_IMAGE_DISABLED, rect.GetSize()));
            }
            control = button;
            break;
        }
        }
        // Exactly the table's rectangle, whatever size the toolkit would rather have.
        control->SetSize(rect);
        m_controls[id] = control;
    }

    void OnPaint(wxPaintEvent&)
    {
        wxAutoBufferedPaintDC dc(this);
        // The plain colour fills whatever part of the window the bitmap does not cover.
        dc.SetBackground(wxBrush(Rgb(kSIPPhoneBackgroundRGB)));
        dc.Clear();
        dc.DrawBitmap(m_background, 0, 0);
    }

    void OnButton(wxCommandEvent& event)
    {
        if (m_panel)
            m_panel->OnCommand(event.GetId());
    }

    void OnSlider(wxCommandEvent& event)
    {
        if (m_panel)
            m_panel->OnSlider(event.GetId(), event.GetInt());
    }

    void OnTimer(wxTimerEvent& event)
    {
        const int id = event.GetId();
        // A tick inside a modal loop that this timer's own pass opened waits for the next.
        if (!m_panel || m_inTimer[id])
            return;
        // The mark is kept per timer: a box opened by an event-pump tick holds back further pump
        // ticks, while the clocks and the blinking go on.
        m_inTimer[id] = true;
        m_panel->OnTimer(id);
        m_inTimer[id] = false;
    }

    // Not owned. Null once the panel has gone or this window is being destroyed.
    CSIPPhoneWnd* m_panel;
    wxBitmap m_background;
    wxStaticText* m_status = nullptr;
    wxTextCtrl* m_dial = nullptr;
    wxStaticText* m_lineStatus = nullptr;
    std::map<int, wxWindow*> m_controls;
    std::map<int, std::unique_ptr<wxTimer>> m_timers;
    std::map<int, bool> m_inTimer;
    CSIPPhoneWxDialogs m_dialogs;
};

}  // namespace

const SIPPhoneLayoutItem* SIPPhoneLayout(int* n)
{
    *n = static_cast<int>(sizeof(kLayout) / sizeof(kLayout[0]));
    return kLayout;
}

ISIPPhoneView* SIPPhoneCreateView(CSIPPhoneWnd* panel, void* parent, int id, const RECT& rect)
{
    // Creating a wx window needs a running wx application. The parent owns the new window and
    // deletes it; the caller must not.
    if (!wxTheApp || !parent)
        return nullptr;
    return new CSIPPhoneView(panel, static_cast<wxWindow*>(parent), id, ToWx(rect));
}
