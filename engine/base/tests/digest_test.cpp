/*
 * Checks the MD5 functions against published digests and the digest authentication helpers against
 * known HA1 and response values. The authentication tests run in two steps: ZVDigestHA1 turns the
 * credentials into a hex text, which ZVDigestResponse then combines with the nonce and the
 * request. Undersized buffers and null contexts must be refused.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ZVDigest.h"
#include "ZVMD5.h"

namespace {

std::string Hex(const char* text)
{
    char out[ZV_MD5_HEX_SIZE];
    EXPECT_TRUE(ZVMD5HexOf(text, out, sizeof out));
    return out;
}

TEST(MD5, Rfc1321TestSuite)
{
    struct {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(c.text), c.digest) << '"' << c.text << '"';
}

// Feeding the same bytes in uneven pieces across block boundaries gives the one-shot digest.
TEST(MD5, PiecewiseUpdatesMatchOneShot)
{
    std::string text;
    // 300 bytes make four whole blocks of 64 and a rest of 44.
    for (int i = 0; i < 300; i++)
        text += (char)('a' + i % 26);
    // The sizes lie around the block length of 64 and around 56, where the padding's 8-byte length
    // field starts.
    for (size_t piece : {1u, 7u, 55u, 56u, 63u, 64u, 65u, 129u}) {
        ZVMD5Context* ctx = ZVMD5New();
        ASSERT_NE(ctx, nullptr);
        for (size_t at = 0; at < text.size(); at += piece)
            ASSERT_EQ(ZVMD5Update(ctx, text.data() + at, std::min(piece, text.size() - at)), 1);
        uint8_t digest[ZV_MD5_DIGEST_SIZE];
        ASSERT_EQ(ZVMD5Final(ctx, digest), 1);
        char hex[ZV_MD5_HEX_SIZE];
        ASSERT_TRUE(ZVDigestToHex(digest, hex, sizeof hex));
        EXPECT_EQ(hex, Hex(text.c_str())) << "piece " << piece;
    }
}

TEST(MD5, NullContextAndSmallBuffersAreRefused)
{
    uint8_t digest[ZV_MD5_DIGEST_SIZE] = {};
    EXPECT_EQ(ZVMD5Update(nullptr, "x", 1), 0);
    EXPECT_EQ(ZVMD5Final(nullptr, digest), 0);
    // One byte short: the 32 hex digits fit, but the terminator does not. The refusal still leaves
    // an empty text in the buffer.
    char small[32];
    memset(small, 'x', sizeof small);
    EXPECT_FALSE(ZVDigestToHex(digest, small, sizeof small));
    EXPECT_EQ(small[0], '\0');
    EXPECT_FALSE(ZVMD5HexOf("abc", small, sizeof small));
}

const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";

TEST(Digest, Rfc2617ExampleWithQopAuth)
{
    char ha1[ZV_MD5_HEX_SIZE];
    char response[ZV_MD5_HEX_SIZE];
    // Plain MD5 hashes only user, realm and password; the nonce and cnonce passed here do not
    // enter HA1.
    ASSERT_TRUE(ZVDigestHA1("MD5", "Mufasa", "testrealm@host.com", "Circle Of Life", kNonce, "0a4f113b", ha1,
                            sizeof ha1));
    EXPECT_STREQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    ASSERT_TRUE(ZVDigestResponse(ha1, kNonce, "00000001", "0a4f113b", "auth", "GET", "/dir/index.html", "",
                                 response, sizeof response));
    EXPECT_STREQ(response, "6629fae49393a05397450978507c4ef1");
}

// The RFC 2069 example (as corrected by its erratum): no qop, so no nc, cnonce or qop in the hash.
TEST(Digest, WithoutQopHashesOnlyNonceAndHA2)
{
    char ha1[ZV_MD5_HEX_SIZE];
    char response[ZV_MD5_HEX_SIZE];
    ASSERT_TRUE(ZVDigestHA1("MD5", "Mufasa", "testrealm@host.com", "CircleOfLife", kNonce, "", ha1, sizeof ha1));
    // The cast gives both list elements the same type, without which the list's type could not be
    // deduced.
    for (const char* qop : {"", static_cast<const char*>(nullptr)}) {
        ASSERT_TRUE(ZVDigestResponse(ha1, kNonce, "00000001", "ignored", qop, "GET", "/dir/index.html", nullptr,
                                     response, sizeof response));
        EXPECT_STREQ(response, "1949323746fe6a43ef61f9606e7febea");
    }
}

TEST(Digest, SessionAlgorithmAndAuthInt)
{
    char ha1[ZV_MD5_HEX_SIZE];
    char response[ZV_MD5_HEX_SIZE];
    // The session variant hashes the plain HA1 again with nonce and cnonce, so the same
    // credentials give another value than in the first test.
    ASSERT_TRUE(ZVDigestHA1("MD5-sess", "Mufasa", "testrealm@host.com", "Circle Of Life", kNonce, "0a4f113b", ha1,
                            sizeof ha1));
    EXPECT_STREQ(ha1, "71f45625a6e5fcdd072ce44e8e101a01");
    // With auth-int the hash of the body enters HA2 after method and URI. The one passed here is
    // the MD5 of an empty text, as in the table above.
    ASSERT_TRUE(ZVDigestResponse(ha1, "n1", "00000002", "c1", "AUTH-INT", "INVITE", "sip:bob@example.com",
                                 "d41d8cd98f00b204e9800998ecf8427e", response, sizeof response));
    EXPECT_STREQ(response, "201c789d8d7dcee7f1ebca9db81402bc");
    char small[16];
    EXPECT_FALSE(ZVDigestResponse(ha1, "n1", "1", "c", "auth", "GET", "/", "", small, sizeof small));
}

}  // namespace
