// STUN messages: random numbers, server texts, building, encoding and parsing.
#include <arpa/inet.h>
#include <sys/random.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "ZVAddress.h"
#include "ZVLog.h"
#include "ZVStun.h"
#include "ZVString.h"

namespace {

// Turns STUN messages into bytes and back, and reads server names into endpoints.
// stun_BuildBindingRequest fills a zeroed stun_Message, stun_EncodeMessage writes the attributes
// whose flags are set through a bounded Writer, and stun_ParseMessage walks a datagram and passes
// each attribute to ParseAttribute, which sets the same flags. One bad attribute rejects the whole
// datagram, so a parsed message may be used only after a true result. The state kept between calls
// is a per-thread fallback generator for stun_Rand.
enum : uint16_t {
    kMappedAddress = 0x0001,
    kResponseAddress = 0x0002,
    kChangeRequest = 0x0003,
    kSourceAddress = 0x0004,
    kChangedAddress = 0x0005,
    kUsername = 0x0006,
    kPassword = 0x0007,
    kMessageIntegrity = 0x0008,
    kErrorCode = 0x0009,
    kUnknownAttributes = 0x000A,
    kReflectedFrom = 0x000B,
    kXorOnly = 0x0021,
    kXorMappedAddress = 0x8020,
    kServerName = 0x8022,
    kSecondaryAddress = 0x8050,
};

// Assembled byte by byte, so p needs no alignment and the result doesn't depend on the host's byte
// order: 0x1F 0x90 gives 8080.
uint16_t Read16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t Read32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The value is a pad byte, a family byte, two bytes of port and four of address. On an unsupported
// family the pad and family are already stored, but port and address are left as they were.
bool ParseAddress(const uint8_t* p, unsigned length, stun_AddressAttr* out)
{
    if (length != 8) {
        CZVLogInterface::Log(4, "hdrLen wrong for Address");
        return false;
    }
    out->pad = p[0];
    out->family = p[1];
    if (out->family == 2) {
        CZVLogInterface::Log(4, "ipv6 not supported");
        return false;
    }
    if (out->family != 1) {
        CZVLogInterface::Log(4, "bad address family: %d", out->family);
        return false;
    }
    out->ipv4.port = Read16(p + 2);
    out->ipv4.address = Read32(p + 4);
    return true;
}

// Lengths of 256 and up would leave no room for the terminator; with the multiple-of-4 rule the
// longest accepted value is 252. sizeValue counts the sender's padding: a five-letter name sent as
// 8 bytes gets size 8, although strlen stops at the first zero.
bool ParseString(const uint8_t* p, unsigned length, stun_StringAttr* out)
{
    if (length >= 256) {
        CZVLogInterface::Log(4, "String is too large");
        return false;
    }
    if (length % 4 != 0) {
        CZVLogInterface::Log(4, "Bad length string %u", length);
        return false;
    }
    std::memcpy(out->value, p, length);
    out->value[length] = '\0';
    out->sizeValue = (uint16_t)length;
    return true;
}

// The flag of an attribute is set before its value is checked, so after a failure a flag may stand
// beside an unfilled field. A repeated attribute overwrites the earlier one.
bool ParseAttribute(uint16_t type, const uint8_t* p, unsigned length, stun_Message* m, bool verbose, bool* known)
{
    *known = true;
    switch (type) {
    case kMappedAddress: m->hasMappedAddress = true; return ParseAddress(p, length, &m->mappedAddress);
    case kResponseAddress: m->hasResponseAddress = true; return ParseAddress(p, length, &m->responseAddress);
    case kChangeRequest:
        m->hasChangeRequest = true;
        if (length != 4) {
            CZVLogInterface::Log(4, "hdr length = %u expecting 4: Incorrect size for ChangeRequest", length);
            return false;
        }
        m->changeRequest = Read32(p);
        return true;
    case kSourceAddress: m->hasSourceAddress = true; return ParseAddress(p, length, &m->sourceAddress);
    case kChangedAddress: m->hasChangedAddress = true; return ParseAddress(p, length, &m->changedAddress);
    case kUsername: m->hasUsername = true; return ParseString(p, length, &m->username);
    case kPassword: m->hasPassword = true; return ParseString(p, length, &m->password);
    case kMessageIntegrity:
        m->hasMessageIntegrity = true;
        if (length != 20) {
            CZVLogInterface::Log(4, "MessageIntegrity must be 20 bytes");
            return false;
        }
        std::memcpy(m->messageIntegrity, p, 20);
        return true;
    case kErrorCode: {
        m->hasErrorCode = true;
        if (length > 261) {
            CZVLogInterface::Log(4, "head on Error too large");
            return false;
        }
        // The four fixed bytes must be there before they are read; a shorter length would also
        // make length - 4 wrap to a huge count.
        if (length < 4)
            return false;
        m->errorCode.pad = Read16(p);
        // The class sits in the low three bits and the number is the rest of the code: error 420
        // arrives as class 4, number 20.
        m->errorCode.errorClass = p[2] & 0x7;
        m->errorCode.number = p[3];
        // The reason is cut to its field, terminator included.
        unsigned reason = length - 4;
        // The longest accepted value, 261 bytes, has 257 bytes of reason, of which 255 are kept.
        if (reason > sizeof(m->errorCode.reason) - 1)
            reason = sizeof(m->errorCode.reason) - 1;
        std::memcpy(m->errorCode.reason, p + 4, reason);
        m->errorCode.reason[reason] = '\0';
        m->errorCode.sizeReason = (uint16_t)reason;
        return true;
    }
    case kUnknownAttributes:
        m->hasUnknownAttributes = true;
        // Sixteen bytes are eight 16-bit types, which is all attrType holds; a length of 12 gives
        // six.
        if (length % 4 != 0 || length > 16)
            return false;
        m->unknownAttributes.numAttributes = (uint16_t)(length / 2);
        for (unsigned i = 0; i < length / 2; i++)
            m->unknownAttributes.attrType[i] = Read16(p + 2 * i);
        return true;
    case kReflectedFrom: m->hasReflectedFrom = true; return ParseAddress(p, length, &m->reflectedFrom);
    // Presence is the whole message here; any value bytes are stepped over by the caller.
    case kXorOnly: m->xorOnly = true; return true;
    // Stored as received, still XORed, so it can't be used like mappedAddress.
    case kXorMappedAddress: m->hasXorMappedAddress = true; return ParseAddress(p, length, &m->xorMappedAddress);
    case kServerName: m->hasServerName = true; return ParseString(p, length, &m->serverName);
    case kSecondaryAddress: m->hasSecondaryAddress = true; return ParseAddress(p, length, &m->secondaryAddress);
    default:
        *known = false;
        if (verbose)
            CZVLogInterface::Log(4, "Unknown attribute: %u", type);
        // Unknown types from 0x8000 up are optional and skipped; one below that, such as 0x7FFF,
        // makes the whole message fail.
        return type >= 0x8000;
    }
}

const char* AttributeName(uint16_t type)
{
    switch (type) {
    case kMappedAddress: return "MappedAddress";
    case kResponseAddress: return "ResponseAddress";
    case kChangeRequest: return "ChangeRequest";
    case kSourceAddress: return "SourceAddress";
    case kChangedAddress: return "ChangedAddress";
    case kUsername: return "Username";
    case kPassword: return "Password";
    case kMessageIntegrity: return "MessageIntegrity";
    case kErrorCode: return "ErrorCode";
    case kUnknownAttributes: return "UnknownAttribute";
    case kReflectedFrom: return "ReflectedFrom";
    case kXorMappedAddress: return "XorMappedAddress";
    case kServerName: return "ServerName";
    case kSecondaryAddress: return "secondaryAddress";
    default: return "attribute";
    }
}

// Appends type, length and value when it fits; false otherwise.
struct Writer {
    // The caller's buffer, not owned.
    char* out;
    unsigned size;
    // Never exceeds size, so size - used in Put can't wrap.
    unsigned used = 0;
    // Writes all n bytes or none. The methods built on it can stop halfway, leaving a header
    // without its value, so after a false the message must be dropped, as stun_EncodeMessage does
    // by returning 0.
    bool Put(const void* data, unsigned n)
    {
        if (n > size - used)
            return false;
        std::memcpy(out + used, data, n);
        used += n;
        return true;
    }
    bool Put16(uint16_t v)
    {
        uint16_t n = htons(v);
        return Put(&n, 2);
    }
    bool Put32(uint32_t v)
    {
        uint32_t n = htonl(v);
        return Put(&n, 4);
    }
    bool Header(uint16_t type, unsigned length) { return Put16(type) && Put16((uint16_t)length); }
    bool Address(uint16_t type, const stun_AddressAttr& a)
    {
        // A zero family, as in a zero-filled message, goes out as 1 (IPv4), since ParseAddress
        // accepts no other.
        uint8_t head[2] = {0, a.family ? a.family : (uint8_t)1};
        return Header(type, 8) && Put(head, 2) && Put16(a.ipv4.port) && Put32(a.ipv4.address);
    }
    bool String(uint16_t type, const stun_StringAttr& s)
    {
        unsigned n = s.sizeValue < sizeof(s.value) ? s.sizeValue : (unsigned)sizeof(s.value) - 1;
        // Rounds up to a multiple of 4, as ParseString demands: 5 becomes 8 with three zero bytes
        // added, and 8 stays 8.
        unsigned padded = (n + 3) & ~3u;
        static const char zeros[4] = {};
        return Header(type, padded) && Put(s.value, n) && Put(zeros, padded - n);
    }
};

void SetString(stun_StringAttr* s, const char* text)
{
    ZVStrCopyN(s->value, sizeof(s->value), text);
    // Measured on the copy, so the size matches what the field holds even if text was longer.
    s->sizeValue = (uint16_t)strlen(s->value);
}

}  // namespace

