// The panel's texts: dialled numbers into addresses (and the texts refused on the way), transfer
// targets, the party the dial box shows, and the call clock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "SIPPhoneText.h"
#include "ZVAddress.h"

namespace {

// A row of input texts and the result expected for them; the transfer test further down uses the
// same record.
struct NumberCase {
    const char* number;
    const char* domain;
    const char* expected;  // null: refused
};

TEST(SIPPhoneText, NumbersBecomeAddressesOrAreRefused)
{
    const std::string longNumber(300, '1');
    // 250 digits plus the six framing characters reach 256, so this row sits just past the limit,
    // while the 300-digit row is far beyond it.
    const std::string fits(250, '1');  // "<sip:" and ">" make 256: one too many
    const NumberCase cases[] = {
        {"1234", "e2e.test", "<sip:1234@e2e.test>"},
        {"1234", "", "<sip:1234>"},
        {"<sip:a@b>", "e2e.test", "<sip:a@b>"},
        {"<<sip:a@b>>", "", "<sip:a@b>"},
        {"10.0.0.1", "e2e.test", "<sip:10.0.0.1>"},
        {"sip:service@127.0.0.1:5070", "e2e.test", "<sip:service@127.0.0.1:5070>"},
        {"bob", nullptr, "<sip:bob>"},
        {"12|Callee 99", "e2e.test", nullptr},
        {"12\r\nHangUp CH 0", "", nullptr},
        {"12\n", "", nullptr},
        {"", "e2e.test", nullptr},
        {"<>", "e2e.test", nullptr},
        {"<sip:>", "e2e.test", nullptr},
        {longNumber.c_str(), "", nullptr},
        {fits.c_str(), "", nullptr},
        {"1234", "bad|domain", nullptr},
        {nullptr, "", nullptr},
    };
    for (const auto& c : cases) {
        // The marker value shows that a refusal leaves the caller's string as it was, rather than
        // clearing it.
        std::string out = "untouched";
        bool ok = SIPPhoneNormalizeNumber(c.number, c.domain, &out);
        // Cut to 40 characters so that the long rows stay readable in a failure report; the null
        // row needs its own text because std::string cannot be built from null.
        SCOPED_TRACE(c.number ? std::string(c.number).substr(0, 40) : "(null)");
        if (c.expected) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(out, c.expected);
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(out, "untouched");
        }
    }
    std::string out;
    // The largest number accepted: 249 digits and six framing characters give 255.
    EXPECT_TRUE(SIPPhoneNormalizeNumber(std::string(249, '1').c_str(), "", &out));
    EXPECT_EQ(out.size(), 255u);
}

// The position matters: ".5" has its dot at index 0, so it counts as a bare number and gets the
// domain, while "a.b" has one at index 1 and is taken as an address already.
TEST(SIPPhoneText, TransferTargetsLookForADotOrAtAfterTheFirstCharacter)
{
    const NumberCase cases[] = {
        {"200", "e2e.test", "<sip:200@e2e.test>"},
        {"200", "", "<sip:200>"},
        {"bob@host", "e2e.test", "<sip:bob@host>"},
        {".5", "e2e.test", "<sip:.5@e2e.test>"},
        {"a.b", "e2e.test", "<sip:a.b>"},
        {"200|x", "e2e.test", nullptr},
        {"", "e2e.test", nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        SCOPED_TRACE(c.number);
        EXPECT_EQ(SIPPhoneTransferTarget(c.number, c.domain, &out), c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(out, c.expected);
        }
    }
}

std::atomic<int> g_lookups{0};
// Counts the call and fails without writing an address, so a lookup made by mistake shows in the
// counter.
bool CountingResolver(const char*, uint32_t*)
{
    ++g_lookups;
    return false;
}

TEST(SIPPhoneText, PartyShowsTheUserThenTheHostWithoutAnyLookup)
{
    // A resolver that would hang or fail: the display never needs it, since a bare text shows
    // whole whichever kind it is.
    ZVHostResolver before = ZVSetHostResolver(&CountingResolver);
    g_lookups = 0;
    const struct {
        const char* address;
        const char* shown;
    } cases[] = {
        {"\"Bob\" <sip:bob@10.0.0.1:5070;rinstance=abc>", "bob"},
        {"sip:bob@example.org;transport=udp", "bob"},
        {"<sip:alice@host>rinstance=1", "alice"},
        {"sip:10.0.0.1:5060", "10.0.0.1"},
        {"sip:@10.0.0.2", "10.0.0.2"},
        {"service", "service"},
        {"pbx.example.org", "pbx.example.org"},
        {"longname", "longname"},
        {"<sip:service@127.0.0.1:5070>", "service"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SIPPhonePartyText(c.address), c.shown) << c.address;
    EXPECT_EQ(SIPPhonePartyText(nullptr), "");
    EXPECT_EQ(g_lookups.load(), 0);
    std::string huge(5000, 'x');
    // An overlong text is cut to 254 characters instead of being refused.
    EXPECT_EQ(SIPPhonePartyText(huge.c_str()).size(), 254u);
    // The resolver is shared by the whole process, so the earlier one has to go back before other
    // tests run.
    ZVSetHostResolver(before);
}

TEST(SIPPhoneText, CallClockShowsCodecAndElapsedTimeNeverNegative)
{
    // The last two arguments are start and current time in seconds: 1065 - 1000 = 65, shown as one
    // minute and five seconds.
    EXPECT_EQ(SIPPhoneCallClock(0, 1000, 1065), "G711u 00:01:05");
    EXPECT_EQ(SIPPhoneCallClock(8, 0, 3 * 3600 + 2 * 60 + 1), "G711a 03:02:01");
    EXPECT_EQ(SIPPhoneCallClock(104, 100, 101), "iLBC30 00:00:01");
    // Here the clock stands 1000 seconds before the start, and the elapsed time is held at zero.
    EXPECT_EQ(SIPPhoneCallClock(18, 2000, 1000), "G729 00:00:00");
    // Payload type 97 has no codec name, so the text begins with the separating blank.
    EXPECT_EQ(SIPPhoneCallClock(97, 0, 59), " 00:00:59");
    EXPECT_STREQ(SIPPhoneCodecName(3), "GSM");
    EXPECT_STREQ(SIPPhoneCodecName(98), "G726-32");
    EXPECT_STREQ(SIPPhoneCodecName(102), "Speex");
    EXPECT_STREQ(SIPPhoneCodecName(103), "iLBC20");
    // An unknown type gives an empty string and not null, which callers can print directly.
    EXPECT_STREQ(SIPPhoneCodecName(-1), "");
}

}  // namespace
