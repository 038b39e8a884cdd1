// sip_msg::Parse: one SIP message out of received text into elements. It reads the start line, a
// fixed set of headers under their long and compact names, and six kinds of body; other headers
// and bodies are passed over. Whatever the text holds, every loop moves forward through it, no
// read leaves it, and every value is measured against its element's limit before it is copied.
// Lines that need no squeezing (most of them) are read where they stand in the text.
#include <emmintrin.h>

#include <cstring>

#include "ZVLog.h"
#include "ZVSIPEvent.h"
#include "ZVSIPParserParts.h"

using namespace ZVSIPParse;

// Release builds zero every stack variable, so that no stack byte can leave the process through a
// fault; the fuzz build fills them with a pattern instead. The parse state is 16 KB, nearly all of
// it the line buffer, which is read only up to what was written into it (CLineBuilder): zeroing
// it for every message would cost more than reading a short message, so release builds leave it
// as it is. The fuzz build keeps its pattern there too, so that a read past the written part shows.
#ifdef ZV_FUZZ_BUILD
#define ZV_NOT_ZEROED
#else
#define ZV_NOT_ZEROED __attribute__((uninitialized))
#endif

namespace {

// Longest logical line that is squeezed or copied into the line buffer (a folded header, a line
// with runs of blanks, a body line); a datagram is shorter than this, so only a stream can bring
// a longer one.
constexpr size_t kLineMax = 16384;
// Body lines of the small text bodies longer than this are not read.
constexpr size_t kBodyLineMax = 510;

enum BodyKind {
    kBodySkip = 1,
    kBodySDP = 2,
    kBodyDTMF = 4,
    kBodySummary = 8,
    kBodyFrag = 16,
    kBodyXML = 32,
    kBodyText = 64,
};

enum HeaderKind {
    kWhole,
    kParty,
    kCSeq,
    kVia,
    kList,
    kChallenge,
    kCredentials,
    kContentType,
    kContentLength,
};

// The header readers' reasons that are about a size the elements cannot hold.
bool IsSizeReason(const char* reason)
{
    return reason && (strstr(reason, "longer than") || strstr(reason, "more than 20") ||
                      strcmp(reason, "route entry not stored") == 0);
}

struct HeaderRow {
    std::string_view name;
    char compact;  // 0: none
    HeaderKind kind;
    uint32_t element;  // the element, the first of the family, or the base of the digest family
    uint32_t second;   // tag element of From and To
};

const HeaderRow kHeaders[] = {
    {"From", 'f', kParty, ZV_IE_SIP_FROM, ZV_IE_SIP_FROM_TAG},
    {"To", 't', kParty, ZV_IE_SIP_TO, ZV_IE_SIP_TO_TAG},
    {"Call-ID", 'i', kWhole, ZV_IE_SIP_CALLID, 0},
    {"CSeq", 0, kCSeq, ZV_IE_SIP_CSEQ_NUMBER, 0},
    {"Contact", 'm', kWhole, ZV_IE_SIP_CONTACT, 0},
    {"Content-Type", 'c', kContentType, ZV_IE_SIP_CONTENT_TYPE, 0},
    {"Content-Length", 'l', kContentLength, ZV_IE_SIP_CONTENT_LENGTH, 0},
    {"Date", 0, kWhole, ZV_IE_SIP_DATE, 0},
    {"Max-Forwards", 0, kWhole, ZV_IE_SIP_MAX_FORWARDS, 0},
    {"User-Agent", 0, kWhole, ZV_IE_SIP_USER_AGENT, 0},
    {"Accept-Language", 0, kWhole, ZV_IE_SIP_ACCEPT_LANGUAGE, 0},
    {"Allow", 0, kList, ZV_IE_SIP_ALLOW, 0},
    {"Supported", 'k', kWhole, ZV_IE_SIP_SUPPORT, 0},
    {"Replaces", 0, kWhole, ZV_IE_SIP_REPLACES, 0},
    {"Reason", 0, kWhole, ZV_IE_SIP_REASON, 0},
    {"Via", 'v', kVia, ZV_IE_SIP_VIA_ADDRESS, 0},
    {"Expires", 0, kWhole, ZV_IE_SIP_EXPIRES, 0},
    {"Route", 0, kList, ZV_IE_SIP_ROUTE, 0},
    {"Record-Route", 0, kList, ZV_IE_SIP_RECORD_ROUTE, 0},
    {"WWW-Authenticate", 0, kChallenge, ZV_IE_SIP_WWW_AUTH_REQ_REALM, 0},
    {"Authorization", 0, kCredentials, ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0},
    {"Proxy-Authenticate", 0, kChallenge, ZV_IE_SIP_PROXY_AUTH_REQ_REALM, 0},
    {"Proxy-Authorization", 0, kCredentials, ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME, 0},
    {"Refer-To", 'r', kWhole, ZV_IE_SIP_REFER_TO, 0},
    {"Referred-By", 'b', kWhole, ZV_IE_SIP_REFERRED_BY, 0},
    {"Event", 'o', kWhole, ZV_IE_SIP_EVENT, 0},
    {"Subscription-State", 0, kWhole, ZV_IE_SIP_SUBSCRIPTION_STATE, 0},
    {"Accept", 0, kWhole, ZV_IE_SIP_ACCEPT, 0},
    {"P-Asserted-Identity", 0, kWhole, ZV_IE_SIP_P_ASSERTED_IDENTITY, 0},
};

// The rows by name length (long names) and by letter (compact forms), built once.
struct HeaderIndex {
    static constexpr size_t kMaxName = 24;
    const HeaderRow* byLength[kMaxName + 1][4] = {};
    // The same names with 0x20 OR-ed into every byte, zero-padded to 16 bytes (names up to 16).
    alignas(16) char folded[kMaxName + 1][4][16] = {};
    const HeaderRow* byCompact[26] = {};
    HeaderIndex()
    {
        for (const HeaderRow& h : kHeaders) {
            for (int k = 0; k < 4; k++) {
                const HeaderRow*& slot = byLength[h.name.size()][k];
                if (slot)
                    continue;
                slot = &h;
                for (size_t i = 0; i < h.name.size() && i < 16; i++)
                    folded[h.name.size()][k][i] = (char)(h.name[i] | 0x20);
                break;
            }
            if (h.compact)
                byCompact[h.compact - 'a'] = &h;
        }
    }
};

// The row of a header name. name starts a line of at least `readable` bytes. The table's names are
// letters and "-": OR-ing 0x20 folds case exactly for them, given that a line with a control
// character never gets here.
const HeaderRow* FindHeader(std::string_view name, size_t readable)
{
    static const HeaderIndex index;
    const size_t n = name.size();
    if (n == 1) {
        char c = LowerAscii(name[0]);
        return c >= 'a' && c <= 'z' ? index.byCompact[c - 'a'] : nullptr;
    }
    if (n == 0 || n > HeaderIndex::kMaxName)
        return nullptr;
    if (n <= 16 && readable >= 16) {
        // Sixteen bytes at once: the name's bytes folded must equal the row's.
        const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(name.data())),
                                       _mm_set1_epi8(0x20));
        const unsigned want = (1u << n) - 1;
        for (int k = 0; k < 4 && index.byLength[n][k]; k++) {
            const __m128i row = _mm_load_si128(reinterpret_cast<const __m128i*>(index.folded[n][k]));
            if (((unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, row)) & want) == want)
                return index.byLength[n][k];
        }
        return nullptr;
    }
    for (const HeaderRow* h : index.byLength[n]) {
        if (!h)
            break;
        size_t i = 0;
        while (i < n && (name[i] | 0x20) == (h->name[i] | 0x20))
            i++;
        if (i == n)
            return h;
    }
    return nullptr;
}

