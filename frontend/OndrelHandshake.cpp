/*
 * Keeps the client identifier, asks for the host name, splits server messages into command and
 * rest, and hides passwords in text bound for a log. The functions share no state; the stored
 * setting alone links one GetClientGUID call to the next. Case is folded for ASCII letters only,
 * so results do not depend on the C locale.
 */
#include "OndrelHandshake.h"

#include <algorithm>

#include "OndrelSettings.h"
#include "OndrelUtil.h"
#include "zvsocket.h"

std::string GetClientGUID()
{
    std::string guid = GetSetting(ZV_GUID_APP, ZV_GUID_SECTION, ZV_GUID_KEY);
    if (guid.empty()) {
        guid = GenerateGUID();
        // The result is not read: the caller gets the new identifier even when it could not be
        // stored.
        SaveSetting(ZV_GUID_APP, ZV_GUID_SECTION, ZV_GUID_KEY, guid);
    }
    return guid;
}

std::string ZVComputerName()
{
    char name[256] = {};
    if (!ZVSockHostName(name, sizeof(name)))
        return std::string();
    return name;
}

static std::string TrimBlanks(const std::string& s)
{
    size_t a = s.find_first_not_of(' ');
    if (a == std::string::npos)
        return std::string();
    size_t b = s.find_last_not_of(' ');
    return s.substr(a, b - a + 1);
}

// "  Configuration\r\n a=1 " gives the command "configuration" and the rest "a=1". A message of
// blanks alone gives two empty strings.
ZVServerCommand ParseServerCommand(const std::string& message)
{
    ZVServerCommand out;
    // Blanks in front of the command do not hide it.
    const std::string data = message.substr(std::min(message.size(), message.find_first_not_of(' ')));
    size_t blank = data.find(' ');
    std::string command = blank == std::string::npos ? data : data.substr(0, blank);
    if (blank != std::string::npos)
        out.rest = TrimBlanks(data.substr(blank + 1));
    command = TrimBlanks(command);
    for (size_t p; (p = command.find("\r\n")) != std::string::npos;)
        command.erase(p, 2);
    command = TrimBlanks(command);
    for (char& c : command)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    out.command = command;
    return out;
}

std::string MaskForLog(const std::string& data)
{
    static const std::string key = "password=";
    // Lowering keeps the length, so an offset found in lower also fits data, whose own case is
    // what gets copied.
    std::string lower = data;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    std::string out;
    size_t from = 0;
    for (size_t at; (at = lower.find(key, from)) != std::string::npos;) {
        size_t value = at + key.size();
        size_t end = value;
        // A password may hold "|": the value ends only where the configuration's own separators are.
        while (end < data.size() && data[end] != '\x03' && data[end] != '\x06' && data[end] != ';')
            end++;
        out.append(data, from, value - from);
        // "SIPPassword=abc;Port=1" becomes "SIPPassword=***;Port=1"; an empty value gets no stars.
        if (end > value)
            out += "***";
        from = end;
    }
    out.append(data, from, std::string::npos);
    return out;
}
