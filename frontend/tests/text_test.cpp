// The window-less routines of the front-end: UTF-8 decoding, the message log, captions and the
// language choice, the version text and new identifiers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "OndrelLanguage.h"
#include "OndrelMessageLog.h"
#include "OndrelUtf8.h"
#include "OndrelUtil.h"

namespace {

std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back((char)b);
    return s;
}

TEST(Utf8, DecodeByteResultsByteForByte)
{
    struct Case {
        std::vector<int> bytes;
        std::vector<int> results;
        char32_t character;  // of the last result 1
    } cases[] = {
        {{0x41}, {1}, U'A'},
        {{0xC3, 0xA4}, {0, 1}, U'\u00E4'},
        {{0xE0, 0xA0, 0x80}, {0, 0, 1}, U'\u0800'},
        {{0xE0, 0x80, 0x80}, {0, 2, 2}, 0},
        {{0xC0, 0x80}, {2, 2}, 0},
        {{0xC1, 0xBF}, {2, 2}, 0},
        {{0x80}, {2}, 0},
        {{0xBF, 0x41}, {2, 1}, U'A'},
        {{0xF0, 0x9F, 0x94, 0x94}, {0, 0, 0, 1}, U'\U0001F514'},
        {{0xF0, 0x8F, 0xBF, 0xBF}, {0, 2, 2, 2}, 0},
        {{0xED, 0xA0, 0x80}, {0, 0, 2}, 0},
        {{0xED, 0x9F, 0xBF}, {0, 0, 1}, U'\uD7FF'},
        {{0xF4, 0x8F, 0xBF, 0xBF}, {0, 0, 0, 1}, U'\U0010FFFF'},
        {{0xF4, 0x90, 0x80, 0x80}, {0, 2, 2, 2}, 0},
        {{0xF5}, {2}, 0},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, {2, 2, 2, 2, 2}, 0},
        {{0xFB}, {2}, 0},
        {{0xFC}, {2}, 0},
        {{0xFF}, {2}, 0},
        {{0xC3, 0x41}, {0, 2}, 0},
    };
    for (const Case& c : cases) {
        CUtf8Decoder state;
        char32_t last = 0;
        std::vector<int> results;
        for (int b : c.bytes) {
            char32_t ch = 0;
            int r = Utf8DecodeByte(state, (BYTE)b, &ch);
            results.push_back(r);
            if (r == ZV_UTF8_CHAR)
                last = ch;
            if (r != ZV_UTF8_MORE)
                state = CUtf8Decoder();
        }
        std::string where = ::testing::PrintToString(c.bytes);
        EXPECT_EQ(results, c.results) << where;
        if (!c.results.empty() && c.results.back() == ZV_UTF8_CHAR && c.character) {
            EXPECT_EQ((uint32_t)last, (uint32_t)c.character) << where;
        }
    }
}

