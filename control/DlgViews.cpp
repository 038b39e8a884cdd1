// The views of the history and phone book, the contact editor, the call features, the audio
// devices, the recording folder and the transfer target.
#include "DlgViews.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>

#include "DlgViewsUtil.h"
#include "TransCtrls.h"

using namespace DlgView;

namespace {

// Shows the presenter's message over the dialog and returns false, so a TryOK can return this
// result directly while the dialog stays open for a correction.
bool Refused(wxDialog* dialog, const std::string& message)
{
    wxMessageBox(U(message), dialog->GetTitle(), wxOK | wxICON_EXCLAMATION, dialog);
    return false;
}

// OK through TryOK, which ends the modal loop only when the presenter accepts.
template <class View>
void BindOK(View* view)
{
    // The handler does not skip the event, so wxDialog's own treatment of wxID_OK, which would
    // close the dialog without asking the presenter, does not run.
    view->Bind(wxEVT_BUTTON, [view](wxCommandEvent&) { view->TryOK(); }, wxID_OK);
}

// EndModal may be called only on a dialog that ShowModal is running. With the check, TryOK on a
// view that is not modal still updates the presenter and returns its answer.
void EndOK(wxDialog* dialog)
{
    if (dialog->IsModal())
        dialog->EndModal(wxID_OK);
}

}  // namespace

// --- contact editor (288) ---

CDlgEditContactView::CDlgEditContactView(wxWindow* parent, CDlgEditContact& presenter)
    : wxDialog(parent, wxID_ANY, "Edit Contact"), m_d(presenter)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(2, 4, 6);
    grid->AddGrowableCol(1);
    AddText(this, grid, IDC_CONTACT_NAME, "Name:", m_d.name, CDlgEditContact::kNameChars);
    AddText(this, grid, IDC_CONTACT_SIPADDR, "SIP Address:", m_d.sipAddr, CDlgEditContact::kSIPAddrChars);
    AddText(this, grid, IDC_CONTACT_EMAIL, "Email:", m_d.email, CDlgEditContact::kEmailChars);
    AddText(this, grid, IDC_CONTACT_POSTADDR, "Address:", m_d.postAddr, CDlgEditContact::kPostAddrChars);
    AddText(this, grid, IDC_CONTACT_PHONE, "Phone:", m_d.phone, CDlgEditContact::kPhoneChars);
    AddText(this, grid, IDC_CONTACT_FAX, "Fax:", m_d.fax, CDlgEditContact::kFaxChars);
    AddText(this, grid, IDC_CONTACT_NOTE, "Note:", m_d.note, CDlgEditContact::kNoteChars, wxTE_MULTILINE,
            wxSize(260, 80));
    top->Add(grid, 1, wxEXPAND | wxALL, 8);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(top);
    BindOK(this);
}

// All fields are copied into the presenter before it judges them. After a refusal the controls
// still show what was typed, and the next OK copies everything afresh.
bool CDlgEditContactView::TryOK()
{
    m_d.name = TextOf(this, IDC_CONTACT_NAME);
    m_d.sipAddr = TextOf(this, IDC_CONTACT_SIPADDR);
    m_d.email = TextOf(this, IDC_CONTACT_EMAIL);
    m_d.postAddr = TextOf(this, IDC_CONTACT_POSTADDR);
    m_d.phone = TextOf(this, IDC_CONTACT_PHONE);
    m_d.fax = TextOf(this, IDC_CONTACT_FAX);
    m_d.note = TextOf(this, IDC_CONTACT_NOTE);
    std::string message;
    if (!m_d.OnOK(&message))
        return Refused(this, message);
    EndOK(this);
    return true;
}

// The cast from void* checks nothing, so parent has to be a wxWindow pointer or null. The view
// lives for this call alone; the edited values stay behind in the presenter.
bool QuorvelShowEditContact(void* parent, CDlgEditContact& presenter)
{
    CDlgEditContactView view(static_cast<wxWindow*>(parent), presenter);
    return view.ShowModal() == wxID_OK;
}

// --- call history and phone book (267) ---

