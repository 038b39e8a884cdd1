// The call history and phone book dialog and its contact editor. The rows come from the
// environment's copy of the history and its contact list; the contact list is saved when the
// dialog closes after a change; a contact is dialled on the panel's free line.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QuorvelEnv.h"

enum : int {
    IDD_DLG_CALL_HISTORY = 267,
    IDC_HIST_CALLS = 261,
    IDC_HIST_CONTACTS = 280,
    IDC_HIST_ADD = 281,
    IDC_HIST_EDIT = 282,
    IDC_HIST_DELETE = 283,
    IDC_HIST_DIAL = 294,

    IDD_DLG_EDIT_CONTACT = 288,
    IDC_CONTACT_NAME = 286,
    IDC_CONTACT_SIPADDR = 287,
    IDC_CONTACT_EMAIL = 288,
    IDC_CONTACT_POSTADDR = 289,
    IDC_CONTACT_PHONE = 290,
    IDC_CONTACT_FAX = 291,
    IDC_CONTACT_NOTE = 293,
};

// A list column: its heading and width in pixels.
struct DlgColumn {
    const char* heading;
    int width;
};
extern const DlgColumn kDlgCallColumns[4];
extern const DlgColumn kDlgContactColumns[4];

// The user part of a history address, "" when it has none. A bare text (no '@') is a host only
// when it is a dotted IPv4 address: no name is looked up on the UI thread.
std::string DlgHistoryUser(const char* address);
// The local time of a call as "%04d-%02d-%02d %02d:%02d:%02d", an hour earlier while daylight-saving
// time is in effect (taken off before the split, so the date rolls back rather than show hour -1).
std::string DlgHistoryTime(int64_t time);
// End less start as "%02d:%02d:%02d" (an unconnected call ends where it started); a negative
// span (the clock stepped back, a stored garbage time) shows 00:00:00.
std::string DlgHistoryDuration(const CQuorvelCallLog& log);

// The panel as the history dialog dials through it.
class IDlgCallHistoryPanel {
public:
    virtual ~IDlgCallHistoryPanel() = default;
    virtual bool EngineRunning() = 0;
    // The line's state (ZV_APICH_IDLE when idle).
    virtual int LineState(int line) = 0;
    // Sends "Make CH %d|Callee %s\n" with the address unchanged; shows the party in the dial box
    // when the line is the panel's current one.
    virtual void Dial(int line, const char* address) = 0;
};

// The contact editor's fields, as texts of the view.
class CDlgEditContact {
public:
    CDlgEditContact() = default;
    explicit CDlgEditContact(const CQuorvelContact& contact);

    std::string name, sipAddr, email, postAddr, phone, fax, note;
    // Character limits of the view's fields.
    static constexpr int kNameChars = 79, kSIPAddrChars = 119, kEmailChars = 79, kPostAddrChars = 179,
                         kPhoneChars = 39, kFaxChars = 39, kNoteChars = 511;

    // false with the message when the SIP address holds CR, LF or "|": the editor stays open.
    bool OnOK(std::string* message);
    // The texts into a record, each cut to its field's bytes.
    void ToRecord(CQuorvelContact* contact) const;
};

// The dialog over copies of the history and the contacts; what it changed and the address to
// dial are read when it closed.
class CDlgCallHistory {
public:
    // usable false (no environment, engine stopped): the buttons do nothing.
    CDlgCallHistory(const std::vector<CQuorvelCallLog>& calls, const std::vector<CQuorvelContact>& contacts,
                    bool usable);

    using Row = std::vector<std::string>;
    const std::vector<Row>& CallRows() const { return m_callRows; }
    const std::vector<Row>& ContactRows() const { return m_contactRows; }
    const std::vector<CQuorvelContact>& Contacts() const { return m_contacts; }

    void SelectCall(int index) { m_callSel = index; }
    void SelectContact(int index) { m_contactSel = index; }
    int ContactSelection() const { return m_contactSel; }

    // The editor is run by the view: it fills the editor and returns true for OK.
    using Editor = bool (*)(void* context, CDlgEditContact* editor);
    void SetEditor(Editor editor, void* context)
    {
        m_editor = editor;
        m_editorContext = context;
    }
    // The operations do nothing without a selection or while the dialog is not usable.
    void OnAdd();
    void OnEdit();
    void OnDelete();
    void OnCallDoubleClick(int index);
    // Dial or a double click on a contact row: true when the dialog closes to dial.
    bool OnDial();
    bool OnContactDoubleClick(int index);

    bool Changed() const { return m_changed; }
    // The contact's address to dial, unchanged; "" when none.
    const std::string& DialAddress() const { return m_dial; }

private:
    bool RunEditor(CDlgEditContact* editor);
    void Append(const CDlgEditContact& editor);
    void RebuildContacts();

    std::vector<CQuorvelCallLog> m_history;
    std::vector<CQuorvelContact> m_contacts;
    bool m_usable;
    std::vector<Row> m_callRows, m_contactRows;
    int m_callSel = -1, m_contactSel = -1;
    Editor m_editor = nullptr;
    void* m_editorContext = nullptr;
    bool m_changed = false;
    std::string m_dial;
};

// The panel's history command: the dialog over the environment's copies (env may be null: empty
// lists), shown by show; afterwards changed contacts go back to the environment and are saved at
// once, and a contact chosen to dial is dialled on line 1 when line 0 is busy, else on line 0.
void QuorvelRunCallHistory(CQuorvelEnv* env, IDlgCallHistoryPanel* panel,
                           const std::function<void(CDlgCallHistory&)>& show);
