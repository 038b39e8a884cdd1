// The dialogs' views: thin wx dialogs over the presenters, with the control ids and texts of the
// dialog resources. Each keeps its presenter in step with its controls; the presenter decides.
#pragma once
#include <wx/dialog.h>

#include "DlgACF.h"
#include "DlgCallHistory.h"
#include "DlgOptions.h"
#include "DlgSmall.h"
#include "DlgSoundDeviceSelect.h"

class CMyListCtrl;
class wxListBox;
class wxChoice;

class CDlgOptionsView : public wxDialog {
public:
    CDlgOptionsView(wxWindow* parent, CDlgOptions& presenter);
    CDlgOptions& Presenter() { return m_d; }
    // The controls into the presenter, its checks, and EndModal(wxID_OK) when they pass.
    bool TryOK();

private:
    void Sync();
    void ReadControls();
    CDlgOptions& m_d;
};

class CDlgEditContactView : public wxDialog {
public:
    CDlgEditContactView(wxWindow* parent, CDlgEditContact& presenter);
    CDlgEditContact& Presenter() { return m_d; }
    bool TryOK();

private:
    CDlgEditContact& m_d;
};

class CDlgCallHistoryView : public wxDialog {
public:
    CDlgCallHistoryView(wxWindow* parent, CDlgCallHistory& presenter);
    CDlgCallHistory& Presenter() { return m_d; }

private:
    void FillCalls();
    void FillContacts();
    static bool RunEditor(void* context, CDlgEditContact* editor);
    CDlgCallHistory& m_d;
    CMyListCtrl* m_calls = nullptr;
    CMyListCtrl* m_contacts = nullptr;
};

class CDlgACFView : public wxDialog {
public:
    CDlgACFView(wxWindow* parent, CDlgACF& presenter);
    CDlgACF& Presenter() { return m_d; }
    bool TryOK();

private:
    void Sync();
    CDlgACF& m_d;
};

class CDlgSoundDeviceSelectView : public wxDialog {
public:
    CDlgSoundDeviceSelectView(wxWindow* parent, CDlgSoundDeviceSelect& presenter);
    CDlgSoundDeviceSelect& Presenter() { return m_d; }
    bool TryOK();

private:
    CDlgSoundDeviceSelect& m_d;
};

class CAudioRecordDirDlgView : public wxDialog {
public:
    CAudioRecordDirDlgView(wxWindow* parent, CAudioRecordDirDlg& presenter);
    CAudioRecordDirDlg& Presenter() { return m_d; }
    bool TryOK();

private:
    CAudioRecordDirDlg& m_d;
};

class CTransferToAddrDlgView : public wxDialog {
public:
    CTransferToAddrDlgView(wxWindow* parent, CTransferToAddrDlg& presenter);
    CTransferToAddrDlg& Presenter() { return m_d; }
    bool TryOK();

private:
    CTransferToAddrDlg& m_d;
};

// Runs each dialog modally over its presenter; true for OK. parent is a wxWindow* or null.
bool QuorvelShowOptions(void* parent, CDlgOptions& presenter);
void QuorvelShowCallHistory(void* parent, CDlgCallHistory& presenter);
bool QuorvelShowEditContact(void* parent, CDlgEditContact& presenter);
bool QuorvelShowACF(void* parent, CDlgACF& presenter);
bool QuorvelShowSoundDevices(void* parent, CDlgSoundDeviceSelect& presenter);
bool QuorvelShowRecordDir(void* parent, CAudioRecordDirDlg& presenter);
bool QuorvelShowTransferTo(void* parent, CTransferToAddrDlg& presenter);