uint32_t stun_Rand()
{
    uint32_t r = 0;
    // An error or a short read both fall through to the generator below.
    if (getrandom(&r, sizeof(r), 0) == (ssize_t)sizeof(r))
        return r;
    // On the heap, made on first use: a 5 KB generator inside the threads' static storage would
    // push the small per-thread fields the media tick reads onto a page of their own.
    static thread_local std::unique_ptr<std::mt19937> fallback;
    if (!fallback)
        fallback = std::make_unique<std::mt19937>(std::random_device{}());
    return (uint32_t)(*fallback)();
}

// Keeps 14 random bits and sets the next one: 0x12345 becomes 0x2345, then 0x6345 (25413). The top
// is 32767, so the port + 1 that stun_NatType opens is in range too.
uint16_t stun_RandomPort() { return (uint16_t)((stun_Rand() & 0x3FFF) | 0x4000); }

// Works on a copy, which it cuts at the first colon. address and port are written only on success.
bool stun_ParseHostName(const char* text, uint32_t* address, uint16_t* port, uint16_t defaultPort)
{
    if (!text || !address || !port)
        return false;
    char host[512];
    ZVStrCopyN(host, sizeof(host), text);
    long portNumber = defaultPort;
    if (char* colon = strchr(host, ':')) {
        *colon = '\0';
        char* end = nullptr;
        long v = strtol(colon + 1, &end, 10);
        // Text after the digits brings back the default port, so "5000x" counts as no port. An
        // empty port reads as 0 and is refused by the range check.
        portNumber = (end && *end) ? defaultPort : v;
    }
    if (portNumber < 1024 || portNumber > 65534) {
        CZVLogInterface::Log(4, "STUN server port %ld out of range", portNumber);
        return false;
    }
    uint32_t network = 0;
    if (isdigit((unsigned char)host[0])) {
        // A digit-led host is an address; a malformed one is refused, never read as 255.255.255.255.
        if (!ZVParseIPv4(host, &network)) {
            CZVLogInterface::Log(4, "STUN server address %s is malformed", host);
            return false;
        }
    } else if (!host[0] || !ZVResolveHostName(host, &network)) {
        CZVLogInterface::Log(4, "error was %d", WSAGetLastError());
        return false;
    }
    *address = ntohl(network);
    *port = (uint16_t)portNumber;
    return true;
}