bool ContainsNoCase(const char* p, const char* end, std::string_view needle)
{
    const size_t n = needle.size();
    // A start line has the version at its end (request) or its start (response).
    if ((size_t)(end - p) >= n &&
        (EqualsNoCase(std::string_view(end - n, n), needle) || EqualsNoCase(std::string_view(p, n), needle)))
        return true;
    const char first = LowerAscii(needle[0]);
    for (; (size_t)(end - p) >= n; p++)
        if (LowerAscii(*p) == first && EqualsNoCase(std::string_view(p, n), needle))
            return true;
    return false;
}

bool IsBlankLine(const char* p, const char* end)
{
    for (; p < end; p++)
        if (*p != ' ' && *p != '\t' && *p != '\r')
            return false;
    return true;
}

bool IsControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Characters that may need the line rewritten: blanks, controls.
struct CharTable {
    bool special[256];
    constexpr CharTable() : special()
    {
        for (int c = 0; c < 0x20; c++)
            special[c] = true;
        special[' '] = true;
        special[0x7f] = true;
    }
};
constexpr CharTable kChars;

// True when the line reads the same after squeezing: no tab or control character, no blank at
// either end, no two blanks in a row. Most lines of real messages are such lines; sixteen bytes
// are looked at a time.
bool IsPlainLine(const char* s, const char* e)
{
    if (s == e)
        return true;
    if (s[0] == ' ' || e[-1] == ' ')
        return false;
    bool blank = false;  // the byte before the current block is a blank
    const __m128i limit = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
    for (; e - s >= 16; s += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // Bytes up to 0x20 (unsigned) and DEL; of them, the blanks.
        unsigned low = (unsigned)_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v), _mm_cmpeq_epi8(v, del)));
        if (!low) {
            blank = false;
            continue;
        }
        unsigned blanks = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, limit));
        if (low & ~blanks)
            return false;
        if ((blanks & (blanks >> 1)) || (blank && (blanks & 1)))
            return false;
        blank = (blanks >> 15) & 1;
    }
    for (; s < e; s++) {
        unsigned char c = (unsigned char)*s;
        if (!kChars.special[c]) {
            blank = false;
            continue;
        }
        if (c != ' ' || blank)
            return false;
        blank = true;
    }
    return true;
}

