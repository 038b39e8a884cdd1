// The options dialog's view (resource 203).
#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/msgdlg.h>
#include <wx/statbox.h>

#include "DlgViews.h"
#include "DlgViewsUtil.h"
#include "Registry.h"

using namespace DlgView;

// Gives -1 for a text that is no number, is negative or exceeds 1000000. OnOK refuses -1 by its
// range checks, so a mistyped port needs no message of its own here; 70000 passes here and is
// refused there as well.
int DlgView::NumberOf(wxWindow* dialog, int id)
{
    long long value = 0;
    if (!ZVRegParseLong(TextOf(dialog, id).c_str(), &value) || value < 0 || value > 1000000)
        return -1;
    return (int)value;
}

namespace {

// Rebuilds the whole list, so the row number equals the index in the presenter's vector; the click
// handler passes row numbers straight back. Setting the selection from code sends no list event,
// so Sync is not entered again.
void FillCodecs(wxListBox* list, const std::vector<int>& types, int selection)
{
    list->Clear();
    // A type without a name still gets a row, since leaving it out would shift the indexes after
    // it.
    for (int type : types)
        list->Append(DlgCodecName(type) ? DlgCodecName(type) : "?");
    if (selection >= 0 && selection < (int)types.size())
        list->SetSelection(selection);
}

}  // namespace

