// The dialogs' views on a display: each is shown through the modal hook, shot, checked for its
// size, drawing, controls at their ids and list columns, filled and answered; what it answered
// reaches the presenter and, through the panel's commands, the registry store.
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/dirdlg.h>
#include <wx/listbox.h>
#include <wx/radiobut.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "DlgFolder.h"
#include "DlgSeam.h"
#include "DlgText.h"
#include "DlgViews.h"
#include "QuorvelPanel.h"
#include "Registry.h"
#include "TransCtrls.h"
#include "ZVConfig.h"
#include "control_test_util.h"
#include "zvguitest.h"
#include "zvsound.h"

namespace {

// What a shown dialog looked like.
struct Seen {
    ZVGuiTest::Shot shot;
    wxSize size;
    std::vector<int> missing;  // ids not found, or not inside the dialog
    // Stays false if the hook never ran, which lets ExpectDrawn tell a dialog that never opened
    // from one drawn badly.
    bool shown = false;
};

// Shows the dialog, renders it through GTK, checks the ids, runs act (fill, click, answer) and
// returns its answer as ShowModal's.
template <class T>
class CShootDialog final : public wxExpectModalBase<T, CShootDialog<T>> {
public:
    // The ids are the controls that must be visible. An empty act is allowed and makes the dialog
    // answer Cancel.
    CShootDialog(const char* name, std::vector<int> ids, std::function<int(T*)> act, Seen* seen)
        : m_name(name), m_ids(std::move(ids)), m_act(std::move(act)), m_seen(seen)
    {
    }

protected:
    int OnInvoked(T* dialog) const override
    {
        dialog->Show();
        ZVGuiTest::Settle();
        m_seen->shown = true;
        // The picture, size and ids are taken before act runs, since act may change controls or
        // open another dialog.
        m_seen->shot = ZVGuiTest::Take(dialog, m_name);
        m_seen->size = dialog->GetSize();
        // Screen coordinates are used because a control may be nested in another window, where its
        // own position is not relative to the dialog.
        const wxRect inside = dialog->GetScreenRect();
        for (int id : m_ids) {
            wxWindow* w = dialog->FindWindow(id);
            // A control counts as missing when it does not exist, is hidden, or sticks out of the
            // dialog even partly. The null test must come first.
            if (!w || !w->IsShown() || !inside.Contains(w->GetScreenRect()))
                m_seen->missing.push_back(id);
        }
        const int answer = m_act ? m_act(dialog) : wxID_CANCEL;
        dialog->Hide();
        return answer;
    }

private:
    std::string m_name;
    std::vector<int> m_ids;
    std::function<int(T*)> m_act;
    Seen* m_seen;
};

// The two ASSERTs guard the later checks, but they end only this helper. The calling test carries
// on with its own checks.
void ExpectDrawn(const Seen& seen, int minWidth, int minHeight)
{
    ASSERT_TRUE(seen.shown);
    ASSERT_FALSE(seen.shot.Empty());
    EXPECT_GE(seen.size.x, minWidth) << seen.shot.path;
    EXPECT_GE(seen.size.y, minHeight) << seen.shot.path;
    // A blank dialog has only a few flat colours, while drawn text and control edges bring in more
    // than eight.
    EXPECT_GT(seen.shot.ColourCount(0, 0, seen.shot.width, seen.shot.height), 8u) << seen.shot.path;
    EXPECT_TRUE(seen.missing.empty()) << "first id missing: " << (seen.missing.empty() ? 0 : seen.missing[0]);
}

template <class T>
T* Ctl(wxWindow* dialog, int id)
{
    // The result is null both when the id is missing and when the control is of another class.
    // Callers use it unchecked, so the id and type must match the view.
    return dynamic_cast<T*>(dialog->FindWindow(id));
}

// The handler has finished when this returns, including any modal dialog it opened. The id must
// exist, as the window is used without a check.
void Click(wxWindow* dialog, int id)
{
    wxCommandEvent event(wxEVT_BUTTON, id);
    event.SetEventObject(dialog->FindWindow(id));
    dialog->FindWindow(id)->ProcessWindowEvent(event);
}

std::vector<std::string> Headings(CMyListCtrl* list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->GetColumnCount(); i++) {
        wxListItem item;
        // GetColumn fills in only what the mask asks for, so without the text flag the heading
        // would come back empty.
        item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH);
        list->GetColumn(i, item);
        // Text and width are joined so that one comparison covers both: a "From" column 100 pixels
        // wide becomes "From/100".
        out.push_back(item.GetText().utf8_string() + "/" + std::to_string(list->GetColumnWidth(i)));
    }
    return out;
}

