// Text controls drawn over the phone panel's background image: a static text and an edit box in
// a chosen text colour on a transparent (background -1) or solid background, which make the
// parent redraw the area behind them when their text changes; and the list control of the call
// history with its row insertion. On GTK the colours are CSS of a provider whose selectors name
// the control's own widgets, so no other widget of the host changes.
#pragma once
#include <wx/listctrl.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <cstdint>
#include <memory>

typedef struct _GtkCssProvider GtkCssProvider;

// Colours as 0x00BBGGRR, the red byte lowest; -1 is no colour (transparent).
constexpr int32_t ZVRGB(int r, int g, int b) { return (int32_t)((r & 0xFF) | (g & 0xFF) << 8 | (b & 0xFF) << 16); }
constexpr int32_t ZV_TRANSPARENT = -1;

// The colours of one transparent control and the CSS that draws them: a provider of its own,
// replaced on every change and removed with the control.
class CTransColours {
public:
    CTransColours() = default;
    ~CTransColours();
    CTransColours(const CTransColours&) = delete;
    CTransColours& operator=(const CTransColours&) = delete;

    // Names the widget (and so the CSS selectors) once, then applies the colours.
    void Attach(wxWindow* window, bool multiLineEdit);
    void SetTextColor(int32_t rgb);
    void SetBackColor(int32_t rgb);
    int32_t TextColor() const { return m_text; }
    int32_t BackColor() const { return m_back; }
    // Invalidates the parent's area under the window, in the parent's client coordinates.
    static void RedrawBehind(wxWindow* window, bool erase);

private:
    void Apply();

    wxWindow* m_window = nullptr;
    bool m_multiLine = false;
    std::string m_name;
    int32_t m_text = 0;
    int32_t m_back = ZV_TRANSPARENT;
    GtkCssProvider* m_provider = nullptr;
};

class CStaticTrans : public wxStaticText {
public:
    CStaticTrans(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos = wxDefaultPosition,
                 const wxSize& size = wxDefaultSize, long style = 0);

    void SetTextColor(int32_t rgb) { m_colours.SetTextColor(rgb); }
    void SetBackColor(int32_t rgb) { m_colours.SetBackColor(rgb); }
    int32_t GetTextColor() const { return m_colours.TextColor(); }
    int32_t GetBackColor() const { return m_colours.BackColor(); }
    // A new label makes the parent redraw behind, without erasing.
    void SetLabel(const wxString& label) override;
    void RedrawBehind(bool erase) { CTransColours::RedrawBehind(this, erase); }

private:
    CTransColours m_colours;
};

class CEditTrans : public wxTextCtrl {
public:
    CEditTrans(wxWindow* parent, wxWindowID id, const wxString& value = wxEmptyString,
               const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize, long style = 0);

    void SetTextColor(int32_t rgb) { m_colours.SetTextColor(rgb); }
    void SetBackColor(int32_t rgb) { m_colours.SetBackColor(rgb); }
    int32_t GetTextColor() const { return m_colours.TextColor(); }
    int32_t GetBackColor() const { return m_colours.BackColor(); }
    void RedrawBehind(bool erase) { CTransColours::RedrawBehind(this, erase); }

private:
    void OnTextUpdate(wxCommandEvent& event);
    void OnKillFocus(wxFocusEvent& event);
    void OnLeftDown(wxMouseEvent& event);

    CTransColours m_colours;
};

class CMyListCtrl : public wxListCtrl {
public:
    // A report list; GTK's report mode selects whole rows.
    CMyListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxLC_REPORT | wxLC_SINGLE_SEL);

    // Inserts an unselected item at row with texts[0], then the text of each further column whose
    // text is given (null leaves it empty). The new item's row, or -1 when the insertion failed
    // (then no column text is set).
    long InsertRow(long row, int columnCount, const char* const* texts);
};