CDlgCallHistoryView::CDlgCallHistoryView(wxWindow* parent, CDlgCallHistory& presenter)
    : wxDialog(parent, wxID_ANY, "Call History and Phone Book"), m_d(presenter)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "Call History"), 0, wxLEFT | wxTOP, 8);
    m_calls = new CMyListCtrl(this, IDC_HIST_CALLS, wxDefaultPosition, wxSize(470, 160));
    // The columns have to exist before FillCalls puts texts into their cells.
    for (const DlgColumn& c : kDlgCallColumns)
        m_calls->AppendColumn(c.heading, wxLIST_FORMAT_LEFT, c.width);
    top->Add(m_calls, 1, wxEXPAND | wxALL, 8);
    top->Add(new wxStaticText(this, wxID_ANY, "Phone Book"), 0, wxLEFT, 8);
    m_contacts = new CMyListCtrl(this, IDC_HIST_CONTACTS, wxDefaultPosition, wxSize(470, 160));
    for (const DlgColumn& c : kDlgContactColumns)
        m_contacts->AppendColumn(c.heading, wxLIST_FORMAT_LEFT, c.width);
    top->Add(m_contacts, 1, wxEXPAND | wxALL, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    for (auto [id, label] : {std::pair{IDC_HIST_ADD, "Add"}, std::pair{IDC_HIST_EDIT, "Edit"},
                             std::pair{IDC_HIST_DELETE, "Delete"}, std::pair{IDC_HIST_DIAL, "Dial"}})
        buttons->Add(new wxButton(this, id, label), 0, wxRIGHT, 6);
    buttons->AddStretchSpacer();
    // This button carries wxID_OK but is not tied to a TryOK: the button handler below skips its
    // event, and wxDialog then closes the window itself.
    buttons->Add(new wxButton(this, wxID_OK, "Close"));
    top->Add(buttons, 0, wxEXPAND | wxALL, 8);
    SetSizerAndFit(top);
    // Both lists are filled before the handlers are bound, so a selection event sent while the
    // contacts are first filled does not reach the presenter.
    FillCalls();
    FillContacts();
    // The presenter opens the contact editor through this callback, with the view as context so
    // that the editor appears above this window. The pointer is good for as long as the view
    // exists, so contacts may be added or edited through it only while the window is up.
    m_d.SetEditor(&CDlgCallHistoryView::RunEditor, this);

    m_contacts->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { m_d.SelectContact((int)e.GetIndex()); });
    // -1 stands for no contact; FillContacts tests for it before it restores a selection.
    m_contacts->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { m_d.SelectContact(-1); });
    m_calls->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { m_d.SelectCall((int)e.GetIndex()); });
    // The contacts are rebuilt after a double click on a call, so a change the presenter makes to
    // them shows at once. The call rows are not reloaded.
    m_calls->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) {
        m_d.OnCallDoubleClick((int)e.GetIndex());
        FillContacts();
    });
    m_contacts->Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) {
        // A true answer closes the window, and CQuorvelDialogs::CallHistory then takes the address
        // from DialAddress(). On false the window stays open.
        if (m_d.OnContactDoubleClick((int)e.GetIndex()))
            EndModal(wxID_OK);
    });
    // Bound without an id, so this handler receives the clicks of all the buttons in the window.
    // Add, Edit and Delete fall through to the refill at the end, while Dial and the rest return
    // before it.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent& e) {
        switch (e.GetId()) {
        case IDC_HIST_ADD: m_d.OnAdd(); break;
        case IDC_HIST_EDIT: m_d.OnEdit(); break;
        case IDC_HIST_DELETE: m_d.OnDelete(); break;
        case IDC_HIST_DIAL:
            if (m_d.OnDial())
                EndModal(wxID_OK);
            return;
        // Without Skip the Close button would do nothing, because the event would end here and
        // never reach wxDialog.
        default: e.Skip(); return;
        }
        FillContacts();
    });
}

