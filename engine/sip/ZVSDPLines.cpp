// SDP text in and out of a message's SDP elements: one received line at a time into elements, and
// the whole body back out of them.
//
// Media blocks: the first audio m= line keeps its formats in ZV_IE_SIP_PAYLOAD and its a= lines
// (with those of the session part before any m= line) in ZV_IE_SDP_MEDIA_ATTR_RTPMAP; the first
// video line uses ZV_IE_SDP_VIDEO_PAYLOAD and ZV_IE_SDP_VIDEO_ATTR; every other m= line (a second
// audio line, image, application, ...) keeps its a= lines in ZV_IE_SDP_MEDIA_BLOCK_ATTR + its
// index. ZV_IE_SDP_MEDIA_FORMATS holds the format list of every line. A c= line goes to index 0 of
// the connection elements (the session's, else the body's first) and, inside a media block, also
// to ZV_SDP_MEDIA_CONNECTION_BASE + the line's index; the writer puts such a block's c= back
// after its m= line.
#include "ZVSDPLines.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ZVLog.h"
#include "ZVSIPMessage.h"
#include "ZVSIPWriterParts.h"

namespace {

// The parser's media kind: which element the next a= line goes to.
constexpr int kKindAudio = 0;
constexpr int kKindVideo = 1;
constexpr int kKindBlockBase = 2;  // + line index
constexpr int kKindDiscard = -1;

// The blank-separated fields of a line, as views into it; fields beyond the first kMax are
// not kept (no SDP line of ours or of a peer's comes near it).
class CFields {
public:
    static constexpr size_t kMax = 128;
    explicit CFields(std::string_view text)
    {
        const char* p = text.data();
        const char* const end = p + text.size();
        for (;;) {
            while (p < end && (*p == ' ' || *p == '\t'))
                p++;
            if (p == end || n == kMax)
                break;
            const char* start = p;
            while (p < end && *p != ' ' && *p != '\t')
                p++;
            starts[n] = start;
            lengths[n++] = (size_t)(p - start);
        }
    }
    size_t size() const { return n; }
    std::string_view operator[](size_t i) const { return std::string_view(starts[i], lengths[i]); }

private:
    // Plain arrays, written up to n and read below it: no construction of all kMax slots for a
    // line of a few fields.
    const char* starts[kMax];
    size_t lengths[kMax];
    size_t n = 0;
};

int AddView(sip_msg& msg, uint32_t type, int index, std::string_view v)
{
    return msg.AddIEText(type, index, v.data(), v.size());
}

bool IsNoCase(std::string_view v, const char* word)
{
    return v.size() == strlen(word) && strncasecmp(v.data(), word, v.size()) == 0;
}

// Index of the first m= line of the media type (case-insensitive), below limit; -1 when none.
int FirstLineOf(const sip_msg& msg, const char* mediaType, int limit)
{
    sip_ie* types = msg.FindIE(ZV_IE_SDP_MEDIA_TYPE);
    if (!types)
        return -1;
    for (int i = 0; i < limit && types->HasValue(i); i++)
        if (strcasecmp(types->GetValue(i), mediaType) == 0)
            return i;
    return -1;
}

uint32_t AttrElementOf(int kind)
{
    if (kind == kKindAudio)
        return ZV_IE_SDP_MEDIA_ATTR_RTPMAP;
    if (kind == kKindVideo)
        return ZV_IE_SDP_VIDEO_ATTR;
    return ZV_IE_SDP_MEDIA_BLOCK_ATTR + (uint32_t)(kind - kKindBlockBase);
}

void ParseMediaLine(sip_msg& msg, std::string_view value, int& kind)
{
    CFields f(value);
    if (f.size() < 3)
        return;
    int line = msg.CountIEValues(ZV_IE_SDP_MEDIA_TYPE);
    // The a= lines of a line that cannot be stored belong to no block we keep.
    if (line >= ZV_SIP_IE_MAX_VALUES || AddView(msg, ZV_IE_SDP_MEDIA_TYPE, line, f[0]) != ZV_SIP_OK) {
        CZVLogInterface::Log(2, "SDP m= line %d dropped: [%.*s]", line, (int)value.size(), value.data());
        kind = kKindDiscard;
        return;
    }
    bool audio = IsNoCase(f[0], "audio"), video = IsNoCase(f[0], "video");
    uint32_t formatsElement = 0;
    if (audio && FirstLineOf(msg, "audio", line) < 0) {
        kind = kKindAudio;
        formatsElement = ZV_IE_SIP_PAYLOAD;
    } else if (video && FirstLineOf(msg, "video", line) < 0) {
        kind = kKindVideo;
        formatsElement = ZV_IE_SDP_VIDEO_PAYLOAD;
    } else {
        kind = kKindBlockBase + line;
    }
    size_t slash = f[1].find('/');
    if (slash == std::string_view::npos) {
        AddView(msg, ZV_IE_SDP_MEDIA_PORT, line, f[1]);
    } else {
        AddView(msg, ZV_IE_SDP_MEDIA_PORT, line, f[1].substr(0, slash));
        std::string_view count = f[1].substr(slash + 1);
        size_t more = count.find('/');
        if (more != std::string_view::npos)
            count = count.substr(0, more);
        AddView(msg, ZV_IE_SDP_MEDIA_NUMBER_OF_PORTS, line, count);
    }
    AddView(msg, ZV_IE_SDP_MEDIA_TRANSPORT, line, f[2]);
    std::string formats;
    for (size_t k = 3; k < f.size(); k++) {
        if (formatsElement && k - 3 < (size_t)ZV_SIP_IE_MAX_VALUES)
            msg.PutIE(formatsElement, (int)(k - 3), std::string(f[k]).c_str());
        if (!formats.empty())
            formats += ' ';
        formats += f[k];
    }
    if (!formats.empty())
        AddView(msg, ZV_IE_SDP_MEDIA_FORMATS, line, formats);
}

class CSDPWriter {
public:
    CSDPWriter(const sip_msg& m, std::string& o) : msg(m), out(o), ies(m) {}

