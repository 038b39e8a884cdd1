// sip_msg::Parse on well-formed messages of real peers' shapes: the elements each gives, the
// event kind and code, and the round trip parse -> write -> parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "parser_test_util.h"

std::string ReadDataFile(const std::string& relative)
{
    std::ifstream in(std::string(ZV_TEST_DATA_DIR) + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::pair<std::string, std::string>> MessageCorpus()
{
    std::vector<std::pair<std::string, std::string>> v;
    for (const auto& e : std::filesystem::directory_iterator(std::string(ZV_TEST_DATA_DIR) + "/messages"))
        v.emplace_back(e.path().filename().string(), ReadDataFile("messages/" + e.path().filename().string()));
    std::sort(v.begin(), v.end());
    return v;
}

namespace {

// Text with LF line ends made into CRLF.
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

// Headers (LF ends) and a body: CRLF ends, the Content-Length of the body.
std::string WithBody(const std::string& headers, const std::string& body)
{
    std::string b = Crlf(body);
    return Crlf(headers) + "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
}

// The same text with the compact name of Content-Length.
std::string CompactLength(std::string text)
{
    size_t at = text.find("Content-Length:");
    if (at != std::string::npos)
        text.replace(at, strlen("Content-Length:"), "l:");
    return text;
}

struct Expect {
    uint32_t type;
    int index;
    const char* value;  // null: no value there
};

struct ShapeCase {
    const char* name;
    std::string text;
    uint32_t kind;
    uint32_t code;
    std::vector<Expect> expect;
};

void Check(const sip_msg& m, const std::vector<Expect>& expect)
{
    for (const Expect& e : expect) {
        if (!e.value)
            EXPECT_FALSE(m.HasIEValue(e.type, e.index)) << sip_IEName(e.type) << " [" << e.index << "] = "
                                                        << m.GetIEValue(e.type, e.index);
        else
            EXPECT_STREQ(m.GetIEValue(e.type, e.index), e.value) << sip_IEName(e.type) << " [" << e.index << "]";
    }
}

// The files of tests/data/messages and what each must give.
std::vector<ShapeCase> CorpusCases()
{
    auto f = [](const char* n) { return ReadDataFile(std::string("messages/") + n); };
    const char* branch = "z9hG4bK-524287-1---77ba3b1e5c1b3e8a";
    return {
        {"invite with sdp", f("01-invite-sdp.sip"), ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_INVITE,
         {{ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INVITE"},
          {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:1002@pbx.example.net"},
          {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
          {ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP"},
          {ZV_IE_SIP_VIA_ADDRESS, 0, "192.168.1.20:5062"},
          {ZV_IE_SIP_VIA_BRANCH, 0, branch},
          {ZV_IE_SIP_VIA_PARAM, 0, "rport"},
          {ZV_IE_SIP_TO, 0, "<sip:1002@pbx.example.net>"},
          {ZV_IE_SIP_TO_TAG, 0, nullptr},
          {ZV_IE_SIP_FROM, 0, "\"Front Door\" <sip:1001@pbx.example.net>"},
          {ZV_IE_SIP_FROM_TAG, 0, "a73kszlfl"},
          {ZV_IE_SIP_CALLID, 0, "ZDYzNzg0NmI4MDM5ZWM1ZmNmMWU5YmVmMTBkYWM5NjE"},
          {ZV_IE_SIP_CONTACT, 0, "<sip:1001@192.168.1.20:5062;transport=udp>"},
          {ZV_IE_SIP_MAX_FORWARDS, 0, "70"},
          {ZV_IE_SIP_ALLOW, 0, "INVITE"},
          {ZV_IE_SIP_ALLOW, 9, "SUBSCRIBE"},
          {ZV_IE_SIP_ALLOW, 10, nullptr},
          {ZV_IE_SIP_CSEQ_NUMBER, 0, "1"},
          {ZV_IE_SIP_CSEQ_METHOD, 0, "INVITE"},
          {ZV_IE_SIP_CONTENT_TYPE, 0, "application/sdp"},
          {ZV_IE_SIP_CONTENT_LENGTH, 0, "288"},
          {ZV_IE_SDP_OWNER_SESSION_ID, 0, "3739824912"},
          {ZV_IE_SDP_CONNECTION_ADDRESS, 0, "192.168.1.20"},
          {ZV_IE_SDP_MEDIA_PORT, 0, "16400"},
          {ZV_IE_SIP_PAYLOAD, 3, "101"},
          {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 7, "sendrecv"}}},
        {"100 trying", f("02-100-trying.sip"), ZV_EVENT_SIP_MESSAGE_RESPONSE, 100,
         {{ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0"},
          {ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "100"},
          {ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "Trying"},
          {ZV_IE_SIP_VIA_PARAM, 0, "rport=5062"},
          {ZV_IE_SIP_VIA_RECEIVED, 0, "received=198.51.100.7"},
          {ZV_IE_SIP_CONTENT_LENGTH, 0, "0"}}},
        {"180 ringing", f("03-180-ringing.sip"), ZV_EVENT_SIP_MESSAGE_RESPONSE, 180,
         {{ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "Ringing"},
          {ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:203.0.113.5;lr>"},
          {ZV_IE_SIP_TO_TAG, 0, "as3f1e5c2a"}}},
        {"200 with sdp", f("04-200-sdp.sip"), ZV_EVENT_SIP_MESSAGE_RESPONSE, 200,
         {{ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "OK"},
          {ZV_IE_SIP_CONTACT, 0, "<sip:1002@203.0.113.5:5060>"},
          {ZV_IE_SIP_ALLOW, 10, "MESSAGE"},
          {ZV_IE_SIP_SUPPORT, 0, "replaces, timer"},
          {ZV_IE_SDP_OWNER_USERNAME, 0, "pbx"},
          {ZV_IE_SDP_MEDIA_PORT, 0, "31020"},
          {ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 2, "fmtp:101 0-16"}}},
        {"ack", f("05-ack.sip"), ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_ACK,
         {{ZV_IE_SIP_ROUTE, 0, "<sip:203.0.113.5;lr>"}, {ZV_IE_SIP_CSEQ_METHOD, 0, "ACK"}}},
        {"bye", f("06-bye.sip"), ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_BYE,
         {{ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:1001@192.168.1.20:5062;transport=udp"},
          {ZV_IE_SIP_VIA_ADDRESS, 0, "203.0.113.5:5060"},
          {ZV_IE_SIP_VIA_PARAM, 0, nullptr},
          {ZV_IE_SIP_CSEQ_NUMBER, 0, "102"}}},
        {"register with digest", f("07-register-digest.sip"), ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_REGISTER,
         {{ZV_IE_SIP_CONTACT, 0, "<sip:1001@192.168.1.20:5062;rinstance=5b4fd4c6e1a2b3c4;transport=udp>;expires=3600"},
          {ZV_IE_SIP_EXPIRES, 0, "3600"},
          {ZV_IE_SIP_WWW_AUTH_RESP_TYPE, 0, "Digest"},
          {ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "1001"},
          {ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "asterisk"},
          {ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "1b3c5d7e"},
          {ZV_IE_SIP_WWW_AUTH_RESP_URI, 0, "sip:pbx.example.net"},
          {ZV_IE_SIP_WWW_AUTH_RESP_RESPONSE, 0, "5f2a9b3c4d5e6f708192a3b4c5d6e7f8"},
          {ZV_IE_SIP_WWW_AUTH_RESP_CNONCE, 0, "0a4f113b"},
          {ZV_IE_SIP_WWW_AUTH_RESP_NC, 0, "00000001"},
          {ZV_IE_SIP_WWW_AUTH_RESP_QOP, 0, "auth"},
          {ZV_IE_SIP_WWW_AUTH_RESP_ALGORITHM, 0, "MD5"},
          {ZV_IE_SIP_WWW_AUTH_RESP_OPAQUE, 0, "5ccc069c403ebaf9f0171e9517f40e41"}}},
        {"401 challenge", f("08-401-challenge.sip"), ZV_EVENT_SIP_MESSAGE_RESPONSE, 401,
         {{ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0, "Digest"},
          {ZV_IE_SIP_WWW_AUTH_REQ_ALGORITHM, 0, "MD5"},
          {ZV_IE_SIP_WWW_AUTH_REQ_REALM, 0, "asterisk"},
          {ZV_IE_SIP_WWW_AUTH_REQ_NONCE, 0, "1b3c5d7e"},
          {ZV_IE_SIP_WWW_AUTH_REQ_QOP, 0, "auth,auth-int"},
          {ZV_IE_SIP_WWW_AUTH_REQ_OPAQUE, 0, "5ccc069c403ebaf9f0171e9517f40e41"},
          {ZV_IE_SIP_VIA_RECEIVED, 0, "received=198.51.100.7"},
          {ZV_IE_SIP_VIA_PARAM, 0, "rport=5062"}}},
        {"notify with message summary", f("09-notify-mwi.sip"), ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_NOTIFY,
         {{ZV_IE_SIP_EVENT, 0, "message-summary"},
          {ZV_IE_SIP_SUBSCRIPTION_STATE, 0, "active;expires=3600"},
          {ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING, 0, "yes"},
          {ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT, 0, "sip:1001@pbx.example.net"},
          {ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG, 0, "2/8 (0/2)"}}},
        {"options", f("10-options.sip"), ZV_EVENT_SIP_MESSAGE_REQUEST, ZV_SIP_CODE_OPTIONS,
         {{ZV_IE_SIP_FROM, 0, "\"asterisk\" <sip:asterisk@203.0.113.5>"},
          {ZV_IE_SIP_DATE, 0, "Sat, 12 Dec 2026 13:44:46 GMT"}}},
    };
}

// Shapes the corpus does not show: compact names, odd spacing, folding, the other bodies.
std::vector<ShapeCase> ShapeCases()
{
    return {
        {"compact names, odd spacing and folding",
         CompactLength(WithBody("invite sips:bob@biloxi.example.com SIP/2.0\n"
                  "v:  SIP / 2.0 / TLS  client.atlanta.example.com : 5061 ;branch = z9hG4bK74bf9 ;ttl=1 ;maddr=239.255.255.1\n"
                  "f : \"Alice \\\"Al\\\" Smith; a,b\" <sips:alice@atlanta.example.com>\n"
                  "  ;tag=9fxced76sl ;x=1\n"
                  "t:\t<tel:+1-555-0100;phone-context=example.com>\n"
                  "i: 3848276298220188511@atlanta.example.com\n"
                  "CSEQ:   2\t INVITE\n"
                  "m: <sips:alice@client.atlanta.example.com>\n"
                  "k: 100rel\n"
                  "Subject: a folded\n"
                  "\tsubject line\n"
                  "c: application/sdp\n",
                  "v=0\no=alice 2890844526 2890844526 IN IP4 client.atlanta.example.com\ns=-\n"
                  "c=IN IP4 192.0.2.101\nt=0 0\nm=audio 49172   RTP/AVP 0\na=rtpmap:0 PCMU/8000\n")),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_INVITE,
         {{ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "invite"},
          {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sips:bob@biloxi.example.com"},
          {ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/TLS"},
          {ZV_IE_SIP_VIA_ADDRESS, 0, "client.atlanta.example.com:5061"},
          {ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bK74bf9"},
          {ZV_IE_SIP_VIA_MADDR, 0, "maddr=239.255.255.1"},
          {ZV_IE_SIP_FROM, 0, "\"Alice \\\"Al\\\" Smith; a,b\" <sips:alice@atlanta.example.com>"},
          {ZV_IE_SIP_FROM_TAG, 0, "9fxced76sl"},
          {ZV_IE_SIP_TO, 0, "<tel:+1-555-0100;phone-context=example.com>"},
          {ZV_IE_SIP_CALLID, 0, "3848276298220188511@atlanta.example.com"},
          {ZV_IE_SIP_CSEQ_NUMBER, 0, "2"},
          {ZV_IE_SIP_CSEQ_METHOD, 0, "INVITE"},
          {ZV_IE_SIP_SUPPORT, 0, "100rel"},
          {ZV_IE_SDP_CONNECTION_ADDRESS, 0, "192.0.2.101"},
          {ZV_IE_SDP_MEDIA_TRANSPORT, 0, "RTP/AVP"}}},
        {"several vias in one header and across headers",
         Crlf("SIP/2.0 486 Busy Here\n"
              "Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1;received=192.0.2.1;rport=6000, SIP/2.0/UDP 10.0.0.2:5070;rport;branch=z9hG4bK2\n"
              "Via: SIP/2.0/TCP [2001:db8::9]:5060;branch=z9hG4bK3;cid=abc;x-route-tag=\"tg1\"\n"
              "To: Bob <sip:bob@example.com>;tag=x1\n"
              "From: sip:alice@example.com;tag=y2;epid=9\n"
              "Call-ID: c1\nCSeq: 7 INVITE\nContent-Length: 0\n\n"),
         ZV_EVENT_SIP_MESSAGE_RESPONSE,
         486,
         {{ZV_IE_SIP_VIA_ADDRESS, 0, "10.0.0.1"},
          {ZV_IE_SIP_VIA_RECEIVED, 0, "received=192.0.2.1"},
          {ZV_IE_SIP_VIA_PARAM, 0, "rport=6000"},
          {ZV_IE_SIP_VIA_ADDRESS, 1, "10.0.0.2:5070"},
          {ZV_IE_SIP_VIA_PARAM, 1, "rport"},
          {ZV_IE_SIP_VIA_BRANCH, 1, "z9hG4bK2"},
          {ZV_IE_SIP_VIA_RECEIVED, 1, nullptr},
          {ZV_IE_SIP_VIA_PROTOCOL, 2, "SIP/2.0/TCP"},
          {ZV_IE_SIP_VIA_ADDRESS, 2, "[2001:db8::9]:5060"},
          {ZV_IE_SIP_VIA_CID, 2, "cid=abc"},
          {ZV_IE_SIP_VIA_ROUTE_TAG, 2, "x-route-tag=\"tg1\""},
          {ZV_IE_SIP_TO, 0, "Bob <sip:bob@example.com>"},
          {ZV_IE_SIP_TO_TAG, 0, "x1"},
          {ZV_IE_SIP_FROM, 0, "sip:alice@example.com"},
          {ZV_IE_SIP_FROM_TAG, 0, "y2"}}},
        {"message text kept as received",
         WithBody("MESSAGE sip:1002@pbx.example.net SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKm\n"
                  "From: <sip:1001@pbx.example.net>;tag=1\nTo: <sip:1002@pbx.example.net>\nCall-ID: m1\n"
                  "CSeq: 1 MESSAGE\nContent-Type: text/plain;charset=UTF-8\n",
                  "Door  open\nsecond line\n"),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_MESSAGE,
         {{ZV_IE_SIP_MESSAGE_TEXT, 0, "Door  open\r\nsecond line\r\n"}}},
        {"dialog info body kept as received",
         WithBody("NOTIFY sip:a@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKn\nEvent: dialog\n"
                  "Content-Type: application/dialog-info+xml\n",
                  "<?xml version=\"1.0\"?>\n<dialog-info  version=\"1\" state=\"full\"/>\n"),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_NOTIFY,
         {{ZV_IE_SIP_XML_BODY, 0, "<?xml version=\"1.0\"?>\r\n<dialog-info  version=\"1\" state=\"full\"/>\r\n"}}},
        {"sipfrag body",
         WithBody("NOTIFY sip:a@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKf\nEvent: refer\n"
                  "Content-Type: message/sipfrag;version=2.0\n",
                  "SIP/2.0 180 Ringing\nContact: <sip:x@y>\n"),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_NOTIFY,
         {{ZV_IE_SIP_FRAG_SIP_VERSION, 0, "SIP/2.0"},
          {ZV_IE_SIP_FRAG_SIP_CODE, 0, "180"},
          {ZV_IE_SIP_FRAG_SIP_CODE_TXT, 0, "Ringing"},
          {ZV_IE_SIP_CONTACT, 0, nullptr}}},
        {"dtmf relay body",
         WithBody("INFO sip:a@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKd\n"
                  "Content-Type: application/dtmf-relay\n",
                  "Signal=5\nDuration= 160\n"),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_INFO,
         {{ZV_IE_DTMF_RELAY_SIGNAL, 0, "5"}, {ZV_IE_DTMF_RELAY_DURATION, 0, "160"}}},
        {"multipart body skipped whole",
         WithBody("INVITE sip:b@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKp\n"
                  "Content-Type: multipart/mixed;boundary=sdp-boundary\n",
                  "--sdp-boundary\nContent-Type: application/sdp\n\nv=0\nm=audio 1 RTP/AVP 0\n"
                  "--sdp-boundary\nTo: <sip:evil@x>\n--sdp-boundary--\n"),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_INVITE,
         {{ZV_IE_SIP_CONTENT_TYPE, 0, "multipart/mixed;boundary=sdp-boundary"},
          {ZV_IE_SDP_VERSION, 0, nullptr},
          {ZV_IE_SDP_MEDIA_TYPE, 0, nullptr},
          {ZV_IE_SIP_TO, 0, nullptr}}},
        {"text body of another method skipped",
         WithBody("INFO sip:a@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKi\nContent-Type: text/plain\n",
                  "To: <sip:evil@x>\n"),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_INFO,
         {{ZV_IE_SIP_MESSAGE_TEXT, 0, nullptr}, {ZV_IE_SIP_TO, 0, nullptr}}},
        {"first of repeated single headers wins, tag read to its end",
         Crlf("SUBSCRIBE sip:a@10.0.0.1 SIP/2.0\nVia: SIP/2.0/UDP 10.0.0.2;branch=z9hG4bKs\n"
              "Call-ID: first\nCall-ID: second\n"
              "To: <sip:a@10.0.0.1>;tag=abc;foo=bar\n"
              "Route: <sip:p1.example.com;lr>, <sip:p2.example.com;lr>\nRoute: \"x,y\" <sip:p3.example.com;lr>\n"
              "Proxy-Authorization: Digest username=\"a\", realm=\"r,1\", nonce=\"n\\\"2\", uri=\"sip:a@10.0.0.1\", response=\"0\"\n"
              "Content-Length: 0\n\n"),
         ZV_EVENT_SIP_MESSAGE_REQUEST,
         ZV_SIP_CODE_SUBSCRIBE,
         {{ZV_IE_SIP_CALLID, 0, "first"},
          {ZV_IE_SIP_TO_TAG, 0, "abc"},
          {ZV_IE_SIP_ROUTE, 0, "<sip:p1.example.com;lr>"},
          {ZV_IE_SIP_ROUTE, 1, "<sip:p2.example.com;lr>"},
          {ZV_IE_SIP_ROUTE, 2, "\"x,y\" <sip:p3.example.com;lr>"},
          {ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME, 0, "a"},
          {ZV_IE_SIP_PROXY_AUTH_RESP_REALM, 0, "r,1"},
          {ZV_IE_SIP_PROXY_AUTH_RESP_NONCE, 0, "n\\\"2"},
          {ZV_IE_SIP_PROXY_AUTH_RESP_URI, 0, "sip:a@10.0.0.1"}}},
    };
}

std::vector<ShapeCase> AllCases()
{
    std::vector<ShapeCase> v = CorpusCases();
    for (ShapeCase& c : ShapeCases())
        v.push_back(std::move(c));
    return v;
}

TEST(SIPParser, RealShapedMessagesGiveTheirElements)
{
    for (const ShapeCase& c : AllCases()) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.text.empty());
        sip_msg m;
        ParseResult r = ParseText(m, c.text);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.next, c.text.size());
        Check(m, c.expect);
        // The same text as a piece of a stream gives the same message.
        sip_msg s;
        ParseResult rs = ParseText(s, c.text, ZV_SIP_FRAMING_STREAM);
        EXPECT_EQ(rs.kind, c.kind);
        EXPECT_EQ(AllValues(s), AllValues(m));
    }
}

TEST(SIPParser, EveryCorpusFileIsInTheTable)
{
    EXPECT_EQ(MessageCorpus().size(), CorpusCases().size());
}

TEST(SIPParser, RoundTripGivesTheSameElements)
{
    for (const ShapeCase& c : AllCases()) {
        SCOPED_TRACE(c.name);
        sip_msg first;
        ParseText(first, c.text);
        ZVAPI::CString written;
        ASSERT_EQ(first.Encode(written), 0);
        sip_msg second;
        ParseResult r = ParseText(second, written.c_str());
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.next, strlen(written.c_str()));
        EXPECT_EQ(AllValues(second, false), AllValues(first, false)) << written.c_str();
    }
}

// Parse places elements in the order their headers come and sorts them at the end: headers in
// the reverse of their elements' order give the same elements, ascending, as the usual order, in
// a fresh message and in one reused after others.
TEST(SIPParser, HeadersInAnyOrderGiveTheSameSortedElements)
{
    sip_msg reused;
    for (const char* name : {"messages/01-invite-sdp.sip", "messages/07-register-digest.sip",
                             "messages/09-notify-mwi.sip"}) {
        SCOPED_TRACE(name);
        const std::string text = ReadDataFile(name);
        const size_t headersEnd = text.find("\r\n\r\n");
        ASSERT_NE(headersEnd, std::string::npos);
        const size_t firstEnd = text.find("\r\n");
        std::vector<std::string> headers;
        for (size_t p = firstEnd + 2; p < headersEnd + 2;) {
            size_t e = text.find("\r\n", p);
            headers.push_back(text.substr(p, e + 2 - p));
            p = e + 2;
        }
        std::string reversed = text.substr(0, firstEnd + 2);
        for (auto it = headers.rbegin(); it != headers.rend(); ++it)
            reversed += *it;
        reversed += text.substr(headersEnd + 2);

        sip_msg usual;
        ParseResult ru = ParseText(usual, text);
        ParseResult rr = ParseText(reused, reversed);
        ASSERT_NE(ru.kind, 0u);
        EXPECT_EQ(rr.kind, ru.kind);
        EXPECT_EQ(rr.code, ru.code);
        EXPECT_EQ(AllValues(reused), AllValues(usual));
        for (int p = 1; p < reused.GetIECount(); p++)
            ASSERT_LT(reused.GetIEAt(p - 1)->type, reused.GetIEAt(p)->type) << "elements out of order";
        EXPECT_EQ(reused.GetKind(), usual.GetKind());
        EXPECT_STREQ(reused.GetIEValue(ZV_IE_SIP_CALLID), usual.GetIEValue(ZV_IE_SIP_CALLID));
        // Lookups and additions after the parse see the sorted elements.
        EXPECT_EQ(reused.AddIE(ZV_IE_SIP_ROUTE, 0, "<sip:p1;lr>"), ZV_SIP_OK);
        EXPECT_STREQ(reused.GetIEValue(ZV_IE_SIP_ROUTE), "<sip:p1;lr>");
        EXPECT_STREQ(reused.GetIEValue(ZV_IE_SIP_VIA_BRANCH), usual.GetIEValue(ZV_IE_SIP_VIA_BRANCH));
    }
}

TEST(SIPParser, SeveralMessagesInOneBuffer)
{
    const std::string a = ReadDataFile("messages/04-200-sdp.sip"), b = ReadDataFile("messages/05-ack.sip"),
                      c = ReadDataFile("messages/01-invite-sdp.sip");
    const std::string text = "\r\n\r\n" + a + b + c;
    for (int framing : {ZV_SIP_FRAMING_DATAGRAM, ZV_SIP_FRAMING_STREAM}) {
        SCOPED_TRACE(framing);
        const char* p = text.c_str();
        std::vector<uint32_t> codes;
        while (*p) {
            sip_msg m;
            ZVSIPEvent ev;
            const char* next = m.Parse(p, &ev, framing);
            ASSERT_GT(next, p);
            codes.push_back(ev.code);
            p = next;
        }
        EXPECT_EQ(p, text.c_str() + text.size());
        EXPECT_EQ(codes, (std::vector<uint32_t>{200, ZV_SIP_CODE_ACK, ZV_SIP_CODE_INVITE}));
    }
}

// The stack parses every message into the same object, which keeps cleared elements for reuse:
// nothing of an earlier message may surface in a later one.
TEST(SIPParser, ReusedMessageHoldsOnlyTheNewValues)
{
    const auto cases = AllCases();
    sip_msg reused;
    for (size_t round = 0; round < 3; round++) {
        for (size_t k = 0; k < cases.size(); k++) {
            const ShapeCase& c = cases[(k * 7 + round) % cases.size()];
            SCOPED_TRACE(c.name);
            ParseText(reused, c.text);
            sip_msg fresh;
            ParseText(fresh, c.text);
            ASSERT_EQ(AllValues(reused), AllValues(fresh));
            // Values emptied one by one and copies made from the reused message stay exact.
            sip_msg copy;
            copy.AddIE(ZV_IE_SIP_VIA_RECEIVED, 3, "received=left.over");
            ASSERT_EQ(copy.Copy(reused), ZV_SIP_OK);
            ASSERT_EQ(AllValues(copy), AllValues(fresh));
        }
    }
    reused.Clear();
    EXPECT_EQ(reused.GetIECount(), 0);
    EXPECT_EQ(reused.GetKind(), 0u);
    reused.AddIE(ZV_IE_SIP_ROUTE, 2, "<sip:p3;lr>");
    EXPECT_FALSE(reused.HasIEValue(ZV_IE_SIP_ROUTE, 0));
    EXPECT_EQ(reused.CountIEValues(ZV_IE_SIP_ROUTE), 0);
}

TEST(SIPParser, EventAndMessageBeforeAnyText)
{
    sip_msg m;
    m.AddIE(ZV_IE_SIP_CALLID, 0, "old");
    m.SetAddresses(1, 2, 3, 4);
    ZVSIPEvent ev;
    ev.kind = 7;
    ev.code = 9;
    const char* text = "";
    EXPECT_EQ(m.Parse(text, &ev), text + 1);  // one past the terminator: the caller moves on
    EXPECT_EQ(ev.kind, 0u);
    EXPECT_EQ(ev.code, 0u);
    EXPECT_EQ(m.GetIECount(), 0);
    EXPECT_EQ(m.src_ip, 0u);
    // Keep-alives only: no event, the whole text consumed.
    const char* keepAlive = "\r\n\r\n  \r\n";
    EXPECT_EQ(m.Parse(keepAlive, &ev), keepAlive + strlen(keepAlive));
    EXPECT_EQ(ev.kind, 0u);
}

}  // namespace