void CDlgCallHistoryView::FillCalls()
{
    m_calls->DeleteAllItems();
    long row = 0;
    for (const CDlgCallHistory::Row& r : m_d.CallRows()) {
        // The pointers refer to the strings of r, so they are good for this pass of the loop only.
        // Each row must have at least four cells.
        const char* texts[4] = {r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str()};
        m_calls->InsertRow(row++, 4, texts);
    }
}

// Rebuilds the whole list instead of patching single rows. Rows go in in the order of
// ContactRows(), so the index in a list event can be handed to the presenter unchanged.
void CDlgCallHistoryView::FillContacts()
{
    m_contacts->DeleteAllItems();
    long row = 0;
    for (const CDlgCallHistory::Row& r : m_d.ContactRows()) {
        const char* texts[4] = {r[0].c_str(), r[1].c_str(), r[2].c_str(), r[3].c_str()};
        m_contacts->InsertRow(row++, 4, texts);
    }
    // Deleting the items also loses the list's selection, so it is put back from the presenter.
    // The range check covers -1 and an index beyond a shortened list: with two rows left and a
    // selection of 2, nothing is selected. A selection event sent from here hands the presenter
    // the index it already holds.
    const int sel = m_d.ContactSelection();
    if (sel >= 0 && sel < m_contacts->GetItemCount())
        m_contacts->SetItemState(sel, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
}

bool CDlgCallHistoryView::RunEditor(void* context, CDlgEditContact* editor)
{
    return QuorvelShowEditContact(static_cast<wxWindow*>(context), *editor);
}

// The result of ShowModal is not used: the edits and the address to dial are in the presenter,
// whichever way the window was closed.
void QuorvelShowCallHistory(void* parent, CDlgCallHistory& presenter)
{
    CDlgCallHistoryView view(static_cast<wxWindow*>(parent), presenter);
    view.ShowModal();
}

// --- advanced call features (287) ---

CDlgACFView::CDlgACFView(wxWindow* parent, CDlgACF& presenter)
    : wxDialog(parent, wxID_ANY, "Advanced Call Features"), m_d(presenter)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxCheckBox(this, IDC_ACF_AUTO_ANSWER, "Auto Answer"), 0, wxALL, 6);
    top->Add(new wxCheckBox(this, IDC_ACF_DND, "Do Not Disturb"), 0, wxALL, 6);
    top->Add(new wxCheckBox(this, IDC_ACF_REDIRECT, "Redirect incoming calls to(use SIP 302 response): "), 0,
             wxLEFT | wxRIGHT | wxTOP, 6);
    auto* address = new wxTextCtrl(this, IDC_ACF_REDIRECT_TO, U(m_d.redirectTo), wxDefaultPosition, wxSize(300, -1));
    address->SetMaxLength(CDlgACF::kRedirectChars);
    top->Add(address, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 6);
    top->Add(new wxCheckBox(this, IDC_ACF_CONFERENCE, "Enable conference room(3 parties conversation)."), 0,
             wxALL, 6);
    top->Add(new wxButton(this, IDC_ACF_AUDIO_DEVICES, "Dynamically Change Audio Device In A Live Call"), 0,
             wxALL, 6);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(top);
    // Sync leaves this box alone, so its starting state is set here; the other three get theirs
    // from the Sync call at the end.
    Find<wxCheckBox>(this, IDC_ACF_CONFERENCE)->SetValue(m_d.conference);
    // Checkbox events travel up to the dialog, so one handler serves all four boxes. The presenter
    // takes the click first and Sync then redraws from it, so if one option switches another off,
    // the boxes follow.
    Bind(wxEVT_CHECKBOX, [this](wxCommandEvent& e) {
        switch (e.GetId()) {
        case IDC_ACF_AUTO_ANSWER: m_d.OnAutoAnswer(e.IsChecked()); break;
        case IDC_ACF_DND: m_d.OnDoNotDisturb(e.IsChecked()); break;
        case IDC_ACF_REDIRECT: m_d.OnRedirect(e.IsChecked()); break;
        case IDC_ACF_CONFERENCE: m_d.conference = e.IsChecked(); break;
        }
        Sync();
    });
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { m_d.OnAudioDevices(); }, IDC_ACF_AUDIO_DEVICES);
    BindOK(this);
    Sync();
}