// Builds the controls with their texts, sets boxes and radios from the presenter, binds the
// handlers and ends with Sync. The presenter is held by reference and must outlive the view.
CDlgOptionsView::CDlgOptionsView(wxWindow* parent, CDlgOptions& presenter)
    : wxDialog(parent, wxID_ANY, "Options"), m_d(presenter)
{
    const CDlgOptionsFields& f = m_d.Fields();
    // Three columns, so that the dialog fits a 640 by 480 screen.
    const wxSize field(130, -1);
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* columns = new wxBoxSizer(wxHORIZONTAL);
    top->Add(columns, 1, wxEXPAND | wxALL, 4);

    // Account and network.
    auto* left = new wxBoxSizer(wxVERTICAL);
    columns->Add(left, 0, wxEXPAND | wxRIGHT, 4);
    auto* account = new wxStaticBoxSizer(wxVERTICAL, this, "SIP Account");
    auto* grid = new wxFlexGridSizer(2, 2, 4);
    // The ids given to these fields are the ones ReadControls reads back; a field added here needs
    // its line there too, or what the user types is lost.
    AddText(this, grid, IDC_OPT_DISPLAYNAME, "Display Name:", f.displayName, 0, 0, field);
    AddText(this, grid, IDC_OPT_USERNAME, "User Name:", f.userName, 0, 0, field);
    AddText(this, grid, IDC_OPT_DOMAIN, "Domain:", f.domain, 0, 0, field);
    AddText(this, grid, IDC_OPT_PROXY, "Proxy Server:", f.proxy, 0, 0, field);
    AddText(this, grid, IDC_OPT_AUTHORIZATION, "Authorization:", f.authorization, 0, 0, field);
    AddText(this, grid, IDC_OPT_PASSWORD, "Password:", f.password, 0, wxTE_PASSWORD, field);
    AddText(this, grid, IDC_OPT_EXPIRE, "Expiry (s):", std::to_string(f.regExpire), 5, 0, field);
    account->Add(grid, 0, wxEXPAND | wxALL, 2);
    left->Add(account, 0, wxEXPAND);
    auto* network = new wxStaticBoxSizer(wxVERTICAL, this, "Network");
    auto* net = new wxFlexGridSizer(2, 2, 4);
    AddText(this, net, IDC_OPT_SIP_PORT, "Local SIP Port:", std::to_string(f.localSIPPort), 5, 0, field);
    AddText(this, net, IDC_OPT_RTP_PORT, "Local RTP Port:", std::to_string(f.localRTPPort), 5, 0, field);
    AddText(this, net, IDC_OPT_STUN, "STUN Server:", f.stunServer, 0, 0, field);
    network->Add(net, 0, wxEXPAND | wxALL, 2);
    left->Add(network, 0, wxEXPAND | wxTOP, 4);

    // Routing, DTMF, music on hold and the log.
    auto* middle = new wxBoxSizer(wxVERTICAL);
    columns->Add(middle, 0, wxEXPAND | wxRIGHT, 4);
    auto* outbound = new wxStaticBoxSizer(wxVERTICAL, this, "Send outbound via");
    // wxRB_GROUP starts a group, and the radios created after it belong to it until the next one
    // with that style. The order of creation therefore matters.
    outbound->Add(new wxRadioButton(this, IDC_OPT_VIA_TARGET, "Target domain directly", wxDefaultPosition,
                                    wxDefaultSize, wxRB_GROUP), 0, wxALL, 1);
    outbound->Add(new wxRadioButton(this, IDC_OPT_VIA_DOMAIN, "My Domain"), 0, wxALL, 1);
    outbound->Add(new wxRadioButton(this, IDC_OPT_VIA_PROXY, "Proxy"), 0, wxALL, 1);
    outbound->Add(new wxTextCtrl(this, IDC_OPT_VIA_PROXY_TEXT, U(f.outboundViaProxy), wxDefaultPosition, field), 0,
                  wxEXPAND | wxALL, 1);
    middle->Add(outbound, 0, wxEXPAND);
    auto* dtmf = new wxStaticBoxSizer(wxVERTICAL, this, "DTMF Method");
    // A second wxRB_GROUP keeps the DTMF choice apart; without it, choosing a method would release
    // the outbound radio.
    dtmf->Add(new wxRadioButton(this, IDC_OPT_DTMF_INBAND, "Inband(Audio)", wxDefaultPosition, wxDefaultSize,
                                wxRB_GROUP), 0, wxALL, 1);
    dtmf->Add(new wxRadioButton(this, IDC_OPT_DTMF_INFO, "SIP INFO"), 0, wxALL, 1);
    dtmf->Add(new wxRadioButton(this, IDC_OPT_DTMF_RFC2833, "RTP(RFC 2833)"), 0, wxALL, 1);
    dtmf->Add(new wxRadioButton(this, IDC_OPT_DTMF_AUTO, "Auto"), 0, wxALL, 1);
    middle->Add(dtmf, 0, wxEXPAND | wxTOP, 4);
    auto* moh = new wxStaticBoxSizer(wxVERTICAL, this, "Music On Hold");
    moh->Add(new wxCheckBox(this, IDC_OPT_MOH, "Music on hold"), 0, wxALL, 1);
    auto* mohRow = new wxBoxSizer(wxHORIZONTAL);
    mohRow->Add(new wxTextCtrl(this, IDC_OPT_MOH_FOLDER, U(f.musicOnHoldFolder), wxDefaultPosition, wxSize(100, -1)),
                1, wxEXPAND);
    mohRow->Add(new wxButton(this, IDC_OPT_MOH_BROWSE, "...", wxDefaultPosition, wxSize(32, -1)), 0, wxLEFT, 2);
    moh->Add(mohRow, 0, wxEXPAND | wxALL, 1);
    middle->Add(moh, 0, wxEXPAND | wxTOP, 4);
    auto* log = new wxStaticBoxSizer(wxVERTICAL, this, "Log");
    log->Add(new wxCheckBox(this, IDC_OPT_LOG, "Enable Log"), 0, wxALL, 1);
    auto* logRow = new wxBoxSizer(wxHORIZONTAL);
    auto* logPath = new wxTextCtrl(this, IDC_OPT_LOG_PATH, U(f.logPath), wxDefaultPosition, wxSize(100, -1));
    // The limit OnOK checks, applied while the user types.
    logPath->SetMaxLength(kDlgLogPathChars);
    logRow->Add(logPath, 1, wxEXPAND);
    logRow->Add(new wxButton(this, IDC_OPT_LOG_BROWSE, "...", wxDefaultPosition, wxSize(32, -1)), 0, wxLEFT, 2);
    log->Add(logRow, 0, wxEXPAND | wxALL, 1);
    middle->Add(log, 0, wxEXPAND | wxTOP, 4);

    // Audio processing and the codec order.
    auto* audio = new wxStaticBoxSizer(wxVERTICAL, this, "Audio");
    columns->Add(audio, 1, wxEXPAND);
    audio->Add(new wxCheckBox(this, IDC_OPT_ECHO, "Echo Cancellation"), 0, wxALL, 1);
    audio->Add(new wxCheckBox(this, IDC_OPT_VAD, "VAD"), 0, wxALL, 1);
    audio->Add(new wxStaticText(this, wxID_ANY, "Preferred Codecs"), 0, wxTOP, 2);
    audio->Add(new wxListBox(this, IDC_OPT_PREFERRED, wxDefaultPosition, wxSize(120, 100)), 1, wxEXPAND);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (auto [id, label] : {std::pair{IDC_OPT_CODEC_LEFT, "<--"}, std::pair{IDC_OPT_CODEC_RIGHT, "-->"},
                             std::pair{IDC_OPT_CODEC_UP, "^"}, std::pair{IDC_OPT_CODEC_DOWN, "V"}})
        buttons->Add(new wxButton(this, id, label, wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT), 0, wxALL, 1);
    audio->Add(buttons, 0, wxALIGN_CENTER_HORIZONTAL);
    audio->Add(new wxStaticText(this, wxID_ANY, "Disabled Codecs"));
    audio->Add(new wxListBox(this, IDC_OPT_DISABLED, wxDefaultPosition, wxSize(120, 70)), 1, wxEXPAND);
    audio->Add(new wxButton(this, IDC_OPT_AUDIO_DEVICES, "Audio Device Selection"), 0, wxEXPAND | wxTOP, 2);

    // The two long check boxes side by side under the columns.
    auto* checks = new wxBoxSizer(wxHORIZONTAL);
    checks->Add(new wxCheckBox(this, IDC_OPT_REGISTER, "Register with domain and receive incoming calls"), 0,
                wxRIGHT, 12);
    checks->Add(new wxCheckBox(this, IDC_OPT_NAT, "Use local network address in SIP"));
    top->Add(checks, 0, wxLEFT | wxRIGHT, 6);
    // Gives buttons with the ids wxID_OK and wxID_CANCEL, which arrive in the button handler
    // below.
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(top);

    // Must come after the controls are created, because they are looked up by id.
    for (int id : {IDC_OPT_REGISTER, IDC_OPT_NAT, IDC_OPT_ECHO, IDC_OPT_VAD, IDC_OPT_MOH, IDC_OPT_LOG})
        Find<wxCheckBox>(this, id)->SetValue(m_d.IsChecked(id));
    // Only the chosen radio is set; wx releases the others of its group.
    for (int id : {IDC_OPT_VIA_TARGET, IDC_OPT_VIA_DOMAIN, IDC_OPT_VIA_PROXY, IDC_OPT_DTMF_INBAND,
                   IDC_OPT_DTMF_INFO, IDC_OPT_DTMF_RFC2833, IDC_OPT_DTMF_AUTO})
        if (m_d.IsChecked(id))
            Find<wxRadioButton>(this, id)->SetValue(true);

    // Command events travel from a control up to its parent, so one handler on the dialog serves
    // all radios and the id tells them apart. ReadControls does not take the radio choice, so it
    // reaches the presenter only through the two calls below.
    Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) {
        ReadControls();
        if (e.GetId() == IDC_OPT_VIA_TARGET || e.GetId() == IDC_OPT_VIA_DOMAIN || e.GetId() == IDC_OPT_VIA_PROXY)
            m_d.OnOutbound(e.GetId());
        else
            m_d.OnDTMF(e.GetId());
        Sync();
    });
    // Just these two boxes switch other controls on or off, so the presenter must hear of them at
    // once. The rest are read by ReadControls.
    Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) {
        if (e.GetId() == IDC_OPT_MOH)
            m_d.OnMusicOnHold(e.IsChecked());
        else if (e.GetId() == IDC_OPT_LOG)
            m_d.OnLog(e.IsChecked());
        Sync();
    });
    // The presenter drops the other list's selection, and Sync then shows that along with the new
    // state of the arrow buttons.
    Bind(wxEVT_LISTBOX, [this](wxCommandEvent& e) {
        if (e.GetId() == IDC_OPT_PREFERRED)
            m_d.SelectPreferred(e.GetSelection());
        else
            m_d.SelectDisabled(e.GetSelection());
        Sync();
    });
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
        switch (e.GetId()) {
        case IDC_OPT_CODEC_LEFT: m_d.OnCodecLeft(); break;
        case IDC_OPT_CODEC_RIGHT: m_d.OnCodecRight(); break;
        case IDC_OPT_CODEC_UP: m_d.OnCodecUp(); break;
        case IDC_OPT_CODEC_DOWN: m_d.OnCodecDown(); break;
        case IDC_OPT_MOH_BROWSE:
        case IDC_OPT_LOG_BROWSE:
            // Needed before browsing: the chooser starts at the folder in the fields, and both
            // path boxes are rewritten from the fields below, so a path typed but not yet read
            // would be replaced by the old one.
            ReadControls();
            m_d.OnBrowse(e.GetId());
            // ChangeValue sets the text without sending a text event, unlike SetValue.
            Find<wxTextCtrl>(this, IDC_OPT_MOH_FOLDER)->ChangeValue(U(m_d.Fields().musicOnHoldFolder));
            Find<wxTextCtrl>(this, IDC_OPT_LOG_PATH)->ChangeValue(U(m_d.Fields().logPath));
            break;
        case IDC_OPT_AUDIO_DEVICES: m_d.OnAudioDevices(); break;
        // Not skipped, so wxDialog's own OK handling does not close the dialog when a value is
        // refused. Sync is left out because the dialog may already be ending.
        case wxID_OK: TryOK(); return;
        // Skip passes other buttons on, so that Cancel gets the standard handling of wxDialog.
        default: e.Skip(); return;
        }
        Sync();
    });
    // The codec lists are still empty and the dependent controls still enabled up to here.
    Sync();
}