// One physical line: [start, end) without its line end; next is where the following one starts.
struct PhysLine {
    const char* start;
    const char* end;
    const char* next;
};

// The first LF in [p, end), or null; lines are short, so the search runs inline.
const char* FindLF(const char* p, const char* end)
{
    const __m128i lf = _mm_set1_epi8('\n');
    for (; end - p >= 16; p += 16) {
        unsigned m = (unsigned)_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), lf));
        if (m)
            return p + __builtin_ctz(m);
    }
    for (; p < end; p++)
        if (*p == '\n')
            return p;
    return nullptr;
}

PhysLine ReadLine(const char* p, const char* textEnd)
{
    const char* lf = FindLF(p, textEnd);
    PhysLine l{p, lf ? lf : textEnd, lf ? lf + 1 : textEnd};
    while (l.end > l.start && l.end[-1] == '\r')
        l.end--;
    return l;
}

// ReadLine and IsPlainLine in one pass over the line, for header lines. plain may come out false
// for a plain line whose CR LF straddles two blocks; the caller then only takes the slower path.
PhysLine ReadHeaderLine(const char* p, const char* textEnd, bool* plain)
{
    const __m128i lfs = _mm_set1_epi8('\n'), crs = _mm_set1_epi8('\r'), blanksV = _mm_set1_epi8(' '),
                  del = _mm_set1_epi8(0x7f);
    bool ok = true, blank = false;
    for (const char* s = p; textEnd - s >= 16; s += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const unsigned lf = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, lfs));
        unsigned low = (unsigned)_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, blanksV), v), _mm_cmpeq_epi8(v, del)));
        unsigned blanks = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, blanksV));
        if (lf) {
            unsigned k = (unsigned)__builtin_ctz(lf);
            const unsigned cr = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(v, crs));
            while (k > 0 && ((cr >> (k - 1)) & 1))
                k--;  // the CRs before the LF end the line; they are not part of it
            const unsigned inside = (1u << k) - 1;
            low &= inside;
            blanks &= inside;
        }
        if (ok && low) {
            if ((low & ~blanks) || (blanks & (blanks >> 1)) || (blank && (blanks & 1)))
                ok = false;
        }
        blank = (blanks >> 15) & 1;
        if (lf) {
            PhysLine l{p, s + __builtin_ctz(lf), s + __builtin_ctz(lf) + 1};
            while (l.end > l.start && l.end[-1] == '\r')
                l.end--;
            *plain = ok && (l.start == l.end || (l.start[0] != ' ' && l.end[-1] != ' '));
            return l;
        }
    }
    PhysLine l = ReadLine(p, textEnd);
    *plain = IsPlainLine(l.start, l.end);
    return l;
}

