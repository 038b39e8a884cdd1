/*
 * Connects the call model and the main window in both directions. Button clicks, phone events,
 * picked list rows, deferred calls and timer firings enter the model through Run, which sets the
 * language first and afterwards arms the one-shot timer for the model's next deadline. The model
 * answers through the CCallHost overrides: CallViewChanged copies its state to the buttons, the
 * title and the status line, and the two list methods open a pick list whose chosen tag comes back
 * through Run. Work done on the model outside Run leaves a new deadline unarmed.
 */
#include "OndrelCallView.h"

#include <wx/button.h>
#include <wx/display.h>
#include <wx/scrolwin.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include <algorithm>
#include <chrono>

#include "OndrelMainFrame.h"

namespace {

// The call buttons centre in the area left of the camera button; the green and the plus button
// then end where the camera button begins.
constexpr int kCallArea = 256;
// The camera area's dots row ends at 270 + 16 = 286 pixels, so the title starts 6 pixels below it.
constexpr int kTitleTop = 292;
constexpr int kRowHeight = 28;
constexpr int kRowWidth = 200;
constexpr int kCloseSize = 24;

// Each char32_t becomes one wchar_t, which relies on the 32-bit wchar_t of Linux.
wxString FromUnicode(const std::u32string& text) { return wxString(std::wstring(text.begin(), text.end())); }

}  // namespace

COndrelPickList::COndrelPickList(wxWindow* parent, const wxString& name, const std::vector<ZVPickEntry>& entries,
                                 const wxRect& anchor, std::function<void(const std::string&)> onPick)
    : wxDialog(parent, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
               wxBORDER_SIMPLE | wxFRAME_FLOAT_ON_PARENT, name)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* close = new wxButton(this, wxID_ANY, "x", wxDefaultPosition, wxSize(kCloseSize, kCloseSize),
                               wxBU_EXACTFIT, wxDefaultValidator, "CloseButton");
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Hide(); });
    top->Add(close, 0, wxALIGN_RIGHT);

    auto* scroll = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL);
    auto* rows = new wxBoxSizer(wxVERTICAL);
    for (const ZVPickEntry& entry : entries) {
        // Names are shown as they stand: an "&" is no mnemonic.
        auto* row = new wxButton(scroll, wxID_ANY, wxControl::EscapeMnemonics(FromUnicode(entry.caption)),
                                 wxDefaultPosition, wxSize(kRowWidth, kRowHeight));
        // The handler runs after the constructor has returned, when entries may be gone, so it
        // keeps its own copy of the tag.
        std::string tag = entry.tag;
        row->Bind(wxEVT_BUTTON, [this, tag, onPick](wxCommandEvent&) {
            Hide();
            onPick(tag);
        });
        rows->Add(row, 0, wxEXPAND);
        m_rows.push_back(row);
    }
    scroll->SetSizer(rows);
    scroll->SetScrollRate(0, kRowHeight);
    top->Add(scroll, 1, wxEXPAND);
    SetSizer(top);

    // The list opens upwards with its last row level with the clicked button, and stays on the
    // screen: a long list is cut to the screen's height and scrolls.
    int display = wxDisplay::GetFromWindow(parent);
    wxRect area = wxDisplay(display == wxNOT_FOUND ? 0 : (unsigned)display).GetClientArea();
    // Five entries want 24 + 5 * 28 = 164 pixels. On an area 1080 pixels high, 40 entries want
    // 1144, so the list is cut to 1080 and scrolls; with no entries just the close button's row is
    // left.
    int want = kCloseSize + (int)entries.size() * kRowHeight;
    int height = std::min(want, area.height);
    // A cut list is widened by the scroll bar, so the rows keep their full 200 pixels.
    int width = kRowWidth + (want > height ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this) : 0);
    scroll->SetMinSize(wxSize(width, height - kCloseSize));
    SetClientSize(width, height);
    // GetRight and GetBottom name the last pixel inside, hence the + 1. A button at y 500 and 30
    // high has its bottom at 529, so a list of 164 pixels starts at 529 + 1 - 164 = 366 and ends
    // flush with the button. The inner max keeps the upper bound from falling below the lower one,
    // which std::clamp requires, even where the list is wider than the area.
    int x = std::clamp(anchor.x, area.x, std::max(area.x, area.GetRight() + 1 - width));
    int y = std::clamp(anchor.GetBottom() + 1 - height, area.y, std::max(area.y, area.GetBottom() + 1 - height));
    Move(x, y);
    Layout();
}

