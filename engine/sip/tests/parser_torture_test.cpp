// sip_msg::Parse on hostile and broken input, in the manner of the SIP torture tests: each text is
// parsed or refused cleanly, never read past, never looped on.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "parser_test_util.h"

namespace {

// Puts a '\r' before each '\n', so the cases can be written with plain line feeds. A '\r' already
// in the input is copied as it stands: the lone one in "Subject: a\rTo:" survives, but text
// already in CRLF form would come out as "\r\r\n". Text written with CRLF must therefore not go
// through here.
std::string Crlf(const std::string& lf)
{
    std::string out;
    for (char c : lf) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// The headers most cases start from, with bare line feeds so that one case can use them without
// Crlf. There is no Content-Length and no closing empty line; whoever appends this block has to
// supply both where the case needs them.
const char* kHeaders =
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bKt1\n"
    "From: <sip:alice@example.com>;tag=f1\n"
    "To: <sip:bob@example.com>\n"
    "Call-ID: torture@192.0.2.1\n"
    "CSeq: 1 OPTIONS\n";

// Places extra behind the common headers and before tail, so a To or Call-ID given in extra is the
// second one in the message. Passing a tail replaces both the default Content-Length and the empty
// line that ends the headers. Extra should end in '\n'; otherwise tail continues its last line.
std::string Options(const std::string& extra, const std::string& tail = "Content-Length: 0\n\n")
{
    return Crlf("OPTIONS sip:bob@example.com SIP/2.0\n" + std::string(kHeaders) + extra + tail);
}

// The event kind of a refusal. ParseText presets the kind to 0xdead, so reading 0 here proves that
// Parse wrote it.
constexpr uint32_t kRefused = 0;
// The largest size_t, which no real offset in these texts reaches. The test replaces it with the
// text's size, so a refused row using it also demands that the refusal consumes the whole text.
constexpr size_t kToEnd = (size_t)-1;

// One row of the table: an input with its framing, and what Parse must report for it. An empty
// values list checks kind and offset alone. The values are raw pointers, so they have to point at
// string literals or be null; a pointer into a local string would dangle once Cases returns.
struct TortureCase {
    const char* name;
    std::string text;
    int framing;
    uint32_t kind;
    size_t next;  // kToEnd: the whole text
    std::vector<std::pair<uint32_t, const char*>> values;  // index 0; null: absent
};

std::vector<TortureCase> Cases()
{
    // These names select the framing only. The texts run as a stream still say UDP in their Via,
    // because the transport written there is not what is being varied.
    const int udp = ZV_SIP_FRAMING_DATAGRAM, tcp = ZV_SIP_FRAMING_STREAM;
    const uint32_t req = ZV_EVENT_SIP_MESSAGE_REQUEST, resp = ZV_EVENT_SIP_MESSAGE_RESPONSE;
    std::string vias20, vias21;
    for (int i = 0; i < 21; i++) {
        std::string via = "Via: SIP/2.0/UDP 10.0.0." + std::to_string(i) + ";branch=z9hG4bK" + std::to_string(i) + "\n";
        if (i < 20)
            vias20 += via;
        vias21 += via;
    }
    // Already in CRLF form, because byte offsets into it matter. With Content-Length 10 the body
    // is "v=0\r\n" (5 bytes) plus "o=- 1" (5 bytes), so the owner name "-" is found while the s=
    // line lies beyond the end.
    const std::string sdp = "v=0\r\no=- 1 1 IN IP4 192.0.2.1\r\ns=-\r\nc=IN IP4 192.0.2.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n";
    // Stops after the last header line without the empty line, so that a case can still add a
    // Content-Length. Where only "\r\n" follows, the body starts at size() + 2, which is the
    // offset the stream case expects.
    const std::string sdpHeaders =
        "INVITE sip:bob@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKs\r\nContent-Type: application/sdp\r\n";

    // Several rows work as pairs around a limit, such as status 699 read and 700 refused; change
    // them together. CSeq 2147483648 is 2^31, one more than 31 bits hold. Where a header occurs
    // twice, index 0 shows the first: the valid To stays ahead of "To: Bob", and Digest ahead of
    // Basic. Escapes are expected as written, so the realm keeps its backslash. For non-SIP text
    // the offset lies behind the empty line, but the stored text leaves that line out.
    return {
        {"escaped characters in URIs kept as written",
         Crlf("INVITE sip:%61lice@atlanta.example.com;transport=UDP SIP/2.0\n"
              "Via: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bKesc\n"
              "To: \"%Z\\\"\" <sip:%00bob%20@example.com>\nContent-Length: 0\n\n"),
         udp, req, kToEnd,
         {{ZV_IE_SIP_REQUEST_LINE_URI, "sip:%61lice@atlanta.example.com;transport=UDP"},
          {ZV_IE_SIP_TO, "\"%Z\\\"\" <sip:%00bob%20@example.com>"}}},
        {"unknown URI schemes read as opaque URIs",
         Crlf("OPTIONS nobodyknowsthisscheme:totallyopaquecontent SIP/2.0\n" + std::string(kHeaders) +
              "Contact: <http://example.com/x>\nContent-Length: 0\n\n"),
         udp, req, kToEnd,
         {{ZV_IE_SIP_REQUEST_LINE_URI, "nobodyknowsthisscheme:totallyopaquecontent"},
          {ZV_IE_SIP_CONTACT, "<http://example.com/x>"}}},
        {"a To without any URI stores nothing", Options("To: Bob\n"), udp, req, kToEnd,
         {{ZV_IE_SIP_TO, "<sip:bob@example.com>"}}},
        {"huge Content-Length refused", Options("", "Content-Length: 99999999999999999999999\n\nabc"), udp, kRefused,
         kToEnd, {}},
        {"negative Content-Length refused", Options("", "Content-Length: -5\n\n"), udp, kRefused, kToEnd, {}},
        {"Content-Length longer than the datagram refused", Options("", "Content-Length: 50\n\nshort"), udp,
         kRefused, kToEnd, {}},
        {"Content-Length longer than the stream data refused", Options("", "Content-Length: 50\n\nshort"), tcp,
         kRefused, kToEnd, {}},
        {"two Content-Length values that disagree refused",
         Options("Content-Length: 3\n", "Content-Length: 0\n\nabc"), udp, kRefused, kToEnd, {}},
        {"status code 99 refused", Crlf("SIP/2.0 099 Low\n" + std::string(kHeaders) + "\n"), udp, kRefused, kToEnd, {}},
        {"status code 700 refused", Crlf("SIP/2.0 700 High\n" + std::string(kHeaders) + "\n"), udp, kRefused, kToEnd,
         {}},
        {"status code of four digits refused", Crlf("SIP/2.0 2000 OK\n\n"), udp, kRefused, kToEnd, {}},
        {"status code with letters refused", Crlf("SIP/2.0 2O0 OK\n\n"), udp, kRefused, kToEnd, {}},
        {"status line without reason phrase refused", Crlf("SIP/2.0 200\n\n"), udp, kRefused, kToEnd, {}},
        {"status code 699 read", Crlf("SIP/2.0 699 Odd But Fine\n" + std::string(kHeaders) + "\n"), udp, resp, kToEnd,
         {{ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, "Odd But Fine"}}},
        {"version in lower case read", Crlf("sip/2.0 200 OK\n" + std::string(kHeaders) + "\n"), udp, resp, kToEnd,
         {{ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, "SIP/2.0"}}},
        {"request URI in angle brackets refused", Crlf("INVITE <sip:bob@example.com> SIP/2.0\n\n"), udp, kRefused,
         kToEnd, {}},
        {"blank inside the request URI refused", Crlf("INVITE sip:bob smith@example.com SIP/2.0\n\n"), udp, kRefused,
         kToEnd, {}},
        {"request line without URI refused", Crlf("INVITE SIP/2.0\n\n"), udp, kRefused, kToEnd, {}},
        {"method that is not a token refused", Crlf("INV(ITE sip:b@example.com SIP/2.0\n\n"), udp, kRefused, kToEnd,
         {}},
        {"empty Via list elements passed over",
         Crlf("OPTIONS sip:b@example.com SIP/2.0\nVia: , SIP/2.0/UDP 10.0.0.7;branch=z9hG4bKe, ,\nContent-Length: 0\n\n"),
         udp, req, kToEnd, {{ZV_IE_SIP_VIA_ADDRESS, "10.0.0.7"}, {ZV_IE_SIP_VIA_BRANCH, "z9hG4bKe"}}},
        {"Via without sent-by refused", Options("Via: SIP/2.0/UDP ;branch=z9hG4bKx\n"), udp, kRefused, kToEnd, {}},
        {"Via with a port beyond 65535 refused", Options("Via: SIP/2.0/UDP 10.0.0.1:70000\n"), udp, kRefused, kToEnd,
         {}},
        {"Via with a broken protocol refused", Options("Via: SIP/2.0 10.0.0.1\n"), udp, kRefused, kToEnd, {}},
        // Written out again, the quote would open a string that swallows the branch behind it.
        {"quote inside an unquoted Via parameter refused",
         Options("Via: SIP/2.0/UDP 10.0.0.1;x-route-tag=ab\"c;branch=z9hG4bKq\n"), udp, kRefused, kToEnd, {}},
        // Likewise an angle bracket, which keeps the separators behind it from splitting.
        {"angle bracket inside an unquoted Via parameter refused",
         Options("Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKq;x-route-tag=ab<sip:c\n"), udp, kRefused, kToEnd, {}},
        {"twenty Vias read",
         Crlf("OPTIONS sip:b@example.com SIP/2.0\n" + vias20 + "Content-Length: 0\n\n"), udp, req, kToEnd,
         {{ZV_IE_SIP_VIA_ADDRESS, "10.0.0.0"}}},
        {"more than twenty Vias refused", Crlf("OPTIONS sip:b@example.com SIP/2.0\n" + vias21 + "Content-Length: 0\n\n"),
         udp, kRefused, kToEnd, {}},
        {"control character in a header refused", Options("Subject: a\x01z\n"), udp, kRefused, kToEnd, {}},
        {"control character inside a quoted string refused", Options("Subject: \"a\x04z\"\n"), udp, kRefused,
         kToEnd, {}},
        {"bare CR inside a header refused", Options("Subject: a\rTo: <sip:evil@x>\n"), udp, kRefused, kToEnd, {}},
        {"unterminated quoted display name stores no From",
         Crlf("OPTIONS sip:b@example.com SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKq\n"
              "From: \"Alice <sip:alice@example.com>;tag=1\nContent-Length: 0\n\n"),
         udp, req, kToEnd, {{ZV_IE_SIP_FROM, nullptr}, {ZV_IE_SIP_FROM_TAG, nullptr}}},
        {"blanks before the colon", Options("Expires   : 60\nEvent\t: presence\n"), udp, req, kToEnd,
         {{ZV_IE_SIP_EXPIRES, "60"}, {ZV_IE_SIP_EVENT, "presence"}}},
        {"folded Via",
         Crlf("OPTIONS sip:b@example.com SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.9\n ;branch=z9hG4bKfold\n\t;rport\n"
              "Content-Length: 0\n\n"),
         udp, req, kToEnd,
         {{ZV_IE_SIP_VIA_ADDRESS, "10.0.0.9"}, {ZV_IE_SIP_VIA_BRANCH, "z9hG4bKfold"}, {ZV_IE_SIP_VIA_PARAM, "rport"}}},
        {"header without a colon ignored", Options("NoColonHere\n"), udp, req, kToEnd, {}},
        {"CSeq number beyond 31 bits not stored",
         Crlf("OPTIONS sip:b@example.com SIP/2.0\nCSeq: 2147483648 OPTIONS\nContent-Length: 0\n\n"), udp, req,
         kToEnd, {{ZV_IE_SIP_CSEQ_NUMBER, nullptr}, {ZV_IE_SIP_CSEQ_METHOD, nullptr}}},
        {"bare LF line ends",
         "OPTIONS sip:b@example.com SIP/2.0\n" + std::string(kHeaders) + "Content-Length: 0\n\n", udp, req, kToEnd,
         {{ZV_IE_SIP_CALLID, "torture@192.0.2.1"}}},
        {"no empty line at the end of a datagram", Options("", "Content-Length: 0\n"), udp, req, kToEnd,
         {{ZV_IE_SIP_CALLID, "torture@192.0.2.1"}}},
        {"no empty line at the end of a stream refused", Options("", "Content-Length: 0\n"), tcp, kRefused, kToEnd,
         {}},
        {"without Content-Length a datagram's body is the rest", sdpHeaders + "\r\n" + sdp, udp, req, kToEnd,
         {{ZV_IE_SDP_MEDIA_PORT, "4000"}}},
        {"without Content-Length a stream message has no body", sdpHeaders + "\r\n" + sdp, tcp, req,
         sdpHeaders.size() + 2, {{ZV_IE_SDP_VERSION, nullptr}}},
        {"a shorter Content-Length ends the body there",
         sdpHeaders + "Content-Length: 10\r\n\r\n" + sdp, udp, req,
         sdpHeaders.size() + strlen("Content-Length: 10\r\n\r\n") + 10,
         {{ZV_IE_SDP_OWNER_USERNAME, "-"}, {ZV_IE_SDP_SESSION_NAME, nullptr}}},
        {"non-SIP text is one block up to the empty line",
         Crlf("GET / HTTP/1.1\nHost: example.com\n\nSIP/2.0 200 OK\n\n"), udp, ZV_EVENT_SIP_EXTERNAL_MESSAGE,
         strlen("GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"),
         {{ZV_IE_SIP_EXTERNAL_TEXT, "GET / HTTP/1.1\r\nHost: example.com\r\n"}}},
        {"Basic challenge and unknown parameters",
         Crlf("SIP/2.0 407 Proxy Authentication Required\n" + std::string(kHeaders) +
              "Proxy-Authenticate: Digest realm=\"a\\\"b\", domain=\"sip:x,sip:y\", nonce=abc, stale=true, qop=auth\n"
              "Proxy-Authenticate: Basic realm=\"other\"\n\n"),
         udp, resp, kToEnd,
         {{ZV_IE_SIP_PROXY_AUTH_REQ_TYPE, "Digest"},
          {ZV_IE_SIP_PROXY_AUTH_REQ_REALM, "a\\\"b"},
          {ZV_IE_SIP_PROXY_AUTH_REQ_NONCE, "abc"},
          {ZV_IE_SIP_PROXY_AUTH_REQ_QOP, "auth"}}},
    };
}

// Runs each row on a message of its own, so no value can be left over from the row before. The
// checks are EXPECT, not ASSERT: one failing row does not hide the others, and the trace names it.
TEST(SIPParserTorture, EachTextParsedOrRefusedCleanly)
{
    for (const TortureCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        sip_msg m;
        ParseResult r = ParseText(m, c.text, c.framing);
        EXPECT_EQ(r.kind, c.kind);
        // The offset is checked for refusals too, since a caller that continues from it must not
        // land inside the refused text.
        EXPECT_EQ(r.next, c.next == kToEnd ? c.text.size() : c.next);
        // A refusal can come late, after valid headers have been read, as with a bad
        // Content-Length in the last line. Those elements must be gone as well, or a caller could
        // take half a message for a whole one.
        if (c.kind == kRefused) {
            EXPECT_EQ(m.GetIECount(), 0);
        }
        // A null value asks for absence, which is how the rows tell a skipped header from a
        // refused message: the request is read, but the broken From or CSeq leaves nothing behind.
        for (const auto& [type, value] : c.values) {
            if (value)
                EXPECT_STREQ(m.GetIEValue(type, 0), value) << sip_IEName(type);
            else
                EXPECT_FALSE(m.HasIEValue(type, 0)) << sip_IEName(type) << " = " << m.GetIEValue(type, 0);
        }
    }
}

// Uses status 700, just above the accepted range, to force a refusal, then looks at the event
// fields one by one. A caller that reuses one record must not see numbers from an earlier event.
TEST(SIPParserTorture, RefusalZeroesTheWholeEventRecord)
{
    sip_msg m;
    ZVSIPEvent ev;
    // Each field gets a different nonzero number, so a field that Parse leaves alone fails with a
    // value that tells which one it is.
    ev.kind = 1;
    ev.stack = 2;
    ev.reserved = 3;
    ev.user = 4;
    ev.code = 5;
    ev.conn_id = 6;
    const std::string text = Crlf("SIP/2.0 700 Odd\n\n");
    m.Parse(text.c_str(), &ev);
    EXPECT_EQ(ev.kind, 0u);
    EXPECT_EQ(ev.stack, 0u);
    EXPECT_EQ(ev.reserved, 0u);
    EXPECT_EQ(ev.user, 0u);
    EXPECT_EQ(ev.code, 0u);
    EXPECT_EQ(ev.conn_id, 0u);
    EXPECT_EQ(ev.msg, nullptr);
}

// Shows that limits are handled in two ways: surplus Allow values and an oversized Call-ID are
// dropped while the request is still read, but one Record-Route too many refuses the whole
// message.
TEST(SIPParserTorture, LongListsKeepWhatTheModelHolds)
{
    std::string allow = "Allow: ";
    // Builds "M0, M1, ... M29" on one line; only the first item goes without the comma.
    for (int i = 0; i < 30; i++)
        allow += (i ? ", M" : "M") + std::to_string(i);
    sip_msg m;
    // The 600-character Call-ID follows the normal one from the common headers, so the check below
    // shows that it neither replaces nor cuts the first.
    ParseResult r = ParseText(m, Options(allow + "\nCall-ID: " + std::string(600, 'c') + "\n"));
    EXPECT_EQ(r.kind, ZV_EVENT_SIP_MESSAGE_REQUEST);
    // Of the 30 methods, M0 to M19 fill indexes 0 to 19 and M20 to M29 are dropped, so the
    // earliest are kept.
    EXPECT_EQ(m.CountIEValues(ZV_IE_SIP_ALLOW), 20);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_ALLOW, 19), "M19");
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_CALLID), "torture@192.0.2.1");

    // 21 separate header lines, one above the 20 the list holds. The message object is the one
    // already filled above, so this also parses into a used object.
    std::string routes;
    for (int i = 0; i < 21; i++)
        routes += "Record-Route: <sip:p" + std::to_string(i) + ".example.com;lr>\n";
    EXPECT_EQ(ParseText(m, Options(routes)).kind, kRefused);
}

