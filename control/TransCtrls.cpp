#include "TransCtrls.h"

#include <gtk/gtk.h>

#include <atomic>
#include <cstdio>

namespace {

std::atomic<int> g_serial{0};

std::string CssColour(int32_t rgb)
{
    char text[16];
    snprintf(text, sizeof text, "#%02x%02x%02x", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
    return text;
}

}  // namespace

CTransColours::~CTransColours()
{
    if (m_provider) {
        gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(m_provider));
        g_object_unref(m_provider);
    }
}

void CTransColours::Attach(wxWindow* window, bool multiLineEdit)
{
    m_window = window;
    m_multiLine = multiLineEdit;
    m_name = "zvtrans" + std::to_string(++g_serial);
    if (GtkWidget* widget = window ? window->GetHandle() : nullptr)
        gtk_widget_set_name(widget, m_name.c_str());
    Apply();
}

void CTransColours::SetTextColor(int32_t rgb)
{
    m_text = rgb;
    Apply();
}

void CTransColours::SetBackColor(int32_t rgb)
{
    m_back = rgb;
    Apply();
}

void CTransColours::Apply()
{
    if (!m_window || !m_window->GetHandle())
        return;
    const std::string back = m_back == ZV_TRANSPARENT ? "transparent" : CssColour(m_back);
    const std::string sel = "#" + m_name;
    // The static text draws in its own node; the multi-line edit is a scrolled window holding a
    // text view, whose text node paints the background.
    std::string selectors = sel + ", " + sel + " label";
    if (m_multiLine)
        selectors += ", " + sel + " textview, " + sel + " textview text, " + sel + " scrolledwindow";
    std::string css = selectors + " { background-color: " + back + "; background-image: none; color: " +
                      CssColour(m_text) + "; }";
    // The edit draws no frame or padding of its own over the background.
    if (m_multiLine)
        css += " " + sel + ", " + sel + " textview, " + sel +
               " textview text { padding: 0; margin: 0; min-height: 0; border: none; box-shadow: none; }";
    // The previous provider goes before the new one is made, as the old brush did.
    GdkScreen* screen = gdk_screen_get_default();
    if (m_provider) {
        gtk_style_context_remove_provider_for_screen(screen, GTK_STYLE_PROVIDER(m_provider));
        g_object_unref(m_provider);
        m_provider = nullptr;
    }
    m_provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(m_provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(m_provider),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    m_window->Refresh();
}

void CTransColours::RedrawBehind(wxWindow* window, bool erase)
{
    wxWindow* parent = window ? window->GetParent() : nullptr;
    if (parent)
        parent->RefreshRect(window->GetRect(), erase);
}

CStaticTrans::CStaticTrans(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                           const wxSize& size, long style)
    : wxStaticText(parent, id, label, pos, size, style)
{
    m_colours.Attach(this, false);
}

void CStaticTrans::SetLabel(const wxString& label)
{
    wxStaticText::SetLabel(label);
    RedrawBehind(false);
}

CEditTrans::CEditTrans(wxWindow* parent, wxWindowID id, const wxString& value, const wxPoint& pos,
                       const wxSize& size, long style)
    : wxTextCtrl(parent, id, value, pos, size, style | wxBORDER_NONE)
{
    m_colours.Attach(this, (style & wxTE_MULTILINE) != 0);
    Bind(wxEVT_TEXT, &CEditTrans::OnTextUpdate, this);
    Bind(wxEVT_KILL_FOCUS, &CEditTrans::OnKillFocus, this);
    Bind(wxEVT_LEFT_DOWN, &CEditTrans::OnLeftDown, this);
}

void CEditTrans::OnTextUpdate(wxCommandEvent& event)
{
    RedrawBehind(false);
    event.Skip();
}

void CEditTrans::OnKillFocus(wxFocusEvent& event)
{
    RedrawBehind(false);
    event.Skip();
}

void CEditTrans::OnLeftDown(wxMouseEvent& event)
{
    RedrawBehind(false);
    event.Skip();
}

CMyListCtrl::CMyListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size, long style)
    : wxListCtrl(parent, id, pos, size, style | wxLC_REPORT)
{
}

long CMyListCtrl::InsertRow(long row, int columnCount, const char* const* texts)
{
    if (row < 0 || columnCount < 1 || !texts)
        return -1;
    wxListItem item;
    item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_STATE);
    item.SetId(row);
    item.SetColumn(0);
    item.SetText(wxString::FromUTF8(texts[0] ? texts[0] : ""));
    item.SetState(0);
    item.SetStateMask(wxLIST_STATE_SELECTED);
    const long index = InsertItem(item);
    if (index < 0)
        return -1;
    for (int column = 1; column < columnCount && column < GetColumnCount(); column++)
        if (texts[column])
            SetItem(index, column, wxString::FromUTF8(texts[column]));
    return index;
}
