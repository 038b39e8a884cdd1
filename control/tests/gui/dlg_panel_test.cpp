// The dialogs opened from the phone panel's buttons through its window's dialog seam: the options
// button stores what the dialog answered and restarts the engine by timer 100; the history button
// dials the chosen contact on the free line.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include <set>
#include <string>
#include <vector>

#include "DlgSeam.h"
#include "DlgViews.h"
#include "QuorvelEnv.h"
#include "Registry.h"
#include "SIPPhoneImages.h"
#include "SIPPhoneWnd.h"
#include "TransCtrls.h"
#include "ZVConfig.h"
#include "control_test_util.h"
#include "zvguitest.h"

namespace {

// Clicks on a phone panel's buttons run through real modal dialogs, while overrides below the
// panel record what would go to the engine. TestPanel makes a FakeEnv at each start, reports two
// blank lines and lists the commands sent. CAnswer catches the expected dialog, shoots it, lets
// the test work its controls and returns the answer as ShowModal's. DlgFromPanel places the panel
// in a frame over a temporary registry and starts it. TearDown deletes the panel while the frame
// still exists and closes the registry last.
struct FakeEnv : CQuorvelEnv {
    // Only the contacts are loaded, from the registry, so starting the panel brings up no engine.
    // Returning true reports the start as successful.
    bool Init() override
    {
        LoadContacts();
        return true;
    }
    bool Shutdown() override { return true; }
};

class TestPanel : public CSIPPhoneWnd {
public:
    TestPanel() : CSIPPhoneWnd(nullptr) {}
    // Stop is called here, not left to the base destructor, because virtual calls reach this
    // class's overrides only while the object is still a TestPanel.
    ~TestPanel() override { Stop(); }
    std::vector<std::string> sent;
    // This is the environment made by the latest start. The panel receives the same pointer, and
    // nothing in this class deletes it.
    FakeEnv* env = nullptr;
    int starts = 0;

protected:
    CQuorvelEnv* MakeEnvironment() override
    {
        // SetUp's Start brings the count to 1, so a restart is visible as 2.
        ++starts;
        return env = new FakeEnv();
    }
    void NotifyPhoneReady(int) override {}
    int EngineLineCount() override { return 2; }
    void SendMake(int ch, const char* callee, const char*) override
    {
        sent.push_back("Make " + std::to_string(ch) + " " + callee);
    }
    void SendLine(const std::string& what, int ch, const char*) override
    {
        sent.push_back(what + " " + std::to_string(ch));
    }
    bool ReadLine(int line, SIPPhoneLineCopy* copy) override
    {
        *copy = SIPPhoneLineCopy{};
        return IsEngineRunning() && line >= 0 && line <= 1;
    }
};

template <class T>
class CAnswer final : public wxExpectModalBase<T, CAnswer<T>> {
public:
    // The shot is overwritten by each dialog caught, so a test that reuses one sees the latest
    // picture.
    CAnswer(std::function<int(T*)> act, ZVGuiTest::Shot* shot) : m_act(std::move(act)), m_shot(shot) {}

protected:
    int OnInvoked(T* dialog) const override
    {
        dialog->Show();
        ZVGuiTest::Settle();
        *m_shot = ZVGuiTest::Take(dialog, "dialog");
        // The action runs while the dialog is still on the display, and its result becomes what
        // the panel's code gets from ShowModal.
        const int answer = m_act(dialog);
        dialog->Hide();
        return answer;
    }

private:
    std::function<int(T*)> m_act;
    ZVGuiTest::Shot* m_shot;
};

class DlgFromPanel : public ZVTempRegistry {
protected:
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        // These settings are reached through static calls and not through the fixture, so they are
        // blanked to keep an earlier test's values out of this one.
        for (const char* key : kDlgOptionsClearedKeys)
            CZVCfgInterface::SetString(key, "");
        frame = new wxFrame(nullptr, wxID_ANY, "host");
        // Sizing the client area, not the frame, leaves the panel its full width and height
        // whatever the window's borders take.
        frame->SetClientSize(kSIPPhoneWidth, kSIPPhoneHeight);
        site = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(kSIPPhoneWidth, kSIPPhoneHeight));
        panel = new TestPanel();
        RECT r{0, 0, kSIPPhoneWidth, kSIPPhoneHeight};
        // The window comes back untyped and is cast without a check. It must exist before Start,
        // as the restart timer runs on it.
        view = static_cast<wxWindow*>(panel->CreatePanelWindow(site, 1, r));
        frame->Show();
        ZVGuiTest::Settle();
        panel->Start();
        ZVGuiTest::Settle();
    }
    void TearDown() override
    {
        // The destructor stops the engine while the site and its windows are still alive.
        delete panel;
        frame->Destroy();
        ZVGuiTest::Settle();
        ZVTempRegistry::TearDown();
    }
    // The event is handled before this returns, so a dialog opened by the button has already been
    // answered. A missing button ends only this helper, not the calling test.
    void Click(int id)
    {
        wxWindow* button = view->FindWindow(id);
        ASSERT_NE(button, nullptr) << id;
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->ProcessWindowEvent(event);
    }
    wxFrame* frame = nullptr;
    wxPanel* site = nullptr;
    TestPanel* panel = nullptr;
    wxWindow* view = nullptr;
};

