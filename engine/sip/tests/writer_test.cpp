// sip_msg::Encode: the exact text of messages built from elements.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ZVSIPMessage.h"
#include "sip_test_messages.h"

namespace {

struct WriterCase {
    const char* name;
    std::function<void(sip_msg&)> fill;
    std::string text;
};

std::string WithBody(const std::string& headers, const char* type, const std::string& body)
{
    std::string t = headers;
    if (type)
        t += std::string("Content-Type: ") + type + "\r\n";
    return t + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kNoBody = "Content-Length: 0\r\n\r\n";

std::vector<WriterCase> Cases()
{
    std::vector<WriterCase> v;
    v.push_back({"invite with sdp",
                 [](sip_msg& m) {
                     FillInviteHeaders(m);
                     FillAudioOffer(m);
                 },
                 WithBody(kInviteHeadersText, "application/sdp", kAudioOfferText)});
    v.push_back({"200 ok without body", [](sip_msg& m) { Fill200Headers(m); }, k200HeadersText + kNoBody});
    v.push_back({"200 ok with explicit content type and sdp",
                 [](sip_msg& m) {
                     Fill200Headers(m);
                     m.AddIE(ZV_IE_SIP_CONTENT_TYPE, 0, "application/sdp");
                     FillAudioOffer(m);
                 },
                 WithBody(std::string(k200HeadersText) + "Content-Type: application/sdp\r\n", nullptr,
                          kAudioOfferText)});
    v.push_back({"content length element is ignored",
                 [](sip_msg& m) {
                     Fill200Headers(m);
                     m.AddIE(ZV_IE_SIP_CONTENT_LENGTH, 0, "999");
                 },
                 k200HeadersText + kNoBody});
    v.push_back({"every single-value header in element order",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "REFER"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_P_ASSERTED_IDENTITY, 0, "<sip:pai@h>"},
                                        {ZV_IE_SIP_REASON, 0, "SIP;cause=200;text=\"Call completed\""},
                                        {ZV_IE_SIP_REPLACES, 0, "abc@h;to-tag=1;from-tag=2"},
                                        {ZV_IE_SIP_SUPPORT, 0, "replaces, timer"},
                                        {ZV_IE_SIP_ACCEPT_LANGUAGE, 0, "en"},
                                        {ZV_IE_SIP_DATE, 0, "Sat, 13 Nov 2010 23:29:00 GMT"},
                                        {ZV_IE_SIP_ACCEPT, 0, "message/sipfrag"},
                                        {ZV_IE_SIP_SUBSCRIPTION_STATE, 0, "active;expires=60"},
                                        {ZV_IE_SIP_EVENT, 0, "refer"},
                                        {ZV_IE_SIP_REFERRED_BY, 0, "<sip:a@h>"},
                                        {ZV_IE_SIP_REFER_TO, 0, "<sip:c@h>"},
                                        {ZV_IE_SIP_EXPIRES, 0, "3600"},
                                    });
                 },
                 "REFER sip:b@h SIP/2.0\r\n"
                 "Expires: 3600\r\n"
                 "Refer-To: <sip:c@h>\r\n"
                 "Referred-By: <sip:a@h>\r\n"
                 "Event: refer\r\n"
                 "Subscription-State: active;expires=60\r\n"
                 "Accept: message/sipfrag\r\n"
                 "Date: Sat, 13 Nov 2010 23:29:00 GMT\r\n"
                 "Accept-Language: en\r\n"
                 "Supported: replaces, timer\r\n"
                 "Replaces: abc@h;to-tag=1;from-tag=2\r\n"
                 "Reason: SIP;cause=200;text=\"Call completed\"\r\n"
                 "P-Asserted-Identity: <sip:pai@h>\r\n" +
                     kNoBody});
    v.push_back({"vias, routes and extra header lines",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_VIA_ADDRESS, 0, "10.0.0.1:5060"},
                                        {ZV_IE_SIP_VIA_CID, 0, "cid=7"},
                                        {ZV_IE_SIP_VIA_ROUTE_TAG, 0, "x-route-tag=\"tgrp:1\""},
                                        {ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bKa"},
                                        {ZV_IE_SIP_VIA_MADDR, 0, "maddr=10.0.0.9"},
                                        {ZV_IE_SIP_VIA_PROTOCOL, 1, "SIP/2.0/TCP"},
                                        {ZV_IE_SIP_VIA_ADDRESS, 1, "10.0.0.2"},
                                        {ZV_IE_SIP_RECORD_ROUTE, 0, "<sip:p1;lr>"},
                                        {ZV_IE_SIP_RECORD_ROUTE, 1, "<sip:p2;lr>"},
                                        {ZV_IE_SIP_ROUTE, 0, "<sip:p3;lr>"},
                                        {ZV_IE_SIP_EXTRA_HEADERS, 0, "X-One:   a    b\r\n\r\n  \nX-Two: c\r\n"},
                                        {ZV_IE_SIP_EXTRA_HEADERS, 1, "X-Three: d"},
                                    });
                 },
                 "BYE sip:b@h SIP/2.0\r\n"
                 "Via: SIP/2.0/UDP 10.0.0.1:5060;cid=7;x-route-tag=\"tgrp:1\";branch=z9hG4bKa;maddr=10.0.0.9\r\n"
                 "Via: SIP/2.0/TCP 10.0.0.2\r\n"
                 "Record-Route: <sip:p1;lr> \r\n"
                 "Record-Route: <sip:p2;lr> \r\n"
                 "Route: <sip:p3;lr> \r\n"
                 "X-One: a b\r\n"
                 "X-Two: c\r\n"
                 "X-Three: d\r\n" +
                     kNoBody});
    v.push_back({"challenges in a 401 and a 407",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "401"},
                                        {ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "Unauthorized"},
                                        {ZV_IE_SIP_PROXY_AUTH_REQ_TYPE, 0, "Digest"},
                                        {ZV_IE_SIP_PROXY_AUTH_REQ_REALM, 0, "px"},
                                        {ZV_IE_SIP_PROXY_AUTH_REQ_NONCE, 0, "n1"},
                                        {ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0, "Digest"},
                                        {ZV_IE_SIP_WWW_AUTH_REQ_REALM, 0, "pbx"},
                                        {ZV_IE_SIP_WWW_AUTH_REQ_NONCE, 0, "n2"},
                                        {ZV_IE_SIP_WWW_AUTH_REQ_QOP, 0, "auth"},
                                        {ZV_IE_SIP_WWW_AUTH_REQ_OPAQUE, 0, "op"},
                                        {ZV_IE_SIP_WWW_AUTH_REQ_ALGORITHM, 0, "MD5"},
                                    });
                 },
                 "SIP/2.0 401 Unauthorized\r\n"
                 "Proxy-Authenticate: Digest realm=\"px\", nonce=\"n1\"\r\n"
                 "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n2\", qop=\"auth\", opaque=\"op\", "
                 "algorithm=\"MD5\"\r\n" +
                     kNoBody});
    v.push_back({"challenge without nonce is left out",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "407"},
                                        {ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "Proxy Authentication Required"},
                                        {ZV_IE_SIP_PROXY_AUTH_REQ_REALM, 0, "px"},
                                    });
                 },
                 "SIP/2.0 407 Proxy Authentication Required\r\n" + kNoBody});
    v.push_back({"credentials in a response are left out",
                 [](sip_msg& m) {
                     Fill200Headers(m);
                     FillMessage(m, {
                                        {ZV_IE_SIP_WWW_AUTH_RESP_TYPE, 0, "Digest"},
                                        {ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "u"},
                                        {ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "r"},
                                        {ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "n"},
                                        {ZV_IE_SIP_WWW_AUTH_RESP_PASSWORD, 0, "secret"},
                                    });
                 },
                 k200HeadersText + kNoBody});
    v.push_back({"credentials without password keep their response",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "BYE"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_PROXY_AUTH_RESP_TYPE, 0, "Digest"},
                                        {ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME, 0, "u"},
                                        {ZV_IE_SIP_PROXY_AUTH_RESP_REALM, 0, "r"},
                                        {ZV_IE_SIP_PROXY_AUTH_RESP_NONCE, 0, "n"},
                                        {ZV_IE_SIP_PROXY_AUTH_RESP_OPAQUE, 0, "o"},
                                        {ZV_IE_SIP_PROXY_AUTH_RESP_NC, 0, "0000000a"},
                                        {ZV_IE_SIP_PROXY_AUTH_RESP_RESPONSE, 0, "0123456789abcdef0123456789abcdef"},
                                    });
                 },
                 "BYE sip:b@h SIP/2.0\r\n"
                 "Proxy-Authorization: Digest username=\"u\",realm=\"r\",nonce=\"n\",uri=\"\",opaque=\"o\","
                 "nc=0000000a,response=\"0123456789abcdef0123456789abcdef\"\r\n" +
                     kNoBody});
    v.push_back({"dtmf relay body",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INFO"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_DTMF_RELAY_SIGNAL, 0, "5"},
                                        {ZV_IE_DTMF_RELAY_DURATION, 0, "160"},
                                    });
                 },
                 WithBody("INFO sip:b@h SIP/2.0\r\n", "application/dtmf-relay", "Signal=5\r\nDuration=160\r\n")});
    v.push_back({"message summary body",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "NOTIFY"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_EVENT, 0, "message-summary"},
                                        {ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING, 0, "yes"},
                                        {ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT, 0, "sip:1001@h"},
                                        {ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG, 0, "2/8 (0/2)"},
                                    });
                 },
                 WithBody("NOTIFY sip:b@h SIP/2.0\r\nEvent: message-summary\r\n", "application/simple-message-summary",
                          "Messages-Waiting: yes\r\nMessage-Account: sip:1001@h\r\nVoice-Message: 2/8 (0/2)\r\n")});
    v.push_back({"sipfrag body",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "NOTIFY"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_FRAG_SIP_VERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_FRAG_SIP_CODE, 0, "100"},
                                        {ZV_IE_SIP_FRAG_SIP_CODE_TXT, 0, "Trying"},
                                    });
                 },
                 WithBody("NOTIFY sip:b@h SIP/2.0\r\n", "message/sipfrag;version=2.0", "SIP/2.0 100 Trying\r\n")});
    v.push_back({"message text counts bytes, not characters",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "MESSAGE"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_MESSAGE_TEXT, 0, "Gr\xc3\xbc\xc3\x9f" "e\r\nzweite Zeile"},
                                    });
                 },
                 "MESSAGE sip:b@h SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
                 "Gr\xc3\xbc\xc3\x9f" "e\r\nzweite Zeile"});
    v.push_back({"xml body with its own content type",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "NOTIFY"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_CONTENT_TYPE, 0, "application/dialog-info+xml"},
                                        {ZV_IE_SIP_XML_BODY, 0, "<dialog-info/>\r\n"},
                                    });
                 },
                 "NOTIFY sip:b@h SIP/2.0\r\nContent-Type: application/dialog-info+xml\r\nContent-Length: 16\r\n\r\n"
                 "<dialog-info/>\r\n"});
    v.push_back({"xml body with the default content type",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "PUBLISH"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SIP_XML_BODY, 0, "<presence/>"},
                                    });
                 },
                 WithBody("PUBLISH sip:b@h SIP/2.0\r\n", "application/pidf+xml", "<presence/>")});
    v.push_back({"sdp that cannot be written leaves no body",
                 [](sip_msg& m) {
                     Fill200Headers(m);
                     FillAudioOffer(m);
                     m.RemoveIE(ZV_IE_SDP_OWNER_ADDRESS, 0);
                 },
                 k200HeadersText + kNoBody});
    v.push_back({"only one body: the first element that gives one",
                 [](sip_msg& m) {
                     FillMessage(m, {
                                        {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INFO"},
                                        {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                                        {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                                        {ZV_IE_SDP_VERSION, 0, "0"},
                                        {ZV_IE_DTMF_RELAY_SIGNAL, 0, "#"},
                                        {ZV_IE_SIP_MESSAGE_TEXT, 0, "ignored"},
                                    });
                 },
                 WithBody("INFO sip:b@h SIP/2.0\r\n", "application/dtmf-relay", "Signal=#\r\n")});
    return v;
}

TEST(SipWriter, MessagesGiveTheirExactText)
{
    for (const WriterCase& c : Cases()) {
        sip_msg m;
        c.fill(m);
        int r = -2;
        std::string text = EncodeText(m, &r);
        EXPECT_EQ(r, 0) << c.name;
        EXPECT_EQ(text, c.text) << c.name;
    }
}

TEST(SipWriter, ViaWithoutProtocolOrWithOnlyAnAddress)
{
    sip_msg m;
    FillMessage(m, {
                       {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "OPTIONS"},
                       {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:h"},
                       {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                       {ZV_IE_SIP_VIA_ADDRESS, 0, "10.0.0.1"},
                       {ZV_IE_SIP_VIA_PROTOCOL, 1, "SIP/2.0/UDP"},
                       {ZV_IE_SIP_VIA_ADDRESS, 1, "10.0.0.2"},
                       {ZV_IE_SIP_VIA_PARAM, 1, "rport"},
                   });
    EXPECT_EQ(EncodeText(m), "OPTIONS sip:h SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 10.0.0.1\r\n"
                             "Via: SIP/2.0/UDP 10.0.0.2;rport\r\n" +
                                 kNoBody);
}

TEST(SipWriter, DisplayNamesThatNeedQuotingAreWrittenQuoted)
{
    sip_msg m;
    Fill200Headers(m);
    m.SetIE(ZV_IE_SIP_FROM, 0, "Smith, Alice <sip:1001@pbx.example.net>");
    m.SetIE(ZV_IE_SIP_CONTACT, 0, "Door;1 <sip:1002@192.168.1.30:5062>");
    std::string text = EncodeText(m);
    EXPECT_NE(text.find("\r\nFrom: \"Smith, Alice\" <sip:1001@pbx.example.net>;tag=a73kszlfl\r\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("\r\nContact: \"Door;1\" <sip:1002@192.168.1.30:5062>\r\n"), std::string::npos) << text;
}

TEST(SipWriter, MissingStartLineElementFails)
{
    for (uint32_t missing : {ZV_IE_SIP_RESPONSE_LINE_PROTVERSION, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE,
                             ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING}) {
        sip_msg m;
        Fill200Headers(m);
        m.RemoveIE(missing, 0);
        int r = 0;
        EncodeText(m, &r);
        EXPECT_EQ(r, -1) << sip_IEName(missing);
    }
    sip_msg m;
    FillInviteHeaders(m);
    m.RemoveIE(ZV_IE_SIP_REQUEST_LINE_URI, 0);
    int r = 0;
    EncodeText(m, &r);
    EXPECT_EQ(r, -1);
    sip_msg empty;
    EncodeText(empty, &r);
    EXPECT_EQ(r, -1);
}

// No value may carry a line break onto the wire: the message is refused as a whole.
TEST(SipWriter, LineBreaksInValuesAreRefused)
{
    struct Case {
        const char* what;
        uint32_t type;
        int index;
        const char* value;
    } cases[] = {
        {"display name", ZV_IE_SIP_FROM, 0, "\"Eve\r\nX-Evil: 1\" <sip:eve@h>"},
        {"to uri", ZV_IE_SIP_TO, 0, "<sip:bob@h>\nRoute: <sip:evil>"},
        {"request uri", ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h SIP/2.0\r\nX: y"},
        {"via branch", ZV_IE_SIP_VIA_BRANCH, 0, "z9hG4bK\r\nX: y"},
        {"tag", ZV_IE_SIP_FROM_TAG, 0, "t\rX: y"},
        {"cseq method", ZV_IE_SIP_CSEQ_METHOD, 0, "INVITE\r\n"},
        {"allow", ZV_IE_SIP_ALLOW, 2, "BYE\r\nX: y"},
        {"route", ZV_IE_SIP_ROUTE, 0, "<sip:p>\r\nX: y"},
        {"user agent", ZV_IE_SIP_USER_AGENT, 0, "UA\r\n\r\nbody"},
        {"bare cr inside an extra header line", ZV_IE_SIP_EXTRA_HEADERS, 0, "X-A: 1\rX-B: 2"},
        {"credentials username", ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "u\"\r\nX: y"},
        {"sdp attribute", ZV_IE_SDP_MEDIA_ATTR_RTPMAP, 8, "sendrecv\r\nm=video 1 RTP/AVP 99"},
        {"sdp connection address", ZV_IE_SDP_CONNECTION_ADDRESS, 0, "1.2.3.4\r\na=x"},
        {"dtmf signal", ZV_IE_DTMF_RELAY_SIGNAL, 0, "1\r\nSignal=2"},
    };
    for (const Case& c : cases) {
        sip_msg m;
        FillInviteHeaders(m);
        FillAudioOffer(m);
        FillMessage(m, {{ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "u"},
                        {ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "r"},
                        {ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "n"}});
        if (c.type == ZV_IE_DTMF_RELAY_SIGNAL)
            m.RemoveIE(ZV_IE_SDP_VERSION, 0);  // the SDP would be the body otherwise
        m.RemoveIE(c.type, c.index);
        ASSERT_EQ(m.PutIE(c.type, c.index, c.value), ZV_SIP_OK) << c.what;
        int r = 0;
        EncodeText(m, &r);
        EXPECT_EQ(r, -1) << c.what;
    }
}

TEST(SipWriter, LineBreakInAReasonPhraseIsRefused)
{
    sip_msg m;
    Fill200Headers(m);
    m.SetIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, "OK\r\nContact: <sip:evil@x>");
    int r = 0;
    std::string text = EncodeText(m, &r);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(text.find("evil"), std::string::npos);
}

TEST(SipWriter, ExplicitContentTypeWithoutBody)
{
    sip_msg m;
    FillMessage(m, {
                       {ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "INFO"},
                       {ZV_IE_SIP_REQUEST_LINE_URI, 0, "sip:b@h"},
                       {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                       {ZV_IE_SIP_CONTENT_TYPE, 0, "application/x-test"},
                   });
    EXPECT_EQ(EncodeText(m), "INFO sip:b@h SIP/2.0\r\nContent-Type: application/x-test\r\n" + kNoBody);
}

}  // namespace