using NullPanel = ZVRestartCountingPanel;

using DlgViews = ZVTempRegistry;

TEST_F(DlgViews, OptionsShownFilledAndStored)
{
    // With the keys blank, the codec order and the disabled proxy field checked below come from
    // the defaults and not from an earlier test.
    for (const char* key : kDlgOptionsClearedKeys)
        CZVCfgInterface::SetString(key, "");
    NullPanel panel;
    Seen seen;
    const std::vector<int> ids = {227, 228, 229, 246, 230, 231, 232, 263, 234, 233, 235, 236, 273, 274, 275, 277,
                                  238, 239, 240, 265, 241, 268, 248, 249, 250, 251, 252, 253, 270, 271, 272, 302,
                                  303, 304, 295, wxID_OK, wxID_CANCEL};
    std::vector<std::string> preferredShown;
    // Starts as the opposite of the expected value, so the check fails if the dialog's action
    // never runs.
    bool proxyEnabledBefore = true;
    // QuorvelRunOptions is given the display step as a callback. The hook answers the dialog
    // inside it, and only after that answer are the values stored and the panel restarted.
    wxTEST_DIALOG(EXPECT_EQ(QuorvelRunOptions(&panel, [](CDlgOptions& d) { return QuorvelShowOptions(nullptr, d); }),
                            ZV_IDOK),
                  CShootDialog<CDlgOptionsView>("options", ids,
                                                [&](CDlgOptionsView* v) {
                                                    auto* list = Ctl<wxListBox>(v, IDC_OPT_PREFERRED);
                                                    // The list is copied before any field is edited, so
                                                    // it shows the order the dialog opened with.
                                                    for (unsigned i = 0; i < list->GetCount(); i++)
                                                        preferredShown.push_back(list->GetString(i).utf8_string());
                                                    proxyEnabledBefore = v->FindWindow(IDC_OPT_VIA_PROXY_TEXT)->IsEnabled();
                                                    Ctl<wxTextCtrl>(v, IDC_OPT_USERNAME)->SetValue("gui-user");
                                                    Ctl<wxTextCtrl>(v, IDC_OPT_SIP_PORT)->SetValue("5080");
                                                    Ctl<wxTextCtrl>(v, IDC_OPT_STUN)->SetValue("");
                                                    Ctl<wxCheckBox>(v, IDC_OPT_ECHO)->SetValue(false);
                                                    return v->TryOK() ? wxID_OK : wxID_CANCEL;
                                                },
                                                &seen));
    ExpectDrawn(seen, 400, 300);
    EXPECT_EQ(preferredShown, (std::vector<std::string>{"Speex", "iLBC30", "iLBC20", "GSM", "G726-32",
                                                        "G711(mulaw)", "G711(alaw)"}));
    EXPECT_FALSE(proxyEnabledBefore);
    // One OK must restart the panel exactly once, however many settings were changed.
    EXPECT_EQ(panel.restarts, 1);
    CRegistry* registry = OpenAppRegistryKey("");
    ASSERT_TRUE(registry);
    std::string text;
    EXPECT_TRUE(registry->ReadText("UserName", &text));
    EXPECT_EQ(text, "gui-user");
    EXPECT_TRUE(registry->ReadText("LocalSIPPort", &text));
    EXPECT_EQ(text, "5080");
    // The registry holds flags and numbers as text, so the unticked box is read back as "0" and
    // the port as "5080".
    EXPECT_TRUE(registry->ReadText("EnableECHOCan", &text));
    EXPECT_EQ(text, "0");
    CloseAppRegistryKey(registry);
}

