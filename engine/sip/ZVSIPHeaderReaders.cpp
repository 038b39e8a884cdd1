// Readers of the structured header values: name-addr with tag, Via, CSeq, the route and method
// lists, and digest challenges and credentials.
#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "ZVLog.h"
#include "ZVSIPParserParts.h"

namespace ZVSIPParse {

namespace {

constexpr size_t npos = std::string_view::npos;

// A value put together from pieces in a buffer of an element's size. A piece that does not fit
// marks the value as too long and is dropped with every piece after it: the value is then refused
// whole, so no byte the pieces did not bring ever reaches an element.
class CPieces {
public:
    void Add(std::string_view piece)
    {
        if (over || piece.size() > sizeof(buf) - len) {
            over = true;
            return;
        }
        memcpy(buf + len, piece.data(), piece.size());
        len += piece.size();
    }
    void Add(char c) { Add(std::string_view(&c, 1)); }
    // The pieces as written; empty once one did not fit (callers refuse the value on over first).
    std::string_view View() const { return over ? std::string_view() : std::string_view(buf, len); }
    bool over = false;

private:
    char buf[ZV_SIP_IE_VALUE_MAX];
    size_t len = 0;
};

// Characters of a token (RFC 3261): letters, digits and - . ! % * _ + ` ' ~.
struct TokenTable {
    bool token[256];
    constexpr TokenTable() : token()
    {
        for (int c = '0'; c <= '9'; c++)
            token[c] = true;
        for (int c = 'a'; c <= 'z'; c++)
            token[c] = token[c - 32] = true;
        for (char c : {'-', '.', '!', '%', '*', '_', '+', '`', '\'', '~'})
            token[(unsigned char)c] = true;
    }
};
constexpr TokenTable kToken;

bool IsTokenChar(char c) { return kToken.token[(unsigned char)c]; }

bool IsHostChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool AllDigits(std::string_view v, size_t maxDigits)
{
    if (v.empty() || v.size() > maxDigits)
        return false;
    for (char c : v)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// First position of c at or after from outside quoted strings; npos when none.
size_t FindUnquoted(std::string_view v, char c, size_t from)
{
    for (size_t i = from;;) {
        i = FindAnyOf(v, i, '"', c, c);
        if (i == npos || v[i] != '"')
            return i;
        i = QuotedEnd(v, i);
        if (i == npos)
            return npos;
    }
}

// name [= value] of a parameter: value is the inside of a quoted string, or the trimmed text.
struct Param {
    std::string_view name;
    std::string_view value;
    bool hasValue = false;
    bool quoted = false;
};

bool SplitParam(std::string_view piece, Param& p)
{
    size_t eq = FindUnquoted(piece, '=', 0);
    p.name = Trim(piece.substr(0, eq == npos ? piece.size() : eq));
    p.hasValue = eq != npos;
    p.quoted = false;
    p.value = {};
    if (!p.hasValue)
        return !p.name.empty();
    std::string_view v = Trim(piece.substr(eq + 1));
    if (!v.empty() && v[0] == '"') {
        size_t e = QuotedEnd(v, 0);
        if (e == npos)
            return false;
        p.value = v.substr(1, e - 2);
        p.quoted = true;
        if (!Trim(v.substr(e)).empty())
            return false;
    } else {
        // An unquoted value is a token or a host: a quote or an angle bracket in it would open a
        // string or a bracket that swallows the parameters behind it once the value is written
        // out again.
        if (FindAnyOf(v, 0, '"', '<', '>') != npos)
            return false;
        p.value = v;
    }
    return !p.name.empty();
}

}  // namespace

bool HasScheme(std::string_view uri)
{
    if (uri.empty() || !((uri[0] >= 'a' && uri[0] <= 'z') || (uri[0] >= 'A' && uri[0] <= 'Z')))
        return false;
    for (size_t i = 1; i < uri.size(); i++) {
        char c = uri[i];
        if (c == ':')
            return i + 1 < uri.size();
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '.'))
            return false;
    }
    return false;
}

