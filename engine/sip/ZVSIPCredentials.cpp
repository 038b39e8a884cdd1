// The Authorization and Proxy-Authorization lines of a request, with the digest response of
// RFC 2617 computed from the password element. The values the writer makes up (cnonce, nc) and the
// response go back into the message, so that the same message encoded again carries the same
// credentials.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "ZVDigest.h"
#include "ZVLog.h"
#include "ZVMD5.h"
#include "ZVSIPMessage.h"
#include "ZVSIPWriterParts.h"

namespace {

// Element numbers of one credentials family, by their offset from the username element.
struct CredentialFamily {
    // Both families must number their elements in the same order, as the accessors add fixed
    // offsets to either base. An element inserted into one family would shift all the accessors
    // behind it. Offset 9 has no accessor here.
    explicit CredentialFamily(bool proxy) : base(proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME : ZV_IE_SIP_WWW_AUTH_RESP_USERNAME) {}
    uint32_t base;
    uint32_t username() const { return base; }
    uint32_t realm() const { return base + 1; }
    uint32_t nonce() const { return base + 2; }
    uint32_t uri() const { return base + 3; }
    uint32_t algorithm() const { return base + 4; }
    uint32_t opaque() const { return base + 5; }
    uint32_t scheme() const { return base + 6; }
    uint32_t password() const { return base + 7; }
    uint32_t response() const { return base + 8; }
    uint32_t cnonce() const { return base + 10; }
    uint32_t nc() const { return base + 11; }
    uint32_t qop() const { return base + 12; }
};

// On failure hex is left empty, never with an old value.
bool Md5Hex(const std::string& data, std::string& hex)
{
    uint8_t digest[ZV_MD5_DIGEST_SIZE];
    char text[ZV_MD5_HEX_SIZE];
    hex.clear();
    ZVMD5Context* ctx = ZVMD5New();
    if (!ctx)
        return false;
    bool ok = ZVMD5Update(ctx, data.data(), data.size()) != 0;
    // ZVMD5Final stands left of the && so that it runs, and frees the context, even after a failed
    // update.
    ok = ZVMD5Final(ctx, digest) != 0 && ok;  // frees the context in every case
    if (!ok || !ZVDigestToHex(digest, text, sizeof(text)))
        return false;
    hex = text;
    return true;
}

// Computes HA1 from the account data first, then the answer from HA1 and the request data. When
// either step fails, response is emptied and false returned.
bool DigestResponse(const char* algorithm, const char* user, const char* realm, const char* password,
                    const char* nonce, const char* nc, const char* cnonce, const char* qop, const char* method,
                    const char* uri, const char* entityHash, std::string& response)
{
    char ha1[ZV_MD5_HEX_SIZE], answer[ZV_MD5_HEX_SIZE];
    if (!ZVDigestHA1(algorithm, user, realm, password, nonce, cnonce, ha1, sizeof(ha1)) ||
        !ZVDigestResponse(ha1, nonce, nc, cnonce, qop, method, uri, entityHash, answer, sizeof(answer))) {
        response.clear();
        return false;
    }
    response = answer;
    return true;
}

// The nonce count as the wire wants it: eight hexadecimal digits. A stored count is read as
// hexadecimal, so a count that came in from a peer ("0000000a") is written back unchanged.
std::string NonceCountText(const char* stored)
{
    // With nothing stored this is the first use of the nonce, written "00000001".
    unsigned long count = 1;
    if (stored && *stored) {
        char* end = nullptr;
        count = strtoul(stored, &end, 16);
        // The count is still used after the warning, with the digits read before the bad
        // character: "1g" counts as 1.
        if (*end)
            CZVLogInterface::Log(2, "Digest nonce count [%s] is not hexadecimal", stored);
    }
    char text[16];
    // Where unsigned long has 64 bits, a longer count would print more than eight digits; the mask
    // keeps the low 32 bits, so "123456789" gives "23456789".
    snprintf(text, sizeof(text), "%08lx", count & 0xffffffffUL);
    return text;
}

std::string NewCnonce()
{
    char seed[32];
    snprintf(seed, sizeof(seed), "%d:%d", rand(), (int)(uint32_t)time(nullptr));
    std::string hex;
    // Should the hash fail, the seed text itself serves, so the cnonce is never empty.
    if (!Md5Hex(seed, hex))
        hex = seed;
    return hex;
}

// The method is part of the hashed data, so it has to be the one the peer sees in the request
// line.
const char* DigestMethod(const sip_msg& m)
{
    if (m.IsRegister())
        return "REGISTER";
    if (m.IsInvite())
        return "INVITE";
    return m.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD);
}

}  // namespace

