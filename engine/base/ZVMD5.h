// MD5 message digest (RFC 1321) and the engine's handle-style wrapper around it.
#pragma once
#include <cstddef>
#include <cstdint>

struct ZVMD5Context {
    uint32_t state[4];
    uint64_t bitCount;
    uint8_t block[64];
};

constexpr size_t ZV_MD5_DIGEST_SIZE = 16;
// 32 hexadecimal characters and the terminator.
constexpr size_t ZV_MD5_HEX_SIZE = 33;

void MD5Init(ZVMD5Context* ctx);
void MD5Update(ZVMD5Context* ctx, const void* data, size_t length);
void MD5Final(uint8_t digest[ZV_MD5_DIGEST_SIZE], ZVMD5Context* ctx);
// One 64-byte block into the state.
void MD5Transform(uint32_t state[4], const uint8_t block[64]);

// A new context on the heap, null when memory is exhausted. The caller owns it until ZVMD5Final.
ZVMD5Context* ZVMD5New();
// 0 for a null context (or null data with a nonzero length), else 1.
int ZVMD5Update(ZVMD5Context* ctx, const void* data, size_t length);
// Writes the 16-byte digest and frees the context; 0 for a null context, else 1.
int ZVMD5Final(ZVMD5Context* ctx, uint8_t digest[ZV_MD5_DIGEST_SIZE]);

// 16 bytes as 32 lower-case hexadecimal characters and a terminator in out of outSize bytes
// (at least ZV_MD5_HEX_SIZE); false, with an empty out when it has room for one, otherwise.
bool ZVDigestToHex(const uint8_t digest[ZV_MD5_DIGEST_SIZE], char* out, size_t outSize);
// The lower-case hexadecimal MD5 of a text, into out of outSize bytes (at least ZV_MD5_HEX_SIZE).
bool ZVMD5HexOf(const char* text, char* out, size_t outSize);
