/*
 * Fills the address fields from the settings and stores them again once CheckAddress accepts them.
 * CheckAddress returns its reason as text, which OKButton_Click keeps for Error().
 */
#include "OndrelInfoSettings.h"

#include "OndrelSettings.h"
#include "OndrelUtil.h"

void CInfoSettings::Form_Load(const std::string& defaultHost)
{
    version = GetVersion();
    url = GetSetting(ZV_SETTINGS_APP_READ, ZV_SETTINGS_SECTION, "URL", defaultHost);
    port = GetSetting(ZV_SETTINGS_APP_READ, ZV_SETTINGS_SECTION, "Port", port);
}

std::string CInfoSettings::CheckAddress(const std::string& host, const std::string& port)
{
    if (host.size() > ZV_HOST_MAX)
        return "The server name is longer than " + std::to_string(ZV_HOST_MAX) + " characters.";
    // The cast keeps bytes from 0x80 up out of the control range where char is signed, so UTF-8
    // names pass.
    for (char c : host)
        if ((unsigned char)c <= 0x20 || c == 0x7F)
            return "The server name must not hold blanks or control characters.";
    // At most five digits keep the value at 99999 or below, so the sum cannot overflow; "00080"
    // passes as 80.
    if (port.empty() || port.size() > 5)
        return "The port must be a number from 1 to 65535.";
    unsigned long value = 0;
    for (char c : port) {
        if (c < '0' || c > '9')
            return "The port must be a number from 1 to 65535.";
        value = value * 10 + (unsigned long)(c - '0');
    }
    if (value < 1 || value > 65535)
        return "The port must be a number from 1 to 65535.";
    return std::string();
}

bool CInfoSettings::OKButton_Click()
{
    m_error = CheckAddress(url, port);
    if (!m_error.empty())
        return false;
    bool saved = SaveSetting(ZV_SETTINGS_APP_WRITE, ZV_SETTINGS_SECTION, "URL", url);
    // SaveSetting stands left of && so that the port is written even when the URL was not.
    saved = SaveSetting(ZV_SETTINGS_APP_WRITE, ZV_SETTINGS_SECTION, "Port", port) && saved;
    if (!saved) {
        m_error = "The settings could not be stored.";
        return false;
    }
    m_visible = false;
    return true;
}