// Parse takes no length, so a NUL is the end of the text for it even when the std::string goes on.
// The test follows what a caller sees in two calls: the first stops at the NUL, the second gets
// beyond it.
TEST(SIPParserTorture, NulByteEndsTheTextAndTheNextCallMovesPast)
{
    std::string text = Options("Subject: before");
    // Lands on the 'o' of "before", so the parser sees the last header as "Subject: bef".
    size_t nul = text.find("before") + 3;
    text[nul] = '\0';
    sip_msg m;
    ParseResult r = ParseText(m, text);
    // The text ends inside the headers: a datagram message without a body, Content-Length unseen.
    EXPECT_EQ(r.kind, ZV_EVENT_SIP_MESSAGE_REQUEST);
    // The offset is that of the NUL itself, not the byte behind it, which is why a further call is
    // needed to move on.
    EXPECT_EQ(r.next, nul);
    // Starts right on the NUL, so the text is empty for this call. It must still gain one byte, or
    // a caller looping over a buffer would stay here for good. The event pointer is null on
    // purpose: the caller may leave it out.
    const char* next = m.Parse(text.c_str() + nul, nullptr);
    EXPECT_EQ(next, text.c_str() + nul + 1);

    // A NUL inside a body the Content-Length counts: too little data, refused.
    std::string withBody = Crlf("MESSAGE sip:b@example.com SIP/2.0\nContent-Type: text/plain\nContent-Length: 6\n\n") +
                           std::string("ab\0cde", 6);
    // The explicit length 6 keeps the bytes behind the NUL in the string, but the parser can see
    // only "ab", 2 of the 6 bytes announced.
    EXPECT_EQ(ParseText(m, withBody).kind, kRefused);
}

