/*
 * Computes MD5 digests from data fed in pieces or from one text, and writes them as hexadecimal.
 * MD5Update gathers partial blocks in the context and passes full 64-byte ones to MD5Transform,
 * which folds them into the four state words; MD5Final pads the data, adds its length and reads
 * the digest out of the state. A context has to be initialised before its first update and again
 * after a final call, which clears it. The handle functions put null checks and heap ownership
 * around the same core.
 */
#include "ZVMD5.h"

#include <cstdlib>
#include <cstring>

namespace {

// Sines of 1..64 scaled to 32 bits, and the rotation of each step, as RFC 1321 lists them.
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
const uint8_t kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// n has to stay within 1..31, because a shift by 32 is undefined; the entries of kShift run from 4
// to 23.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void MD5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    // Words are built low byte first whatever the host's byte order: bytes 01 02 03 04 give
    // 0x04030201.
    for (int i = 0; i < 16; i++)
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 | (uint32_t)block[4 * i + 2] << 16 |
               (uint32_t)block[4 * i + 3] << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            // Each round reads the 16 words in another order: here i = 16 takes word 1 and i = 17
            // takes word 6 (86 % 16).
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t t = d;
        d = c;
        c = b;
        // f was computed before the variables moved along, and a and b still hold their old values
        // here. t keeps the old d, which becomes the new a.
        b = b + Rotl(a + f + kSine[i] + x[k], kShift[round][i % 4]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5Init(ZVMD5Context* ctx)
{
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
    ctx->bitCount = 0;
    memset(ctx->block, 0, sizeof ctx->block);
}

void MD5Update(ZVMD5Context* ctx, const void* data, size_t length)
{
    const uint8_t* in = static_cast<const uint8_t*>(data);
    // The bit count also tells how many bytes wait in block: after 70 bytes it is 560, so 6 are
    // pending. It has to be read before the new length is added.
    size_t used = (size_t)(ctx->bitCount / 8 % 64);
    ctx->bitCount += (uint64_t)length * 8;
    if (used) {
        size_t take = 64 - used < length ? 64 - used : length;
        memcpy(ctx->block + used, in, take);
        in += take;
        length -= take;
        if (used + take < 64)
            return;
        MD5Transform(ctx->state, ctx->block);
    }
    for (; length >= 64; in += 64, length -= 64)
        MD5Transform(ctx->state, in);
    // The tail of under 64 bytes goes to the start of block, where the next call expects it.
    memcpy(ctx->block, in, length);
}

void MD5Final(uint8_t digest[ZV_MD5_DIGEST_SIZE], ZVMD5Context* ctx)
{
    // Taken before the padding, since MD5Update counts the padding bytes as well.
    uint64_t bits = ctx->bitCount;
    uint8_t pad[72] = {0x80};
    size_t used = (size_t)(bits / 8 % 64);
    // Pads to 56 bytes within a block, with at least the 0x80 byte: 55 pending bytes need 1, while
    // 56 need 64 and spill into another block.
    size_t padLen = used < 56 ? 56 - used : 120 - used;
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; i++)
        lengthBytes[i] = (uint8_t)(bits >> (8 * i));
    MD5Update(ctx, pad, padLen);
    // These 8 bytes complete the block, so the last transform runs inside this call and nothing
    // stays pending.
    MD5Update(ctx, lengthBytes, 8);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++)
            digest[4 * i + j] = (uint8_t)(ctx->state[i] >> (8 * j));
    memset(ctx, 0, sizeof *ctx);
}

ZVMD5Context* ZVMD5New()
{
    ZVMD5Context* ctx = static_cast<ZVMD5Context*>(malloc(sizeof(ZVMD5Context)));
    if (ctx)
        MD5Init(ctx);
    return ctx;
}

int ZVMD5Update(ZVMD5Context* ctx, const void* data, size_t length)
{
    if (!ctx || (!data && length))
        return 0;
    if (length)
        MD5Update(ctx, data, length);
    return 1;
}

int ZVMD5Final(ZVMD5Context* ctx, uint8_t digest[ZV_MD5_DIGEST_SIZE])
{
    if (!ctx)
        return 0;
    // The digest goes to a local array first, so a null digest still finishes and frees the
    // context.
    uint8_t local[ZV_MD5_DIGEST_SIZE];
    MD5Final(local, ctx);
    if (digest)
        memcpy(digest, local, sizeof local);
    free(ctx);
    return 1;
}

bool ZVDigestToHex(const uint8_t digest[ZV_MD5_DIGEST_SIZE], char* out, size_t outSize)
{
    static const char kHex[] = "0123456789abcdef";
    if (!out || outSize == 0)
        return false;
    out[0] = '\0';
    if (!digest || outSize < ZV_MD5_HEX_SIZE)
        return false;
    for (size_t i = 0; i < ZV_MD5_DIGEST_SIZE; i++) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[2 * ZV_MD5_DIGEST_SIZE] = '\0';
    return true;
}

bool ZVMD5HexOf(const char* text, char* out, size_t outSize)
{
    ZVMD5Context ctx;
    uint8_t digest[ZV_MD5_DIGEST_SIZE];
    MD5Init(&ctx);
    // A null text gives the same digest as an empty one.
    if (text)
        MD5Update(&ctx, text, strlen(text));
    MD5Final(digest, &ctx);
    return ZVDigestToHex(digest, out, outSize);
}
