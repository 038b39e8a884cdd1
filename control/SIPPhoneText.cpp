/*
 * Makes bracketed SIP addresses for the command lines and short texts for display. An address is
 * checked as raw text, stripped where needed, wrapped with or without the domain and then checked
 * once more; the caller's string is written just on success. The display side refuses nothing: it
 * cuts parts away and falls back to the input when none is left.
 */
#include "SIPPhoneText.h"

#include <cstdio>
#include <cstring>

#include "ZVLog.h"

bool SIPPhoneCommandTextOk(const char* text)
{
    if (!text)
        return false;
    // Looking at 256 bytes at most is enough to tell 255, which passes, from too long, without
    // walking the rest of a huge text.
    size_t length = strnlen(text, kSIPPhoneTextMax + 1);
    if (length > kSIPPhoneTextMax)
        return false;
    // The first forbidden byte's index equals the length when there is none: "12|3" gives 2
    // against 4 and is refused.
    return strcspn(text, "\r\n|") == length;
}

namespace {

bool Refuse(const char* what, const char* text)
{
    CZVLogInterface::Log(2, "Quorvel: %s refused: empty, longer than %zu bytes, or holding CR, LF or '|'",
                         what, kSIPPhoneTextMax);
    (void)text;
    return false;
}

bool WithDomain(const std::string& text, bool bare, const char* domain, std::string* out)
{
    std::string address;
    if (bare && domain && *domain)
        address = "<sip:" + text + "@" + domain + ">";
    else
        address = "<sip:" + text + ">";
    // Wrapping adds bytes, and the domain is first checked here: even without a domain a 250-byte
    // number becomes 256 and is refused.
    if (!SIPPhoneCommandTextOk(address.c_str()))
        return Refuse("address", address.c_str());
    *out = address;
    return true;
}

}  // namespace

bool SIPPhoneNormalizeNumber(const char* number, const char* domain, std::string* out)
{
    if (!SIPPhoneCommandTextOk(number))
        return Refuse("number", number);
    std::string text(number);
    size_t first = text.find_first_not_of('<');
    text.erase(0, first == std::string::npos ? text.size() : first);
    while (!text.empty() && text.back() == '>')
        text.pop_back();
    size_t scheme = text.find("sip:");
    if (scheme != std::string::npos)
        text.erase(0, scheme + 4);
    if (text.empty())
        return Refuse("number", number);
    bool bare = text.find_first_of("@.") == std::string::npos;
    return WithDomain(text, bare, domain, out);
}

bool SIPPhoneTransferTarget(const char* text, const char* domain, std::string* out)
{
    if (!SIPPhoneCommandTextOk(text) || !*text)
        return Refuse("transfer target", text);
    std::string target(text);
    // The search starts at index 1, so ".5" still counts as bare and gets the domain.
    bool bare = target.find_first_of("@.", 1) == std::string::npos;
    return WithDomain(target, bare, domain, out);
}

std::string SIPPhonePartyText(const char* address)
{
    if (!address || !*address)
        return std::string();
    std::string text(address, strnlen(address, 254));
    // Example: "<sip:100@host:5060;rinstance=a>" loses ">", then "rinstance=a", then ";"; the
    // steps below leave "100@host" and return "100".
    for (const char* cut : {">", "rinstance=", ";"}) {
        size_t at = text.find(cut);
        if (at != std::string::npos)
            text.erase(at);
    }
    size_t open = text.find('<');
    if (open != std::string::npos)
        text.erase(0, open + 1);
    size_t scheme = text.find("sip:");
    if (scheme != std::string::npos)
        text.erase(0, scheme + 4);
    size_t port = text.find(':');
    if (port != std::string::npos)
        text.erase(port);
    size_t at = text.find('@');
    if (at == std::string::npos)
        return text.empty() ? std::string(address, strnlen(address, 254)) : text;
    std::string user = text.substr(0, at);
    if (!user.empty())
        return user;
    std::string host = text.substr(at + 1);
    return host.empty() ? std::string(address, strnlen(address, 254)) : host;
}

const char* SIPPhoneCodecName(int payloadType)
{
    switch (payloadType) {
    case 0: return "G711u";
    case 3: return "GSM";
    case 8: return "G711a";
    case 18: return "G729";
    case 98: return "G726-32";
    case 102: return "Speex";
    case 103: return "iLBC20";
    case 104: return "iLBC30";
    default: return "";
    }
}

std::string SIPPhoneCallClock(int payloadType, int64_t connectTime, int64_t now)
{
    // With payload type 0, 3725 seconds give "G711u 01:02:05"; from 100 hours on the hour field
    // just grows wider.
    int64_t seconds = now > connectTime ? now - connectTime : 0;
    char text[64];
    snprintf(text, sizeof(text), "%s %02lld:%02lld:%02lld", SIPPhoneCodecName(payloadType),
             static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
             static_cast<long long>(seconds % 60));
    return text;
}