// Returns true with out untouched when username, realm or nonce is missing, since a request
// without credentials is no error. The header is built in line and appended only when complete, so
// a false return leaves no partial header in out, though m may already hold a new cnonce or nc.
bool sip_WriteCredentials(sip_msg& m, bool proxy, const std::string& body, std::string& out)
{
    const CredentialFamily f(proxy);
    if (!m.HasIEValue(f.username(), 0) || !m.HasIEValue(f.realm(), 0) || !m.HasIEValue(f.nonce(), 0))
        return true;
    std::string line = proxy ? "Proxy-Authorization: " : "Authorization: ";
    auto put = [&](uint32_t type) { return sip_WireAppend(line, m.GetIEValue(type, 0), type, 0); };
    // Each field ends with a comma, which is why the response, written without one, has to come
    // last.
    auto quoted = [&](const char* name, uint32_t type) {
        line += name;
        line += "=\"";
        if (!put(type))
            return false;
        line += "\",";
        return true;
    };

    if (m.HasIEValue(f.scheme(), 0)) {
        if (!put(f.scheme()))
            return false;
    } else {
        line += "Digest";
    }
    line += ' ';
    if (!quoted("username", f.username()) || !quoted("realm", f.realm()) || !quoted("nonce", f.nonce()) ||
        !quoted("uri", f.uri()))
        return false;
    if (m.HasIEValue(f.opaque(), 0) && !quoted("opaque", f.opaque()))
        return false;

    // hadNc makes sure nc is written once: here when the message brought a count, or after the
    // cnonce when it did not and a qop asks for one.
    const bool hadNc = m.HasIEValue(f.nc(), 0);
    const std::string nc = NonceCountText(hadNc ? m.GetIEValue(f.nc(), 0) : nullptr);
    if (hadNc)
        line += "nc=" + nc + ",";

    std::string qop, cnonce;
    if (m.HasIEValue(f.qop(), 0)) {
        qop = m.GetIEValue(f.qop(), 0);
        line += "qop=";
        if (!put(f.qop()))
            return false;
        line += ',';
        // A cnonce already in the message is kept, because a new one would change the response on
        // each encoding.
        if (!m.HasIEValue(f.cnonce(), 0))
            m.PutIE(f.cnonce(), 0, NewCnonce().c_str());
        cnonce = m.GetIEValue(f.cnonce(), 0);
        if (!quoted("cnonce", f.cnonce()))
            return false;
        if (!hadNc) {
            line += "nc=" + nc + ",";
            m.PutIE(f.nc(), 0, nc.c_str());
        }
    }

    // The default takes part in the computation but is not written; the parameter appears only
    // when the message names an algorithm.
    std::string algorithm = "MD5";
    if (m.HasIEValue(f.algorithm(), 0)) {
        algorithm = m.GetIEValue(f.algorithm(), 0);
        line += "algorithm=";
        if (!put(f.algorithm()))
            return false;
        line += ',';
    }

    // Without a password nothing is computed and the response element is written as it stands in
    // the message.
    if (m.HasIEValue(f.password(), 0)) {
        std::string entityHash;
        // Only auth-int covers the body, so body must be in its final form by now; a later change
        // would invalidate the response.
        if (strcasecmp(qop.c_str(), "auth-int") == 0)
            Md5Hex(body, entityHash);
        std::string response;
        if (DigestResponse(algorithm.c_str(), m.GetIEValue(f.username(), 0), m.GetIEValue(f.realm(), 0),
                           m.GetIEValue(f.password(), 0), m.GetIEValue(f.nonce(), 0), nc.c_str(), cnonce.c_str(),
                           qop.c_str(), DigestMethod(m), m.GetIEValue(f.uri(), 0), entityHash.c_str(), response))
            m.PutIE(f.response(), 0, response.c_str());
    }
    line += "response=\"";
    if (!put(f.response()))
        return false;
    line += "\"\r\n";
    out += line;
    return true;
}
