/*
 * Paints each picture into a fresh 24-bit bitmap through a memory DC and hands it back by value,
 * so nothing is cached between calls. Push buttons and line buttons both go through Face, which
 * differs only in the colours, label and inset it is given. Button colours and labels come from
 * one table searched by id, and the functions that report face colours read the same values the
 * drawing uses, so a pixel check cannot drift from the picture.
 */
#include "SIPPhoneImages.h"

#include <wx/dcmemory.h>
#include <wx/font.h>

#include "SIPPhoneLines.h"

namespace {

// Unpacks 0xRRGGBB: 0x85B2EB becomes 133, 178, 235. wxColour's own constructor from a packed
// number expects red in the low byte, so passing these constants directly would swap red and blue.
wxColour Rgb(unsigned long rgb) { return wxColour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

// Darker by a share, for the down image's face and the borders.
wxColour Shade(unsigned long rgb, int percent)
{
    wxColour c = Rgb(rgb);
    // The percentage is what remains, not what is taken away. Multiplying first matters in integer
    // arithmetic, as percent / 100 alone would be 0; at 75, 0xC83228 (200, 50, 40) becomes 150,
    // 37, 30.
    return wxColour(c.Red() * percent / 100, c.Green() * percent / 100, c.Blue() * percent / 100);
}

const unsigned long kBorderRGB = 0x466EAA;
const unsigned long kDisabledRGB = 0xCDD6E2;
const unsigned long kDisabledTextRGB = 0x8C96A5;

struct ButtonLook {
    int id;
    unsigned long face;
    unsigned long text;
    const char* label;
};

// The first entry doubles as the fallback for ids not listed, so its position matters. Keys 1 to 9
// rely on consecutive ids, while 0, star and pound have their own.
const ButtonLook kLooks[] = {
    {SIPPHONE_ID_KEY_1, 0xECF2FA, 0x1E283C, "1"},        {SIPPHONE_ID_KEY_1 + 1, 0xECF2FA, 0x1E283C, "2"},
    {SIPPHONE_ID_KEY_1 + 2, 0xECF2FA, 0x1E283C, "3"},    {SIPPHONE_ID_KEY_1 + 3, 0xECF2FA, 0x1E283C, "4"},
    {SIPPHONE_ID_KEY_1 + 4, 0xECF2FA, 0x1E283C, "5"},    {SIPPHONE_ID_KEY_1 + 5, 0xECF2FA, 0x1E283C, "6"},
    {SIPPHONE_ID_KEY_1 + 6, 0xECF2FA, 0x1E283C, "7"},    {SIPPHONE_ID_KEY_1 + 7, 0xECF2FA, 0x1E283C, "8"},
    {SIPPHONE_ID_KEY_1 + 8, 0xECF2FA, 0x1E283C, "9"},    {SIPPHONE_ID_KEY_0, 0xECF2FA, 0x1E283C, "0"},
    {SIPPHONE_ID_KEY_STAR, 0xECF2FA, 0x1E283C, "*"},     {SIPPHONE_ID_KEY_POUND, 0xECF2FA, 0x1E283C, "#"},
    {SIPPHONE_ID_DIAL, 0x2EA043, 0xFFFFFF, "Call"},      {SIPPHONE_ID_HANGUP, 0xC83228, 0xFFFFFF, "End"},
    {SIPPHONE_ID_HOLD, 0xE6A01E, 0xFFFFFF, "Hold"},      {SIPPHONE_ID_TRANSFER, 0x286EC8, 0xFFFFFF, "Xfer"},
    {SIPPHONE_ID_OPTIONS, 0x5A6478, 0xFFFFFF, "Opt"},    {SIPPHONE_ID_HISTORY, 0x5A6478, 0xFFFFFF, "Log"},
    {SIPPHONE_ID_RECORD_ON, 0x5A6478, 0xFF5A50, "Rec"},  {SIPPHONE_ID_RECORD_OFF, 0xC83228, 0xFFFFFF, "Rec"},
    {SIPPHONE_ID_VMAIL_BLINK, 0xF0D23C, 0x1E283C, "VM"}, {SIPPHONE_ID_VMAIL_STEADY, 0x5A6478, 0xFFFFFF, "VM"},
    {SIPPHONE_ID_FEATURES, 0x5A6478, 0xFFFFFF, "AA"},
};

// Returns a reference into the static table, so it stays valid and callers need no null check; an
// unknown id gets key 1's look.
const ButtonLook& LookOf(int id)
{
    for (const ButtonLook& look : kLooks)
        if (look.id == id)
            return look;
    return kLooks[0];
}

wxFont LabelFont(int pixels, bool bold)
{
    // The height is in pixels, not points, so labels keep their size on screens of different
    // resolution; width 0 lets wxWidgets choose the matching width.
    wxFontInfo info(wxSize(0, pixels));
    info.FaceName("Liberation Sans");
    if (bold)
        info.Bold();
    return wxFont(info);
}

// A rounded face with a border and a centred label over the background colour.
wxBitmap Face(const wxSize& size, const wxColour& face, const wxColour& border, const wxColour& text,
              const wxString& label, bool inset)
{
    // There is no alpha channel, so the corners outside the rounded face must be filled with the
    // panel's background or they would show as a square.
    wxBitmap bitmap(size, 24);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(wxBrush(Rgb(kSIPPhoneBackgroundRGB)));
    dc.Clear();
    dc.SetBrush(wxBrush(face));
    dc.SetPen(wxPen(border));
    // Height 24 is the last small size: it gets radius 4 and a 10 pixel font, while 25 gets 6 and
    // 11.
    dc.DrawRoundedRectangle(0, 0, size.x, size.y, size.y > 24 ? 6 : 4);
    dc.SetFont(LabelFont(size.y > 24 ? 11 : 10, true));
    dc.SetTextForeground(text);
    wxSize extent = dc.GetTextExtent(label);
    // A pressed label moves one pixel right and down: 20 pixels of text on a 40 pixel face start
    // at x 10, or at 11 when inset.
    int shift = inset ? 1 : 0;
    dc.DrawText(label, (size.x - extent.x) / 2 + shift, (size.y - extent.y) / 2 + shift);
    // Releases the bitmap from the DC before it is returned, since a bitmap still selected into a
    // DC must not be used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

}  // namespace

unsigned long SIPPhoneButtonFaceRGB(int id) { return LookOf(id).face; }

unsigned long SIPPhoneLineFaceRGB(int image)
{
    switch (image) {
    case SIPPHONE_IMG_CURRENT:
        return 0x78C878;
    case SIPPHONE_IMG_BUSY:
        return 0xF08C28;
    default:
        return 0xB4BEC8;
    }
}

wxBitmap SIPPhoneBackgroundImage()
{
    wxBitmap bitmap(wxSize(kSIPPhoneWidth, kSIPPhoneHeight), 24);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(wxBrush(Rgb(kSIPPhoneBackgroundRGB)));
    dc.Clear();
    // The display: the status line, the dial box and the line-status text stand on it.
    dc.SetBrush(wxBrush(Rgb(kSIPPhoneScreenRGB)));
    dc.SetPen(wxPen(Rgb(kBorderRGB)));
    dc.DrawRoundedRectangle(12, 12, 172, 78, 6);
    // A frame around the keypad and the call buttons.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    // The transparent brush set above keeps this rectangle an outline; a filled one would paint
    // over the background inside the frame.
    dc.SetPen(wxPen(Shade(kSIPPhoneBackgroundRGB, 80)));
    dc.DrawRoundedRectangle(4, 100, 179, 140, 6);
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

wxBitmap SIPPhoneButtonImage(int id, SIPPhoneImageKind kind, const wxSize& size)
{
    const ButtonLook& look = LookOf(id);
    switch (kind) {
    case SIPPHONE_IMAGE_DOWN:
        return Face(size, Shade(look.face, 75), Rgb(kBorderRGB), Rgb(look.text), look.label, true);
    // The disabled look drops the table's colours and keeps just the label, so all disabled
    // buttons share one grey.
    case SIPPHONE_IMAGE_DISABLED:
        return Face(size, Rgb(kDisabledRGB), Shade(kDisabledRGB, 80), Rgb(kDisabledTextRGB), look.label, false);
    default:
        return Face(size, Rgb(look.face), Rgb(kBorderRGB), Rgb(look.text), look.label, false);
    }
}

wxBitmap SIPPhoneLineImage(int line, int image, bool pressed, const wxSize& size)
{
    const unsigned long face = SIPPhoneLineFaceRGB(image);
    // Lines count from 0 in code and from 1 on the button. The image picks the face colour, and
    // pressing darkens it: idle 180, 190, 200 becomes 153, 161, 170.
    wxString label = wxString::Format("Line %d", line + 1);
    return Face(size, pressed ? Shade(face, 85) : Rgb(face), Rgb(pressed ? 0x1E283C : kBorderRGB), Rgb(0x1E283C),
                label, pressed);
}

wxBitmap SIPPhoneIconImage(int id, const wxSize& size)
{
    wxBitmap bitmap(size, 24);
    wxMemoryDC dc(bitmap);
    dc.SetBackground(wxBrush(Rgb(kSIPPhoneBackgroundRGB)));
    dc.Clear();
    dc.SetBrush(wxBrush(Rgb(0x1E283C)));
    dc.SetPen(wxPen(Rgb(0x1E283C), 2));
    const int w = size.x, h = size.y;
    if (id == SIPPHONE_ID_SPEAKER_ICON) {
        // The x values are fixed and the y values hang on the middle: at height 24 the cone spans
        // y 4 to 20.
        wxPoint cone[] = {{3, h / 2 - 3},  {7, h / 2 - 3}, {12, h / 2 - 8},
                          {12, h / 2 + 8}, {7, h / 2 + 3}, {3, h / 2 + 3}};
        dc.DrawPolygon(6, cone);
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        // Both arcs are centred on x 13 and open to the right, from 60 degrees below to 60 above.
        // With a solid brush they would be filled instead of standing as curves.
        dc.DrawEllipticArc(8, h / 2 - 6, 10, 12, -60, 60);
        dc.DrawEllipticArc(6, h / 2 - 9, 14, 18, -60, 60);
    } else {
        // Any id other than the speaker's ends up here, as a microphone.
        dc.DrawRoundedRectangle(w / 2 - 3, 2, 7, 11, 3);
        dc.SetBrush(*wxTRANSPARENT_BRUSH);
        dc.DrawEllipticArc(w / 2 - 6, 5, 13, 11, 180, 360);
        // The stem starts at 16, where the cup's box ends (5 + 11), so the icon must be taller
        // than 19 pixels for it to point down.
        dc.DrawLine(w / 2, 16, w / 2, h - 3);
        dc.DrawLine(w / 2 - 4, h - 3, w / 2 + 5, h - 3);
    }
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}