// Builds one logical line in a bounded buffer: blanks at both ends dropped, every run of blanks
// (spaces and tabs) squeezed to one space; in header lines, quoted strings are copied as they are.
class CLineBuilder {
public:
    void Reset(bool quoteAware)
    {
        len = 0;
        quotes = quoteAware;
        quoted = escaped = space = overflow = control = false;
    }
    // A continuation line: joined to the line so far with one space.
    void Fold()
    {
        if (len)
            space = true;
    }
    void Add(const char* s, const char* e)
    {
        for (; s < e; s++) {
            char c = *s;
            if (IsControl((unsigned char)c))
                control = true;
            if (quoted) {
                Put(c);
                if (escaped)
                    escaped = false;
                else if (c == '\\')
                    escaped = true;
                else if (c == '"')
                    quoted = false;
                continue;
            }
            if (c == ' ' || c == '\t') {
                if (len)
                    space = true;
                continue;
            }
            if (space) {
                Put(' ');
                space = false;
            }
            Put(c);
            if (c == '"' && quotes)
                quoted = true;
        }
    }
    std::string_view View() const { return std::string_view(buf, len); }
    bool overflow = false;
    bool control = false;

private:
    void Put(char c)
    {
        if (len < kLineMax)
            buf[len++] = c;
        else
            overflow = true;
    }
    char buf[kLineMax];
    size_t len = 0;
    bool quotes = false, quoted = false, escaped = false, space = false;
};

class CParser {
public:
    CParser(sip_msg& m, int f) : msg(m), framing(f) {}
    const char* Run(const char* text);

    uint32_t kind = 0;
    uint32_t code = 0;
    bool Refused() const { return refusal != nullptr; }
    // The header whose size refused a request, when that was the refusal; null otherwise.
    const char* TooLong() const { return tooLong && request ? tooLong : nullptr; }
    // A request refused for size keeps what was read of it (to answer it) when keepTooLong is set.
    bool keepTooLong = false;

private:
    const char* External(const char* start, const char* end);
    void StartLine(std::string_view line);
    void Header(std::string_view line);
    const char* Body(const char* p, const char* end, bool complete);
    void ReadBody(const char* body, size_t n);
    void ReadLines(const char* body, size_t n, int mode);
    void BodyLine(int mode, std::string_view line, int& sdpState, bool& fragDone);
    void Refuse(const char* reason)
    {
        if (!refusal)
            refusal = reason;
    }
    // A refusal for a size the elements cannot hold, of the header named.
    void RefuseForSize(const char* reason, const char* header)
    {
        if (!refusal)
            tooLong = header;
        Refuse(reason);
    }

    sip_msg& msg;
    const int framing;
    const char* refusal = nullptr;
    const char* tooLong = nullptr;
    bool request = false;
    bool haveLength = false;
    uint64_t length = 0;
    bool haveType = false;
    int bodyKind = kBodySkip;
    CLineBuilder line;
};

const char* CParser::Run(const char* text)
{
    const char* end = text + strlen(text);
    if (text == end)
        return text + 1;
    const char* p = text;
    PhysLine l;
    for (;;) {
        if (p >= end)
            return end;  // nothing but empty lines (keep-alives)
        l = ReadLine(p, end);
        if (!IsBlankLine(l.start, l.end))
            break;
        p = l.next;
    }
    if (!ContainsNoCase(l.start, l.end, "SIP/2.0"))
        return External(l.start, end);

    if (IsPlainLine(l.start, l.end)) {
        StartLine(std::string_view(l.start, (size_t)(l.end - l.start)));
    } else {
        line.Reset(false);
        line.Add(l.start, l.end);
        if (line.overflow || line.control)
            Refuse("malformed start line");
        else
            StartLine(line.View());
    }
    p = l.next;

    bool complete = false;
    while (p < end) {
        bool plain;
        l = ReadHeaderLine(p, end, &plain);
        p = l.next;
        if (IsBlankLine(l.start, l.end)) {
            complete = true;
            break;
        }
        const bool folded = p < end && (*p == ' ' || *p == '\t');
        if (!folded && (plain || IsPlainLine(l.start, l.end))) {
            Header(std::string_view(l.start, (size_t)(l.end - l.start)));  // nothing to rewrite
            continue;
        }
        line.Reset(true);
        line.Add(l.start, l.end);
        // Lines that start with a blank continue this header.
        while (p < end && (*p == ' ' || *p == '\t')) {
            PhysLine more = ReadLine(p, end);
            if (IsBlankLine(more.start, more.end))
                break;  // an empty line: it ends the header section
            line.Fold();
            line.Add(more.start, more.end);
            p = more.next;
        }
        if (line.overflow)
            CZVLogInterface::Log(2, "SIP header line of more than %zu characters not read", kLineMax);
        else if (line.control)
            Refuse("control character in a header line");
        else
            Header(line.View());  // read on after a refusal too: Content-Length finds the next message
    }
    const char* next = Body(p, end, complete);
    if (refusal) {
        CZVLogInterface::Log(2, "SIP message refused: %s", refusal);
        if (!(keepTooLong && TooLong()))
            msg.Clear();
        kind = code = 0;
    }
    return next;
}