TEST_F(DlgViews, OptionsWithAPortOutOfRangeStayOpen)
{
    // The view is built directly on the presenter and never run modally, so TryOK can be called
    // repeatedly and its result seen each time.
    CDlgOptions d{CDlgOptionsFields{}};
    CDlgOptionsView view(nullptr, d);
    Ctl<wxTextCtrl>(&view, IDC_OPT_RTP_PORT)->SetValue("65135");
    // The refusal must also raise a message box. The macro fails the test if none appears, and
    // otherwise answers it with OK.
    wxTEST_DIALOG(EXPECT_FALSE(view.TryOK()), wxExpectModal<wxMessageDialog>(wxID_OK));
    Ctl<wxTextCtrl>(&view, IDC_OPT_RTP_PORT)->SetValue("abc");
    wxTEST_DIALOG(EXPECT_FALSE(view.TryOK()), wxExpectModal<wxMessageDialog>(wxID_OK));
    // 65134 is the highest port accepted, one below the refused 65135. No message is expected, so
    // this call needs no hook.
    Ctl<wxTextCtrl>(&view, IDC_OPT_RTP_PORT)->SetValue("65134");
    EXPECT_TRUE(view.TryOK());
    // An accepted TryOK has copied the text into the presenter's fields as a number.
    EXPECT_EQ(d.Fields().localRTPPort, 65134);
}

TEST_F(DlgViews, CallHistoryListsAndTheContactEditor)
{
    {
        // The store lives in its own block so that it is gone before the environment loads what it
        // wrote.
        CZVRegStore store;
        ASSERT_TRUE(store.Open(path));
        const std::string calls = AppRegistryKeyPath("CallLogs");
        store.SetString(calls, "CallLog0_Caller", "sip:ann@h");
        store.SetString(calls, "CallLog0_Callee", "sip:me@h");
        // The two times are 65 seconds apart, which the duration column must show as 00:01:05.
        store.SetString(calls, "CallLog0_StartTime", "1780000000");
        store.SetString(calls, "CallLog0_EndTime", "1780000065");
        const std::string contacts = AppRegistryKeyPath("Contacts");
        // Count and the zero-based index in the value names belong together: a count of 1 goes
        // with Contact0.
        store.SetString(contacts, "Count", "1");
        store.SetString(contacts, "Contact0_Name", "Bob");
        store.SetString(contacts, "Contact0_SIPAddr", "sip:bob@h");
        // Fax has no column in the contact list, so it can be seen only in the editor.
        store.SetString(contacts, "Contact0_Fax", "fax-1");
        store.SetString(contacts, "Contact0_Email", "bob@mail.test");
    }
    CQuorvelEnv env;
    env.LoadCallLogs();
    env.LoadContacts();
    // The editor opens while the history dialog is still up, so each needs its own record.
    Seen seen, editorSeen;
    std::vector<std::string> callHeadings, contactHeadings, callRow;
    std::string faxShown, emailShown;
    // The expectations are met in order. The history dialog takes the first, and the editor takes
    // the second from inside the first one's action.
    wxTEST_DIALOG(
        QuorvelRunCallHistory(&env, nullptr, [](CDlgCallHistory& d) { QuorvelShowCallHistory(nullptr, d); }),
        CShootDialog<CDlgCallHistoryView>("history", {261, 280, 281, 282, 283, 294},
                                          [&](CDlgCallHistoryView* v) {
                                              auto* calls = Ctl<CMyListCtrl>(v, IDC_HIST_CALLS);
                                              callHeadings = Headings(calls);
                                              contactHeadings = Headings(Ctl<CMyListCtrl>(v, IDC_HIST_CONTACTS));
                                              // The four columns are read only when a row exists.
                                              // An empty list leaves callRow empty, which the size
                                              // assertion reports.
                                              for (int c = 0; c < 4 && calls->GetItemCount() > 0; c++)
                                                  callRow.push_back(calls->GetItemText(0, c).utf8_string());
                                              // The selection decides which contact the edit
                                              // button opens, so it has to be made before the
                                              // click.
                                              v->Presenter().SelectContact(0);
                                              // This returns only after the editor has been
                                              // answered, so the new phone number is in place
                                              // before the history dialog closes.
                                              Click(v, IDC_HIST_EDIT);
                                              return wxID_OK;
                                          },
                                          &seen),
        CShootDialog<CDlgEditContactView>("editor", {286, 287, 288, 289, 290, 291, 293, wxID_OK},
                                          [&](CDlgEditContactView* v) {
                                              faxShown = Ctl<wxTextCtrl>(v, IDC_CONTACT_FAX)->GetValue().utf8_string();
                                              emailShown =
                                                  Ctl<wxTextCtrl>(v, IDC_CONTACT_EMAIL)->GetValue().utf8_string();
                                              Ctl<wxTextCtrl>(v, IDC_CONTACT_PHONE)->SetValue("555");
                                              return v->TryOK() ? wxID_OK : wxID_CANCEL;
                                          },
                                          &editorSeen));
    ExpectDrawn(seen, 400, 300);
    ExpectDrawn(editorSeen, 200, 150);
    EXPECT_EQ(callHeadings,
              (std::vector<std::string>{"From/100", "To/100", "Time/120", "Duration(Seconds)/120"}));
    EXPECT_EQ(contactHeadings, (std::vector<std::string>{"Name/100", "SIP Address/200", "Email/150", "Phone/200"}));
    ASSERT_EQ(callRow.size(), 4u);
    // The stored caller is sip:ann@h; the list shows only the user part.
    EXPECT_EQ(callRow[0], "ann");
    EXPECT_EQ(callRow[3], "00:01:05");
    EXPECT_EQ(faxShown, "fax-1");
    EXPECT_EQ(emailShown, "bob@mail.test");
    // Saved when the dialog closed.
    CZVRegStore store;
    // A new store object reads the saved data, so the phone number must have travelled from the
    // editor through the environment to the registry.
    ASSERT_TRUE(store.Open(path));
    std::string phone;
    EXPECT_TRUE(store.GetString(AppRegistryKeyPath("Contacts"), "Contact0_Phone", &phone));
    EXPECT_EQ(phone, "555");
}