// Goes one way, from the presenter to the controls, and is called after each handler that may
// change its state. It leaves the texts and boxes alone, so nothing the user has typed is
// overwritten.
void CDlgOptionsView::Sync()
{
    for (int id : {IDC_OPT_VIA_PROXY_TEXT, IDC_OPT_CODEC_LEFT, IDC_OPT_CODEC_RIGHT, IDC_OPT_CODEC_UP,
                   IDC_OPT_CODEC_DOWN, IDC_OPT_MOH_BROWSE, IDC_OPT_LOG_PATH, IDC_OPT_LOG_BROWSE})
        FindWindow(id)->Enable(m_d.IsEnabled(id));
    FillCodecs(Find<wxListBox>(this, IDC_OPT_PREFERRED), m_d.Preferred(), m_d.PreferredSelection());
    FillCodecs(Find<wxListBox>(this, IDC_OPT_DISABLED), m_d.Disabled(), m_d.DisabledSelection());
}

// The opposite direction to Sync. Radios and codec lists are left out because the presenter
// already has them from its handlers; OnOK merges the two.
void CDlgOptionsView::ReadControls()
{
    CDlgOptionsFields& f = m_d.Fields();
    f.displayName = TextOf(this, IDC_OPT_DISPLAYNAME);
    f.userName = TextOf(this, IDC_OPT_USERNAME);
    f.domain = TextOf(this, IDC_OPT_DOMAIN);
    f.proxy = TextOf(this, IDC_OPT_PROXY);
    f.authorization = TextOf(this, IDC_OPT_AUTHORIZATION);
    f.password = TextOf(this, IDC_OPT_PASSWORD);
    f.registerWithDomain = Checked(this, IDC_OPT_REGISTER);
    f.regExpire = NumberOf(this, IDC_OPT_EXPIRE);
    // Read even while the box is disabled; OnOK empties it unless the proxy is the chosen route.
    f.outboundViaProxy = TextOf(this, IDC_OPT_VIA_PROXY_TEXT);
    f.localSIPPort = NumberOf(this, IDC_OPT_SIP_PORT);
    f.localRTPPort = NumberOf(this, IDC_OPT_RTP_PORT);
    f.stunServer = TextOf(this, IDC_OPT_STUN);
    f.useNATAddr = Checked(this, IDC_OPT_NAT);
    f.echoCan = Checked(this, IDC_OPT_ECHO);
    f.vad = Checked(this, IDC_OPT_VAD);
    f.musicOnHold = Checked(this, IDC_OPT_MOH);
    f.musicOnHoldFolder = TextOf(this, IDC_OPT_MOH_FOLDER);
    f.logEnabled = Checked(this, IDC_OPT_LOG);
    f.logPath = TextOf(this, IDC_OPT_LOG_PATH);
}

// The controls are read first, since most edits reach the fields only here. On a refusal the
// dialog stays open with the user's entries as typed.
bool CDlgOptionsView::TryOK()
{
    ReadControls();
    std::string message;
    if (!m_d.OnOK(&message)) {
        wxMessageBox(U(message), "Options", wxOK | wxICON_EXCLAMATION, this);
        return false;
    }
    // EndModal may be called only on a dialog shown by ShowModal; the test lets TryOK also run on
    // a view that is not modal.
    if (IsModal())
        EndModal(wxID_OK);
    return true;
}

// The edits live in the presenter, so they remain after the view is destroyed on return. parent
// must point to a wxWindow or be null, because the cast cannot check it.
bool QuorvelShowOptions(void* parent, CDlgOptions& presenter)
{
    CDlgOptionsView view(static_cast<wxWindow*>(parent), presenter);
    return view.ShowModal() == wxID_OK;
}