// Makes the controls follow the presenter, never the reverse. SetValue on a wxCheckBox sends no
// checkbox event, so calling this from the event handler does not start a loop.
void CDlgACFView::Sync()
{
    Find<wxCheckBox>(this, IDC_ACF_AUTO_ANSWER)->SetValue(m_d.autoAnswer);
    Find<wxCheckBox>(this, IDC_ACF_DND)->SetValue(m_d.doNotDisturb);
    Find<wxCheckBox>(this, IDC_ACF_REDIRECT)->SetValue(m_d.redirect);
    FindWindow(IDC_ACF_REDIRECT_TO)->Enable(m_d.IsEnabled(IDC_ACF_REDIRECT_TO));
}

// Just the address and the conference box are read here, since the other three options reached the
// presenter with each click.
bool CDlgACFView::TryOK()
{
    m_d.redirectTo = TextOf(this, IDC_ACF_REDIRECT_TO);
    m_d.conference = Checked(this, IDC_ACF_CONFERENCE);
    std::string message;
    if (!m_d.OnOK(&message))
        return Refused(this, message);
    EndOK(this);
    return true;
}

bool QuorvelShowACF(void* parent, CDlgACF& presenter)
{
    CDlgACFView view(static_cast<wxWindow*>(parent), presenter);
    return view.ShowModal() == wxID_OK;
}

// --- audio devices (289) ---

CDlgSoundDeviceSelectView::CDlgSoundDeviceSelectView(wxWindow* parent, CDlgSoundDeviceSelect& presenter)
    : wxDialog(parent, wxID_ANY, "Audio Device Selection"), m_d(presenter)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* grid = new wxFlexGridSizer(2, 6, 6);
    grid->AddGrowableCol(1);
    // The names are held by reference to the presenter's own lists, which outlive this table, so
    // no list is copied.
    const struct {
        int id;
        const char* label;
        const std::vector<std::string>& names;
        int selection;
    } rows[] = {{IDC_SND_PLAYBACK, "Playback:", m_d.Playback(), m_d.PlaybackSelection()},
                {IDC_SND_CAPTURE, "Capture:", m_d.Capture(), m_d.CaptureSelection()}};
    for (const auto& r : rows) {
        grid->Add(new wxStaticText(this, wxID_ANY, r.label), 0, wxALIGN_CENTER_VERTICAL);
        auto* choice = new wxChoice(this, r.id, wxDefaultPosition, wxSize(260, -1));
        for (const std::string& name : r.names)
            choice->Append(U(name));
        // An empty list still comes with selection 0 from Choose; 0 < 0 fails and the choice stays
        // unselected. TryOK then reads -1, and OnOK stores an empty name for that direction.
        if (r.selection >= 0 && r.selection < (int)r.names.size())
            choice->SetSelection(r.selection);
        grid->Add(choice, 1, wxEXPAND);
    }
    top->Add(grid, 1, wxEXPAND | wxALL, 8);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(top);
    BindOK(this);
}

bool CDlgSoundDeviceSelectView::TryOK()
{
    // Both selections must be in the presenter before its OnOK, which stores the names they point
    // at. This presenter cannot refuse, so there is no message path.
    m_d.SelectPlayback(Find<wxChoice>(this, IDC_SND_PLAYBACK)->GetSelection());
    m_d.SelectCapture(Find<wxChoice>(this, IDC_SND_CAPTURE)->GetSelection());
    m_d.OnOK();
    EndOK(this);
    return true;
}

bool QuorvelShowSoundDevices(void* parent, CDlgSoundDeviceSelect& presenter)
{
    CDlgSoundDeviceSelectView view(static_cast<wxWindow*>(parent), presenter);
    return view.ShowModal() == wxID_OK;
}

// --- recording folder (278) ---

