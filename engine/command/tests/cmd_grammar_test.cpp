/*
 * Follows a command from raw bytes to the executor call, mostly through tables of input and
 * expected result. Bytes are joined and cut into lines, each line is trimmed and checked for
 * control bytes, then split into a keyword and a map of items, whose numbers are clamped before
 * the matching executor gets them. The dispatch tests swap in executors that write their calls to
 * one shared recorder, which is cleared before each line. Log masking and the size of flushed
 * chunks are checked beside this path. The last tests find the uid behind a loopback connection,
 * first in fixed table text and then for a live socket.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "ZVNetCmd.h"
#include "ZVNetCmdTable.h"
#include "ZVNetLineFramer.h"
#include "ZVPeerUid.h"
#include "cmd_test_util.h"

using namespace ZVCmdTest;

namespace {

// The defaults are in the map before the line is parsed, so expected must list them too wherever
// the line does not replace them.
struct ParseCase {
    const char* line;
    const char* keyword;
    ZVNetCmd::ItemMap defaults;
    ZVNetCmd::ItemMap expected;
};

TEST(CommandGrammar, ParseLineTable)
{
    // The keyword ends at a blank, a tab or a bar. Blanks before a value are dropped, but those
    // inside and after it stay, as in "John  Smith ". Nameless items are skipped and the last of
    // two equal names wins, so CH 1 then CH 2 gives 2. A value of exactly "--" becomes empty, even
    // one that came from the defaults, while "--x" is kept. Names are case-sensitive: "ch 2"
    // leaves the default CH at -1. A value cannot hold a bar: "DESC a|b" yields a second item
    // named b.
    const ParseCase cases[] = {
        {"GetStatus", "GetStatus", {}, {}},
        {"Connected CH 3", "Connected", {}, {{"CH", "3"}}},
        {"Make|CH 1|Callee 100", "Make", {}, {{"CH", "1"}, {"Callee", "100"}}},
        {"Dialing CH 2|Caller John  Smith |Callee 7", "Dialing", {}, {{"CH", "2"}, {"Caller", "John  Smith "}, {"Callee", "7"}}},
        {"Make CH    4|  Callee    55", "Make", {}, {{"CH", "4"}, {"Callee", "55"}}},
        {"Make CH 1|Callee", "Make", {}, {{"CH", "1"}, {"Callee", ""}}},
        {"Make CH 1|Callee    ", "Make", {}, {{"CH", "1"}, {"Callee", ""}}},
        {"Make CH 1||   |CH 2", "Make", {}, {{"CH", "2"}}},
        {"HangUp CH 0|DESC --", "HangUp", {{"CODE", "3"}, {"DESC", ""}}, {{"CH", "0"}, {"CODE", "3"}, {"DESC", ""}}},
        {"X A --x|B --", "X", {{"C", "--"}}, {{"A", "--x"}, {"B", ""}, {"C", ""}}},
        {"Make ch 2", "Make", {{"CH", "-1"}}, {{"CH", "-1"}, {"ch", "2"}}},
        {"Make\tCH\t5", "Make", {}, {{"CH", "5"}}},
        {"Idle CH 1|CODE 0|DESC a|b", "Idle", {}, {{"CH", "1"}, {"CODE", "0"}, {"DESC", "a"}, {"b", ""}}},
        {"", "", {}, {}},
    };
    for (const ParseCase& c : cases) {
        ZVNetCmd::ItemMap map = c.defaults;
        EXPECT_EQ(ZVNetCmd::ParseLine(c.line, map), c.keyword) << c.line;
        EXPECT_EQ(map, c.expected) << c.line;
    }
}

TEST(CommandGrammar, NumbersAreRangeChecked)
{
    // Leading blanks and one sign are accepted and reading stops at the first other character, so
    // "+8x" is 8 and " 3 4" is 3. Text without digits gives 0, and values past 32 bits stop at the
    // nearest bound.
    struct {
        const char* text;
        int32_t value;
    } ints[] = {
        {"12", 12},       {"  -7", -7},      {"+8x", 8},          {"abc", 0},           {"", 0},
        {"--", 0},        {"2147483647", INT32_MAX}, {"2147483648", INT32_MAX}, {"99999999999999999999999", INT32_MAX},
        {"-2147483648", INT32_MIN}, {"-99999999999", INT32_MIN}, {" 3 4", 3},
    };
    for (const auto& c : ints)
        EXPECT_EQ(ZVNetCmd::ToInt(c.text), c.value) << c.text;
    // A number outside the range gives the last argument, not the nearest bound: 70000 becomes 0
    // here and not 65535.
    EXPECT_EQ(ZVNetCmd::ToIntInRange("70000", 0, 65535, 0), 0);
    EXPECT_EQ(ZVNetCmd::ToIntInRange("5060", 0, 65535, 0), 5060);
    EXPECT_EQ(ZVNetCmd::ToIntInRange("-1", 0, 65535, 9), 9);
    EXPECT_EQ(ZVNetCmd::ToLong("4294967295"), 4294967295LL);
    EXPECT_EQ(ZVNetCmd::ToLong("999999999999999999999999"), INT64_MAX);
}

// Long numbers saturate exactly as the C library reads them: 19 digits sit around the 64-bit
// bounds, 20 digits pass them (a reader that multiplies before it checks wraps some of these
// to small numbers: 18446744073709551617 became 1), 40 digits lie far beyond.
TEST(CommandGrammar, LongNumbersSaturateAsTheCLibrary)
{
    const char* const digits[] = {
        "9223372036854775806", "9223372036854775807", "9223372036854775808", "9999999999999999999",
        "1844674407370955161", "18446744073709551614", "18446744073709551615", "18446744073709551616",
        "18446744073709551617", "18446744073709551625", "36893488147419103232", "99999999999999999999",
        "1000000000000000000000000000000000000000", "1844674407370955161718446744073709551617",
        "0000000000000000000000000000000000000042",
    };
    // Each number is also tried with either sign, with blanks before and a bar after it, and with
    // a further 9 behind it, so 42 in the last form reads as -429.
    const char* const forms[] = {"%s", "-%s", "+%s", "  %s|", "-%s9"};
    for (const char* d : digits) {
        for (const char* form : forms) {
            char text[128];
            snprintf(text, sizeof(text), form, d);
            SCOPED_TRACE(text);
            const long long sll = strtoll(text, nullptr, 10);
            // strtoul accepts a minus sign and negates modulo the type's size: with 64 bits, -42
            // gives 18446744073709551574. ToULong has to match that too.
            const unsigned long ul = strtoul(text, nullptr, 10);
            EXPECT_EQ(ZVNetCmd::ToLong(text), (int64_t)sll);
            EXPECT_EQ(ZVNetCmd::ToULong(text), (uint64_t)ul);
            // ToInt clamps where a plain cast would keep the low 32 bits: 9223372036854775806 must
            // give INT32_MAX, while the cast would give -2.
            const int32_t clamped = sll > INT32_MAX ? INT32_MAX : sll < INT32_MIN ? INT32_MIN : (int32_t)sll;
            EXPECT_EQ(ZVNetCmd::ToInt(text), clamped);
        }
    }
    // A channel item past 64 bits addresses no channel rather than channel 1.
    ZVNetCmd::ItemMap map;
    // The defaults go in first, so that the CH of the line replaces the default one.
    ZVNetCmd::FillServerDefaults(map);
    ZVNetCmd::ParseLine("HangUp CH 18446744073709551617", map);
    EXPECT_EQ(ZVNetCmd::ToInt(ZVNetCmd::Item(map, "CH")), INT32_MAX);
}

TEST(CommandGrammar, LineTrimAndCheck)
{
    // One carriage return is taken off the end before the blanks, so "Make CH 1 \r" loses both. A
    // second one stays and makes the line unprintable. Bytes from 0x80 up pass, which lets UTF-8
    // names through, while 0x7f is refused like the low control bytes.
    struct {
        const char* raw;
        const char* text;
        bool printable;
    } cases[] = {
        {"  Make CH 1  ", "Make CH 1", true},
        {"Make CH 1\r", "Make CH 1", true},
        {"Make CH 1 \r", "Make CH 1", true},
        {"Make CH 1\r\r", "Make CH 1\r", false},
        {"\tGetStatus\t", "GetStatus", true},
        {"Make CH\x01 1", "Make CH\x01 1", false},
        {"Make CH 1|Callee \x7f", "Make CH 1|Callee \x7f", false},
        {"Caller \xc3\xa9t\xc3\xa9", "Caller \xc3\xa9t\xc3\xa9", true},
        {"   ", "", true},
    };
    for (const auto& c : cases) {
        size_t start = 0;
        // TrimLine copies nothing: it returns the length and sets the offset, and the trimmed text
        // is read in place from the raw line.
        size_t n = ZVNetCmd::TrimLine(c.raw, strlen(c.raw), &start);
        EXPECT_EQ(std::string(c.raw + start, n), c.text) << c.raw;
        EXPECT_EQ(ZVNetCmd::IsPrintableLine(c.raw + start, n), c.printable) << c.raw;
    }
    // The length is given because the constructor would otherwise stop at the NUL: 9 characters,
    // the NUL and the x make 11.
    std::string withNul("Make CH 1\0x", 11);
    EXPECT_FALSE(ZVNetCmd::IsPrintableLine(withNul.data(), withNul.size()));
}

TEST(CommandGrammar, LogTextMasksPasswordAndEscapes)
{
    // The mask covers everything up to the next bar, so the blank inside the password does not
    // leave its second half in the log.
    EXPECT_EQ(ZVNetCmd::TextForLog(std::string("MakeEx CH 1|AuthName bob|AuthPassword s3cr et|DestIP 1.2.3.4")),
              "MakeEx CH 1|AuthName bob|AuthPassword ***|DestIP 1.2.3.4");
    EXPECT_EQ(ZVNetCmd::TextForLog(std::string("MakeEx AuthPassword x")), "MakeEx AuthPassword ***");
    EXPECT_EQ(ZVNetCmd::TextForLog(std::string("MakeEx|  AuthPassword   pw")), "MakeEx|  AuthPassword ***");
    // A name without a value has nothing to mask, and in the next case the longer name
    // AuthPasswordX is not taken for AuthPassword.
    EXPECT_EQ(ZVNetCmd::TextForLog(std::string("MakeEx CH 1|AuthPassword")), "MakeEx CH 1|AuthPassword");
    EXPECT_EQ(ZVNetCmd::TextForLog(std::string("X AuthPasswordX pw")), "X AuthPasswordX pw");
    // The backslash is escaped as well, so a typed "\x01" cannot be mistaken in the log for the
    // real control byte.
    EXPECT_EQ(ZVNetCmd::TextForLog(std::string("A\x01\\B\r\n", 6)), "A\\x01\\x5CB\\x0D\\x0A");
    // The second argument bounds the length of the result.
    EXPECT_EQ(ZVNetCmd::TextForLog(std::string(1000, 'a'), 16).size(), 16u);
}

TEST(CommandGrammar, FlushChunkEndsAtALineFromOffset511)
{
    // Six lines of 100 bytes have their feeds at offsets 99, 199 and so on to 599. The first one
    // at 511 or later is 599, so the chunk is 600 bytes.
    std::string hundreds;
    for (int i = 0; i < 6; i++)
        hundreds += std::string(99, 'a') + "\n";
    std::string longShort = std::string(549, 'b') + "\n" + std::string(49, 'c') + "\n";
    // With no feed at all the whole text goes out as one chunk.
    std::string noFeed(2000, 'x');
    std::string feedAt511 = std::string(511, 'd') + "\n" + std::string(100, 'e') + "\n";
    // The feed at 510 comes one byte too early and is passed over. The next is at 511 + 100 = 611,
    // which makes the chunk 612 bytes, against 512 for the text above.
    std::string feedAt510 = std::string(510, 'f') + "\n" + std::string(100, 'g') + "\n";
    struct {
        const std::string* text;
        size_t chunk;
    } cases[] = {
        {&hundreds, 600}, {&longShort, 550}, {&noFeed, 2000}, {&feedAt511, 512}, {&feedAt510, 612},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ZVNetCmd::FlushChunk(c.text->data(), c.text->size()), c.chunk);
    // What is left after the first chunk has no byte at offset 511, so it goes out whole.
    EXPECT_EQ(ZVNetCmd::FlushChunk(longShort.data() + 550, 50), 50u);
    EXPECT_EQ(ZVNetCmd::FlushChunk("abc", 3), 3u);
    EXPECT_EQ(ZVNetCmd::FlushChunk("", 0), 0u);
}

TEST(CommandGrammar, FramerJoinsSegmentsAndBoundsLines)
{
    CZVNetLineFramer f;
    std::vector<std::string> lines;
    // Feed returns the number of bytes it took. These 7 hold no feed, so they wait as a fragment
    // that the next call completes to "Make CH 1".
    EXPECT_EQ(f.Feed("Make CH", 7, lines, "t"), 7u);
    EXPECT_EQ(f.Feed(" 1\nAnswer CH 2\r\n\n   \nHold", 25, lines, "t"), 25u);
    // The empty line and the line of blanks are taken from the input but deliver nothing.
    EXPECT_EQ(lines, (std::vector<std::string>{"Make CH 1", "Answer CH 2"}));
    EXPECT_EQ(f.GetFragmentSize(), 4u);
    // End returns the size of the unfinished fragment, here the 4 bytes of "Hold".
    EXPECT_EQ(f.End("t"), 4u);

    // A few lines at a time: the rest of the bytes wait for the next turn.
    lines.clear();
    const char three[] = "A 1\n\nB 2\nC 3\nD";
    // The limit of two counts delivered lines, not feeds: "A 1\n", the empty line and "B 2\n" take
    // 4 + 1 + 4 = 9 bytes.
    EXPECT_EQ(f.Feed(three, sizeof(three) - 1, lines, "t", 2), 9u);
    EXPECT_EQ(lines, (std::vector<std::string>{"A 1", "B 2"}));
    // Resumes at offset 9, as a caller must after a short count. The 5 bytes left are "C 3\nD",
    // and their line is added behind the two already in the vector.
    EXPECT_EQ(f.Feed(three + 9, sizeof(three) - 10, lines, "t", 2), sizeof(three) - 10);
    EXPECT_EQ(lines, (std::vector<std::string>{"A 1", "B 2", "C 3"}));
    EXPECT_EQ(f.End("t"), 1u);

    // 10 MB without a line feed, fed as a socket would hand it over: the fragment never passes the
    // bound, and the first line after the long one's feed is whole.
    lines.clear();
    std::string chunk(16384, 'z');
    for (int i = 0; i < 640; i++) {
        f.Feed(chunk.data(), chunk.size(), lines, "t");
        ASSERT_LE(f.GetFragmentSize(), CZVNetLineFramer::kMaxLine);
    }
    // The overlong line is still being dropped and stays so until its feed arrives, which is why
    // the "zzz" below does not turn into a line.
    EXPECT_TRUE(f.IsDiscarding());
    std::string tail = "zzz\nGetChanStatus CH 0\n";
    f.Feed(tail.data(), tail.size(), lines, "t");
    EXPECT_EQ(lines, std::vector<std::string>{"GetChanStatus CH 0"});

    // A line of exactly the bound passes, one byte more is dropped through its feed.
    lines.clear();
    // The bound counts the text without its feed: 2 + (kMaxLine - 2) bytes just fit, while the
    // next string has 2 + (kMaxLine - 1), one too many.
    std::string exact = "A " + std::string(CZVNetLineFramer::kMaxLine - 2, 'q') + "\n";
    std::string over = "B " + std::string(CZVNetLineFramer::kMaxLine - 1, 'q') + "\nC 1\n";
    f.Feed(exact.data(), exact.size(), lines, "t");
    f.Feed(over.data(), over.size(), lines, "t");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), CZVNetLineFramer::kMaxLine);
    EXPECT_EQ(lines[1], "C 1");

    // Control bytes drop their line only.
    lines.clear();
    // Kept as an array so that sizeof counts past the NUL in the first line; a plain C string
    // would end there.
    static const char kCtl[] = "Make CH\0 1\nMake CH\x1b 2\nMake CH 3\n";
    std::string ctl(kCtl, sizeof(kCtl) - 1);
    f.Feed(ctl.data(), ctl.size(), lines, "t");
    EXPECT_EQ(lines, std::vector<std::string>{"Make CH 3"});
}

// Runs one line at a time against executors that note their name and arguments, joined by bars, in
// place of doing the work.
class CommandDispatch : public ::testing::Test {
protected:
    void SetUp() override { Recorder::The().Clear(); }
    std::vector<std::string> Run(const char* line)
    {
        // The recorder is one shared object, so without this the calls of the previous table row
        // would show up in the result.
        Recorder::The().Clear();
        ZVNetCmdExecutors x = RecordingExecutors();
        ZVNetCmd::RunServerLine(line, x);
        return Recorder::The().Calls();
    }
};

TEST_F(CommandDispatch, KeywordsRunTheirEntryWithDefaults)
{
    // Keywords match whole and in either case: "make" runs Make, but "Mak" and "MakeExtra" run
    // nothing. Missing items arrive as defaults, such as CH -1 and a HangUp code of 3. CH x gives
    // 0, a valid looking channel, while a number too large gives 2147483647. The Conf forms share
    // an entry with the plain ones and differ in a first argument of 1. DestPort 70000 reaches the
    // executor as it is, so this step does not check the port's range.
    struct {
        const char* line;
        std::vector<std::string> calls;
    } cases[] = {
        {"Make CH 1|Callee 100|Caller 200", {"Make|1|100|200"}},
        {"make CH 1", {"Make|1||"}},
        {"MAKEEX CH 2|Callee c|AuthPassword pw|DestPort 5070", {"MakeEx|2|c|||||pw||5070"}},
        {"MakeEx CH 2|DestPort 70000", {"MakeEx|2||||||||70000"}},
        {"MakeExtra CH 2", {}},
        {"Mak CH 2", {}},
        {"Make ch 2", {"Make|-1||"}},
        {"Make CH 99999999999", {"Make|2147483647||"}},
        {"Make CH x", {"Make|0||"}},
        {"HangUp CH 3|DESC --", {"HangUp|3|3|"}},
        {"HangUp CH 3|CODE 486|DESC Busy Here", {"HangUp|3|486|Busy Here"}},
        {"StopAudioEx CH 1", {"StopAudioEx|0|1|3|"}},
        {"ConfStopAudioEx CH 4|CODE 1", {"StopAudioEx|1|4|1|"}},
        {"PlayAudio CH 1|File a.wav|MaxDigit 2|TermStr #|MaxTime 30|BeginByte 44", {"PlayAudio|0|1|a.wav|2|#|30|44"}},
        {"ConfPlayAudio CH 2|File b.wav", {"PlayAudio|1|2|b.wav|0||0|0"}},
        {"SetAudioFormat CH 1", {"SetAudioFormat|0|1|3|3|3"}},
        {"ConfSetAudioFormat CH 1|CODE 7", {"SetAudioFormat|1|1|7|3|3"}},
        {"GetConfAudioStatus CH 5", {"GetAudioStatus|1|5"}},
        {"GetAudioStatus CH 5", {"GetAudioStatus|0|5"}},
        {"TransferEx CH 1|Callee 300|CH1 4", {"TransferEx|1|300|4"}},
        {"DuplexConnect CH1 1|CH2 2", {"DuplexConnect|1|2"}},
        {"RTPDuplexDisconnect CH1 6", {"RTPDuplexDisconnect|6|-1"}},
        {"EnableDTMF CH 0|MaxDigit 4|TermStr *|MaxTime 10", {"EnableDTMF|0|4|*|10"}},
        {"Handle Begin 0|End 7", {"Handle|none|0|7"}},
        {"StartMusicOnHold CH 1|File m.wav|Random 1", {"StartMusicOnHold|1|m.wav|1|0"}},
        {"SetChanInConference Conf 2|CH 3|Add 1", {"SetChanInConference|2|3|1"}},
        {"Redirect CH 1|Callee 9|RespCode 302|RespText Moved", {"Redirect|1|9|302|Moved"}},
        {"AddTone CH 1|Freq 440|MaxTime 100", {"AddTone|1|440|100"}},
        {"StopVideo CH 1", {"StopVideo|1|0"}},
        {"Answer|CH 6", {"Answer|6"}},
        {"Wait CH 1", {}},
        {"Nonsense CH 1", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run(c.line), c.calls) << c.line;
    ZVNetCmdExecutors x = RecordingExecutors();
    // The return value matters here, since an empty line leaves no call behind to compare.
    EXPECT_FALSE(ZVNetCmd::RunServerLine("", x));
}

TEST(PeerUid, FindsTheSocketByBothEnds)
{
    const char* v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0\n"
        "   1: 0100007F:A000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
        "   2: 0100007F:1F90 0100007F:A000 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0\n"
        "   3: 0200007F:A000 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 4 1 0\n";
    // The 99 is in no row, so a lookup that reports success without storing a uid is noticed.
    uint32_t lo = htonl(0x7F000001), lo2 = htonl(0x7F000002), uid = 99;
    EXPECT_TRUE(ZVFindSocketUidInTable(v4, false, lo, 0xA000, lo, 0x1F90, &uid));
    EXPECT_EQ(uid, 1000u);
    EXPECT_TRUE(ZVFindSocketUidInTable(v4, false, lo2, 0xA000, lo, 0x1F90, &uid));
    EXPECT_EQ(uid, 65534u);
    // The address matches but no row has local port A001, so nothing may be found.
    EXPECT_FALSE(ZVFindSocketUidInTable(v4, false, lo, 0xA001, lo, 0x1F90, &uid));
    char v6[512];
    // An IPv4 connection on an IPv6 socket is listed with mapped addresses: two zero words, then
    // the FFFF word, then the IPv4 address. The lookup still gets plain IPv4 values and has to
    // match them against this form.
    snprintf(v6, sizeof(v6),
             "  sl  local_address                         remote_address                        st\n"
             "   0: 0000000000000000%08X%08X:B000 0000000000000000%08X%08X:1F90 01 00000000:00000000 "
             "00:00000000 00000000  1234        0 5 1 0\n",
             htonl(0x0000FFFF), lo, htonl(0x0000FFFF), lo);
    EXPECT_TRUE(ZVFindSocketUidInTable(v6, true, lo, 0xB000, lo, 0x1F90, &uid));
    EXPECT_EQ(uid, 1234u);
}

TEST(PeerUid, FindsOurOwnClientSocket)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the system picks one, and getsockname below reads it back for the
    // client to use.
    ASSERT_EQ(bind(listener, (sockaddr*)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, (sockaddr*)&a, &len);
    // Nothing accepts the connection. The kernel completes it from the listen queue, which is
    // enough for the client's socket to be listed.
    CClient client(ntohs(a.sin_port));
    sockaddr_in mine{};
    len = sizeof(mine);
    getsockname(client.Fd(), (sockaddr*)&mine, &len);
    uint32_t uid = 12345;
    // The client's end comes first and the listener's second, as in the table test. The uid looked
    // up is that of the socket whose local end is given first.
    EXPECT_TRUE(ZVLookupPeerUid(mine.sin_addr.s_addr, ntohs(mine.sin_port), a.sin_addr.s_addr, ntohs(a.sin_port), &uid));
    // The test opened the client socket itself, so its owner is the effective user of this
    // process.
    EXPECT_EQ(uid, (uint32_t)geteuid());
    close(listener);
}

}  // namespace
