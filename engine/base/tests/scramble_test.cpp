/*
 * Checks that text scrambled into hexadecimal under two keys has the exact expected form and comes
 * back unchanged. The first test compares the plain form with an XOR worked out here from
 * written-out keystreams; the round trips add the wrapped form, which is 12 characters longer. The
 * rest cover absent keys, buffers one byte too small and malformed input, where a refused decode
 * must leave an empty string.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ZVScramble.h"
#include "ZVTextUtil.h"

namespace {

// The keystream starts again when the text is longer, so it must not be empty. "abc" under
// "wvuCBA" gives 61^77, 62^76, 63^75 in hexadecimal, that is "161416".
std::string HexOfXor(const std::string& text, const std::string& keystream)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        char pair[3];
        // The cast keeps a negative char from being widened to eight digits, which would not fit
        // in pair.
        snprintf(pair, sizeof pair, "%02X", (unsigned char)(text[i] ^ keystream[i % keystream.size()]));
        out += pair;
    }
    return out;
}

TEST(Scramble, KeystreamFollowsTextLength)
{
    struct {
        const char* text;
        const char* keystream;  // from keys "ABCDEF" and "uvwxyz", reversed
    } cases[] = {
        {"abc", "wvuCBA"},              // n < 4: second halves only; n % 4 == 3: key 2 then key 1
        {"abcd", "FzEyDxCwBvAu"},       // n % 4 == 0: interleaved, key 1 first
        {"abcde", "zFyExDwCvBuA"},      // 1: interleaved, key 2 first
        {"abcdef", "FEDCBAzyxwvu"},     // 2: key 1 then key 2
        {"abcdefg", "zyxwvuFEDCBA"},    // 3
    };
    for (const auto& c : cases) {
        char out[64];
        ASSERT_TRUE(ZVScrambleText(c.text, "ABCDEF", "uvwxyz", out, sizeof out, true));
        EXPECT_EQ(out, HexOfXor(c.text, c.keystream)) << c.text;
    }
}

TEST(Scramble, RoundTripsInBothForms)
{
    const char* k1 = "ru8N$3%c*7mq5y602";
    const char* k2 = "pk41zm#Qtx9c2&Hw8";
    // Lengths 1, 2, 3, 10 and 40 reach all four remainders modulo 4, and so each way of ordering
    // the keys.
    for (std::string text : {"1", "12", "123", "1700000000", "a much longer value with blanks // and #"}) {
        for (bool plain : {true, false}) {
            for (const char* key : {k1, static_cast<const char*>(nullptr)}) {
                size_t need = ZVScrambledSize(text.size(), plain);
                // Filled with 'x' so that the length measured below depends on the terminator the
                // call writes.
                std::string out(need, 'x');
                ASSERT_TRUE(ZVScrambleText(text.c_str(), key, k2, out.data(), need, plain));
                EXPECT_EQ(strlen(out.c_str()), plain ? 2 * text.size() : 2 * text.size() + 12);
                EXPECT_TRUE(ZVIsHexDigits(out.c_str()));
                char back[128];
                ASSERT_TRUE(ZVUnscrambleText(out.c_str(), key, k2, back, sizeof back, plain));
                EXPECT_EQ(back, text) << (plain ? "plain" : "wrapped");
            }
        }
    }
}

TEST(Scramble, DefaultKeysStandInForEmptyOnes)
{
    char a[32], b[32];
    // An empty key and a null one both count as absent; each is replaced by the default for its
    // own position.
    ASSERT_TRUE(ZVScrambleText("secret", "", nullptr, a, sizeof a, true));
    ASSERT_TRUE(ZVScrambleText("secret", ZV_SCRAMBLE_DEFAULT_KEY1, ZV_SCRAMBLE_DEFAULT_KEY2, b, sizeof b, true));
    EXPECT_STREQ(a, b);
}

TEST(Scramble, OutputBufferMustHoldTheWholeForm)
{
    // "abcd": 8 hexadecimal characters plain, 20 wrapped, plus the terminator.
    char out[32];
    EXPECT_FALSE(ZVScrambleText("abcd", "k", "l", out, 8, true));
    EXPECT_TRUE(ZVScrambleText("abcd", "k", "l", out, 9, true));
    EXPECT_FALSE(ZVScrambleText("abcd", "k", "l", out, 20, false));
    // The plain call before left 8 digits in out, so an empty string here shows that the refused
    // call cleared it.
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(ZVScrambleText("abcd", "k", "l", out, 21, false));
    EXPECT_EQ(strlen(out), 20u);
    EXPECT_FALSE(ZVScrambleText("", "k", "l", out, sizeof out, true));
}

TEST(Scramble, BadInputIsRefused)
{
    char wrapped[32];
    ASSERT_TRUE(ZVScrambleText("abcd", "k", "l", wrapped, sizeof wrapped, false));
    char out[8];
    struct {
        std::string hex;
        bool plain;
        size_t outSize;
    } cases[] = {
        {"", true, sizeof out},
        {"ABC", true, sizeof out},              // odd length
        {"4G", true, sizeof out},               // not a hexadecimal digit
        {"4-", true, sizeof out},
        {"0123456789AB", false, sizeof out},    // 12 characters: nothing inside the wrapping
        {std::string(wrapped).replace(0, 1, "z"), false, sizeof out},
        {wrapped, false, 4},                    // decodes to 4 bytes: needs 5
    };
    for (const auto& c : cases) {
        // Without this fill, the terminator left by one case could pass for the one the next case
        // must write.
        memset(out, 'x', sizeof out);
        EXPECT_FALSE(ZVUnscrambleText(c.hex.c_str(), "k", "l", out, c.outSize, c.plain)) << c.hex;
        EXPECT_EQ(out[0], '\0');
    }
    // Same input as the last case with one byte more: four characters and the terminator just fit.
    EXPECT_TRUE(ZVUnscrambleText(wrapped, "k", "l", out, 5, false));
    EXPECT_STREQ(out, "abcd");
}

}  // namespace
