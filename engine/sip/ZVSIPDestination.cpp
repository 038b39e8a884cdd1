/*
 * Turns the address text in SIP messages into places to send to. sip_RequestDestination chooses
 * which text counts and passes it to sip_SplitTarget, which parses a copy, so the message stays as
 * it was. sip_SetReceivedRport and sip_ContactURI yield text, not a host and port, and the first
 * of them may write to the request it is given. No state is kept between calls.
 */
#include "ZVSIPDestination.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZVSIPAddress.h"
#include "ZVSIPMessage.h"
#include "ZVSocketUtil.h"

int sip_SetReceivedRport(sip_msg* request, std::string* target)
{
    if (!request || !request->IsRequest() || request->CountIEValues(ZV_IE_SIP_VIA_ADDRESS) == 0)
        return -1;
    const char* rport = request->GetIEValue(ZV_IE_SIP_VIA_PARAM, 0);
    const char* received = request->GetIEValue(ZV_IE_SIP_VIA_RECEIVED, 0);
    const char* rportValue = strstr(rport, "rport=");
    const char* receivedValue = strstr(received, "received=");
    std::string out;
    if (rportValue && receivedValue) {
        // The offsets 9 and 6 skip "received=" and "rport=": values h and 5070 give "sip:h:5070".
        out = std::string("sip:") + (receivedValue + 9) + ":" + (rportValue + 6);
    } else if (strcmp(rport, "rport") == 0 && !*received) {
        char text[64];
        // Once both values are stored, a second call takes the branch above and gives the same
        // target.
        snprintf(text, sizeof(text), "rport=%d", request->src_port);
        request->PutIE(ZV_IE_SIP_VIA_PARAM, 0, text);
        snprintf(text, sizeof(text), "received=%s", ZVInetNtoa(request->src_ip));
        request->PutIE(ZV_IE_SIP_VIA_RECEIVED, 0, text);
        snprintf(text, sizeof(text), "sip:%s:%d", ZVInetNtoa(request->src_ip), request->src_port);
        out = text;
    } else {
        out = request->GetIEValue(ZV_IE_SIP_VIA_ADDRESS, 0);
    }
    if (target)
        *target = out;
    return 0;
}

int sip_SplitTarget(const char* text, std::string* host, uint16_t* port)
{
    if (!text || !*text)
        return -1;
    char buffer[512];
    snprintf(buffer, sizeof(buffer), "%s", text);
    char *user = nullptr, *h = nullptr, *p = nullptr;
    if (!sip_ParseURI(buffer, &user, &h, &p) || !h || !*h)
        return -1;
    long n = p && *p ? strtol(p, nullptr, 10) : 5060;
    // Port text such as "0", "70000" or "abc" falls back to 5060 and is not an error.
    if (n <= 0 || n > 65535)
        n = 5060;
    if (host)
        *host = h;
    if (port)
        *port = (uint16_t)n;
    return 0;
}

int sip_RequestDestination(const sip_msg* request, std::string* host, uint16_t* port)
{
    if (!request)
        return -1;
    const char* route = request->FindIEValue(ZV_IE_SIP_ROUTE, 0);
    return sip_SplitTarget(route ? route : request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI, 0), host, port);
}

std::string sip_ContactURI(const char* contact)
{
    if (!contact)
        return std::string();
    std::string v(contact);
    size_t lt = v.find('<');
    if (lt != std::string::npos) {
        size_t gt = v.find('>', lt);
        // Without a closing '>' the rest of the text is taken.
        v = v.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    } else {
        size_t semi = v.find(';');
        if (semi != std::string::npos)
            v.resize(semi);
        // A bare list such as "sip:a@h, sip:b@h" is cut to its first entry.
        size_t comma = v.find(',');
        if (comma != std::string::npos)
            v.resize(comma);
    }
    size_t b = v.find_first_not_of(" \t");
    size_t e = v.find_last_not_of(" \t");
    if (b == std::string::npos || v == "*")
        return std::string();
    return v.substr(b, e - b + 1);
}