TEST_F(DlgFromPanel, OptionsButtonStoresAndRestartsByTimer100)
{
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(panel->IsEngineRunning());
    ZVGuiTest::Shot shot;
    wxTEST_DIALOG(Click(SIPPHONE_ID_OPTIONS),
                  CAnswer<CDlgOptionsView>(
                      [](CDlgOptionsView* v) {
                          dynamic_cast<wxTextCtrl*>(v->FindWindow(IDC_OPT_USERNAME))->SetValue("from-panel");
                          dynamic_cast<wxTextCtrl*>(v->FindWindow(IDC_OPT_STUN))->SetValue("");
                          // If the fields are refused, the dialog answers Cancel and the stored
                          // name and pending restart checked below fail.
                          return v->TryOK() ? wxID_OK : wxID_CANCEL;
                      },
                      &shot));
    EXPECT_FALSE(shot.Empty());
    // The old engine is already stopped when the click returns, and the new one waits for the
    // timer. Both states are checked before the loop runs.
    EXPECT_FALSE(panel->IsEngineRunning());
    EXPECT_TRUE(panel->RestartPending());
    CRegistry* registry = OpenAppRegistryKey("");
    ASSERT_TRUE(registry);
    std::string user;
    EXPECT_TRUE(registry->ReadText("UserName", &user));
    EXPECT_EQ(user, "from-panel");
    CloseAppRegistryKey(registry);
    // The view's timer 100 starts the engine again a second later.
    ZVGuiTest::RunLoopFor(1300);
    EXPECT_TRUE(panel->IsEngineRunning());
    // One start came from SetUp and one from the timer. A direct start in the click handler as
    // well would make it 3.
    EXPECT_EQ(panel->starts, 2);

    // Cancel: the engine keeps running.
    wxTEST_DIALOG(Click(SIPPHONE_ID_OPTIONS),
                  CAnswer<CDlgOptionsView>([](CDlgOptionsView*) { return wxID_CANCEL; }, &shot));
    EXPECT_TRUE(panel->IsEngineRunning());
    EXPECT_FALSE(panel->RestartPending());
}

