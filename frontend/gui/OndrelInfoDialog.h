// The settings form: version, the configuration server's address, the message log, OK and
// Cancel. Its content is the presenter's CInfoSettings; the dialog only shows and edits it.
#pragma once
#include <wx/dialog.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "OndrelInfoSettings.h"

class COndrelInfoDialog : public wxDialog {
public:
    COndrelInfoDialog(wxWindow* parent, CInfoSettings& model);
    // Fields from the model (the log included) and the model shown; the caller runs ShowModal.
    void FromModel();
    // The log box only, after a new message.
    void ShowLog();

    wxTextCtrl* UrlField() { return m_url; }
    wxTextCtrl* PortField() { return m_port; }
    wxTextCtrl* MessagesBox() { return m_messages; }
    wxStaticText* ErrorLabel() { return m_error; }

private:
    void OnOK(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);

    CInfoSettings& m_model;
    wxStaticText* m_version;
    wxTextCtrl* m_url;
    wxTextCtrl* m_port;
    wxTextCtrl* m_messages;
    wxStaticText* m_error;
};

// Text of the model (UTF-8, possibly broken by a peer) for a wx control: invalid bytes dropped
// rather than the whole text lost.
wxString ToWx(const std::string& text);