COndrelCallView::COndrelCallView(COndrelMainFrame& frame)
    : m_frame(frame),
      m_model(*this, &m_phone, frame.Presenter().Configuration(),
              [&frame](const std::string& line) { frame.Presenter().AddMessage(line); }),
      m_timer([this] { Run([this] { m_model.RunTimers(); }); })
{
    // CallViewChanged writes to the title without a null check, so it must exist before the
    // model's first update. The fixed size keeps the text centred in the call area whatever its
    // length.
    m_doorTitle = new wxStaticText(&frame, wxID_ANY, "", wxPoint(8, kTitleTop), wxSize(kCallArea, 20),
                                   wxST_NO_AUTORESIZE | wxALIGN_CENTRE_HORIZONTAL, "DoorTitle");
    m_doorTitle->SetForegroundColour(*wxWHITE);
    m_doorTitle->Hide();
    // A button the frame does not have counts as 0 pixels wide.
    auto width = [&frame](ZVSkinButtonKind kind) {
        CSkinButtonView* b = frame.Button(kind);
        return b ? b->GetSize().x : 0;
    };
    m_model.SetGeometry(kCallArea, width(ZV_BTN_GREEN), width(ZV_BTN_RED), width(ZV_BTN_GREEN_PLUS));
    struct {
        ZVSkinButtonKind kind;
        void (CCallModel::*click)();
    } clicks[] = {{ZV_BTN_GREEN, &CCallModel::GreenButton_Click},
                  {ZV_BTN_RED, &CCallModel::RedButton_Click},
                  {ZV_BTN_GREEN_PLUS, &CCallModel::GreenButtonPlus_Click}};
    // The method pointer is copied into the handler because clicks is gone once the constructor
    // returns.
    for (const auto& c : clicks)
        if (CSkinButtonView* b = frame.Button(c.kind))
            b->SetOnClick([this, click = c.click] { Run([this, click] { (m_model.*click)(); }); });
}

// The timer's callback calls into m_model, so it is stopped before any member is destroyed. The
// title and the list are children of the frame, which deletes them.
COndrelCallView::~COndrelCallView() { m_timer.Stop(); }