    // 0, ZV_SDP_MISSING or ZV_SDP_REFUSED.
    int Write();

private:
    bool Has(uint32_t type, int index = 0) const { return ies.Has(type, index); }
    const char* Value(uint32_t type, int index = 0) const
    {
        const char* v = ies.Value(type, index);
        return v ? v : "";
    }
    bool Put(uint32_t type, int index = 0)
    {
        if (sip_WireAppend(out, Value(type, index), type, index))
            return true;
        refused = true;
        return false;
    }
    // "<prefix>" and the values of the types at index 0 separated by blanks, CR LF.
    bool Line(const char* prefix, const uint32_t* types, int n);
    bool Block(uint32_t attrType);
    bool MediaConnection(int line);
    bool FormatList(uint32_t payloadType, uint32_t attrType);

    const sip_msg& msg;
    std::string& out;
    CIEIndex ies;
    bool refused = false;
};

bool CSDPWriter::Line(const char* prefix, const uint32_t* types, int n)
{
    for (int k = 0; k < n; k++)
        if (!Has(types[k]))
            return false;
    out += prefix;
    for (int k = 0; k < n; k++) {
        if (k > 0)
            out += ' ';
        if (!Put(types[k]))
            return false;
    }
    out += "\r\n";
    return true;
}

// The c= of a media block that has one of its own.
bool CSDPWriter::MediaConnection(int line)
{
    const int index = ZV_SDP_MEDIA_CONNECTION_BASE + line;
    if (index >= ZV_SIP_IE_MAX_VALUES || !Has(ZV_IE_SDP_CONNECTION_ADDRESS, index))
        return true;
    static const uint32_t kConnection[] = {ZV_IE_SDP_CONNECTION_NETWORK_TYPE, ZV_IE_SDP_CONNECTION_ADDRESS_TYPE,
                                           ZV_IE_SDP_CONNECTION_ADDRESS};
    out += "c=";
    for (int k = 0; k < 3; k++) {
        if (k > 0)
            out += ' ';
        if (!Put(kConnection[k], index))
            return false;
    }
    out += "\r\n";
    return true;
}

bool CSDPWriter::Block(uint32_t attrType)
{
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && Has(attrType, i); i++) {
        out += "a=";
        if (!Put(attrType, i))
            return false;
        out += "\r\n";
    }
    return true;
}

// The formats of a first audio or video line: the payload element's values, else the payload
// numbers of the block's rtpmap attributes.
bool CSDPWriter::FormatList(uint32_t payloadType, uint32_t attrType)
{
    if (Has(payloadType)) {
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && Has(payloadType, i); i++) {
            out += ' ';
            if (!Put(payloadType, i))
                return false;
        }
        return true;
    }
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && Has(attrType, i); i++) {
        int pt = sdp_ParseRtpmapPayload(Value(attrType, i));
        if (pt >= 0) {
            out += ' ';
            out += std::to_string(pt);
        }
    }
    return true;
}

