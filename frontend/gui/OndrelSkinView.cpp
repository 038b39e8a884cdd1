/*
 * Paints the skin from flat colours and turns mouse events into clicks. A button view keeps no
 * picture of its own: the mouse handlers press and release the shared model and ask for a repaint,
 * and the paint handler takes the picture to draw from the model at that moment. The click
 * callback runs after the model is released, so it finds the button already up.
 */
#include "OndrelSkinView.h"

#include <wx/dcbuffer.h>
#include <wx/dcclient.h>


wxColour SkinBackground() { return wxColour(0x1E, 0x2A, 0x38); }

wxColour SkinFace(ZVSkinPicture picture)
{
    // Pressed pictures are the same colour, darker.
    static const unsigned char faces[ZV_REF_COUNT][3] = {
        {0x50, 0x5A, 0x66},  // ScrollRef(0)
        {0x50, 0x5A, 0x66},  // ScrollRef(1)
        {0x1F, 0x9D, 0x3A},  // GreenButtonRef
        {0x1F, 0x9D, 0x3A},  // GreenButtonPlusRef
        {0xC6, 0x28, 0x28},  // RedButtonRef
        {0x3A, 0x6E, 0xA5},  // Camera4Ref
        {0x2E, 0x58, 0x84},  // Camera1Ref
        {0x3A, 0x6E, 0xA5},  // MicrophoneOnRef
        {0x80, 0x80, 0x80},  // MicrophoneOffRef
        {0x3A, 0x6E, 0xA5},  // LoudspeakerOnRef
        {0x80, 0x80, 0x80},  // LoudspeakerOffRef
    };
    // A ref outside the table falls back to entry 0 instead of reading past the array.
    const unsigned char* f = faces[picture.ref >= 0 && picture.ref < ZV_REF_COUNT ? picture.ref : 0];
    // A percentage in integer arithmetic: the green 0x9D (157) becomes 157 * 70 / 100 = 109 when
    // pressed.
    int scale = picture.down ? 70 : 100;
    return wxColour((unsigned char)(f[0] * scale / 100), (unsigned char)(f[1] * scale / 100),
                    (unsigned char)(f[2] * scale / 100));
}

wxFont SkinCaptionFont()
{
    return wxFont(wxFontInfo(10).Bold().FaceName("Liberation Sans"));
}

void DrawButtonCaption(wxDC& dc, const wxSize& size, const wxString& text)
{
    dc.SetFont(SkinCaptionFont());
    dc.SetTextForeground(wxColour(255, 255, 255));
    wxSize extent = dc.GetTextExtent(text);
    ZVCaptionOrigin o = CaptionOrigin(size.x, size.y, extent.x, extent.y);
    // The button's edges cut a caption wider than the button.
    wxDCClipper clip(dc, wxRect(wxPoint(0, 0), size));
    dc.DrawText(text, o.x, o.y);
}

CSkinButtonView::CSkinButtonView(wxWindow* parent, CSkinButton& model, const wxPoint& pos, const wxSize& size,
                                 std::function<void()> onClick)
    : wxWindow(parent, wxID_ANY, pos, size, wxBORDER_NONE), m_model(model), m_onClick(std::move(onClick))
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    SetName(SkinRefName(model.Reference()));
    Bind(wxEVT_PAINT, &CSkinButtonView::OnPaint, this);
    // The second press of a quick double click arrives as DCLICK, not as DOWN; without it the
    // button would miss every other fast click.
    for (auto type : {wxEVT_LEFT_DOWN, wxEVT_RIGHT_DOWN, wxEVT_MIDDLE_DOWN, wxEVT_LEFT_DCLICK})
        Bind(type, &CSkinButtonView::OnMouseDown, this);
    for (auto type : {wxEVT_LEFT_UP, wxEVT_RIGHT_UP, wxEVT_MIDDLE_UP})
        Bind(type, &CSkinButtonView::OnMouseUp, this);
}

bool CSkinButtonView::HasCaption() const
{
    ZVSkinButtonKind k = m_model.Kind();
    return k == ZV_BTN_GREEN || k == ZV_BTN_GREEN_PLUS || k == ZV_BTN_RED;
}

void CSkinButtonView::DrawOn(wxDC& dc)
{
    wxSize size = GetClientSize();
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(SkinBackground()));
    // The rounded rectangle leaves the four corners uncovered and nothing else erases them, so the
    // background goes down first.
    dc.DrawRectangle(0, 0, size.x, size.y);
    dc.SetBrush(wxBrush(SkinFace(m_model.Picture())));
    dc.DrawRoundedRectangle(0, 0, size.x, size.y, 6);
    if (HasCaption())
        DrawButtonCaption(dc, size, wxString::FromUTF8(m_model.Tag()));
}

void CSkinButtonView::OnPaint(wxPaintEvent&)
{
    wxAutoBufferedPaintDC dc(this);
    DrawOn(dc);
}

void CSkinButtonView::OnMouseDown(wxMouseEvent& event)
{
    m_down = true;
    // With the mouse captured, the release arrives here even when the pointer has left the button.
    if (!HasCapture())
        CaptureMouse();
    m_model.MouseDown();
    Refresh();
    event.Skip(false);
}

void CSkinButtonView::OnMouseUp(wxMouseEvent& event)
{
    if (HasCapture())
        ReleaseMouse();
    // A press dragged off the button and released outside still lets the model up, but is no
    // click.
    bool click = m_down && wxRect(GetClientSize()).Contains(event.GetPosition());
    m_down = false;
    m_model.MouseUp();
    Refresh();
    // The click handler changes the state and shows the new picture itself.
    if (click && m_onClick)
        m_onClick();
    Refresh();
}