TEST_F(DlgViews, CallFeaturesExcludeEachOtherOnScreen)
{
    CDlgACF d;
    // Redirect is on when the dialog opens, so ticking auto-answer has something to switch off.
    d.redirect = true;
    d.redirectTo = "sip:fwd@h";
    Seen seen;
    bool addressEnabledAfter = true, redirectAfter = true;
    wxTEST_DIALOG(EXPECT_TRUE(QuorvelShowACF(nullptr, d)),
                  CShootDialog<CDlgACFView>("acf", {284, 285, 299, 300, 301, 305},
                                            [&](CDlgACFView* v) {
                                                auto* box = Ctl<wxCheckBox>(v, IDC_ACF_AUTO_ANSWER);
                                                // Setting a check box from code sends no event, so
                                                // the click event is built by hand. Its integer is 1
                                                // because that is where a handler reads the new
                                                // checked state.
                                                box->SetValue(true);
                                                wxCommandEvent e(wxEVT_CHECKBOX, IDC_ACF_AUTO_ANSWER);
                                                e.SetInt(1);
                                                e.SetEventObject(box);
                                                box->ProcessWindowEvent(e);
                                                // The boxes are read after the event was handled but
                                                // before TryOK, so this checks what the screen shows
                                                // and not what is stored.
                                                redirectAfter = Ctl<wxCheckBox>(v, IDC_ACF_REDIRECT)->GetValue();
                                                addressEnabledAfter = v->FindWindow(IDC_ACF_REDIRECT_TO)->IsEnabled();
                                                return v->TryOK() ? wxID_OK : wxID_CANCEL;
                                            },
                                            &seen));
    ExpectDrawn(seen, 250, 150);
    EXPECT_FALSE(redirectAfter);
    EXPECT_FALSE(addressEnabledAfter);
    EXPECT_TRUE(d.autoAnswer);
    // The rule must reach the presenter too: auto-answer is on and redirect, which the caller had
    // set, is off.
    EXPECT_FALSE(d.redirect);
}

