// HTTP Digest answers (RFC 2617) over MD5, in lower-case hexadecimal.
#pragma once
#include <cstddef>

#include "ZVMD5.h"

// HA1 = MD5(user ":" realm ":" password); for algorithm "MD5-sess" (any case) it becomes
// MD5(those 16 raw bytes ":" nonce ":" cnonce). Null texts count as empty. out receives the
// 32 hexadecimal characters (outSize at least ZV_MD5_HEX_SIZE); false when it is too small.
bool ZVDigestHA1(const char* algorithm, const char* user, const char* realm, const char* password,
                 const char* nonce, const char* cnonce, char* out, size_t outSize);

// HA2 = MD5(method ":" uri), with ":" entityHash appended for qop "auth-int" (any case);
// response = MD5(ha1Hex ":" nonce ":" [nonceCount ":" cnonce ":" qop ":"] HA2 in hex), the
// bracketed part only when qop is not empty. Null texts count as empty.
bool ZVDigestResponse(const char* ha1Hex, const char* nonce, const char* nonceCount, const char* cnonce,
                      const char* qop, const char* method, const char* uri, const char* entityHash, char* out,
                      size_t outSize);