TEST_F(DlgFromPanel, HistoryButtonDialsTheChosenContact)
{
    ASSERT_NE(panel->env, nullptr);
    CQuorvelContact bob;
    snprintf(bob.name, sizeof bob.name, "Bob");
    snprintf(bob.sipAddr, sizeof bob.sipAddr, "sip:bob@h");
    CQuorvelContact carl;
    snprintf(carl.name, sizeof carl.name, "Carl");
    panel->env->SetContacts({bob, carl});
    ZVGuiTest::Shot shot;
    int rows = -1;
    wxTEST_DIALOG(Click(SIPPHONE_ID_HISTORY),
                  CAnswer<CDlgCallHistoryView>(
                      [&](CDlgCallHistoryView* v) {
                          // The rows are counted before the deletion, so 2 means both contacts
                          // were listed.
                          rows = dynamic_cast<CMyListCtrl*>(v->FindWindow(IDC_HIST_CONTACTS))->GetItemCount();
                          v->Presenter().SelectContact(1);
                          v->Presenter().OnDelete();
                          v->Presenter().SelectContact(0);
                          return v->Presenter().OnDial() ? wxID_OK : wxID_CANCEL;
                      },
                      &shot));
    EXPECT_FALSE(shot.Empty());
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(panel->sent, std::vector<std::string>({"Make 0 sip:bob@h"}));
    // The change was saved when the dialog closed, with the engine still running.
    CZVRegStore store;
    // The store is opened afresh from its path, so the checks read what was saved and not the
    // environment's memory.
    ASSERT_TRUE(store.Open(path));
    std::string count, name;
    EXPECT_TRUE(store.GetString(AppRegistryKeyPath("Contacts"), "Count", &count));
    EXPECT_EQ(count, "1");
    EXPECT_TRUE(store.GetString(AppRegistryKeyPath("Contacts"), "Contact0_Name", &name));
    EXPECT_EQ(name, "Bob");
    EXPECT_TRUE(panel->IsEngineRunning());
}

// The panel's dial box over its background: digits typed and deleted leave no trace once the focus
// is on a button; the status line is a transparent static of the panel.
TEST_F(DlgFromPanel, DialBoxTypedAndClearedLeavesTheBackground)
{
    auto* dial = dynamic_cast<CEditTrans*>(view->FindWindow(SIPPHONE_ID_DIALBOX));
    ASSERT_NE(dial, nullptr);
    EXPECT_EQ(dial->GetBackColor(), ZV_TRANSPARENT);
    EXPECT_NE(dynamic_cast<CStaticTrans*>(view->FindWindow(SIPPHONE_ID_STATUS)), nullptr);
    EXPECT_NE(dynamic_cast<CStaticTrans*>(view->FindWindow(SIPPHONE_ID_LINE_STATUS)), nullptr);
    wxWindow* button = view->FindWindow(SIPPHONE_ID_HANGUP);
    ASSERT_NE(button, nullptr);
    // ChangeValue sets the text without sending a text event, so clearing the box does not look
    // like typing to the panel.
    dial->ChangeValue("");
    // With the focus on a button, the box shows no caret that could differ between the shots.
    button->SetFocus();
    ZVGuiTest::Settle();
    // The rectangle is relative to the box's parent and is used as pixel positions in shots of the
    // view.
    const wxRect r = dial->GetRect();
    const ZVGuiTest::Shot before = ZVGuiTest::Take(view, "dial-before");
    ASSERT_FALSE(before.Empty());

    dial->SetFocus();
    // WriteText inserts at the caret and sends text events, as typing does.
    dial->WriteText("8888888");
    ZVGuiTest::Settle();
    const ZVGuiTest::Shot typed = ZVGuiTest::Take(view, "dial-typed");
    // Distinct columns are counted, not pixels. A caret one column wide counts as 1 however tall
    // it is, while seven digits must change more than 20 columns.
    auto differing = [&](const ZVGuiTest::Shot& a, const ZVGuiTest::Shot& b) {
        std::set<int> columns;
        for (int y = r.y; y < r.y + r.height; y++)
            for (int x = r.x; x < r.x + r.width; x++)
                if (a.At(x, y) != b.At(x, y))
                    columns.insert(x);
        return columns.size();
    };
    EXPECT_GT(differing(before, typed), 20u) << typed.path;

    dial->Clear();
    button->SetFocus();
    ZVGuiTest::Settle();
    const ZVGuiTest::Shot after = ZVGuiTest::Take(view, "dial-after");
    // Up to two columns may differ; remains of even one digit should be wider than that.
    EXPECT_LE(differing(before, after), 2u) << after.path;
}