bool stun_ParseServerName(const char* text, stun_Endpoint* endpoint)
{
    if (!endpoint)
        return false;
    if (stun_ParseHostName(text, &endpoint->address, &endpoint->port, ZV_STUN_DEFAULT_PORT))
        return true;
    // 65535 lies above the accepted range, so it can't be mistaken for a parsed port. The address
    // is left untouched.
    endpoint->port = 0xFFFF;
    return false;
}

void stun_BuildBindingRequest(stun_Message* msg, const char* username, bool changePort, bool changeIp,
                              unsigned testNumber)
{
    // Clears every flag; the encoder would otherwise write attributes nobody filled in.
    std::memset(msg, 0, sizeof(*msg));
    msg->msgType = ZV_STUN_BINDING_REQUEST;
    for (int i = 0; i < 16; i += 4) {
        uint32_t r = stun_Rand();
        for (int b = 0; b < 4; b++)
            msg->id[i + b] = (uint8_t)(r >> (8 * b));
    }
    // Replaces one random byte, leaving 15 to tell this request from others of the same test.
    if (testNumber != 0)
        msg->id[0] = (uint8_t)testNumber;
    msg->hasChangeRequest = true;
    msg->changeRequest = (changeIp ? ZV_STUN_CHANGE_IP : 0) | (changePort ? ZV_STUN_CHANGE_PORT : 0);
    if (username && *username) {
        msg->hasUsername = true;
        SetString(&msg->username, username);
    }
}

