// The phone panel's modal boxes and dialogs behind one seam: the panel asks, the seam answers.
// Every method answers Cancel (false) until a real dialog stands behind it; the window's own
// seam shows message boxes, tests answer from scripts. The panel never calls into this seam while
// it holds its mutex, and reads the engine's state again after every answer: a modal loop runs
// the host's timers and handlers, which may stop the engine or place a call meanwhile.
#pragma once
#include <string>
#include <vector>

#include "QuorvelEnv.h"

// The advanced call features as the dialog shows and returns them.
struct SIPPhoneCallFeatures {
    bool autoAnswer = false;
    bool doNotDisturb = false;
    bool forward = false;
    std::string forwardTo;  // at most 254 characters
    bool conference = false;
};

// The call history and the phone book: copies the dialog reads and edits. On return the panel
// keeps the contacts when contactsChanged, and dials `dial` (a contact's address, unchanged) when
// it is not empty.
struct SIPPhoneHistoryBook {
    std::vector<CQuorvelCallLog> calls;  // newest first
    std::vector<CQuorvelContact> contacts;
    bool contactsChanged = false;
    std::string dial;
};

class ISIPPhoneDialogs {
public:
    virtual ~ISIPPhoneDialogs() = default;

    // parent is the panel's window (a wxWindow*), null while it has none.
    // A message box with an OK button only.
    virtual void MessageBox(void* parent, const std::string& text, const std::string& caption)
    {
        (void)parent, (void)text, (void)caption;
    }
    // The options dialog, filled from and stored into the control's registry key by the dialog;
    // true on OK (the panel then clears the keys the registry now holds and restarts the engine).
    virtual bool Options(void* parent)
    {
        (void)parent;
        return false;
    }
    // The call history and the phone book; true when the dialog closed with something to do.
    virtual bool CallHistory(void* parent, SIPPhoneHistoryBook* book)
    {
        (void)parent, (void)book;
        return false;
    }
    // The transfer target: text as entered (at most 60 characters) and the type, attended or
    // blind, opened with the type chosen last time.
    virtual bool TransferTarget(void* parent, std::string* text, bool* attended)
    {
        (void)parent, (void)text, (void)attended;
        return false;
    }
    // The recording folder, opened with the current one.
    virtual bool RecordFolder(void* parent, std::string* folder)
    {
        (void)parent, (void)folder;
        return false;
    }
    // The advanced call features, opened with the current ones.
    virtual bool CallFeatures(void* parent, SIPPhoneCallFeatures* features)
    {
        (void)parent, (void)features;
        return false;
    }
};