int CSDPWriter::Write()
{
    static const uint32_t kVersion[] = {ZV_IE_SDP_VERSION};
    static const uint32_t kOwner[] = {ZV_IE_SDP_OWNER_USERNAME,     ZV_IE_SDP_OWNER_SESSION_ID,
                                      ZV_IE_SDP_OWNER_SESSION_VERSION, ZV_IE_SDP_OWNER_NETWORK_TYPE,
                                      ZV_IE_SDP_OWNER_ADDRESS_TYPE, ZV_IE_SDP_OWNER_ADDRESS};
    static const uint32_t kSession[] = {ZV_IE_SDP_SESSION_NAME};
    static const uint32_t kConnection[] = {ZV_IE_SDP_CONNECTION_NETWORK_TYPE, ZV_IE_SDP_CONNECTION_ADDRESS_TYPE,
                                           ZV_IE_SDP_CONNECTION_ADDRESS};
    static const uint32_t kTime[] = {ZV_IE_SDP_TIMESTAMP_START, ZV_IE_SDP_TIMESTAMP_STOP};
    auto fail = [&]() { return refused ? ZV_SDP_REFUSED : ZV_SDP_MISSING; };

    if (!Line("v=", kVersion, 1) || !Line("o=", kOwner, 6))
        return fail();
    if (Has(ZV_IE_SDP_SESSION_NAME)) {
        if (!Line("s=", kSession, 1))
            return fail();
    } else {
        out += "s= \r\n";  // the session name may not be empty; a blank stands for none
    }
    if (!Line("c=", kConnection, 3) || !Line("t=", kTime, 2))
        return fail();

    int lines = msg.CountIEValues(ZV_IE_SDP_MEDIA_TYPE);
    if (lines == 0)
        return ZV_SDP_MISSING;
    const int firstAudio = FirstLineOf(msg, "audio", lines), firstVideo = FirstLineOf(msg, "video", lines);
    for (int i = 0; i < lines; i++) {
        if (!Has(ZV_IE_SDP_MEDIA_PORT, i) || !Has(ZV_IE_SDP_MEDIA_TRANSPORT, i))
            return ZV_SDP_MISSING;
        out += "m=";
        if (!Put(ZV_IE_SDP_MEDIA_TYPE, i))
            return fail();
        out += ' ';
        if (!Put(ZV_IE_SDP_MEDIA_PORT, i))
            return fail();
        if (Has(ZV_IE_SDP_MEDIA_NUMBER_OF_PORTS, i)) {
            out += '/';
            if (!Put(ZV_IE_SDP_MEDIA_NUMBER_OF_PORTS, i))
                return fail();
        }
        out += ' ';
        if (!Put(ZV_IE_SDP_MEDIA_TRANSPORT, i))
            return fail();

        const char* type = Value(ZV_IE_SDP_MEDIA_TYPE, i);
        const uint32_t ownBlock = ZV_IE_SDP_MEDIA_BLOCK_ATTR + (uint32_t)i;
        uint32_t payloads = 0, attrs = ownBlock;
        if (i == firstAudio) {
            payloads = ZV_IE_SIP_PAYLOAD;
            attrs = ZV_IE_SDP_MEDIA_ATTR_RTPMAP;
        } else if (i == firstVideo) {
            payloads = ZV_IE_SDP_VIDEO_PAYLOAD;
            attrs = ZV_IE_SDP_VIDEO_ATTR;
        } else if (!Has(ZV_IE_SDP_MEDIA_FORMATS, i) && !Has(ownBlock)) {
            // A line built without a block of its own shares the block of its kind.
            if (strcasecmp(type, "audio") == 0) {
                payloads = ZV_IE_SIP_PAYLOAD;
                attrs = ZV_IE_SDP_MEDIA_ATTR_RTPMAP;
            } else if (strcasecmp(type, "video") == 0) {
                payloads = ZV_IE_SDP_VIDEO_PAYLOAD;
                attrs = ZV_IE_SDP_VIDEO_ATTR;
            }
        }
        if (payloads) {
            if (!FormatList(payloads, attrs))
                return fail();
        } else if (Has(ZV_IE_SDP_MEDIA_FORMATS, i)) {
            out += ' ';
            if (!Put(ZV_IE_SDP_MEDIA_FORMATS, i))
                return fail();
        }
        out += "\r\n";
        if (!MediaConnection(i) || !Block(attrs))
            return fail();
    }
    return 0;
}

}  // namespace

int sdp_FindMediaLine(const sip_msg& msg, const char* mediaType)
{
    return mediaType ? FirstLineOf(msg, mediaType, ZV_SIP_IE_MAX_VALUES) : -1;
}

int sdp_ConnectionIndex(const sip_msg& msg, int line)
{
    if (line < 0 || ZV_SDP_MEDIA_CONNECTION_BASE + line >= ZV_SIP_IE_MAX_VALUES)
        return 0;
    const int own = ZV_SDP_MEDIA_CONNECTION_BASE + line;
    return msg.HasIEValue(ZV_IE_SDP_CONNECTION_ADDRESS, own) ? own : 0;
}

int sdp_ParseRtpmapPayload(const char* attribute)
{
    if (!attribute || strncmp(attribute, "rtpmap:", 7) != 0)
        return -1;
    const char* p = attribute + 7;
    if (*p == ' ')
        p++;
    int value = 0, digits = 0;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        if (++digits > 3)
            return -1;
        p++;
    }
    if (digits == 0 || *p != ' ' || value > 127)
        return -1;
    return value;
}

