// Handing the SIP account to the control and starting it. The control ignores Start while it
// runs and applies queued values only at its next start, so this remembers the account it last
// handed over: the same account again queues nothing, a changed one is followed by Restart.
#pragma once
#include <optional>
#include <string>

#include "OndrelConfig.h"
#include "OndrelPhone.h"

constexpr const char* ZV_PHONE_ZONE = "AnyZoneName";

// The account as the control gets it: server with its ":port" suffix.
struct ZVSIPAccount {
    std::string username;
    std::string server;
    std::string password;
    bool operator==(const ZVSIPAccount&) const = default;
};

ZVSIPAccount SIPAccountFromList(const ZVConfigList& sip);

// The leading decimal number of text (blanks before it and a sign allowed, as the setting was
// always read), kept within 16 bits; 0 for text that does not begin with a number.
SHORT LeadingNumber(const std::string& text);

class CPhoneStart {
public:
    // Reads the "HasSIP" setting into hasSIP and, unless it is 0, configures and starts the
    // control with the account in force, or restarts it for a changed account. Before the first
    // applied configuration, and after a refused one, nothing happens.
    void StartSIPPhone(IDispatch* phone, const CConfiguration& config, SHORT& hasSIP);
    // Errors are ignored; afterwards the next account is handed over with Start again.
    void StopSIPPhone(IDispatch* phone);
    // The control's report: 1 started, 0 stopped.
    void OnPhoneReady(LONG status);

    bool Running() const { return m_running; }

private:
    std::optional<ZVSIPAccount> m_given;  // handed over with the last Start or Restart
    bool m_running = false;               // what the last OnPhoneReady said
    bool m_starting = false;              // Start called, no report since
};