TEST(Utf8, TextDropsInvalidSequencesAndGoesOn)
{
    struct Case {
        std::string in;
        std::u32string out;
    } cases[] = {
        {"T" + Bytes({0xC3, 0xBC}) + "rruf", U"T\u00FCrruf"},
        {Bytes({0x80}) + "abc", U"abc"},
        {Bytes({0xE0, 0x80, 0x80}) + "x", U"x"},
        {Bytes({0xF0, 0x9F, 0x94, 0x94}) + "!", U"\U0001F514!"},
        {Bytes({0xED, 0xA0, 0x80}) + "s", U"s"},
        {Bytes({0xF4, 0x90, 0x80, 0x80}) + "m", U"m"},
        {Bytes({0xF8, 0x88, 0x80, 0x80, 0x80}) + "f", U"f"},
        // The byte that breaks an open sequence goes with it.
        {Bytes({0xC3}) + "AB", U"B"},
        {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        {"", U""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8ToUnicode(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Utf8, TextEndingInsideASequenceDoesNotSpoilTheNext)
{
    // The first text ends with the first two bytes of a three-byte character.
    EXPECT_EQ(Utf8ToUnicode("a" + Bytes({0xE2, 0x82})), U"a");
    EXPECT_EQ(Utf8ToUnicode(Bytes({0xAC}) + "b"), U"b");
    EXPECT_EQ(Utf8ToUnicode("c" + Bytes({0xE2, 0x82, 0xAC})), U"c\u20AC");
}

TEST(Utf8, RoundTripOfEveryLengthAndReplacementOfNonCharacters)
{
    const std::u32string text = U"A\u00E4\u20AC\U0001F514\U0010FFFF";
    EXPECT_EQ(Utf8ToUnicode(UnicodeToUtf8(text)), text);
    EXPECT_EQ(UnicodeToUtf8(std::u32string{(char32_t)0xD800, (char32_t)0x110000}),
              Bytes({0xEF, 0xBF, 0xBD, 0xEF, 0xBF, 0xBD}));
}

// n lines "m1".."mn" through the log.
void AddLines(CMessageLog& log, int from, int to)
{
    for (int i = from; i <= to; i++)
        log.AddMessage("m" + std::to_string(i));
}

std::string Lines(int from, int to)
{
    std::string s;
    for (int i = from; i <= to; i++)
        s += "m" + std::to_string(i) + "\r\n";
    return s;
}

TEST(MessageLog, KeepsBetweenAHundredAndTwoHundredOneLines)
{
    CMessageLog log;
    AddLines(log, 1, 100);
    EXPECT_EQ(log.Count(), 100);
    EXPECT_EQ(log.MarkLength(), 0);
    log.AddMessage("m101");
    // The mark is the text of the first hundred lines.
    EXPECT_EQ(log.MarkLength(), (LONG)Lines(1, 100).size());
    AddLines(log, 102, 201);
    EXPECT_EQ(log.Count(), 201);
    EXPECT_EQ(log.Text(), Lines(1, 201));
    log.AddMessage("m202");
    EXPECT_EQ(log.Count(), 100);
    EXPECT_EQ(log.Text(), Lines(101, 202));
    EXPECT_EQ(log.Caret(), log.Text().size());
    // The next round marks again at the hundredth line.
    log.AddMessage("m203");
    EXPECT_EQ(log.MarkLength(), (LONG)Lines(101, 202).size());
}

TEST(MessageLog, ClearedOrShortenedLogIsEmptiedAtTheTrim)
{
    struct Case {
        const char* name;
        std::string edited;  // the box's text after line 150
        std::string after;   // after line 202
        SHORT count;
    } cases[] = {
        {"cleared", "", "m202\r\n", 0},
        {"shortened below the mark", "short\r\n", "m202\r\n", 0},
        // Longer than the mark: the first mark-length characters go, mid-line or not.
        {"longer than the mark", Lines(1, 100) + "tail\r\n", "tail\r\n" + Lines(151, 202), 100},
    };
    for (const Case& c : cases) {
        CMessageLog log;
        AddLines(log, 1, 150);
        log.SetText(c.edited);
        AddLines(log, 151, 202);
        EXPECT_EQ(log.Text(), c.after) << c.name;
        EXPECT_EQ(log.Count(), c.count) << c.name;
    }
}

TEST(MessageLog, LinesAreCutAtOneKibibyteAndControlCharactersEscaped)
{
    struct Case {
        std::string message;
        std::string line;
    } cases[] = {
        {"plain", "plain"},
        {"two\r\nlines", "two\\x0D\\x0Alines"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"bell\x07\x7F", "bell\\x07\\x7F"},
        {"T\xC3\xBC" "r", "T\xC3\xBC" "r"},
        {std::string(5000, 'a'), std::string(1024, 'a')},
        // An escape that would pass the limit is left out whole.
        {std::string(1022, 'a') + "\n", std::string(1022, 'a')},
        // So is a character whose bytes the cut would split.
        {std::string(1023, 'a') + "\xC3\xBC", std::string(1023, 'a')},
        {std::string(1021, 'a') + "\xF0\x9F\x94\x94", std::string(1021, 'a')},
        {std::string(1020, 'a') + "\xF0\x9F\x94\x94", std::string(1020, 'a') + "\xF0\x9F\x94\x94"},
    };
    for (const Case& c : cases) {
        CMessageLog log;
        log.AddMessage(c.message);
        EXPECT_EQ(log.Text(), c.line + "\r\n") << c.message.substr(0, 40);
        EXPECT_LE(log.Text().size(), ZV_LOG_LINE_MAX + 2);
    }
}

TEST(Language, LocaleChoosesTheCaptionLanguage)
{
    struct Case {
        const char* lang;  // null: LANG unset
        SHORT code;
    } cases[] = {
        {"de_DE.UTF-8", 49}, {"de_CH.UTF-8", 49}, {"de_AT", 49},    {"de_LU", 49},        {"de_LI.UTF-8", 49},
        {"de_BE.UTF-8", 1},  {"de_IT", 1},        {"de", 49},       {"hsb_DE.UTF-8", 49}, {"dsb_DE", 49},
        {"fr_BE.UTF-8", 32}, {"nl_BE", 32},       {"nl_NL", 1},     {"fr_FR.UTF-8", 1},   {"fr_CH", 1},
        {"es_ES.UTF-8", 34}, {"es_AR", 34},       {"es_US", 34},    {"es_PR", 34},        {"es_CU.UTF-8", 1},
        {"es_ES@euro", 34},  {"en_US.UTF-8", 1},  {"C", 1},         {"C.UTF-8", 1},       {"POSIX", 1},
        {"", 1},             {"_DE", 1},          {"de_", 49},      {nullptr, 1},
    };
    const char* saved = getenv("LANG");
    std::string keep = saved ? saved : "";
    for (const Case& c : cases) {
        EXPECT_EQ(LanguageFromLocale(c.lang), c.code) << (c.lang ? c.lang : "(null)");
        if (c.lang)
            setenv("LANG", c.lang, 1);
        else
            unsetenv("LANG");
        EXPECT_EQ(InitLanguage(), c.code) << (c.lang ? c.lang : "(unset)");
    }
    if (saved)
        setenv("LANG", keep.c_str(), 1);
    else
        unsetenv("LANG");
}

TEST(Language, TranslateByKeyInAnyCase)
{
    struct Case {
        const char* text;
        SHORT code;
        const char* caption;
    } cases[] = {
        {"Call Door", 49, "T\xC3\xBCrruf"},
        {"call door", 32, "Oproep deur"},
        {"CALL DOOR", 34, "Llamar puerta"},
        {"Call Door", 1, "Call Door"},
        {"Open Door", 49, "T\xC3\xBCre \xC3\x96" "ffnen"},
        {"Answer", 49, "Antworten"},
        {"Decline", 34, "Rechazar"},
        {"Cancel", 32, "Verbreek"},
        {"accept", 49, "Annehmen"},
        // The French column exists, but no locale selects it.
        {"Answer", 33, "R\xC3\xA9pondre"},
        {"+", 49, "+"},
        {"+", 32, "+"},
        {"Hang up", 49, "Hang up"},
        {"Answer", 7, "Answer"},
        {"", 49, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Translate(c.text, c.code), c.caption) << c.text << " / " << c.code;
}

TEST(Version, MajorAndMinorWithoutLeadingZeros)
{
    struct Case {
        const char* version;
        const char* text;
    } cases[] = {
        {"2.05.0006", "Ondrel SIP Phone Vers. 2.5"},
        {"1.0.0", "Ondrel SIP Phone Vers. 1.0"},
        {"10.20", "Ondrel SIP Phone Vers. 10.20"},
        {"3", "Ondrel SIP Phone Vers. 3.0"},
        {"x.5", "Ondrel SIP Phone Vers. 0.5"},
        {"", "Ondrel SIP Phone Vers. 0.0"},
        {nullptr, "Ondrel SIP Phone Vers. 0.0"},
        {"99999999999999999999.1", "Ondrel SIP Phone Vers. 999999999.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FormatVersion(c.version), c.text) << (c.version ? c.version : "(null)");
    EXPECT_EQ(GetVersion(), FormatVersion(OndrelBuildVersion()));
}

TEST(Guid, VersionFourUpperCaseWithoutBracesAndNewEachTime)
{
    std::set<std::string> seen;
    for (int i = 0; i < 64; i++) {
        std::string g = GenerateGUID();
        ASSERT_EQ(g.size(), 36u) << g;
        for (size_t k = 0; k < g.size(); k++) {
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(g[k], '-') << g;
            else
                EXPECT_TRUE((g[k] >= '0' && g[k] <= '9') || (g[k] >= 'A' && g[k] <= 'F')) << g;
        }
        EXPECT_EQ(g[14], '4') << g;
        EXPECT_NE(std::string("89AB").find(g[19]), std::string::npos) << g;
        EXPECT_TRUE(seen.insert(g).second) << g;
    }
}

}  // namespace