bool IsToken(std::string_view v)
{
    if (v.empty())
        return false;
    for (char c : v)
        if (!IsTokenChar(c))
            return false;
    return true;
}

size_t QuotedEnd(std::string_view v, size_t start)
{
    for (size_t i = start + 1;;) {
        i = FindAnyOf(v, i, '\\', '"', '"');
        if (i == npos)
            return npos;
        if (v[i] == '"')
            return i + 1;
        i += 2;  // past the escaped character, whatever it is
    }
}

void ReadParty(sip_msg& msg, std::string_view v, uint32_t addrType, uint32_t tagType)
{
    // name-addr: [display name] <URI> *(;param); bare URI: URI *(;param), where the first ";"
    // starts the header's parameters.
    size_t addrEnd;
    std::string_view uri;
    // Without a quote in the value the plain searches find the same places.
    const bool quotes = FindChar(v, '"') != npos;
    size_t lt = quotes ? FindUnquoted(v, '<', 0) : FindChar(v, '<');
    size_t semi = quotes ? FindUnquoted(v, ';', 0) : FindChar(v, ';');
    if (lt != npos && (semi == npos || lt < semi)) {
        size_t gt = FindChar(v, '>', lt);
        if (gt == npos)
            return;
        uri = Trim(v.substr(lt + 1, gt - lt - 1));
        addrEnd = gt + 1;
    } else {
        if (!v.empty() && v[0] == '"')
            return;  // a display name must be followed by <URI>
        addrEnd = semi == npos ? v.size() : semi;
        uri = Trim(v.substr(0, addrEnd));
    }
    if (!HasScheme(uri) || msg.HasIEValue(addrType, 0))
        return;
    const std::string_view addr = Trim(v.substr(0, addrEnd));
    std::string_view tag;
    std::string_view rest = v.substr(addrEnd);
    // Without a ";" there are no parameters (nothing of a parameter list can be quoted before it).
    if (size_t start = FindChar(rest, ';'); start != npos)
        SplitList(rest.substr(start + 1), ';', [&](std::string_view piece) {
            Param p;
            if (SplitParam(piece, p) && p.hasValue && EqualsNoCase(p.name, "tag")) {
                tag = Trim(p.value);
                return false;
            }
            return true;
        });
    // A party is kept with its tag or not at all: without the tag it would name another dialog.
    const char* header = addrType == ZV_IE_SIP_FROM ? "From" : "To";
    if (addr.size() > (size_t)ZV_SIP_IE_VALUE_MAX || tag.size() > (size_t)ZV_SIP_IE_VALUE_MAX) {
        const bool addrLong = addr.size() > (size_t)ZV_SIP_IE_VALUE_MAX;
        CZVLogInterface::Log(2, "SIP %s refused: %s of %zu characters, at most %d", header,
                             addrLong ? "name-addr" : "tag", addrLong ? addr.size() : tag.size(), ZV_SIP_IE_VALUE_MAX);
        return;
    }
    if (AddValue(msg, addrType, 0, addr) == ZV_SIP_OK && !tag.empty())
        AddValue(msg, tagType, 0, tag);
}

