#include "ZVSIPAddress.h"

#include <cstring>

#include "ZVAddress.h"

namespace {

// RFC 3261 token characters.
bool IsTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return strchr("-.!%*_+`'~", c) != nullptr && c != '\0';
}

bool IsTokenSequence(const std::string& text)
{
    for (unsigned char c : text)
        if (c != ' ' && !IsTokenChar(c))
            return false;
    return true;
}

// End of a quoted string that starts at text[0] == '"' (index of the closing quote), or npos.
size_t QuotedEnd(const std::string& text)
{
    for (size_t i = 1; i < text.size(); i++) {
        if (text[i] == '\\')
            i++;
        else if (text[i] == '"')
            return i;
    }
    return std::string::npos;
}

}  // namespace

bool sip_IsAllDigits(const char* text)
{
    if (!text || !*text)
        return false;
    for (const char* p = text; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

int sip_HostKind(const char* text, int* kind) { return ZVClassifyHostText(text, kind); }

uint32_t sip_ResolveHost(const char* text)
{
    if (!text || !*text)
        return 0;
    // A short text without a dot is a user part, never a name to look up.
    if (strlen(text) <= 6 && !strchr(text, '.'))
        return 0;
    uint32_t address = 0;
    return ZVResolveHostName(text, &address) ? address : 0;
}

int sip_ParseURI(char* text, char** user, char** host, char** port)
{
    if (!text || !user || !host || !port)
        return 0;
    *user = *host = *port = nullptr;
    if (char* p = strchr(text, '>'))
        *p = '\0';
    if (char* p = strstr(text, "rinstance="))
        *p = '\0';
    if (char* p = strstr(text, "user="))
        *p = '\0';
    char* at = strchr(text, '@');
    char* semi = at ? strchr(at, ';') : strchr(text, ';');
    if (semi)
        *semi = '\0';
    char* p = text;
    if (char* lt = strchr(p, '<'))
        p = lt + 1;
    // The scheme: "sip:", "sips:" or "tel:", whichever comes first. A telephone number has no
    // host; it is all user part.
    char* scheme = nullptr;
    size_t schemeLength = 0;
    for (const char* name : {"sip:", "sips:", "tel:"}) {
        char* found = strstr(p, name);
        if (found && (!scheme || found < scheme)) {
            scheme = found;
            schemeLength = strlen(name);
        }
    }
    if (scheme) {
        bool tel = schemeLength == 4 && scheme[0] == 't';
        p = scheme + schemeLength;
        if (tel) {
            *user = p;
            return 1;
        }
    }
    at = strchr(p, '@');
    if (at) {
        *at = '\0';
        *user = p;
        p = at + 1;
    }
    if (char* colon = strchr(p, ':')) {
        *colon = '\0';
        *port = colon + 1;
    }
    if (at) {
        *host = p;
        return 1;
    }
    int kind = 0;
    bool noPort = !*port || !**port;
    if (noPort && sip_HostKind(p, &kind) && kind == 1)
        *user = p;
    else
        *host = p;
    return 1;
}

std::string sip_QuoteDisplayName(const char* value)
{
    if (!value)
        return std::string();
    std::string v(value);
    size_t start = v.find_first_not_of(' ');
    if (start == std::string::npos)
        return v;
    if (v[start] == '"' && QuotedEnd(v.substr(start)) != std::string::npos)
        return v;  // already a complete quoted string ('<' inside it is no bracket)
    size_t lt = v.find('<');
    if (lt == std::string::npos)
        return v;  // a bare URI has no display name
    std::string display = v.substr(0, lt);
    size_t first = display.find_first_not_of(' ');
    if (first == std::string::npos)
        return v;
    size_t last = display.find_last_not_of(' ');
    display = display.substr(first, last - first + 1);
    if (display[0] != '"' && IsTokenSequence(display))
        return v;
    std::string out = "\"";
    for (char c : display) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += "\" ";
    out += v.substr(lt);
    return out;
}
