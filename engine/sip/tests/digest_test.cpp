// Digest credentials written by the SIP writer, checked against RFC 2617's formula computed here
// with the system's md5sum, independent of the engine's MD5.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "ZVSIPMessage.h"
#include "sip_test_messages.h"

namespace {

std::string Md5Sum(const std::string& data)
{
    std::string path = (std::filesystem::temp_directory_path() / "zv_md5_XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0)
        return "mkstemp failed";
    if (write(fd, data.data(), data.size()) != (ssize_t)data.size()) {
        close(fd);
        return "write failed";
    }
    close(fd);
    std::string result;
    if (FILE* p = popen(("md5sum " + path).c_str(), "r")) {
        char buf[64] = {};
        if (fgets(buf, sizeof(buf), p))
            result.assign(buf, 32);
        pclose(p);
    }
    unlink(path.c_str());
    return result;
}

std::string HexToBytes(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += (char)strtol(hex.substr(i, 2).c_str(), nullptr, 16);
    return out;
}

// RFC 2617, 3.2.2.1 to 3.2.2.3.
std::string Rfc2617(const std::string& alg, const std::string& user, const std::string& realm, const std::string& pw,
                    const std::string& nonce, const std::string& nc, const std::string& cnonce, const std::string& qop,
                    const std::string& method, const std::string& uri, const std::string& body = "")
{
    std::string ha1 = Md5Sum(user + ":" + realm + ":" + pw);
    if (alg == "MD5-sess")
        ha1 = Md5Sum(HexToBytes(ha1) + ":" + nonce + ":" + cnonce);
    std::string a2 = method + ":" + uri;
    if (qop == "auth-int")
        a2 += ":" + Md5Sum(body);
    std::string ha2 = Md5Sum(a2);
    if (qop.empty())
        return Md5Sum(ha1 + ":" + nonce + ":" + ha2);
    return Md5Sum(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
}

void FillRequest(sip_msg& m, const char* method, const char* uri)
{
    FillMessage(m, {{ZV_IE_SIP_REQUEST_LINE_METHOD, 0, method},
                    {ZV_IE_SIP_REQUEST_LINE_URI, 0, uri},
                    {ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0"},
                    {ZV_IE_SIP_CSEQ_NUMBER, 0, "2"},
                    {ZV_IE_SIP_CSEQ_METHOD, 0, method}});
}

TEST(SipDigest, KnownAnswerOfRfc2617)
{
    ASSERT_EQ(Md5Sum("abc"), "900150983cd24fb0d6963f7d28e17f72") << "md5sum is needed for these tests";
    sip_msg m;
    FillRequest(m, "GET", "/dir/index.html");
    FillMessage(m, {{ZV_IE_SIP_WWW_AUTH_RESP_TYPE, 0, "Digest"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "Mufasa"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "testrealm@host.com"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_URI, 0, "/dir/index.html"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_QOP, 0, "auth"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_NC, 0, "00000001"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_CNONCE, 0, "0a4f113b"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_OPAQUE, 0, "5ccc069c403ebaf9f0171e9517f40e41"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_PASSWORD, 0, "Circle Of Life"}});
    std::string text = EncodeText(m);
    EXPECT_EQ(text,
              "GET /dir/index.html SIP/2.0\r\n"
              "CSeq: 2 GET\r\n"
              "Authorization: Digest username=\"Mufasa\",realm=\"testrealm@host.com\","
              "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\",uri=\"/dir/index.html\","
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\",nc=00000001,qop=auth,cnonce=\"0a4f113b\","
              "response=\"6629fae49393a05397450978507c4ef1\"\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_RESPONSE), "6629fae49393a05397450978507c4ef1");
    EXPECT_EQ(text.find("Circle"), std::string::npos) << "the password never goes onto the wire";
}

TEST(SipDigest, QopAuthGainsCnonceAndCountThatStayOnTheNextEncode)
{
    sip_msg m;
    FillRequest(m, "REGISTER", "sip:pbx.example.net");
    FillMessage(m, {{ZV_IE_SIP_WWW_AUTH_RESP_TYPE, 0, "Digest"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "1001"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "pbx"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "5f1c8a7e"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_URI, 0, "sip:pbx.example.net"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_QOP, 0, "auth"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_ALGORITHM, 0, "MD5"},
                    {ZV_IE_SIP_WWW_AUTH_RESP_PASSWORD, 0, "s3cret"}});
    std::string first = EncodeText(m);
    std::string cnonce = m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_CNONCE);
    EXPECT_EQ(cnonce.size(), 32u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << cnonce;
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_NC), "00000001");
    std::string want = Rfc2617("MD5", "1001", "pbx", "s3cret", "5f1c8a7e", "00000001", cnonce, "auth", "REGISTER",
                               "sip:pbx.example.net");
    EXPECT_EQ(first, "REGISTER sip:pbx.example.net SIP/2.0\r\n"
                     "CSeq: 2 REGISTER\r\n"
                     "Authorization: Digest username=\"1001\",realm=\"pbx\",nonce=\"5f1c8a7e\",uri=\"sip:pbx.example.net\","
                     "qop=auth,cnonce=\"" + cnonce + "\",nc=00000001,algorithm=MD5,response=\"" + want + "\"\r\n"
                     "Content-Length: 0\r\n\r\n");

    std::string second = EncodeText(m);
    EXPECT_STREQ(m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_CNONCE), cnonce.c_str());
    EXPECT_NE(second.find("nc=00000001,qop=auth,cnonce=\"" + cnonce + "\",algorithm=MD5,response=\"" + want + "\""),
              std::string::npos)
        << second;
}

TEST(SipDigest, ResponsesMatchTheFormula)
{
    const std::string sdpBody = kAudioOfferText;
    struct Case {
        const char* name;
        bool proxy;
        const char* method;
        const char* alg;  // null: no algorithm element
        const char* qop;  // null: no qop element
        const char* nc;   // null: no nc element
        const char* cnonce;
        bool sdp;
    } cases[] = {
        {"no qop", false, "INVITE", nullptr, nullptr, nullptr, nullptr, false},
        {"no qop with an nc element", true, "INVITE", nullptr, nullptr, "00000003", nullptr, false},
        {"proxy, qop auth, given cnonce and count", true, "BYE", "MD5", "auth", "0000000a", "c0ffee", false},
        {"md5-sess", false, "SUBSCRIBE", "MD5-sess", "auth", nullptr, "abcdef12", false},
        {"auth-int over the sdp body", false, "INVITE", nullptr, "auth-int", nullptr, "0badcafe", true},
        {"lower-case method", true, "invite", nullptr, "auth", nullptr, "1", false},
    };
    for (const Case& c : cases) {
        const uint32_t base = c.proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME : ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
        sip_msg m;
        FillRequest(m, c.method, "sip:1002@pbx");
        if (c.sdp)
            FillAudioOffer(m);
        FillMessage(m, {{base + 6, 0, "Digest"},
                        {base, 0, "alice"},
                        {base + 1, 0, "pbx realm"},
                        {base + 2, 0, "n0nce"},
                        {base + 3, 0, "sip:1002@pbx"},
                        {base + 7, 0, "pa:ss word"}});
        if (c.alg)
            m.AddIE(base + 4, 0, c.alg);
        if (c.qop)
            m.AddIE(base + 12, 0, c.qop);
        if (c.nc)
            m.AddIE(base + 11, 0, c.nc);
        if (c.cnonce)
            m.AddIE(base + 10, 0, c.cnonce);
        int r = -2;
        std::string text = EncodeText(m, &r);
        ASSERT_EQ(r, 0) << c.name;
        std::string method = std::string(c.method) == "invite" ? "INVITE" : c.method;
        std::string nc = c.nc ? c.nc : "00000001";
        std::string want = Rfc2617(c.alg ? c.alg : "MD5", "alice", "pbx realm", "pa:ss word", "n0nce", nc,
                                   c.qop ? m.GetIEValue(base + 10) : "", c.qop ? c.qop : "", method, "sip:1002@pbx",
                                   c.sdp ? sdpBody : "");
        EXPECT_STREQ(m.GetIEValue(base + 8), want.c_str()) << c.name;
        EXPECT_NE(text.find(std::string(c.proxy ? "\r\nProxy-Authorization: " : "\r\nAuthorization: ")),
                  std::string::npos)
            << c.name;
        EXPECT_NE(text.find("response=\"" + want + "\"\r\n"), std::string::npos) << c.name << "\n" << text;
        if (!c.qop) {
            EXPECT_EQ(text.find("cnonce="), std::string::npos) << c.name;
            EXPECT_EQ(text.find("nc=") != std::string::npos, c.nc != nullptr) << c.name;
        }
    }
}

TEST(SipDigest, CredentialsNeedUserRealmAndNonce)
{
    for (uint32_t missing : {ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, ZV_IE_SIP_WWW_AUTH_RESP_REALM,
                             ZV_IE_SIP_WWW_AUTH_RESP_NONCE}) {
        sip_msg m;
        FillRequest(m, "REGISTER", "sip:pbx");
        FillMessage(m, {{ZV_IE_SIP_WWW_AUTH_RESP_USERNAME, 0, "u"},
                        {ZV_IE_SIP_WWW_AUTH_RESP_REALM, 0, "r"},
                        {ZV_IE_SIP_WWW_AUTH_RESP_NONCE, 0, "n"},
                        {ZV_IE_SIP_WWW_AUTH_RESP_PASSWORD, 0, "p"}});
        m.RemoveIE(missing, 0);
        EXPECT_EQ(EncodeText(m), "REGISTER sip:pbx SIP/2.0\r\nCSeq: 2 REGISTER\r\nContent-Length: 0\r\n\r\n")
            << sip_IEName(missing);
    }
}

}  // namespace
