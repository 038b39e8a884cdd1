// sip_msg::Encode: the SIP text of a message, driven by its elements in element order, with the
// long header names and CR LF line ends.
#include <cstring>
#include <string>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPMessage.h"
#include "ZVSIPWriterParts.h"

// Turns a message's elements into SIP text: start line, headers, blank line, body.
// sip_msg::EncodeTo drives it: it writes the start line, builds the body in a string of its own,
// lets CWriter write the headers as it meets their elements, then adds the length and the body.
// Header values written here pass through sip_WireAppend, which refuses a value holding CR or LF
// and appends nothing of it. Each step returns false on a refusal, which ends the encoding with -1
// and leaves the text written so far in the output.
bool sip_WireAppend(std::string& out, const char* value, uint32_t type, int index)
{
    // The scan ends at the first CR or LF, or at the NUL when there is none, so a nonzero value[n]
    // means a break. For "a\r\nX: b", n is 1 and the value is refused; written out, its tail would
    // become a header of its own.
    size_t n = strcspn(value, "\r\n");
    if (value[n]) {
        CZVLogInterface::Log(1, "SIP message not written: %s [%d] holds a line break", sip_IEName(type), index);
        return false;
    }
    out.append(value, n);
    return true;
}

namespace {

constexpr const char* kCRLF = "\r\n";

struct HeaderName {
    uint32_t type;
    const char* name;
    bool nameAddr;  // a display name may need quoting
};

// Headers made of one value, of which only index 0 is written. Headers joined from several
// elements or repeated values have their own methods.
const HeaderName kSingleHeaders[] = {
    {ZV_IE_SIP_CALLID, "Call-ID", false},
    {ZV_IE_SIP_CONTACT, "Contact", true},
    {ZV_IE_SIP_MAX_FORWARDS, "Max-Forwards", false},
    {ZV_IE_SIP_EXPIRES, "Expires", false},
    {ZV_IE_SIP_USER_AGENT, "User-Agent", false},
    {ZV_IE_SIP_REFER_TO, "Refer-To", true},
    {ZV_IE_SIP_REFERRED_BY, "Referred-By", true},
    {ZV_IE_SIP_EVENT, "Event", false},
    {ZV_IE_SIP_SUBSCRIPTION_STATE, "Subscription-State", false},
    {ZV_IE_SIP_ACCEPT, "Accept", false},
    {ZV_IE_SIP_DATE, "Date", false},
    {ZV_IE_SIP_ACCEPT_LANGUAGE, "Accept-Language", false},
    {ZV_IE_SIP_SUPPORT, "Supported", false},
    {ZV_IE_SIP_REPLACES, "Replaces", false},
    {ZV_IE_SIP_REASON, "Reason", false},
    {ZV_IE_SIP_P_ASSERTED_IDENTITY, "P-Asserted-Identity", true},
    {ZV_IE_SIP_CONTENT_TYPE, "Content-Type", false},
};

// Null for a type outside the table; Headers then writes nothing for that element and carries on.
const HeaderName* FindSingleHeader(uint32_t type)
{
    for (const HeaderName& h : kSingleHeaders)
        if (h.type == type)
            return &h;
    return nullptr;
}

// Holds references to the message and the output, so both must outlive it. The index is taken at
// construction, and has to be rebuilt when the message gains elements.
class CWriter {
public:
    CWriter(sip_msg& m, std::string& o) : msg(m), out(o), ies(m) {}

    // An absent value reads as an empty string, never null, because sip_WireAppend scans its
    // argument without a check.
    const char* Value(uint32_t type, int index = 0) const
    {
        const char* v = ies.Value(type, index);
        return v ? v : "";
    }
    bool Has(uint32_t type, int index = 0) const { return ies.Has(type, index); }
    bool Put(const char* value, uint32_t type, int index = 0) { return sip_WireAppend(out, value, type, index); }

    bool StartLine();
    bool Headers(const std::string& body);

private:
    bool Via();
    bool Party(const char* name, uint32_t type, uint32_t tagType);
    bool NameAddr(uint32_t type, int index);
    bool Single(const HeaderName& h);
    bool CSeq();
    bool Allow();
    bool Routes(const char* name, uint32_t type);
    bool ExtraHeaders();
    bool Challenge(bool proxy);

