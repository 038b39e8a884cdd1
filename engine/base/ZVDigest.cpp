/*
 * Computes HTTP Digest hashes by feeding each text and its colons into an MD5 context in turn, so
 * no joined string is built and no buffer limits the texts' lengths. ZVDigestHA1 comes first; its
 * hexadecimal result is the ha1Hex that ZVDigestResponse mixes with the request's own hash. Both
 * keep their state in local variables.
 */
#include "ZVDigest.h"

#include <strings.h>

#include <cstring>

namespace {

const char* OrEmpty(const char* s) { return s ? s : ""; }

void Add(ZVMD5Context* ctx, const char* text) { MD5Update(ctx, text, strlen(text)); }

void AddColon(ZVMD5Context* ctx) { MD5Update(ctx, ":", 1); }

}  // namespace

bool ZVDigestHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                 const char* nonce, const char* cnonce, char* out, size_t outSize)
{
    ZVMD5Context ctx;
    uint8_t ha1[ZV_MD5_DIGEST_SIZE];
    MD5Init(&ctx);
    Add(&ctx, OrEmpty(user));
    AddColon(&ctx);
    Add(&ctx, OrEmpty(realm));
    AddColon(&ctx);
    Add(&ctx, OrEmpty(password));
    MD5Final(ha1, &ctx);
    // A null algorithm means plain MD5. Here ha1 is input and then output: its raw bytes are
    // hashed before MD5Final overwrites them.
    if (algorithm && strcasecmp(algorithm, "md5-sess") == 0) {
        MD5Init(&ctx);
        MD5Update(&ctx, ha1, sizeof ha1);
        AddColon(&ctx);
        Add(&ctx, OrEmpty(nonce));
        AddColon(&ctx);
        Add(&ctx, OrEmpty(cnonce));
        MD5Final(ha1, &ctx);
    }
    return ZVDigestToHex(ha1, out, outSize);
}

bool ZVDigestResponse(const char* ha1Hex, const char* nonce, const char* nonceCount, const char* cnonce,
                      const char* qop, const char* method, const char* uri, const char* entityHash, char* out,
                      size_t outSize)
{
    qop = OrEmpty(qop);
    ZVMD5Context ctx;
    uint8_t digest[ZV_MD5_DIGEST_SIZE];
    char ha2Hex[ZV_MD5_HEX_SIZE];

    MD5Init(&ctx);
    Add(&ctx, OrEmpty(method));
    AddColon(&ctx);
    Add(&ctx, OrEmpty(uri));
    if (strcasecmp(qop, "auth-int") == 0) {
        AddColon(&ctx);
        // Reads at most 32 characters, so a full-length hash needs no closing NUL.
        MD5Update(&ctx, OrEmpty(entityHash), strnlen(OrEmpty(entityHash), 2 * ZV_MD5_DIGEST_SIZE));
    }
    MD5Final(digest, &ctx);
    ZVDigestToHex(digest, ha2Hex, sizeof ha2Hex);

    MD5Init(&ctx);
    Add(&ctx, OrEmpty(ha1Hex));
    AddColon(&ctx);
    Add(&ctx, OrEmpty(nonce));
    AddColon(&ctx);
    if (*qop) {
        Add(&ctx, OrEmpty(nonceCount));
        AddColon(&ctx);
        Add(&ctx, OrEmpty(cnonce));
        AddColon(&ctx);
        // Hashed as the caller spelled it, although compared without case above: "Auth" and "auth"
        // give different responses.
        Add(&ctx, qop);
        AddColon(&ctx);
    }
    Add(&ctx, ha2Hex);
    MD5Final(digest, &ctx);
    return ZVDigestToHex(digest, out, outSize);
}
