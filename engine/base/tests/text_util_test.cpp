/*
 * Checks the helpers for text, URL escapes, name=value parameters and files, with many buffers
 * sized just below what the input needs. Two contracts differ: the copy and append helpers cut the
 * text, terminate it and report a length, while the URL functions return false when the result
 * does not fit. The parameter parser holds state, so lookups fail before parsing and again after
 * clearing. The file test works in a directory of its own under the temp folder, named with the
 * process id.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "ZVFileUtil.h"
#include "ZVTextUtil.h"
#include "ZVTxtParam.h"
#include "ZVUrlEscape.h"
#include "zvpath.h"

namespace {

TEST(TextUtil, TrimFunctions)
{
    char a[] = "  \tkey = value\r\n";
    EXPECT_STREQ(ZVStrTrim(a, " \t\r\n"), "key = value");
    char b[] = " \t ";
    char* end = ZVStrTrim(b, " \t");
    EXPECT_STREQ(end, "");
    // For all-blank text the result points at the original terminator, so it still lies inside the
    // caller's buffer.
    EXPECT_EQ(end, b + 3);

    char c[] = "   left";
    ZVStrTrimLeftSpaces(c);
    EXPECT_STREQ(c, "left");
    char d[] = "right   ";
    ZVStrTrimRightSpaces(d);
    EXPECT_STREQ(d, "right");
    char e[] = "  a   b  c   ";
    ZVStrSqueezeSpaces(e);
    EXPECT_STREQ(e, "a b c");
    char f[] = "    ";
    ZVStrSqueezeSpaces(f);
    EXPECT_STREQ(f, "");
}

TEST(TextUtil, CopyToCharIsBoundedAndReportsTheWholeSpan)
{
    char dest[6];
    EXPECT_EQ(ZVStrCopyToChar("alpha;beta", dest, sizeof dest, ';'), 5u);
    EXPECT_STREQ(dest, "alpha");
    // The last argument makes the stop character part of the span: five letters plus ';' give 6,
    // one more than fits beside the terminator.
    EXPECT_EQ(ZVStrCopyUntilChar("alpha;beta", dest, sizeof dest, ';', true), 6u);
    EXPECT_STREQ(dest, "alpha");  // the span did not fit: cut, terminated
    // Without a ';' the span runs to the end of the text. The result counts all 18 characters
    // though only 5 are stored, so it measures the source and must not be used as an index into
    // dest.
    EXPECT_EQ(ZVStrCopyToChar("a-much-longer-text", dest, sizeof dest, ';'), 18u);
    EXPECT_STREQ(dest, "a-muc");
    // A null destination of size 0 only measures: four letters and the newline.
    EXPECT_EQ(ZVStrCopyUntilChar("line\nnext", nullptr, 0, '\n', true), 5u);

    char buf[] = "///path";
    // Source and destination are the same buffer here; the copy ends after the three slashes,
    // which cuts off "path".
    EXPECT_EQ(ZVStrCountLeadingChar(buf, buf, sizeof buf, '/'), 3u);
    EXPECT_STREQ(buf, "///");
    EXPECT_EQ(ZVStrCountLeadingChar("xx", nullptr, 0, '/'), 0u);
}

TEST(TextUtil, CatAndPrintfStayInsideTheBuffer)
{
    char dest[8] = "abc";
    // The result is the new total length: 3 characters already there plus the 4 that fit, with the
    // eighth byte kept for the terminator.
    EXPECT_EQ(ZVStrCatN(dest, sizeof dest, "defghij"), 7u);
    EXPECT_STREQ(dest, "abcdefg");
    EXPECT_EQ(ZVStrCatN(dest, sizeof dest, "x"), 7u);  // already full
    EXPECT_EQ(ZVStrCatN(nullptr, 8, "x"), 0u);
    EXPECT_EQ(ZVStrCatN(dest, 0, "x"), 0u);

    char out[6];
    // Returns the 5 characters stored, unlike standard snprintf, which would report the full 7 of
    // "42-long".
    EXPECT_EQ(ZVSnprintf(out, sizeof out, "%d-%s", 42, "long"), 5);
    EXPECT_STREQ(out, "42-lo");
    EXPECT_EQ(ZVSnprintf(out, sizeof out, "%s", "ab"), 2);
}

TEST(TextUtil, Classification)
{
    // Empty text passes as all digits but is not a number, so the two checks are not
    // interchangeable.
    EXPECT_TRUE(ZVIsAllDigits(""));
    EXPECT_FALSE(ZVIsAllDigits(nullptr));
    EXPECT_FALSE(ZVIsNumber(""));
    EXPECT_TRUE(ZVIsNumber("0123"));
    EXPECT_FALSE(ZVIsNumber("12a"));
    EXPECT_TRUE(ZVIsHexDigits("09AF"));
    // The string check accepts upper case only, while the single-digit conversion below also takes
    // a lower-case 'f'.
    EXPECT_FALSE(ZVIsHexDigits("09af"));
    EXPECT_FALSE(ZVIsHexDigits("0G"));
    EXPECT_EQ(ZVHexDigitValue('f'), 15);
    EXPECT_EQ(ZVHexDigitValue('g'), -1);
    // Counts characters, not octets: "192.168.1" matches, then '.' meets '0'.
    EXPECT_EQ(ZVStrCommonPrefixLength("192.168.1.20", "192.168.10.1"), 9u);
    EXPECT_EQ(ZVStrCommonPrefixLength(nullptr, "x"), 0u);

    char r[] = "abc";
    ZVStrReverse(r);
    EXPECT_STREQ(r, "cba");
    char l[] = "MiXeD";
    ZVStrToLower(l);
    EXPECT_STREQ(l, "mixed");
}

TEST(TextUtil, RandomValues)
{
    for (int i = 0; i < 1000; i++) {
        double u = ZVRandUnit();
        ASSERT_GE(u, 0.0);
        // Both ends are allowed, so code scaling this to an index must allow for exactly 1.0.
        ASSERT_LE(u, 1.0);
    }
    char s[9];
    ASSERT_TRUE(ZVRandomString(s, sizeof s, 8, ZV_RAND_UPPER | ZV_RAND_DIGITS));
    EXPECT_EQ(strlen(s), 8u);
    for (char c : std::string(s))
        EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) << c;
    // A request for 100 characters is cut to the 8 that fit beside the terminator, and still
    // succeeds.
    ASSERT_TRUE(ZVRandomString(s, sizeof s, 100, ZV_RAND_LOWER));
    EXPECT_EQ(strlen(s), 8u);
    // No class enabled is refused rather than drawing for ever.
    EXPECT_FALSE(ZVRandomString(s, sizeof s, 4, 0));
    EXPECT_STREQ(s, "");
}

TEST(UrlEscape, EscapesTheTableButNotDashDotColon)
{
    char out[64];
    ASSERT_TRUE(ZVUrlEscape("a b-c:d.e@f;g~_", out, sizeof out));
    EXPECT_STREQ(out, "a%20b-c:d.e%40f%3Bg%7E%5F");
    // Decoding is selective: dash, space and semicolon are decoded with hex digits of either case,
    // but %41, a plain letter, stays as written.
    ASSERT_TRUE(ZVUrlUnescape("%2d%2D%41%20%3b", out, sizeof out));
    EXPECT_STREQ(out, "--%41 ;");
}

TEST(UrlEscape, RoundTripsEveryPrintableCharacter)
{
    std::string all;
    for (char c = ' '; c <= '~'; c++)
        all += c;
    // Worst case is three output characters for each input character, plus the terminator.
    std::string escaped(3 * all.size() + 1, '\0');
    ASSERT_TRUE(ZVUrlEscape(all.c_str(), escaped.data(), escaped.size()));
    std::string back(all.size() + 1, '\0');
    ASSERT_TRUE(ZVUrlUnescape(escaped.c_str(), back.data(), back.size()));
    EXPECT_EQ(std::string(back.c_str()), all);

    // In place, as a Refer-To target is decoded.
    char text[] = "abc%3Bto-tag%3D1%25";
    // One buffer can serve as both source and destination because decoding never lengthens the
    // text.
    ASSERT_TRUE(ZVUrlUnescape(text, text, sizeof text));
    EXPECT_STREQ(text, "abc;to-tag=1%");
}

TEST(UrlEscape, IncompleteEscapesAtTheEndAreKept)
{
    // Each input is followed by bytes that must never be read: the text ends before them.
    for (const char* tail : {"%", "%4", "x%", "x%2"}) {
        std::string buf = std::string(tail) + '\0' + "0ZZ";
        char out[16];
        ASSERT_TRUE(ZVUrlUnescape(buf.c_str(), out, sizeof out));
        EXPECT_STREQ(out, tail);
    }
}

TEST(UrlEscape, SmallBuffersAreRefusedWithoutSplittingAnEscape)
{
    char out[6];
    // "ab%20" and its terminator fill all six bytes, so the following 'c' is what fails. The part
    // that fitted stays terminated.
    EXPECT_FALSE(ZVUrlEscape("ab c d", out, sizeof out));
    EXPECT_STREQ(out, "ab%20");
    char tiny[3];
    EXPECT_FALSE(ZVUrlUnescape("abcd", tiny, sizeof tiny));
    EXPECT_STREQ(tiny, "ab");
}

TEST(TxtParam, ParsesNameValueLines)
{
    CTxtParam p;
    char v[32];
    EXPECT_FALSE(p.GetString("a", v, sizeof v));  // nothing parsed yet
    p.Parse("  a = 1 \r\n"
            "b=x=y // comment\n"
            "no equals sign\n"
            "c=#not a comment\n"
            "a=2\n"
            "d=");
    // The two "a" lines count separately and the line without '=' is not counted: a, b, c, a, d.
    EXPECT_EQ(p.GetCount(), 5);
    int n = 0;
    ASSERT_TRUE(p.GetInt("a", &n));
    EXPECT_EQ(n, 1);  // the first of two lines wins
    ASSERT_TRUE(p.GetString("b", v, sizeof v));
    // Only the first '=' splits the line, and the comment goes together with the space before it.
    EXPECT_STREQ(v, "x=y");
    ASSERT_TRUE(p.GetString("c", v, sizeof v));
    EXPECT_STREQ(v, "#not a comment");
    // A name with an empty value is found, even on a last line that has no newline.
    ASSERT_TRUE(p.GetString("d", v, sizeof v));
    EXPECT_STREQ(v, "");
    // Names are case-sensitive.
    EXPECT_FALSE(p.GetString("A", v, sizeof v));
    EXPECT_EQ(p.Find("zz", v, sizeof v), -1);
    p.Clear();
    EXPECT_FALSE(p.GetString("a", v, sizeof v));
}

TEST(TxtParam, LongLinesAndValuesAreBounded)
{
    std::string text = "big=" + std::string(3000, 'v') + "\nname=" + std::string(400, 'w') + "\n" +
                       std::string(200, 'k') + "=1\n";
    CTxtParam p;
    p.Parse(text.c_str());
    char v[512];
    EXPECT_FALSE(p.GetString("big", v, sizeof v));  // a line past 2,047 characters is skipped whole
    ASSERT_TRUE(p.GetString("name", v, sizeof v));
    // The stored value is cut from 400 characters to 255, well within v, so the limit is the
    // parser's own.
    EXPECT_EQ(strlen(v), 255u);
    // The 200-character name was likewise cut to 127, so it is found under the shortened form.
    ASSERT_TRUE(p.GetString(std::string(127, 'k').c_str(), v, sizeof v));
    char small[4];
    // A small output buffer cuts the value again, and the lookup still reports success.
    ASSERT_TRUE(p.GetString("name", small, sizeof small));
    EXPECT_STREQ(small, "www");
}

TEST(FileUtil, Wrappers)
{
    EXPECT_STREQ(ZVFindExtension("rec/call.wav"), ".wav");
    // The dot belongs to the directory, so the search must not reach past the last slash.
    EXPECT_EQ(ZVFindExtension("rec.d/call"), nullptr);
    EXPECT_EQ(ZVFindExtension("noext"), nullptr);

    std::string dir = ZVGetTempFolder() + "zvfileutil_" + std::to_string(getpid());
    std::string file = dir + "/f.txt";
    ASSERT_TRUE(ZVMakeDir(dir.c_str()));
    // Creating a directory that already exists counts as failure.
    EXPECT_FALSE(ZVMakeDir(dir.c_str()));
    EXPECT_TRUE(ZVIsDirectory(dir.c_str()));
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_TRUE(ZVFileExists(file.c_str()));
    EXPECT_FALSE(ZVIsDirectory(file.c_str()));
    EXPECT_TRUE(ZVDeleteFile(file.c_str()));
    EXPECT_FALSE(ZVFileExists(file.c_str()));
    EXPECT_FALSE(ZVDeleteFile(file.c_str()));
    // rmdir removes only an empty directory, so the file has to be deleted first.
    rmdir(dir.c_str());
}

}  // namespace