namespace {

// Stores the pieces joined. written is the text they were read from, the pieces in order with
// nothing but blanks between them: without blanks it is the value as it is stored, and only
// otherwise is the value put together. ZV_SIP_ERR_VALUE_TOO_LONG when the joined pieces do not fit
// the element; else as AddValue.
int AddJoined(sip_msg& msg, uint32_t type, int index, std::string_view written,
              std::initializer_list<std::string_view> pieces)
{
    size_t length = 0;
    for (std::string_view p : pieces)
        length += p.size();
    if (length > (size_t)ZV_SIP_IE_VALUE_MAX)
        return ZV_SIP_ERR_VALUE_TOO_LONG;
    if (written.size() == length)
        return AddValue(msg, type, index, written);
    CPieces joined;
    for (std::string_view p : pieces)
        joined.Add(p);
    return joined.over ? ZV_SIP_ERR_VALUE_TOO_LONG : AddValue(msg, type, index, joined.View());
}

// Reads one via-parm: sent-protocol LWS sent-by *( ";" param ).
bool ReadOneVia(sip_msg& msg, std::string_view v, int index, const char** reason)
{
    size_t i = 0;
    auto skipBlanks = [&]() {
        while (i < v.size() && v[i] == ' ')
            i++;
    };
    auto token = [&]() {
        size_t s = i;
        while (i < v.size() && IsTokenChar(v[i]))
            i++;
        return v.substr(s, i - s);
    };
    // sent-protocol: name "/" version "/" transport, blanks allowed around the slashes.
    std::string_view protocol[3];
    for (int part = 0; part < 3; part++) {
        if (part > 0) {
            skipBlanks();
            if (i >= v.size() || v[i] != '/') {
                *reason = "Via without a sent-protocol";
                return false;
            }
            i++;
            skipBlanks();
        }
        protocol[part] = token();
        if (protocol[part].empty()) {
            *reason = "Via without a sent-protocol";
            return false;
        }
    }
    if (protocol[0].size() + protocol[1].size() + protocol[2].size() + 2 > (size_t)ZV_SIP_IE_VALUE_MAX) {
        *reason = "Via sent-protocol longer than an element holds";
        return false;
    }
    const std::string_view protocolText = v.substr(0, i);
    if (i >= v.size() || v[i] != ' ') {
        *reason = "Via without a sent-by";
        return false;
    }
    skipBlanks();
    // sent-by: host [":" port], the host an IPv6 reference, a name or an IPv4 address; stored
    // without the blanks the text may hold around the colon.
    std::string_view host, port;
    const size_t hostStart = i;
    if (i < v.size() && v[i] == '[') {
        size_t close = FindChar(v, ']', i);
        if (close == npos || close == i + 1) {
            *reason = "Via with a bad IPv6 reference";
            return false;
        }
        i = close + 1;
    } else {
        while (i < v.size() && IsHostChar(v[i]))
            i++;
    }
    host = v.substr(hostStart, i - hostStart);
    if (host.empty()) {
        *reason = "Via without a sent-by";
        return false;
    }
    skipBlanks();
    if (i < v.size() && v[i] == ':') {
        i++;
        skipBlanks();
        size_t s = i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9')
            i++;
        port = v.substr(s, i - s);
        if (!AllDigits(port, 5) || (port.size() == 5 && port > std::string_view("65535"))) {
            *reason = "Via with a bad port";
            return false;
        }
        skipBlanks();
    }
    if (i < v.size() && v[i] != ';') {
        *reason = "Via with text behind its sent-by";
        return false;
    }
    const int stored = port.empty() ? AddJoined(msg, ZV_IE_SIP_VIA_ADDRESS, index, host, {host})
                                    : AddJoined(msg, ZV_IE_SIP_VIA_ADDRESS, index,
                                                v.substr(hostStart, (size_t)(port.data() + port.size() - host.data())),
                                                {host, ":", port});
    if (stored != ZV_SIP_OK) {
        *reason = stored == ZV_SIP_ERR_VALUE_TOO_LONG ? "Via sent-by longer than an element holds"
                                                      : "Via sent-by not stored";
        return false;
    }
    if (AddJoined(msg, ZV_IE_SIP_VIA_PROTOCOL, index, protocolText,
                  {protocol[0], "/", protocol[1], "/", protocol[2]}) != ZV_SIP_OK) {
        *reason = "Via sent-protocol not stored";
        return false;
    }
    if (i >= v.size())
        return true;
    return SplitList(v.substr(i + 1), ';', [&](std::string_view piece) {
        Param p;
        if (!SplitParam(piece, p) || !IsToken(p.name)) {
            *reason = "Via with a malformed parameter";
            return false;
        }
        // Parameters this stack keeps, stored as written (name=value), the branch as its value.
        uint32_t type = 0;
        if (EqualsNoCase(p.name, "branch")) {
            // Of two branches the first is kept; one that does not fit refuses the Via.
            if (p.hasValue && !p.value.empty() &&
                AddValue(msg, ZV_IE_SIP_VIA_BRANCH, index, p.value) == ZV_SIP_ERR_VALUE_TOO_LONG) {
                *reason = "Via branch longer than an element holds";
                return false;
            }
            return true;
        }
        if (EqualsNoCase(p.name, "rport"))
            type = ZV_IE_SIP_VIA_PARAM;
        else if (EqualsNoCase(p.name, "received"))
            type = ZV_IE_SIP_VIA_RECEIVED;
        else if (EqualsNoCase(p.name, "maddr"))
            type = ZV_IE_SIP_VIA_MADDR;
        else if (EqualsNoCase(p.name, "cid"))
            type = ZV_IE_SIP_VIA_CID;
        else if (EqualsNoCase(p.name, "x-route-tag"))
            type = ZV_IE_SIP_VIA_ROUTE_TAG;
        if (!type)
            return true;  // ttl, alias, comp, ...: not kept
        const std::string_view quote = p.quoted ? "\"" : "";
        const int r = !p.hasValue ? AddJoined(msg, type, index, piece, {p.name})
                                  : AddJoined(msg, type, index, piece, {p.name, "=", quote, p.value, quote});
        // Of two alike the first is kept; one that does not fit refuses the Via.
        if (r == ZV_SIP_ERR_VALUE_TOO_LONG) {
            *reason = "Via parameter longer than an element holds";
            return false;
        }
        return true;
    });
}

}  // namespace

