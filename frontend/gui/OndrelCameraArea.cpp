/*
 * Keeps the camera windows in step with the camera-area model. The constructor creates the windows
 * and hooks up the frame's buttons; SetupCameras then hands the model the design and has to run
 * before the model's layout means anything. From there each operation takes the same path: the
 * model changes its state, and Apply copies that whole state to the windows. The model measures in
 * twips and the windows in pixels, so rectangles are converted on the way in and on the way out.
 */
#include "OndrelCameraArea.h"

#include <wx/dcclient.h>

#include "OndrelSkinView.h"

namespace {

// The design in pixels: the single view over its label, the dots' row below, all left of the
// control's panel and above the door title.
constexpr int kLeft = 8;
constexpr int kTop = 8;
constexpr int kWidth = 352;
constexpr int kViewHeight = 240;
// The view ends at 8 + 240 = 248 and the label at 250 + 16 = 266, so each row starts a few pixels
// below the one above it. Changing one height means moving the rows under it.
constexpr int kLabelTop = 250;
constexpr int kLabelHeight = 16;
constexpr int kDotsTop = 270;
constexpr int kDotsHeight = 16;
constexpr int kTitleHeight = 16;
constexpr int kDotSize = 8;

// The division drops any fraction of a pixel. A whole pixel count taken to twips and back comes
// out unchanged.
int Px(int twips) { return twips / ZV_TWIPS_PER_PIXEL; }
int Twips(int px) { return px * ZV_TWIPS_PER_PIXEL; }
ZVTwipRect ToTwips(const wxRect& r) { return {Twips(r.x), Twips(r.y), Twips(r.width), Twips(r.height)}; }
wxRect ToPixels(const ZVTwipRect& r) { return wxRect(Px(r.left), Px(r.top), Px(r.width), Px(r.height)); }
wxString FromUnicode(const std::u32string& text) { return wxString(std::wstring(text.begin(), text.end())); }

// A page dot: DotRef's normal picture (grey) or its pressed one (white) when lit.
class CDot : public wxWindow {
public:
    CDot(wxWindow* parent, std::function<void()> onClick) : m_onClick(std::move(onClick))
    {
        // With this style wx erases nothing itself, so the paint handler clears the whole area;
        // otherwise the corners around the ellipse would keep old pixels.
        SetBackgroundStyle(wxBG_STYLE_PAINT);
        Create(parent, wxID_ANY, wxDefaultPosition, wxSize(kDotSize, kDotSize), wxBORDER_NONE, "Dots");
        Bind(wxEVT_PAINT, [this](wxPaintEvent&) {
            wxPaintDC dc(this);
            dc.SetBackground(wxBrush(SkinBackground()));
            dc.Clear();
            dc.SetPen(*wxTRANSPARENT_PEN);
            dc.SetBrush(wxBrush(m_lit ? wxColour(255, 255, 255) : wxColour(0x70, 0x78, 0x84)));
            wxSize s = GetClientSize();
            dc.DrawEllipse(0, 0, s.x, s.y);
        });
        Bind(wxEVT_LEFT_UP, [this](wxMouseEvent&) {
            if (m_onClick)
                m_onClick();
        });
    }
    void SetLit(bool lit)
    {
        // Apply calls this for every dot after each operation; just the dots that really change
        // are repainted.
        if (lit != m_lit) {
            m_lit = lit;
            Refresh();
        }
    }
    bool Lit() const { return m_lit; }

private:
    std::function<void()> m_onClick;
    bool m_lit = false;
};

// Without wxST_NO_AUTORESIZE each new text would resize the control to fit, and the centring
// within r would be lost.
wxStaticText* MakeTitle(wxWindow* parent, const wxRect& r, const char* name)
{
    auto* t = new wxStaticText(parent, wxID_ANY, "", r.GetPosition(), r.GetSize(),
                               wxST_NO_AUTORESIZE | wxALIGN_CENTRE_HORIZONTAL, name);
    t->SetForegroundColour(*wxWHITE);
    t->SetBackgroundColour(SkinBackground());
    return t;
}

}  // namespace

wxRect COndrelCameraArea::DesignCamera1() { return wxRect(kLeft, kTop, kWidth, kViewHeight); }
wxRect COndrelCameraArea::DesignLabel() { return wxRect(kLeft, kLabelTop, kWidth, kLabelHeight); }
wxRect COndrelCameraArea::DesignDotsBackground() { return wxRect(kLeft, kDotsTop, kWidth, kDotsHeight); }

