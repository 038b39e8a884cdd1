// Small helpers the dialog views share: texts between UTF-8 and wx, controls found by id, and a
// labelled row of a form.
#pragma once
#include <wx/checkbox.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>

namespace DlgView {

inline wxString U(const std::string& text) { return wxString::FromUTF8(text.c_str()); }
inline std::string S(const wxString& text) { return text.utf8_string(); }

template <class T>
T* Find(wxWindow* dialog, int id)
{
    return dynamic_cast<T*>(dialog->FindWindow(id));
}

inline std::string TextOf(wxWindow* dialog, int id)
{
    auto* text = Find<wxTextCtrl>(dialog, id);
    return text ? S(text->GetValue()) : std::string();
}

inline bool Checked(wxWindow* dialog, int id)
{
    if (auto* box = Find<wxCheckBox>(dialog, id))
        return box->GetValue();
    if (auto* radio = Find<wxRadioButton>(dialog, id))
        return radio->GetValue();
    return false;
}

// A text field with its label in a two-column grid; maxChars 0 for no limit.
inline wxTextCtrl* AddText(wxWindow* parent, wxFlexGridSizer* grid, int id, const char* label, const std::string& value,
                           unsigned long maxChars = 0, long style = 0, wxSize size = wxSize(200, -1))
{
    grid->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    auto* text = new wxTextCtrl(parent, id, U(value), wxDefaultPosition, size, style);
    // GTK's multi-line edit has no length limit; the presenter cuts its text.
    if (maxChars && !(style & wxTE_MULTILINE))
        text->SetMaxLength(maxChars);
    grid->Add(text, 1, wxEXPAND);
    return text;
}

// A whole decimal number of a field; -1 (out of every range) for anything else.
int NumberOf(wxWindow* dialog, int id);

}  // namespace DlgView