bool ReadVia(sip_msg& msg, std::string_view v, const char** reason)
{
    int index = msg.CountIEValues(ZV_IE_SIP_VIA_ADDRESS);
    return SplitList(v, ',', [&](std::string_view entry) {
        if (entry.empty())
            return true;  // an empty list element (", ,") stands for nothing
        if (index >= ZV_SIP_IE_MAX_VALUES) {
            *reason = "more than 20 Via entries";
            return false;
        }
        return ReadOneVia(msg, entry, index++, reason);
    });
}

void ReadCSeq(sip_msg& msg, std::string_view v)
{
    size_t sp = FindChar(v, ' ');
    if (sp == npos)
        return;
    std::string_view number = v.substr(0, sp), method = Trim(v.substr(sp + 1));
    // Up to 2^31 - 1: ten digits at most, and then no more than that value.
    if (!AllDigits(number, 10) || (number.size() == 10 && number > std::string_view("2147483647")) ||
        !IsToken(method))
        return;
    if (msg.HasIEValue(ZV_IE_SIP_CSEQ_NUMBER, 0))
        return;  // the first CSeq wins, number and method together
    if (method.size() > (size_t)ZV_SIP_IE_VALUE_MAX) {
        CZVLogInterface::Log(2, "SIP CSeq refused: method of %zu characters, at most %d", method.size(),
                             ZV_SIP_IE_VALUE_MAX);
        return;
    }
    AddValue(msg, ZV_IE_SIP_CSEQ_NUMBER, 0, number);
    AddValue(msg, ZV_IE_SIP_CSEQ_METHOD, 0, method);
}

bool ReadList(sip_msg& msg, std::string_view v, uint32_t type, const char** reason)
{
    int index = msg.CountIEValues(type);
    return SplitList(v, ',', [&](std::string_view entry) {
        if (entry.empty())
            return true;
        if (index >= ZV_SIP_IE_MAX_VALUES) {
            if (type == ZV_IE_SIP_ALLOW)
                return true;  // a method we do not know of; nothing depends on the rest
            *reason = "more than 20 route entries";
            return false;
        }
        if (AddValue(msg, type, index, entry) != ZV_SIP_OK) {
            if (type == ZV_IE_SIP_ALLOW)
                return true;  // too long for a method: passed over, the next one takes the index
            *reason = "route entry not stored";
            return false;
        }
        index++;
        return true;
    });
}