// The seam's three call dialogs hand their answers back as the panel reads them.
TEST_F(DlgFromPanel, SeamTransferRecordAndCallFeatures)
{
    CQuorvelDialogs dialogs;
    ZVGuiTest::Shot shot;
    // Text and flag are both input and output: 200 and attended must appear in the dialog, then
    // 201 and blind must come back.
    std::string text = "200";
    bool attended = true;
    bool shownAttended = false;
    std::string shownText;
    wxTEST_DIALOG(EXPECT_TRUE(dialogs.TransferTarget(view, &text, &attended)),
                  CAnswer<CTransferToAddrDlgView>(
                      [&](CTransferToAddrDlgView* v) {
                          shownAttended = dynamic_cast<wxRadioButton*>(v->FindWindow(IDC_TRANSFER_ATTENDED))->GetValue();
                          shownText = dynamic_cast<wxTextCtrl*>(v->FindWindow(IDC_TRANSFER_ADDRESS))->GetValue().utf8_string();
                          dynamic_cast<wxTextCtrl*>(v->FindWindow(IDC_TRANSFER_ADDRESS))->SetValue("201");
                          dynamic_cast<wxRadioButton*>(v->FindWindow(IDC_TRANSFER_BLIND))->SetValue(true);
                          return v->TryOK() ? wxID_OK : wxID_CANCEL;
                      },
                      &shot));
    EXPECT_TRUE(shownAttended);
    EXPECT_EQ(shownText, "200");
    EXPECT_EQ(text, "201");
    EXPECT_FALSE(attended);

    std::string folder = "c:\\temp";
    // A cancelled dialog must return false and leave the caller's folder as it was. The second
    // run, answered with OK, replaces it.
    wxTEST_DIALOG(EXPECT_FALSE(dialogs.RecordFolder(view, &folder)),
                  CAnswer<CAudioRecordDirDlgView>([](CAudioRecordDirDlgView*) { return wxID_CANCEL; }, &shot));
    EXPECT_EQ(folder, "c:\\temp");
    wxTEST_DIALOG(EXPECT_TRUE(dialogs.RecordFolder(view, &folder)),
                  CAnswer<CAudioRecordDirDlgView>(
                      [](CAudioRecordDirDlgView* v) {
                          dynamic_cast<wxTextCtrl*>(v->FindWindow(IDC_RECDIR_FOLDER))->SetValue("/srv/rec");
                          return v->TryOK() ? wxID_OK : wxID_CANCEL;
                      },
                      &shot));
    EXPECT_EQ(folder, "/srv/rec");

    SIPPhoneCallFeatures features;
    // Forwarding and conference both start on. Switching do-not-disturb on must clear forwarding
    // but leave conference alone, so the two are not treated as one group.
    features.forward = true;
    features.forwardTo = "sip:fwd@h";
    features.conference = true;
    std::string shownForward;
    wxTEST_DIALOG(EXPECT_TRUE(dialogs.CallFeatures(view, &features)),
                  CAnswer<CDlgACFView>(
                      [&](CDlgACFView* v) {
                          // The address is read before do-not-disturb is switched, since that
                          // change turns forwarding off.
                          shownForward = dynamic_cast<wxTextCtrl*>(v->FindWindow(IDC_ACF_REDIRECT_TO))->GetValue().utf8_string();
                          v->Presenter().OnDoNotDisturb(true);
                          return v->TryOK() ? wxID_OK : wxID_CANCEL;
                      },
                      &shot));
    EXPECT_EQ(shownForward, "sip:fwd@h");
    EXPECT_TRUE(features.doNotDisturb);
    EXPECT_FALSE(features.forward);
    EXPECT_TRUE(features.conference);
}

}  // namespace