int stun_EncodeMessage(const stun_Message& m, char* buffer, unsigned size, const char* password, bool verbose)
{
    (void)verbose;
    if (!buffer || size < 20)
        return 0;
    Writer w{buffer, size};
    // The length goes out as 0 and is filled in at the end, when the size of the attributes is
    // known.
    bool ok = w.Put16(m.msgType) && w.Put16(0) && w.Put(m.id, 16);
    if (ok && m.hasMappedAddress)
        ok = w.Address(kMappedAddress, m.mappedAddress);
    if (ok && m.hasResponseAddress)
        ok = w.Address(kResponseAddress, m.responseAddress);
    if (ok && m.hasChangeRequest)
        ok = w.Header(kChangeRequest, 4) && w.Put32(m.changeRequest);
    if (ok && m.hasSourceAddress)
        ok = w.Address(kSourceAddress, m.sourceAddress);
    if (ok && m.hasChangedAddress)
        ok = w.Address(kChangedAddress, m.changedAddress);
    if (ok && m.hasUsername)
        ok = w.String(kUsername, m.username);
    if (ok && m.hasPassword)
        ok = w.String(kPassword, m.password);
    if (ok && m.hasErrorCode) {
        // A size beyond the field drops the reason text altogether instead of cutting it.
        unsigned reason = m.errorCode.sizeReason < sizeof(m.errorCode.reason) ? m.errorCode.sizeReason : 0;
        uint8_t head[4] = {0, 0, m.errorCode.errorClass, m.errorCode.number};
        ok = w.Header(kErrorCode, 4 + reason) && w.Put(head, 4) && w.Put(m.errorCode.reason, reason);
    }
    if (ok && m.hasUnknownAttributes) {
        unsigned n = m.unknownAttributes.numAttributes > 8 ? 8 : m.unknownAttributes.numAttributes;
        ok = w.Header(kUnknownAttributes, 2 * n);
        for (unsigned i = 0; ok && i < n; i++)
            ok = w.Put16(m.unknownAttributes.attrType[i]);
    }
    if (ok && m.hasReflectedFrom)
        ok = w.Address(kReflectedFrom, m.reflectedFrom);
    if (ok && m.hasXorMappedAddress)
        ok = w.Address(kXorMappedAddress, m.xorMappedAddress);
    if (ok && m.xorOnly)
        ok = w.Header(kXorOnly, 0);
    if (ok && m.hasServerName)
        ok = w.String(kServerName, m.serverName);
    if (ok && m.hasSecondaryAddress)
        ok = w.Address(kSecondaryAddress, m.secondaryAddress);
    // No keyed hash is computed: the integrity attribute only marks that a password was given.
    if (ok && password && *password)
        ok = w.Header(kMessageIntegrity, 20) && w.Put("hmac-not-implemented", 20);
    if (!ok)
        return 0;
    // The length leaves out the 20-byte header: a request with nothing but CHANGE-REQUEST takes 28
    // bytes and carries 8.
    uint16_t length = htons((uint16_t)(w.used - 20));
    std::memcpy(buffer + 2, &length, 2);
    return (int)w.used;
}

bool stun_ParseMessage(const char* data, unsigned size, stun_Message* msg, bool verbose)
{
    if (!msg)
        return false;
    // Cleared before the data is looked at, so a refused datagram leaves nothing from an earlier
    // parse.
    std::memset(msg, 0, sizeof(*msg));
    if (verbose)
        CZVLogInterface::Log(4, "Received stun message: %u bytes", size);
    if (!data || size < 20) {
        CZVLogInterface::Log(4, "Bad message");
        return false;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(data);
    msg->msgType = Read16(p);
    msg->msgLength = Read16(p + 2);
    std::memcpy(msg->id, p + 4, 16);
    // The datagram must hold exactly one message: a length field of 8 demands 28 bytes, and
    // trailing bytes are refused.
    if ((unsigned)msg->msgLength + 20 != size) {
        CZVLogInterface::Log(4, "Message header length doesn't match message size: %u - %u", msg->msgLength, size);
        return false;
    }
    unsigned left = msg->msgLength;
    const uint8_t* at = p + 20;
    while (left > 0) {
        // An attribute header needs four bytes of its own.
        if (left < 4) {
            CZVLogInterface::Log(4, "claims attribute is larger than size of message");
            return false;
        }
        uint16_t type = Read16(at);
        unsigned length = Read16(at + 2);
        // Keeps ParseAttribute inside the datagram, as it trusts the length it is given. The sum
        // is at most 65539, so it can't wrap.
        if (4 + length > left) {
            CZVLogInterface::Log(4, "claims attribute is larger than size of message (attribute type=%u)", type);
            return false;
        }
        bool known = true;
        if (!ParseAttribute(type, at + 4, length, msg, verbose, &known)) {
            // For an unknown type ParseAttribute has done the logging itself, when verbose.
            if (known)
                CZVLogInterface::Log(4, "problem parsing %s", AttributeName(type));
            return false;
        }
        // The next header follows the value directly, with no rounding up to 4. Even an empty
        // attribute moves on by four bytes, so the loop ends.
        at += 4 + length;
        left -= 4 + length;
    }
    return true;
}