int64_t COndrelCallView::Now()
{
    using namespace std::chrono;
    // ArmTimer subtracts this from the model's deadlines, so both must use the same clock. A
    // steady one is not moved when the system time is set.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void COndrelCallView::Defer(std::function<void()> fn)
{
    // The function runs later from the event loop, after the handler that asked for it has
    // returned, and through Run, so a deadline it sets is armed too.
    m_frame.CallAfter([this, fn] { Run(fn); });
}

void COndrelCallView::RestoreWindow() { m_frame.Presenter().mPopRestore_Click(); }

void COndrelCallView::RedrawCameraArea() { m_frame.RedrawCameraArea(); }

void COndrelCallView::Run(const std::function<void()>& fn)
{
    // The language is read anew for each operation, so a change takes effect with the next click,
    // event or timer firing.
    m_model.SetLanguage(m_frame.Presenter().Language());
    fn();
    ArmTimer();
}

void COndrelCallView::ArmTimer()
{
    std::optional<int64_t> due = m_model.NextDue();
    if (!due) {
        m_timer.Stop();
        return;
    }
    // A deadline already 50 ms past gives a wait of 1 ms, never zero or less. One further off than
    // ZV_STATUS_SHOW_MS is reached in several shots: each firing goes through Run, which arms the
    // timer again for what remains.
    int64_t wait = std::max<int64_t>(1, *due - Now());
    m_timer.StartOnce((int)std::min<int64_t>(wait, ZV_STATUS_SHOW_MS));
}

void COndrelCallView::OnPhoneEvent(const ZVPhoneEvent& e)
{
    Run([this, &e] {
        switch (e.dispid) {
        case ZV_DISPID_ONCALLOFFERED:
            m_model.OnCallOffered(e.Long(0), e.Text(1), e.Text(2));
            break;
        case ZV_DISPID_ONCALLCONNECTED:
            m_model.OnCallConnected(e.Long(0));
            break;
        case ZV_DISPID_ONCALLDIALING:
            m_model.OnCallDialing(e.Long(0));
            break;
        case ZV_DISPID_ONCALLRINGING:
            m_model.OnCallRinging(e.Long(0));
            break;
        case ZV_DISPID_ONCALLIDLE:
            m_model.OnCallIdle(e.Long(0));
            break;
        case ZV_DISPID_ONPHONEREADY:
            m_model.OnPhoneReady(e.Long(0));
            break;
        case ZV_DISPID_ONSIPREGSTATUS:
            // The status is the event's second argument, unlike the other events here, whose
            // number comes first.
            m_model.OnSIPRegStatus(e.Long(1));
            break;
        default:
            break;
        }
    });
}

void COndrelCallView::CallViewChanged()
{
    struct {
        ZVSkinButtonKind kind;
        const ZVCallButton& state;
    } buttons[] = {{ZV_BTN_GREEN, m_model.Green()}, {ZV_BTN_RED, m_model.Red()}, {ZV_BTN_GREEN_PLUS, m_model.Plus()}};
    // Before the first update the window keeps its designed buttons.
    if (!m_model.CallState().empty()) {
        for (const auto& b : buttons) {
            CSkinButtonView* view = m_frame.Button(b.kind);
            if (!view)
                continue;
            view->Model().SetTag(b.state.caption);
            // The model decides just the horizontal place; the button keeps its own height in the
            // window.
            view->Move(b.state.left, view->GetPosition().y);
            view->Show(b.state.visible);
            view->Enable(b.state.enabled);
            view->Refresh();
        }
    }
    // SetLabelText shows an "&" as it stands, where SetLabel would take it for a mnemonic.
    m_doorTitle->SetLabelText(FromUnicode(m_model.DoorTitle()));
    m_doorTitle->Show(m_model.DoorTitleVisible());
    if (wxStaticText* status = m_frame.StatusLine())
        status->SetLabelText(wxString::FromUTF8(m_model.StatusText()));
}

void COndrelCallView::ShowList(const wxString& name, ZVSkinButtonKind anchor, const std::vector<ZVPickEntry>& entries,
                               std::function<void(const std::string&)> onPick)
{
    // Picking a row may open the next list while that row's handler is still running. Destroy puts
    // a dialog on wx's pending list instead of deleting it at once, so the handler can finish.
    if (m_pick)
        m_pick->Destroy();
    CSkinButtonView* button = m_frame.Button(anchor);
    // Without the button the list lines up with the bottom left corner of the frame.
    wxRect rect = button ? button->GetScreenRect() : m_frame.GetScreenRect();
    m_pick = new COndrelPickList(&m_frame, name, entries, rect, std::move(onPick));
    m_pick->Show();
    m_pick->Raise();
}

void COndrelCallView::ShowDoorList(const std::vector<ZVPickEntry>& entries)
{
    ShowList("DoorCall", ZV_BTN_GREEN, entries,
             [this](const std::string& tag) { Run([this, tag] { m_model.DoorStation_Click(tag); }); });
}

void COndrelCallView::ShowSwitchList(const std::vector<ZVPickEntry>& entries)
{
    ShowList("SwitchFrm", ZV_BTN_GREEN_PLUS, entries,
             [this](const std::string& tag) { Run([this, tag] { m_model.Switch_Click(tag); }); });
}