    sip_msg& msg;
    std::string& out;
    CIEIndex ies;
};

// All three parts are required, unlike most headers, whose absence is no error.
bool CWriter::StartLine()
{
    static const uint32_t kRequest[] = {ZV_IE_SIP_REQUEST_LINE_METHOD, ZV_IE_SIP_REQUEST_LINE_URI,
                                        ZV_IE_SIP_REQUEST_LINE_PROTVERSION};
    static const uint32_t kResponse[] = {ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE,
                                         ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING};
    // The method element alone decides between request and response. A message with neither line
    // is taken as a response, so the log names the missing response protocol version.
    const uint32_t* parts = Has(ZV_IE_SIP_REQUEST_LINE_METHOD) ? kRequest : kResponse;
    for (int i = 0; i < 3; i++) {
        if (!Has(parts[i])) {
            CZVLogInterface::Log(1, "SIP message not written: no %s", sip_IEName(parts[i]));
            return false;
        }
        if (i > 0)
            out += ' ';
        if (!Put(Value(parts[i]), parts[i]))
            return false;
    }
    out += kCRLF;
    return true;
}

// Writes one Via header per address. The first index without an address ends the list, so values
// behind a gap are not written.
bool CWriter::Via()
{
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && Has(ZV_IE_SIP_VIA_ADDRESS, i); i++) {
        out += "Via: ";
        if (!Put(Has(ZV_IE_SIP_VIA_PROTOCOL, i) ? Value(ZV_IE_SIP_VIA_PROTOCOL, i) : "SIP/2.0/UDP",
                 ZV_IE_SIP_VIA_PROTOCOL, i))
            return false;
        out += ' ';
        // The order here is the order on the wire, with the address first. Only the branch gets
        // its parameter name added; the other values are written as they stand and must bring
        // their own.
        static const uint32_t kParts[] = {ZV_IE_SIP_VIA_ADDRESS, ZV_IE_SIP_VIA_CID,   ZV_IE_SIP_VIA_ROUTE_TAG,
                                          ZV_IE_SIP_VIA_BRANCH,  ZV_IE_SIP_VIA_PARAM, ZV_IE_SIP_VIA_RECEIVED,
                                          ZV_IE_SIP_VIA_MADDR};
        for (uint32_t type : kParts) {
            if (!Has(type, i))
                continue;
            if (type == ZV_IE_SIP_VIA_BRANCH)
                out += "branch=";
            if (!Put(Value(type, i), type, i))
                return false;
            out += ';';
        }
        // Each part left a semicolon behind it: address "h:5060" and branch "z1" give
        // "h:5060;branch=z1;", and the last one goes here.
        while (!out.empty() && out.back() == ';')
            out.pop_back();
        out += kCRLF;
    }
    return true;
}

bool CWriter::NameAddr(uint32_t type, int index)
{
    const char* v = Value(type, index);
    // Most values start with '<' or a quote and need no second look.
    if (*v == '<' || *v == '"')
        return Put(v, type, index);
    std::string quoted = sip_QuoteDisplayName(v);
    return Put(quoted.c_str(), type, index);
}

// The caller's name includes the colon and space, which Single adds by itself. The tag is a
// separate element and is written only behind its address, so a tag alone produces nothing.
bool CWriter::Party(const char* name, uint32_t type, uint32_t tagType)
{
    if (!Has(type))
        return true;
    out += name;
    if (!NameAddr(type, 0))
        return false;
    if (Has(tagType)) {
        out += ";tag=";
        if (!Put(Value(tagType), tagType))
            return false;
    }
    out += kCRLF;
    return true;
}

bool CWriter::Single(const HeaderName& h)
{
    if (!Has(h.type))
        return true;
    out += h.name;
    out += ": ";
    if (!(h.nameAddr ? NameAddr(h.type, 0) : Put(Value(h.type), h.type)))
        return false;
    out += kCRLF;
    return true;
}

// Needs both number and method; with either missing the header is left out and the message is
// still encoded.
bool CWriter::CSeq()
{
    if (!Has(ZV_IE_SIP_CSEQ_NUMBER) || !Has(ZV_IE_SIP_CSEQ_METHOD))
        return true;
    out += "CSeq: ";
    if (!Put(Value(ZV_IE_SIP_CSEQ_NUMBER), ZV_IE_SIP_CSEQ_NUMBER))
        return false;
    out += ' ';
    if (!Put(Value(ZV_IE_SIP_CSEQ_METHOD), ZV_IE_SIP_CSEQ_METHOD))
        return false;
    out += kCRLF;
    return true;
}