namespace {

struct AuthName {
    std::string_view name;  // measured once, not at every comparison
    uint32_t offset;  // from the family's base element
};

// Challenge elements: realm +0, nonce +1, algorithm +2, opaque +3, scheme +4, qop +5, stale +6.
const AuthName kChallengeNames[] = {{"realm", 0},  {"nonce", 1}, {"algorithm", 2}, {"opaque", 3},
                                    {"qop", 5},    {"stale", 6}};
// Credential elements: username +0, realm +1, nonce +2, uri +3, algorithm +4, opaque +5, scheme
// +6, response +8, cnonce +10, nc +11, qop +12.
const AuthName kCredentialNames[] = {{"username", 0}, {"realm", 1},     {"nonce", 2}, {"uri", 3},
                                     {"algorithm", 4}, {"opaque", 5},   {"response", 8},
                                     {"cnonce", 10},   {"nc", 11},      {"qop", 12}};

// Values of a family by their offset from its base element.
constexpr uint32_t kAuthOffsets = 13;

template <size_t N>
void ReadAuth(sip_msg& msg, std::string_view v, uint32_t base, uint32_t schemeOffset, const AuthName (&names)[N],
              const char* header)
{
    size_t sp = FindChar(v, ' ');
    std::string_view scheme = v.substr(0, sp == npos ? v.size() : sp);
    // Of several challenges (or credentials) of one family, the first one is kept whole.
    if (!IsToken(scheme) || msg.HasIEValue(base + schemeOffset, 0))
        return;
    // Gathered before anything is stored: a challenge (or credentials) with a value its element
    // cannot hold is refused whole, never answered from a part of it.
    std::string_view values[kAuthOffsets];
    std::string_view tooLong = scheme.size() > (size_t)ZV_SIP_IE_VALUE_MAX ? "scheme" : "";
    size_t tooLongSize = scheme.size();
    if (sp != npos && tooLong.empty())
        SplitList(v.substr(sp + 1), ',', [&](std::string_view piece) {
            if (piece.empty())
                return true;
            Param p;
            // A piece without "=" starts another challenge (or is garbage): ours ends here.
            if (!SplitParam(piece, p) || !p.hasValue)
                return false;
            for (const AuthName& n : names)
                if (EqualsNoCase(p.name, n.name)) {
                    std::string_view value = Trim(p.value);
                    if (value.size() > (size_t)ZV_SIP_IE_VALUE_MAX) {
                        tooLong = n.name;
                        tooLongSize = value.size();
                        return false;
                    }
                    if (values[n.offset].empty())
                        values[n.offset] = value;  // the first of a name wins
                    break;
                }
            return true;
        });
    if (!tooLong.empty()) {
        CZVLogInterface::Log(2, "SIP %s refused: %.*s of %zu characters, at most %d", header, (int)tooLong.size(),
                             tooLong.data(), tooLongSize, ZV_SIP_IE_VALUE_MAX);
        return;
    }
    AddValue(msg, base + schemeOffset, 0, scheme);
    for (uint32_t k = 0; k < kAuthOffsets; k++)
        if (!values[k].empty())
            AddValue(msg, base + k, 0, values[k]);
}

}  // namespace

void ReadChallenge(sip_msg& msg, std::string_view v, uint32_t base)
{
    ReadAuth(msg, v, base, 4, kChallengeNames,
             base == ZV_IE_SIP_WWW_AUTH_REQ_REALM ? "WWW-Authenticate" : "Proxy-Authenticate");
}

void ReadCredentials(sip_msg& msg, std::string_view v, uint32_t base)
{
    ReadAuth(msg, v, base, 6, kCredentialNames,
             base == ZV_IE_SIP_WWW_AUTH_RESP_USERNAME ? "Authorization" : "Proxy-Authorization");
}

}  // namespace ZVSIPParse
