// The panel's dialogs behind its dialog seam: the options, the call history and phone book, the
// transfer target, the recording folder and the call features, each the wx dialog over its
// presenter. The panel window's own seam derives from this one (it adds the message boxes).
#pragma once
#include "SIPPhoneDialogs.h"

class CQuorvelDialogs : public ISIPPhoneDialogs {
public:
    bool Options(void* parent) override;
    bool CallHistory(void* parent, SIPPhoneHistoryBook* book) override;
    bool TransferTarget(void* parent, std::string* text, bool* attended) override;
    bool RecordFolder(void* parent, std::string* folder) override;
    bool CallFeatures(void* parent, SIPPhoneCallFeatures* features) override;
};
