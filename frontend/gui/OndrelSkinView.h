// The skin drawn in code: the colours of the window and of each reference picture (normal and
// pressed), and the view of one skinned button, which draws its model's picture and, for the call
// buttons, the caption in white centred by integer halves.
#pragma once
#include <wx/font.h>
#include <wx/window.h>

#include <functional>

#include "OndrelSkin.h"

// The window's background and the status line's text colour.
wxColour SkinBackground();
wxColour SkinFace(ZVSkinPicture picture);
// The caption font of the call buttons (the skin was designed with Arial; Liberation Sans has its
// metrics).
wxFont SkinCaptionFont();

class CSkinButtonView : public wxWindow {
public:
    // onClick runs after mouse up inside the button.
    CSkinButtonView(wxWindow* parent, CSkinButton& model, const wxPoint& pos, const wxSize& size,
                    std::function<void()> onClick = nullptr);
    CSkinButton& Model() { return m_model; }
    void SetOnClick(std::function<void()> onClick) { m_onClick = std::move(onClick); }
    // Draws the model's picture and caption on dc at the origin (the paint handler and shots).
    void DrawOn(wxDC& dc);
    bool HasCaption() const;

private:
    void OnPaint(wxPaintEvent& event);
    void OnMouseDown(wxMouseEvent& event);
    void OnMouseUp(wxMouseEvent& event);

    CSkinButton& m_model;
    std::function<void()> m_onClick;
    bool m_down = false;
};

// Draws text centred on a button of size in white (wx's own measure of the text).
void DrawButtonCaption(wxDC& dc, const wxSize& size, const wxString& text);