// Joins the values into one comma-separated header. Testing index 0 first keeps an empty Allow
// line from being written.
bool CWriter::Allow()
{
    if (!Has(ZV_IE_SIP_ALLOW))
        return true;
    out += "Allow: ";
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && Has(ZV_IE_SIP_ALLOW, i); i++) {
        if (i > 0)
            out += ", ";
        if (!Put(Value(ZV_IE_SIP_ALLOW, i), ZV_IE_SIP_ALLOW, i))
            return false;
    }
    out += kCRLF;
    return true;
}

// Gives each value a header line of its own, in index order, up to the first gap.
bool CWriter::Routes(const char* name, uint32_t type)
{
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && Has(type, i); i++) {
        out += name;
        if (!Put(Value(type, i), type, i))
            return false;
        out += " \r\n";
    }
    return true;
}

// One value may carry several header lines, so it is split at LF before Put sees it. Empty indexes
// are skipped here rather than ending the list.
bool CWriter::ExtraHeaders()
{
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES; i++) {
        if (!Has(ZV_IE_SIP_EXTRA_HEADERS, i))
            continue;
        const char* p = Value(ZV_IE_SIP_EXTRA_HEADERS, i);
        while (*p) {
            const char* lf = strchr(p, '\n');
            size_t n = lf ? (size_t)(lf - p) : strlen(p);
            ZVAPI::CString line;
            line.Assign(std::string(p, n).c_str());
            line.TrimRight('\r');
            line.SqueezeSpaces();
            // Steps over the line and its LF; the last line may have none, and p then rests on the
            // NUL that ends the loop. For "a\nb" the steps are 2 and 1.
            p += n + (lf ? 1 : 0);
            // A blank line would end the header section early.
            if (line.IsEmpty())
                continue;
            if (!Put(line.c_str(), ZV_IE_SIP_EXTRA_HEADERS, i))
                return false;
            out += kCRLF;
        }
    }
    return true;
}

bool CWriter::Challenge(bool proxy)
{
    // Both challenge families are addressed by offset from their realm, so each must number its
    // elements consecutively in this same order. Inserting or moving one in the enumeration would
    // put values under the wrong parameter names.
    const uint32_t base = proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_REALM : ZV_IE_SIP_WWW_AUTH_REQ_REALM;
    const uint32_t realm = base, nonce = base + 1, algorithm = base + 2, opaque = base + 3, scheme = base + 4,
                   qop = base + 5, stale = base + 6;
    if (!Has(realm) || !Has(nonce))
        return true;
    out += proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
    if (!Put(Has(scheme) ? Value(scheme) : "Digest", scheme))
        return false;
    out += ' ';
    const struct {
        const char* name;
        uint32_t type;
    } params[] = {{"realm=", realm}, {"nonce=", nonce}, {"qop=", qop}, {"opaque=", opaque}, {"algorithm=", algorithm}};
    for (const auto& prm : params) {
        if (!Has(prm.type))
            continue;
        out += prm.name;
        out += '"';
        if (!Put(Value(prm.type), prm.type))
            return false;
        out += "\", ";
    }
    // stale is a token, never quoted.
    if (Has(stale)) {
        out += "stale=";
        if (!Put(Value(stale), stale))
            return false;
    }
    // Removes the separator behind the last quoted parameter when no stale follows: realm="a",
    // nonce="b", loses its final comma and space.
    while (!out.empty() && (out.back() == ' ' || out.back() == ','))
        out.pop_back();
    out += kCRLF;
    return true;
}