// Text whose first line is not SIP: one event for the block up to the next empty line.
const char* CParser::External(const char* start, const char* end)
{
    const char* p = start;
    const char* blockEnd = end;
    while (p < end) {
        PhysLine l = ReadLine(p, end);
        if (IsBlankLine(l.start, l.end)) {
            blockEnd = l.start;
            p = l.next;
            break;
        }
        p = l.next;
    }
    std::string_view block(start, (size_t)(blockEnd - start));
    AddValue(msg, ZV_IE_SIP_EXTERNAL_TEXT, 0, block);
    kind = ZV_EVENT_SIP_EXTERNAL_MESSAGE;
    code = (uint32_t)block.size();
    return p;
}

void CParser::StartLine(std::string_view text)
{
    size_t sp1 = FindChar(text, ' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : FindChar(text, ' ', sp1 + 1);
    if (sp2 == std::string_view::npos) {
        Refuse("start line of fewer than three parts");
        return;
    }
    std::string_view first = text.substr(0, sp1), second = text.substr(sp1 + 1, sp2 - sp1 - 1),
                     third = text.substr(sp2 + 1);
    if (EqualsNoCase(first, "SIP/2.0")) {
        // Status-Line: version, a three-digit code from 100 to 699, a reason phrase.
        if (second.size() != 3 || second[0] < '1' || second[0] > '6' || second[1] < '0' || second[1] > '9' ||
            second[2] < '0' || second[2] > '9') {
            Refuse("status code not from 100 to 699");
            return;
        }
        if (AddValue(msg, ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0") != ZV_SIP_OK ||
            AddValue(msg, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, second) != ZV_SIP_OK ||
            AddValue(msg, ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, third) != ZV_SIP_OK) {
            Refuse("status line not stored");
            return;
        }
        kind = ZV_EVENT_SIP_MESSAGE_RESPONSE;
        code = (uint32_t)((second[0] - '0') * 100 + (second[1] - '0') * 10 + (second[2] - '0'));
        return;
    }
    // Request-Line: method token, a URI with a scheme and no blank, the version.
    if (!IsToken(first) || !EqualsNoCase(third, "SIP/2.0") || !HasScheme(second) ||
        FindAnyOf(second, 0, '<', '>', '"') != std::string_view::npos) {
        Refuse("malformed request line");
        return;
    }
    request = true;
    if (AddValue(msg, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, first) != ZV_SIP_OK ||
        AddValue(msg, ZV_IE_SIP_REQUEST_LINE_URI, 0, second) != ZV_SIP_OK ||
        AddValue(msg, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, third) != ZV_SIP_OK) {
        RefuseForSize("request line not stored", "Request-URI");
        return;
    }
    kind = ZV_EVENT_SIP_MESSAGE_REQUEST;
    code = sip_MethodCode(msg.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD));
}

int BodyKindOf(std::string_view contentType)
{
    size_t semi = FindChar(contentType, ';');
    std::string_view media = Trim(contentType.substr(0, semi == std::string_view::npos ? contentType.size() : semi));
    if (EqualsNoCase(media, "application/sdp"))
        return kBodySDP;
    if (EqualsNoCase(media, "application/dtmf-relay") || EqualsNoCase(media, "application/dtmf"))
        return kBodyDTMF;
    if (EqualsNoCase(media, "application/simple-message-summary"))
        return kBodySummary;
    if (EqualsNoCase(media, "message/sipfrag"))
        return kBodyFrag;
    if (EqualsNoCase(media, "application/pidf+xml") || EqualsNoCase(media, "application/dialog-info+xml"))
        return kBodyXML;
    if (EqualsNoCase(media, "text/plain"))
        return kBodyText;
    return kBodySkip;
}

void CParser::Header(std::string_view text)
{
    // Names are short: the colon is mostly within the first sixteen bytes.
    size_t colon = 0;
    if (text.size() >= 16) {
        unsigned m = (unsigned)_mm_movemask_epi8(
            _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data())), _mm_set1_epi8(':')));
        colon = m ? (size_t)__builtin_ctz(m) : 16;
    }
    while (colon < text.size() && text[colon] != ':')
        colon++;
    if (colon == text.size())
        return;
    // The line starts with the name (lines are trimmed), so the name's bytes start the line.
    const HeaderRow* h = FindHeader(Trim(text.substr(0, colon)), text.size());
    if (!h)
        return;
    std::string_view value = Trim(text.substr(colon + 1));
    const char* reason = nullptr;
    switch (h->kind) {
    case kWhole:
        AddValue(msg, h->element, 0, value);
        break;
    case kParty:
        ReadParty(msg, value, h->element, h->second);
        break;
    case kCSeq:
        ReadCSeq(msg, value);
        break;
    case kVia:
        if (!ReadVia(msg, value, &reason)) {
            if (IsSizeReason(reason))
                RefuseForSize(reason, "Via");
            else
                Refuse(reason);
        }
        break;
    case kList:
        if (!ReadList(msg, value, h->element, &reason)) {
            if (IsSizeReason(reason))
                RefuseForSize(reason, h->name.data());  // the table's names are whole literals
            else
                Refuse(reason);
        }
        break;
    case kChallenge:
        ReadChallenge(msg, value, h->element);
        break;
    case kCredentials:
        ReadCredentials(msg, value, h->element);
        break;
    case kContentType:
        if (!haveType && AddValue(msg, h->element, 0, value) == ZV_SIP_OK) {
            haveType = true;
            bodyKind = BodyKindOf(value);
        }
        break;
    case kContentLength: {
        uint64_t n = 0;
        bool digits = !value.empty();
        for (char c : value) {
            if (c < '0' || c > '9') {
                digits = false;
                break;
            }
            n = n * 10 + (uint64_t)(c - '0');
            if (n > 0xffffffffu)
                n = 0x100000000u;  // more than any text: refused as such below
        }
        if (!digits) {
            Refuse("malformed Content-Length");
        } else if (haveLength && n != length) {
            Refuse("Content-Length values disagree");
        } else if (!haveLength) {
            haveLength = true;
            length = n;
            AddValue(msg, h->element, 0, value);
        }
        break;
    }
    }
}