bool sdp_AttrMatchesPayload(const char* attribute, const char* name, int payload)
{
    if (!attribute || !name || payload < 0)
        return false;
    size_t n = strlen(name);
    if (strncmp(attribute, name, n) != 0)
        return false;
    const char* p = attribute + n;
    if (*p == ' ')
        p++;
    char* end = nullptr;
    if (*p < '0' || *p > '9')
        return false;
    long value = strtol(p, &end, 10);
    return value == payload && *end == ' ';
}

int sip_msg::ParseSDPLine(const char* line, int& mediaKind)
{
    if (!line)
        return -1;
    return ParseSDPLine(std::string_view(line), mediaKind);
}

int sip_msg::ParseSDPLine(std::string_view line, int& mediaKind)
{
    // A line ends at a NUL, as a C string would.
    if (memchr(line.data(), '\0', line.size()))
        line = line.substr(0, strlen(line.data()));
    if (line.size() < 2 || line[1] != '=')
        return -1;
    const std::string_view value = line.substr(2);
    switch (line[0]) {
    case 'v':
        AddView(*this, ZV_IE_SDP_VERSION, 0, value);
        return 0;
    case 's':
        AddView(*this, ZV_IE_SDP_SESSION_NAME, 0, value);
        return 0;
    case 'o': {
        static const uint32_t kOwner[] = {ZV_IE_SDP_OWNER_USERNAME,     ZV_IE_SDP_OWNER_SESSION_ID,
                                          ZV_IE_SDP_OWNER_SESSION_VERSION, ZV_IE_SDP_OWNER_NETWORK_TYPE,
                                          ZV_IE_SDP_OWNER_ADDRESS_TYPE, ZV_IE_SDP_OWNER_ADDRESS};
        CFields f(value);
        for (size_t k = 0; k < 6 && k < f.size(); k++)
            if (AddView(*this, kOwner[k], 0, f[k]) != ZV_SIP_OK)
                break;
        return 0;
    }
    case 'c': {
        static const uint32_t kConn[] = {ZV_IE_SDP_CONNECTION_NETWORK_TYPE, ZV_IE_SDP_CONNECTION_ADDRESS_TYPE,
                                         ZV_IE_SDP_CONNECTION_ADDRESS};
        CFields f(value);
        if (f.size() < 3 || mediaKind == kKindDiscard)
            return 0;
        // Index 0 holds the session's c= (or the body's first one when the session has none), so
        // that the writer and every reader of one address keep working; a media block's own c=
        // is kept beside it at 1 + its line. The first c= of a place wins.
        auto store = [&](int index) {
            if (HasIEValue(ZV_IE_SDP_CONNECTION_ADDRESS, index))
                return;
            for (size_t k = 0; k < 3; k++)
                PutIE(kConn[k], index, std::string(f[k]).c_str());
        };
        store(0);
        const int lines = CountIEValues(ZV_IE_SDP_MEDIA_TYPE);
        if (lines > 0 && ZV_SDP_MEDIA_CONNECTION_BASE + lines - 1 < ZV_SIP_IE_MAX_VALUES)
            store(ZV_SDP_MEDIA_CONNECTION_BASE + lines - 1);
        return 0;
    }
    case 't': {
        CFields f(value);
        if (f.size() > 0)
            AddView(*this, ZV_IE_SDP_TIMESTAMP_START, 0, f[0]);
        if (f.size() > 1)
            AddView(*this, ZV_IE_SDP_TIMESTAMP_STOP, 0, f[1]);
        return 0;
    }
    case 'm':
        ParseMediaLine(*this, value, mediaKind);
        return 0;
    case 'a': {
        if (mediaKind < kKindAudio || mediaKind >= kKindBlockBase + ZV_SIP_IE_MAX_VALUES)
            return 0;
        uint32_t element = AttrElementOf(mediaKind);
        int next = CountIEValues(element);
        if (next < ZV_SIP_IE_MAX_VALUES)
            AddView(*this, element, next, value);
        return 0;
    }
    case 'i':
    case 'u':
    case 'e':
    case 'p':
    case 'b':
    case 'z':
    case 'k':
    case 'r':
        return 0;
    default:
        return -1;
    }
}

int sdp_EncodeBody(const sip_msg& message, std::string& body)
{
    std::string text;
    text.reserve(512);
    CSDPWriter w(message, text);
    int r = w.Write();
    if (r == 0)
        body.swap(text);
    return r;
}

int sip_msg::EncodeSDP(ZVAPI::CString& out) const
{
    std::string body;
    if (sdp_EncodeBody(*this, body) != 0)
        return -1;
    return out.Assign(body.c_str()) ? 0 : -1;
}
