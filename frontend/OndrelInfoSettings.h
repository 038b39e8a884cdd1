// The settings form's content: the configuration server's address (host and port as the user
// typed them), the version text and the message log. Loaded once from the per-user settings, it
// writes the address back only on OK, and only an address that can be used.
#pragma once
#include <string>

#include "OndrelMessageLog.h"

constexpr const char* ZV_SETTINGS_APP_READ = "Morquent";
constexpr const char* ZV_SETTINGS_APP_WRITE = "morquent";
constexpr const char* ZV_SETTINGS_SECTION = "Trelvane";
constexpr const char* ZV_DEFAULT_PORT_TEXT = "4500";
// Longest host text OK stores: the longest DNS name.
constexpr size_t ZV_HOST_MAX = 253;

class CInfoSettings {
public:
    // Version, then URL and Port from the settings; defaultHost when URL is missing, the field's
    // own text ("4500" until something else was typed) when Port is.
    void Form_Load(const std::string& defaultHost);
    // Stores URL and Port and hides the form; or, for an address that cannot be used, stores
    // nothing, stays open and puts the reason in Error().
    bool OKButton_Click();
    // Hides the form; what the user typed stays in the fields, unsaved.
    void CancelButton_Click() { m_visible = false; }
    void ClearServerAddress()
    {
        url.clear();
        port.clear();
    }
    void Show()
    {
        m_error.clear();
        m_visible = true;
    }
    bool Visible() const { return m_visible; }
    const std::string& Error() const { return m_error; }

    // Why the address cannot be stored; "" when it can. An empty host is fine (no connection at
    // start); a port is 1 to 65535 in decimal digits.
    static std::string CheckAddress(const std::string& host, const std::string& port);

    std::string version;
    std::string url = "Trelva";
    std::string port = ZV_DEFAULT_PORT_TEXT;
    CMessageLog messages;

private:
    bool m_visible = false;
    std::string m_error;
};