const char* CParser::Body(const char* p, const char* end, bool complete)
{
    size_t left = (size_t)(end - p);
    if (!complete) {
        // The text ended inside the header section.
        if (framing == ZV_SIP_FRAMING_STREAM)
            Refuse("message ends before the empty line after its headers");
        else if (haveLength && length > 0)
            Refuse("Content-Length longer than the data");
        return end;
    }
    size_t n = 0;
    if (haveLength) {
        if (length > left) {
            CZVLogInterface::Log(2, "SIP Content-Length %llu, but %zu bytes follow the headers",
                                 (unsigned long long)length, left);
            Refuse("Content-Length longer than the data");
            return end;
        }
        n = (size_t)length;
    } else if (framing == ZV_SIP_FRAMING_DATAGRAM) {
        n = left;  // without a length, the body is the rest of the datagram
    }
    if (!refusal && n > 0 && kind != 0)
        ReadBody(p, n);
    return p + n;
}

void CParser::ReadBody(const char* body, size_t n)
{
    int mode = bodyKind;
    if (mode == kBodyText && strcmp(msg.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), "MESSAGE") != 0)
        mode = kBodySkip;
    if (mode == kBodySkip)
        return;  // an unknown kind (multipart, ...) or no Content-Type: passed over whole
    if (mode == kBodyXML || mode == kBodyText) {
        // Kept as received: line ends and blanks belong to the text.
        AddValue(msg, mode == kBodyXML ? ZV_IE_SIP_XML_BODY : ZV_IE_SIP_MESSAGE_TEXT, 0, std::string_view(body, n));
        return;
    }
    ReadLines(body, n, mode);
}

