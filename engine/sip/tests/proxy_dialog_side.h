// A user agent's side of a dialog through a proxy site, written by hand for the server's tests:
// the dialog's names, route set and CSeq as the agent keeps them, and its requests and answers.
#pragma once
#include <strings.h>

#include <string>
#include <vector>

#include "raw_sip_ua.h"

namespace sipserver_test {

// Every value of a header, in order.
inline std::vector<std::string> Headers(const std::string& message, const std::string& name)
{
    std::vector<std::string> out;
    size_t pos = 0;
    const size_t end = message.find("\r\n\r\n");
    while ((pos = message.find("\r\n", pos)) != std::string::npos && pos < end) {
        pos += 2;
        if (strncasecmp(message.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t start = pos + name.size() + 1;
            while (message[start] == ' ')
                start++;
            out.push_back(message.substr(start, message.find("\r\n", start) - start));
        }
    }
    return out;
}

inline std::string UriOf(const std::string& nameAddr)
{
    const size_t lt = nameAddr.find('<');
    if (lt == std::string::npos)
        return nameAddr.substr(0, nameAddr.find(';'));
    return nameAddr.substr(lt + 1, nameAddr.find('>', lt) - lt - 1);
}

// One side of a dialog as a user agent keeps it.
struct Side {
    RawUA ua;
    std::string user;
    std::string local, remote;    // From and To of our requests, with tags
    std::string callId;
    std::string target;           // the peer's Contact
    std::vector<std::string> routes;
    int cseq = 100;

    std::string Contact() const { return "<sip:" + user + "@" + ua.Addr() + ">"; }

    // An answer to request, with our tag and Contact, the Record-Route kept.
    std::string Reply(const std::string& request, int code, const char* reason, const std::string& tag,
                      const std::string& body = "")
    {
        std::string t = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
        for (const std::string& v : Headers(request, "Via"))
            t += "Via: " + v + "\r\n";
        for (const std::string& r : Headers(request, "Record-Route"))
            t += "Record-Route: " + r + "\r\n";
        t += "From: " + Header(request, "From") + "\r\n";
        std::string to = Header(request, "To");
        if (to.find(";tag=") == std::string::npos && code > 100)
            to += ";tag=" + tag;
        t += "To: " + to + "\r\n";
        t += "Call-ID: " + Header(request, "Call-ID") + "\r\n";
        t += "CSeq: " + Header(request, "CSeq") + "\r\n";
        t += "Contact: " + Contact() + "\r\n";
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return t;
    }
    // A request inside the dialog; ACK takes the INVITE's CSeq number.
    std::string Request(const std::string& method, int number = 0, const std::string& body = "")
    {
        const int n = number ? number : ++cseq;
        std::string t = method + " " + target + " SIP/2.0\r\n";
        t += "Via: SIP/2.0/UDP " + ua.Addr() + ";branch=z9hG4bK" + user + method + std::to_string(n) + "\r\n";
        t += "Max-Forwards: 70\r\n";
        for (const std::string& r : routes)
            t += "Route: " + r + "\r\n";
        t += "From: " + local + "\r\nTo: " + remote + "\r\nCall-ID: " + callId + "\r\n";
        t += "CSeq: " + std::to_string(n) + " " + method + "\r\n";
        t += "Contact: " + Contact() + "\r\n";
        if (!body.empty())
            t += "Content-Type: application/sdp\r\n";
        t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return t;
    }
};

}  // namespace sipserver_test