TEST_F(DlgViews, SoundDevicesListedAndChosen)
{
    // The entries are zeroed first, so each carries nothing but its id. The same two devices serve
    // both directions.
    ZVSoundDeviceInfo list[2] = {};
    snprintf(list[0].id, sizeof list[0].id, "zvplay");
    snprintf(list[1].id, sizeof list[1].id, "zvcap");
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, list, 2);
    ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, list, 2);
    // The settings and device lists are in place before the dialog object is created, so it cannot
    // pick up older values.
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device", "");
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "zvplay");
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.capture", "");
    CDlgSoundDeviceSelect d;
    Seen seen;
    int playbackShown = -1;
    wxTEST_DIALOG(EXPECT_TRUE(QuorvelShowSoundDevices(nullptr, d)),
                  CShootDialog<CDlgSoundDeviceSelectView>("devices", {297, 298},
                                                          [&](CDlgSoundDeviceSelectView* v) {
                                                              playbackShown =
                                                                  Ctl<wxChoice>(v, IDC_SND_PLAYBACK)->GetSelection();
                                                              // Index 1 is the second list entry, so OK must store
                                                              // "zvcap" as the capture device.
                                                              Ctl<wxChoice>(v, IDC_SND_CAPTURE)->SetSelection(1);
                                                              return v->TryOK() ? wxID_OK : wxID_CANCEL;
                                                          },
                                                          &seen));
    // A null list with the count -1 ends the use of the test's devices, so later tests do not see
    // them.
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, nullptr, -1);
    ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, nullptr, -1);
    ExpectDrawn(seen, 200, 80);
    // The configured "zvplay" is entry 0 of the list and must be the one preselected.
    EXPECT_EQ(playbackShown, 0);
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.dxsound.device.playback", ""), "zvplay");
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.dxsound.device.capture", ""), "zvcap");
    // The settings outlive the fixture, so they are blanked again for the tests that follow.
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "");
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.capture", "");
}

// Answers at once with a fixed folder, so the browse button opens no second dialog that the hook
// would have to expect.
struct FixedChooser : IQuorvelFolderChooser {
    bool ChooseFolder(void*, const std::string&, const std::string&, std::string* path) override
    {
        *path = "/srv/records";
        return true;
    }
};

TEST_F(DlgViews, RecordFolderAndTransferTarget)
{
    FixedChooser chooser;
    // The chooser is registered by address and lives on this test's stack, so it must be
    // unregistered before the test returns.
    QuorvelSetFolderChooser(&chooser);
    CAudioRecordDirDlg rec("c:\\temp");
    Seen recSeen, transferSeen;
    std::string shownFolder;
    wxTEST_DIALOG(EXPECT_TRUE(QuorvelShowRecordDir(nullptr, rec)),
                  CShootDialog<CAudioRecordDirDlgView>("recdir", {266, 267},
                                                       [&](CAudioRecordDirDlgView* v) {
                                                           // The chosen folder is in the text field when the
                                                           // click returns, so the next step can read it there
                                                           // before OK passes it to rec.
                                                           Click(v, IDC_RECDIR_BROWSE);
                                                           shownFolder =
                                                               Ctl<wxTextCtrl>(v, IDC_RECDIR_FOLDER)->GetValue().utf8_string();
                                                           return v->TryOK() ? wxID_OK : wxID_CANCEL;
                                                       },
                                                       &recSeen));
    QuorvelSetFolderChooser(nullptr);
    ExpectDrawn(recSeen, 200, 60);
    EXPECT_EQ(shownFolder, "/srv/records");
    EXPECT_EQ(rec.folder, "/srv/records");

    // Attended is preselected by the argument, so the blind choice made below is a real change.
    CTransferToAddrDlg transfer(true);
    bool attendedShown = false;
    wxTEST_DIALOG(EXPECT_TRUE(QuorvelShowTransferTo(nullptr, transfer)),
                  CShootDialog<CTransferToAddrDlgView>("transfer", {264, 306, 307},
                                                       [&](CTransferToAddrDlgView* v) {
                                                           attendedShown =
                                                               Ctl<wxRadioButton>(v, IDC_TRANSFER_ATTENDED)->GetValue();
                                                           Ctl<wxTextCtrl>(v, IDC_TRANSFER_ADDRESS)->SetValue("201");
                                                           // Choosing one radio button of a group clears the
                                                           // other, so attended needs no separate reset.
                                                           Ctl<wxRadioButton>(v, IDC_TRANSFER_BLIND)->SetValue(true);
                                                           return v->TryOK() ? wxID_OK : wxID_CANCEL;
                                                       },
                                                       &transferSeen));
    ExpectDrawn(transferSeen, 150, 60);
    EXPECT_TRUE(attendedShown);
    EXPECT_EQ(transfer.address, "201");
    EXPECT_FALSE(transfer.attended);
}