void CParser::ReadLines(const char* body, size_t n, int mode)
{
    const char* p = body;
    const char* end = body + n;
    int sdpState = 0;
    bool fragDone = false;
    while (p < end) {
        PhysLine l = ReadLine(p, end);
        p = l.next;
        if (l.start == l.end)
            continue;
        if (IsPlainLine(l.start, l.end)) {
            // Nothing to squeeze: read where it stands, as long as a squeezed line could be.
            if ((size_t)(l.end - l.start) <= kLineMax)
                BodyLine(mode, std::string_view(l.start, (size_t)(l.end - l.start)), sdpState, fragDone);
            continue;
        }
        line.Reset(false);
        line.Add(l.start, l.end);
        if (line.View().empty())
            continue;
        if (line.overflow || line.control) {
            CZVLogInterface::Log(2, "SIP body line not read: too long or holds a control character");
            continue;
        }
        BodyLine(mode, line.View(), sdpState, fragDone);
    }
}

void CParser::BodyLine(int mode, std::string_view text, int& sdpState, bool& fragDone)
{
    if (mode == kBodySDP) {
        msg.ParseSDPLine(text, sdpState);
        return;
    }
    if (text.size() > kBodyLineMax)
        return;
    if (mode == kBodyFrag) {
        // The status line of the fragment: version, code, reason phrase.
        if (fragDone)
            return;
        fragDone = true;
        size_t sp1 = FindChar(text, ' ');
        AddValue(msg, ZV_IE_SIP_FRAG_SIP_VERSION, 0, text.substr(0, sp1));
        if (sp1 == std::string_view::npos)
            return;
        size_t sp2 = FindChar(text, ' ', sp1 + 1);
        AddValue(msg, ZV_IE_SIP_FRAG_SIP_CODE, 0, text.substr(sp1 + 1, sp2 == std::string_view::npos ? sp2 : sp2 - sp1 - 1));
        if (sp2 != std::string_view::npos)
            AddValue(msg, ZV_IE_SIP_FRAG_SIP_CODE_TXT, 0, text.substr(sp2 + 1));
        return;
    }
    const char sep = mode == kBodyDTMF ? '=' : ':';
    size_t at = FindChar(text, sep);
    if (at == std::string_view::npos)
        return;
    std::string_view key = Trim(text.substr(0, at)), value = text.substr(at + 1);
    uint32_t type = 0;
    if (mode == kBodyDTMF) {
        if (EqualsNoCase(key, "Signal") || EqualsNoCase(key, "d"))
            type = ZV_IE_DTMF_RELAY_SIGNAL;
        else if (EqualsNoCase(key, "Duration") || EqualsNoCase(key, "t"))
            type = ZV_IE_DTMF_RELAY_DURATION;
    } else {
        if (EqualsNoCase(key, "Messages-Waiting"))
            type = ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING;
        else if (EqualsNoCase(key, "Message-Account"))
            type = ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT;
        else if (EqualsNoCase(key, "Voice-Message"))
            type = ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG;
    }
    if (type)
        AddValue(msg, type, 0, Trim(value));
}

}  // namespace

const char* sip_msg::Parse(const char* text, ZVSIPEvent* event, int framing, const char** tooLong)
{
    if (tooLong)
        *tooLong = nullptr;
    Clear();
    if (event) {
        event->kind = 0;
        event->code = 0;
    }
    if (!text)
        return text;
    // Elements are put in place once the text is read (EndArrivalOrder), on every way out.
    struct CArrival {
        sip_msg& m;
        explicit CArrival(sip_msg& msg) : m(msg) { m.BeginArrivalOrder(); }
        ~CArrival() { m.EndArrivalOrder(); }
    } arrival(*this);
    ZV_NOT_ZEROED CParser parser(*this, framing);
    parser.keepTooLong = tooLong != nullptr;
    const char* next = parser.Run(text);
    if (tooLong)
        *tooLong = parser.TooLong();
    if (event) {
        if (parser.Refused()) {
            *event = ZVSIPEvent();  // a refused message leaves no trace in the record
        } else {
            event->kind = parser.kind;
            event->code = parser.code;
        }
    }
    return next;
}