COndrelCameraArea::COndrelCameraArea(wxWindow* parent, const CConfiguration& config,
                                     CCameraArea::DoorFunc currentDoor, LogFunc log, CSkinButtonView* camera,
                                     CSkinButtonView* scroll0, CSkinButtonView* scroll1)
    : m_parent(parent), m_model(config, std::move(currentDoor)), m_log(std::move(log)), m_cameraButton(camera)
{
    // The log parameter was moved from in the initializer list, so the views get m_log.
    m_camera1 = new COndrelCameraView(parent, m_log, DesignCamera1().GetPosition(), DesignCamera1().GetSize());
    m_camera1->SetName("Camera1");
    m_label = MakeTitle(parent, DesignLabel(), "CameraLabel");
    m_dotsBackground = new wxWindow(parent, wxID_ANY, DesignDotsBackground().GetPosition(),
                                    DesignDotsBackground().GetSize(), wxBORDER_NONE, "DotsBackground");
    m_dotsBackground->SetBackgroundColour(SkinBackground());
    // Made after the label: the grid covers it.
    m_camera4BG = new wxWindow(parent, wxID_ANY, DesignCamera1().GetPosition(), DesignCamera1().GetSize(),
                               wxBORDER_NONE, "Camera4BG");
    m_camera4BG->SetBackgroundColour(SkinBackground());
    m_camera4BG->Hide();
    // The grid views and titles are children of Camera4BG: their rectangles count from its corner,
    // and hiding it hides them all. Their real places come with the first Apply.
    for (int i = 0; i < ZV_GRID_VIEWS; ++i) {
        m_grid[i] = new COndrelCameraView(m_camera4BG, m_log);
        m_grid[i]->SetName("Camera4");
        m_titles[i] = MakeTitle(m_camera4BG, wxRect(0, 0, kWidth / 2, kTitleHeight), "CameraTitle");
    }
    // The handlers keep this, so the area must stay at its address for as long as the buttons can
    // be clicked.
    if (camera)
        camera->SetOnClick([this] { Camera_Click(); });
    if (scroll0)
        scroll0->SetOnClick([this] { ScrollButton_Click(0); });
    if (scroll1)
        scroll1->SetOnClick([this] { ScrollButton_Click(1); });
}

void COndrelCameraArea::SetupCameras()
{
    // The design goes into the state before the model's own SetupCameras runs, so that it is there
    // to be used.
    ZVCameraAreaState& s = m_model.State();
    s.designCamera1 = ToTwips(DesignCamera1());
    s.designLabel = ToTwips(DesignLabel());
    // A title is half the grid wide, 352 / 2 = 176 pixels, and starts at 0, 0 because it lies
    // inside Camera4BG.
    s.designTitle = ToTwips(wxRect(0, 0, kWidth / 2, kTitleHeight));
    s.dotsBackground = ToTwips(DesignDotsBackground());
    s.dotWidth = Twips(kDotSize);
    s.dotHeight = Twips(kDotSize);
    m_model.SetupCameras();
    Apply();
}

void COndrelCameraArea::RedrawCameraArea()
{
    m_model.RedrawCameraArea();
    Apply();
}

void COndrelCameraArea::Camera_Click()
{
    m_model.Camera_Click();
    Apply();
}

void COndrelCameraArea::ScrollButton_Click(int index)
{
    m_model.ScrollButton_Click(index);
    Apply();
}

// index is the dot's position in the model's list. Apply runs here inside the clicked dot's own
// handler, which works because it deletes no dots.
void COndrelCameraArea::Dots_Click(int index)
{
    m_model.Dots_Click(index);
    Apply();
}

void COndrelCameraArea::Apply()
{
    const ZVCameraAreaState& s = m_model.State();
    bool single = s.mode == "1";
    m_camera1->SetSize(ToPixels(s.camera1.rect));
    m_camera1->Show(s.camera1.visible);
    // PlayUrl returns early for a URL the view already plays, so applying the state again does not
    // interrupt the picture. Hiding a view does not stop its stream; an empty URL does.
    m_camera1->PlayUrl(s.camera1.url);
    m_label->SetLabelText(FromUnicode(s.cameraLabel));
    m_label->Show(single);
    m_camera4BG->SetSize(ToPixels(s.camera4BG));
    for (int i = 0; i < ZV_GRID_VIEWS; ++i) {
        m_grid[i]->SetSize(ToPixels(s.grid[i].rect));
        m_grid[i]->Show(s.grid[i].visible);
        m_grid[i]->PlayUrl(s.grid[i].url);
        m_titles[i]->SetSize(ToPixels(s.titles[i].rect));
        m_titles[i]->SetLabelText(FromUnicode(s.titles[i].text));
        m_titles[i]->Show(s.titles[i].visible);
    }
    // The grid is shown after its children are placed, so it appears in its new layout.
    m_camera4BG->Show(s.camera4BGVisible);
    m_dotsBackground->Show(s.dotsBackgroundVisible);
    // The model places the dots in the main window, but they are children of the dots' background.
    // A dot at pixel 180, 274 with the background at 8, 270 therefore goes to 172, 4.
    wxPoint origin = m_dotsBackground->GetPosition();
    for (size_t k = 0; k < s.dots.size(); ++k) {
        // Dots are made when first needed and then reused. k grows by one a step, so a new dot
        // lands at index k, the number its click handler has captured.
        if (k >= m_dots.size())
            m_dots.push_back(new CDot(m_dotsBackground, [this, k] { Dots_Click(static_cast<int>(k)); }));
        // CDot is known in this file alone, so m_dots holds plain windows; the cast holds because
        // nothing but a CDot is added.
        auto* dot = static_cast<CDot*>(m_dots[k]);
        wxRect r = ToPixels(s.dots[k]);
        dot->SetSize(r.x - origin.x, r.y - origin.y, r.width, r.height);
        // A dot without an entry in dotVisible is hidden; the size test must come first.
        dot->Show(k < s.dotVisible.size() && s.dotVisible[k]);
        // Compared as int, so a negative litDot lights no dot.
        dot->SetLit(static_cast<int>(k) == s.litDot);
    }
    if (m_cameraButton) {
        // The button shows the mode a click switches to.
        m_cameraButton->Model().SetTag(s.mode);
        m_cameraButton->Model().MouseUp();
        m_cameraButton->Show(s.cameraButtonVisible);
        m_cameraButton->Refresh();
    }
}