bool CWriter::Headers(const std::string& body)
{
    // Several element types lead to the same Via, challenge or credentials header. The first one
    // met writes it whole, and these flags keep the others from writing it again.
    bool viaDone = false, proxyChallengeDone = false, wwwChallengeDone = false, proxyCredDone = false,
         wwwCredDone = false;
    const bool request = Has(ZV_IE_SIP_REQUEST_LINE_METHOD);
    // The count is read anew on each pass, since writing credentials can add elements to the
    // message.
    for (int p = 0; p < msg.GetIECount(); p++) {
        const uint32_t type = msg.GetIEAt(p)->type;
        if (type <= ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING)
            continue;
        // Stopping here relies on the elements standing in ascending order of type; a header
        // element behind a higher type would not be written.
        if (type > ZV_IE_SIP_CONTENT_TYPE)
            break;
        bool ok = true;
        if (type == ZV_IE_SIP_VIA_PROTOCOL || type == ZV_IE_SIP_VIA_ADDRESS) {
            if (!viaDone)
                ok = Via();
            viaDone = true;
        } else if (type == ZV_IE_SIP_TO) {
            ok = Party("To: ", ZV_IE_SIP_TO, ZV_IE_SIP_TO_TAG);
        } else if (type == ZV_IE_SIP_FROM) {
            ok = Party("From: ", ZV_IE_SIP_FROM, ZV_IE_SIP_FROM_TAG);
        } else if (type == ZV_IE_SIP_CSEQ_NUMBER) {
            ok = CSeq();
        } else if (type == ZV_IE_SIP_ALLOW) {
            ok = Allow();
        } else if (type == ZV_IE_SIP_RECORD_ROUTE) {
            ok = Routes("Record-Route: ", type);
        } else if (type == ZV_IE_SIP_ROUTE) {
            ok = Routes("Route: ", type);
        } else if (type == ZV_IE_SIP_EXTRA_HEADERS) {
            ok = ExtraHeaders();
        } else if (type >= ZV_IE_SIP_PROXY_AUTH_REQ_REALM && type <= ZV_IE_SIP_PROXY_AUTH_REQ_STALE) {
            if (!proxyChallengeDone)
                ok = Challenge(true);
            proxyChallengeDone = true;
        } else if (type >= ZV_IE_SIP_WWW_AUTH_REQ_REALM && type <= ZV_IE_SIP_WWW_AUTH_REQ_STALE) {
            if (!wwwChallengeDone)
                ok = Challenge(false);
            wwwChallengeDone = true;
        } else if (type >= ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME && type <= ZV_IE_SIP_PROXY_AUTH_RESP_QOP) {
            // Credentials answer a challenge to a request: a response has no method to hash.
            if (!proxyCredDone && request) {
                ok = sip_WriteCredentials(msg, true, body, out);
                ies.Build();  // it may have added the cnonce and the count
            }
            proxyCredDone = true;
        } else if (type >= ZV_IE_SIP_WWW_AUTH_RESP_USERNAME && type <= ZV_IE_SIP_WWW_AUTH_RESP_QOP) {
            if (!wwwCredDone && request) {
                ok = sip_WriteCredentials(msg, false, body, out);
                ies.Build();
            }
            wwwCredDone = true;
        } else if (const HeaderName* h = FindSingleHeader(type)) {
            // Types that are only part of another header, such as a tag or the CSeq method, are
            // not in the table and pass through without output.
            ok = Single(*h);
        }
        if (!ok)
            return false;
    }
    return true;
}