// Every prefix of a valid INVITE: refused or read without its body, never more.
TEST(SIPParserTorture, TruncatedInviteAtEveryByte)
{
    const std::string full = ReadDataFile("messages/01-invite-sdp.sip");
    // Guards against a missing or stunted data file, with which the loop below would try few
    // prefixes and still pass.
    ASSERT_GT(full.size(), 500u);
    // Until the version is whole, the first line is not SIP.
    const size_t versionEnd = full.find("SIP/2.0") + strlen("SIP/2.0");
    // Runs up to and including the full size, so the last round is the intact message and the
    // first is the empty text.
    for (size_t n = 0; n <= full.size(); n++) {
        SCOPED_TRACE(n);
        const std::string text = full.substr(0, n);
        for (int framing : {ZV_SIP_FRAMING_DATAGRAM, ZV_SIP_FRAMING_STREAM}) {
            sip_msg m;
            ParseResult r = ParseText(m, text, framing);
            // A first line cut at "SIP/2." does not yet name the version, so the fragment is taken
            // as external text and consumed whole, whatever the framing.
            if (n > 0 && n < versionEnd) {
                ASSERT_EQ(r.kind, ZV_EVENT_SIP_EXTERNAL_MESSAGE);
                ASSERT_EQ(r.next, n);
                continue;
            }
            ASSERT_TRUE(r.kind == 0 || r.kind == ZV_EVENT_SIP_MESSAGE_REQUEST) << r.kind;
            // Here the text is just the terminating NUL. Parse steps over it and reports 1, so
            // this length must leave before the check that the offset equals n.
            if (n == 0) {
                ASSERT_EQ(r.next, 1u);
                continue;
            }
            ASSERT_EQ(r.next, n);  // nothing is left that could be another message
            // The only length at which SDP values are allowed, so it has to leave the loop before
            // the check that there are none.
            if (n == full.size()) {
                ASSERT_EQ(r.kind, ZV_EVENT_SIP_MESSAGE_REQUEST);
                ASSERT_TRUE(m.HasIEValue(ZV_IE_SDP_MEDIA_PORT, 0));
                continue;
            }
            // The body is never read from a part of it; a stream waits for the whole message.
            ASSERT_FALSE(m.HasIEValue(ZV_IE_SDP_VERSION, 0));
            // Only the stream is pinned to a refusal. A datagram cut inside its headers may still
            // be read as a request, because the end of the datagram ends the headers.
            if (framing == ZV_SIP_FRAMING_STREAM) {
                ASSERT_EQ(r.kind, 0u);
            }
        }
    }
}