CAudioRecordDirDlgView::CAudioRecordDirDlgView(wxWindow* parent, CAudioRecordDirDlg& presenter)
    : wxDialog(parent, wxID_ANY, "Specify root folder of recording files"), m_d(presenter)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxTextCtrl(this, IDC_RECDIR_FOLDER, U(m_d.folder), wxDefaultPosition, wxSize(300, -1)), 1,
             wxEXPAND);
    row->Add(new wxButton(this, IDC_RECDIR_BROWSE, "Browse"), 0, wxLEFT, 6);
    top->Add(row, 0, wxEXPAND | wxALL, 8);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(top);
    // The typed text goes into the presenter first, so the chooser starts from what the field
    // shows. If the chooser is cancelled, OnBrowse leaves the folder alone and the same text is
    // written back.
    Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        m_d.folder = TextOf(this, IDC_RECDIR_FOLDER);
        m_d.OnBrowse();
        // ChangeValue, unlike SetValue, sends no text event.
        Find<wxTextCtrl>(this, IDC_RECDIR_FOLDER)->ChangeValue(U(m_d.folder));
    }, IDC_RECDIR_BROWSE);
    BindOK(this);
}

bool CAudioRecordDirDlgView::TryOK()
{
    // Read again here because the field may have been edited by hand since the last Browse.
    m_d.folder = TextOf(this, IDC_RECDIR_FOLDER);
    std::string message;
    if (!m_d.OnOK(&message))
        return Refused(this, message);
    EndOK(this);
    return true;
}

bool QuorvelShowRecordDir(void* parent, CAudioRecordDirDlg& presenter)
{
    CAudioRecordDirDlgView view(static_cast<wxWindow*>(parent), presenter);
    return view.ShowModal() == wxID_OK;
}

// --- transfer target (272) ---

CTransferToAddrDlgView::CTransferToAddrDlgView(wxWindow* parent, CTransferToAddrDlg& presenter)
    : wxDialog(parent, wxID_ANY, "Transfer To"), m_d(presenter)
{
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* address = new wxTextCtrl(this, IDC_TRANSFER_ADDRESS, U(m_d.address), wxDefaultPosition, wxSize(260, -1));
    // Limits the entry in the control; the presenter's OnOK applies the same limit again, so it
    // does not rely on the view.
    address->SetMaxLength(CTransferToAddrDlg::kAddressChars);
    top->Add(address, 0, wxEXPAND | wxALL, 8);
    auto* radios = new wxBoxSizer(wxHORIZONTAL);
    // wxRB_GROUP starts a new group that the next radio button joins, so checking one clears the
    // other.
    radios->Add(new wxRadioButton(this, IDC_TRANSFER_BLIND, "Blind Transfer", wxDefaultPosition, wxDefaultSize,
                                  wxRB_GROUP), 0, wxRIGHT, 12);
    radios->Add(new wxRadioButton(this, IDC_TRANSFER_ATTENDED, "Attended Transfer"));
    top->Add(radios, 0, wxLEFT | wxRIGHT, 8);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(top);
    // Checks the mode passed in by the caller, so the dialog opens on it instead of on the group's
    // first button.
    Find<wxRadioButton>(this, m_d.attended ? IDC_TRANSFER_ATTENDED : IDC_TRANSFER_BLIND)->SetValue(true);
    Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent& e) { m_d.OnRadio(e.GetId()); });
    BindOK(this);
}

bool CTransferToAddrDlgView::TryOK()
{
    m_d.address = TextOf(this, IDC_TRANSFER_ADDRESS);
    // One of the two radios is checked at a time, so "not blind" means attended, in agreement with
    // what OnRadio stored on the last click.
    m_d.attended = !Checked(this, IDC_TRANSFER_BLIND);
    std::string message;
    if (!m_d.OnOK(&message))
        return Refused(this, message);
    EndOK(this);
    return true;
}

// After true the presenter holds the address already checked and cut to 60 characters; after false
// the caller should ignore its fields, since a refused OK may have changed them before the user
// cancelled.
bool QuorvelShowTransferTo(void* parent, CTransferToAddrDlg& presenter)
{
    CTransferToAddrDlgView view(static_cast<wxWindow*>(parent), presenter);
    return view.ShowModal() == wxID_OK;
}