// The body of one body element: 1 with body and its default Content-Type, 0 when the element
// gives no body, -1 when a value holds a line break.
int BodyOf(const sip_msg& msg, uint32_t type, std::string& body, const char** contentType)
{
    auto line = [&](const char* label, uint32_t t) -> bool {
        body += label;
        if (!sip_WireAppend(body, msg.GetIEValue(t), t, 0))
            return false;
        body += kCRLF;
        return true;
    };
    switch (type) {
    case ZV_IE_SDP_VERSION: {
        // A refused SDP value fails the whole message, while any other nonzero result only means
        // no body from this element, and EncodeTo goes on looking.
        int r = sdp_EncodeBody(msg, body);
        if (r != 0)
            return r == ZV_SDP_REFUSED ? -1 : 0;
        *contentType = "application/sdp";
        return 1;
    }
    case ZV_IE_DTMF_RELAY_SIGNAL:
        if (!line("Signal=", ZV_IE_DTMF_RELAY_SIGNAL))
            return -1;
        // A missing duration is fine, but one that is present and refused fails the body.
        if (msg.HasIEValue(ZV_IE_DTMF_RELAY_DURATION, 0) && !line("Duration=", ZV_IE_DTMF_RELAY_DURATION))
            return -1;
        *contentType = "application/dtmf-relay";
        return 1;
    case ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING:
        if (!line("Messages-Waiting: ", ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING))
            return -1;
        if (msg.HasIEValue(ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT, 0) &&
            !line("Message-Account: ", ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT))
            return -1;
        if (msg.HasIEValue(ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG, 0) && !line("Voice-Message: ", ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG))
            return -1;
        *contentType = "application/simple-message-summary";
        return 1;
    case ZV_IE_SIP_FRAG_SIP_VERSION: {
        // Parts "SIP/2.0", "200" and "OK" become "SIP/2.0 200 OK" and a line end.
        static const uint32_t kFrag[] = {ZV_IE_SIP_FRAG_SIP_VERSION, ZV_IE_SIP_FRAG_SIP_CODE, ZV_IE_SIP_FRAG_SIP_CODE_TXT};
        for (int i = 0; i < 3; i++) {
            if (!msg.HasIEValue(kFrag[i], 0))
                continue;
            if (!sip_WireAppend(body, msg.GetIEValue(kFrag[i], 0), kFrag[i], 0))
                return -1;
            body += i < 2 ? " " : kCRLF;
        }
        *contentType = "message/sipfrag;version=2.0";
        return 1;
    }
    case ZV_IE_SIP_MESSAGE_TEXT:
        // Copied without the line break check: text may span lines, and behind the blank line its
        // end is set by Content-Length.
        body = msg.GetIEValue(ZV_IE_SIP_MESSAGE_TEXT, 0);
        *contentType = "text/plain";
        return 1;
    case ZV_IE_SIP_XML_BODY:
        body = msg.GetIEValue(ZV_IE_SIP_XML_BODY, 0);
        *contentType = "application/pidf+xml";
        return 1;
    default:
        return 0;
    }
}

// Must list the same types as the switch in BodyOf: EncodeTo asks for a body only where this
// returns true.
bool IsBodyTrigger(uint32_t type)
{
    return type == ZV_IE_SDP_VERSION || type == ZV_IE_DTMF_RELAY_SIGNAL || type == ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING ||
           type == ZV_IE_SIP_FRAG_SIP_VERSION || type == ZV_IE_SIP_MESSAGE_TEXT || type == ZV_IE_SIP_XML_BODY;
}

}  // namespace

// The output receives the text even when encoding failed, so only a result of 0 marks it as
// complete. A failed Assign also gives -1.
int sip_msg::Encode(ZVAPI::CString& out)
{
    std::string text;
    const int r = EncodeTo(text);
    if (!out.Assign(text.c_str()))
        return -1;
    return r;
}

int sip_msg::EncodeTo(std::string& text)
{
    text.clear();
    text.reserve(1536);
    // The index made here stays valid through the body search, because BodyOf takes the message as
    // const.
    CWriter w(*this, text);
    bool ok = w.StartLine();

    // The body is settled before the headers: its length goes into Content-Length and its hash
    // into auth-int credentials.
    std::string body;
    const char* contentType = nullptr;
    bool haveBody = false;
    // The first element that yields a body wins and later ones are ignored; a refusal ends the
    // search and the encoding.
    for (int p = 0; ok && p < GetIECount() && !haveBody; p++) {
        uint32_t type = GetIEAt(p)->type;
        if (!IsBodyTrigger(type))
            continue;
        body.clear();
        int r = BodyOf(*this, type, body, &contentType);
        haveBody = r > 0;
        ok = r >= 0;
        // Drops whatever an element without a body left behind, so that the credentials are not
        // computed over it.
        if (!haveBody)
            body.clear();
    }

    if (ok)
        ok = w.Headers(body);
    if (ok) {
        if (haveBody) {
            // A Content-Type element was already written by Headers, so the default is added only
            // without one, or the header would appear twice.
            if (!HasIEValue(ZV_IE_SIP_CONTENT_TYPE, 0)) {
                text += "Content-Type: ";
                text += contentType;
                text += kCRLF;
            }
            text += "Content-Length: ";
            // Counts bytes, not characters, and includes the body's own line ends: "Signal=5" with
            // CR LF counts 10.
            text += std::to_string(body.size());
            text += "\r\n\r\n";
            text += body;
        } else {
            text += "Content-Length: 0\r\n\r\n";
        }
    }
    return ok ? 0 : -1;
}
