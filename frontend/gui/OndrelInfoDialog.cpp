/*
 * Builds the settings form and moves its text between the controls and the model. FromModel fills
 * the form before it is shown, while ShowLog refreshes the log box alone. Both buttons store the
 * typed address and port in the model first and then call its click handler, which takes no
 * arguments. OK closes the form only if the model accepts the values.
 */
#include "OndrelInfoDialog.h"

#include <wx/button.h>
#include <wx/sizer.h>

#include "OndrelUtf8.h"

wxString ToWx(const std::string& text)
{
    wxString s = wxString::FromUTF8(text);
    // FromUTF8 returns an empty string when the input is not valid UTF-8, so empty output from
    // non-empty text means broken bytes. Only then is the text decoded and encoded again.
    if (s.empty() && !text.empty()) {
        std::u32string u = Utf8ToUnicode(text);
        s = wxString::FromUTF8(UnicodeToUtf8(u));
    }
    return s;
}

COndrelInfoDialog::COndrelInfoDialog(wxWindow* parent, CInfoSettings& model)
    : wxDialog(parent, wxID_ANY, "Info - Settings", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER),
      m_model(model)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "Info"), 0, wxALL, 6);
    m_version = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "Version");
    top->Add(m_version, 0, wxLEFT | wxRIGHT, 6);
    auto* grid = new wxFlexGridSizer(2, 4, 6);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(this, wxID_ANY, "URL: "), 0, wxALIGN_CENTER_VERTICAL);
    m_url = new wxTextCtrl(this, wxID_ANY, "Trelva", wxDefaultPosition, wxSize(220, -1), 0, wxDefaultValidator, "URL");
    grid->Add(m_url, 1, wxEXPAND);
    grid->Add(new wxStaticText(this, wxID_ANY, "Port: "), 0, wxALIGN_CENTER_VERTICAL);
    m_port = new wxTextCtrl(this, wxID_ANY, "4500", wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator, "Port");
    grid->Add(m_port, 1, wxEXPAND);
    top->Add(grid, 0, wxEXPAND | wxALL, 6);
    m_error = new wxStaticText(this, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, 0, "Error");
    m_error->SetForegroundColour(*wxRED);
    top->Add(m_error, 0, wxLEFT | wxRIGHT, 6);
    m_messages = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(420, 180),
                                wxTE_MULTILINE | wxTE_READONLY | wxTE_DONTWRAP, wxDefaultValidator, "Messages");
    top->Add(m_messages, 1, wxEXPAND | wxALL, 6);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    auto* cancel = new wxButton(this, wxID_CANCEL, "Cancel");
    buttons->Add(ok, 0, wxRIGHT, 6);
    buttons->Add(cancel);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 6);
    SetSizerAndFit(top);
    // These handlers do not skip the event, so the default closing of wxDialog does not run and
    // OnOK can keep the form open.
    Bind(wxEVT_BUTTON, &COndrelInfoDialog::OnOK, this, wxID_OK);
    Bind(wxEVT_BUTTON, &COndrelInfoDialog::OnCancel, this, wxID_CANCEL);
}

void COndrelInfoDialog::FromModel()
{
    // Runs before the fields are read, so the form displays whatever this call leaves in the
    // model.
    m_model.Show();
    m_version->SetLabel(ToWx(m_model.version));
    m_url->ChangeValue(ToWx(m_model.url));
    m_port->ChangeValue(ToWx(m_model.port));
    // The same dialog is opened repeatedly; an error from an earlier attempt must not reappear.
    m_error->SetLabel("");
    ShowLog();
}

void COndrelInfoDialog::ShowLog()
{
    m_messages->ChangeValue(ToWx(m_model.messages.Text()));
    // Replacing the text loses the scroll position, so the view is moved back to the newest lines.
    m_messages->SetInsertionPointEnd();
    m_messages->ShowPosition(m_messages->GetLastPosition());
}

void COndrelInfoDialog::OnOK(wxCommandEvent&)
{
    m_model.url = m_url->GetValue().utf8_string();
    m_model.port = m_port->GetValue().utf8_string();
    if (!m_model.OKButton_Click()) {
        m_error->SetLabel(ToWx(m_model.Error()));
        // The label was laid out for its former text; a new layout gives the message room.
        Layout();
        return;
    }
    EndModal(wxID_OK);
}

void COndrelInfoDialog::OnCancel(wxCommandEvent&)
{
    // What was typed stays, unsaved.
    m_model.url = m_url->GetValue().utf8_string();
    m_model.port = m_port->GetValue().utf8_string();
    m_model.CancelButton_Click();
    EndModal(wxID_CANCEL);
}