// Random damage to the real-shaped messages: every call moves forward and stays inside the text
// (AddressSanitizer watches the reads), and the values stay within their element's size.
TEST(SIPParserTorture, DamagedMessagesAdvanceAndStayBounded)
{
    // A fixed seed repeats the same damage on each run of a build, so a failure can be reproduced.
    // Adding, removing or reordering a draw changes all the later texts.
    std::mt19937 rng(20261212);
    const auto corpus = MessageCorpus();
    // Mostly bytes that steer the parser: line ends, blanks, separators, quotes, brackets and the
    // backslash. There is no NUL among them, so the single-byte edits do not end the text early.
    const char kBytes[] = {'\r', '\n', ' ', '\t', ':', ';', ',', '"', '<', '>', '=', '\\', '/', '0', '9', 'x', '\x7f'};
    for (int round = 0; round < 3000; round++) {
        // Works on a copy, so damage does not build up in the corpus from round to round.
        std::string text = corpus[rng() % corpus.size()].second;
        int edits = 1 + (int)(rng() % 6);
        // One to six edits. The test for empty text matters because erasing can remove everything,
        // and the remainder by size() below would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); e++) {
            size_t at = rng() % text.size();
            switch (rng() % 4) {
            case 0:
                text[at] = kBytes[rng() % sizeof(kBytes)];
                break;
            // Removes 1 to 40 bytes; std::string cuts the count at the end of the text, so no
            // bound is needed here.
            case 1:
                text.erase(at, 1 + rng() % 40);
                break;
            case 2:
                text.insert(at, std::string(1 + rng() % 3, kBytes[rng() % sizeof(kBytes)]));
                break;
            // Copies up to 79 bytes from elsewhere in the same text, which can repeat a header or
            // plant one inside another. substr returns a separate string, so inserting into its
            // own source is fine.
            default:
                text.insert(at, text.substr(rng() % text.size(), rng() % 80));
                break;
            }
        }
        // Taken only after the edits, since an insert may move the buffer. The text must not
        // change while the loop below uses these pointers.
        const char* p = text.c_str();
        const char* end = p + text.size();
        int steps = 0;
        // Reads on from where each call stopped, as a caller with several messages in one buffer
        // would, because damage can split one message into several.
        while (p < end) {
            sip_msg m;
            ZVSIPEvent ev;
            // Even rounds use datagram framing and odd rounds stream framing, so each gets 1500 of
            // the 3000 texts.
            const char* next = m.Parse(p, &ev, round % 2 ? ZV_SIP_FRAMING_STREAM : ZV_SIP_FRAMING_DATAGRAM);
            ASSERT_GT(next, p);
            // The address end holds the terminating NUL. Stepping over that one byte is allowed,
            // so end + 1 is the farthest a call may return.
            ASSERT_LE(next, end + 1);
            for (int i = 0; i < m.GetIECount(); i++) {
                const sip_ie* ie = m.GetIEAt(i);
                // Goes through all the indexes, set or not, so GetValue has to give a terminated
                // string for an unused one too. The limit depends on the element's type.
                for (int k = 0; k < ZV_SIP_IE_MAX_VALUES; k++)
                    ASSERT_LE((int)strlen(ie->GetValue(k)), sip_IEValueLimit(ie->type));
            }
            p = next;
            // A second guard against looping: at one byte or more per call, a text of 500 bytes
            // needs at most 500 calls.
            ASSERT_LE(++steps, (int)text.size() + 1);
        }
    }
}

}  // namespace