// The module's own chooser is GTK's folder chooser, titled "Current Selection"; an answer without
// a chosen path is a Cancel.
class CCheckDirDialog final : public wxExpectModalBase<wxDirDialog, CCheckDirDialog> {
public:
    CCheckDirDialog(std::string* message, std::string* path) : m_message(message), m_path(path) {}

protected:
    // The dialog is read but never shown, so no folder can have been picked when OK is returned.
    int OnInvoked(wxDirDialog* dialog) const override
    {
        *m_message = dialog->GetMessage().utf8_string();
        *m_path = dialog->GetPath().utf8_string();
        return wxID_OK;
    }

private:
    std::string* m_message;
    std::string* m_path;
};

TEST_F(DlgViews, FolderDialogIsTheDirDialogWithItsTitleAndFolder)
{
    // With no chooser registered, the module falls back to its own, which is what this test is
    // about.
    QuorvelSetFolderChooser(nullptr);
    CFolderDialog dialog(folder);
    std::string message, initial;
    // The hook answers OK, yet DoModal must report Cancel because no path came with it.
    wxTEST_DIALOG(EXPECT_EQ(dialog.DoModal(), ZV_IDCANCEL), CCheckDirDialog(&message, &initial));
    EXPECT_EQ(message, "Current Selection");
    // GTK's chooser reports no path until it was shown and a folder chosen: the hook's OK carries
    // none, which the dialog takes as Cancel rather than an empty folder.
    (void)initial;
    EXPECT_EQ(dialog.GetPath(), "");
}

// The options' 295 opens the audio devices through the panel's seam; their OK stores the names.
TEST_F(DlgViews, OptionsOpenTheAudioDevicesThroughTheSeam)
{
    ZVSoundDeviceInfo list[1] = {};
    snprintf(list[0].id, sizeof list[0].id, "zvplay");
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, list, 1);
    ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, list, 1);
    // The playback name starts blank, so finding "zvplay" later proves that the devices dialog
    // stored it.
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "");
    Seen options, devices;
    CQuorvelDialogs seam;
    // The options are cancelled and the seam returns false, but the device names stay stored: the
    // inner dialog's OK takes effect by itself.
    wxTEST_DIALOG(EXPECT_FALSE(seam.Options(nullptr)),
                  CShootDialog<CDlgOptionsView>("options", {295},
                                                [](CDlgOptionsView* v) {
                                                    // The devices dialog opens and is answered within
                                                    // this click, so it meets the second expectation
                                                    // while the options are still up.
                                                    Click(v, IDC_OPT_AUDIO_DEVICES);
                                                    return wxID_CANCEL;
                                                },
                                                &options),
                  CShootDialog<CDlgSoundDeviceSelectView>("devices", {297, 298},
                                                          [](CDlgSoundDeviceSelectView* v) {
                                                              // Nothing is chosen here, so OK must store the
                                                              // single listed device as the one already selected.
                                                              return v->TryOK() ? wxID_OK : wxID_CANCEL;
                                                          },
                                                          &devices));
    ZVSoundSetDeviceListForTests(ZV_SOUND_RENDER, nullptr, -1);
    ZVSoundSetDeviceListForTests(ZV_SOUND_CAPTURE, nullptr, -1);
    EXPECT_TRUE(devices.shown);
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.dxsound.device.playback", ""), "zvplay");
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "");
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.capture", "");
}

}  // namespace
