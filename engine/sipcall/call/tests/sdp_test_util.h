// Helpers of the SDP tests: SDP bodies from tests/data/sdp inside whole SIP messages read by the
// parser, settings that a test changes and gives back, and the engine log of a test read back.
#pragma once
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPEvent.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "temp_log.h"
#include "zvpath.h"

namespace sdp_test {

// A data file with LF line ends made into CR LF.
inline std::string SdpFile(const std::string& name)
{
    std::ifstream in(std::string(ZV_TEST_DATA_DIR) + "/sdp/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream s;
    s << in.rdbuf();
    std::string out;
    for (char c : s.str()) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

inline std::string WithBody(std::string headers, const std::string& body)
{
    headers += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return headers + body;
}

// An INVITE from 192.0.2.10 carrying the body.
inline std::string InviteText(const std::string& body, const std::string& extraHeaders = "")
{
    return WithBody("INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP 192.0.2.10:5060;branch=z9hG4bKsdp1\r\n"
                    "From: <sip:alice@192.0.2.10>;tag=a1\r\n"
                    "To: <sip:bob@127.0.0.1>\r\n"
                    "Call-ID: sdp-call-1\r\n"
                    "CSeq: 1 INVITE\r\n"
                    "Contact: <sip:alice@192.0.2.10:5060>\r\n"
                    "Max-Forwards: 70\r\n" +
                        extraHeaders,
                    body);
}

// A 200 to our INVITE carrying the body.
inline std::string OkText(const std::string& body)
{
    return WithBody("SIP/2.0 200 OK\r\n"
                    "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKsdp2\r\n"
                    "From: <sip:bob@127.0.0.1>;tag=b1\r\n"
                    "To: <sip:alice@192.0.2.10>;tag=a2\r\n"
                    "Call-ID: sdp-call-2\r\n"
                    "CSeq: 1 INVITE\r\n"
                    "Contact: <sip:alice@192.0.2.10:5060>\r\n",
                    body);
}

// The message the parser makes of a text; null when it is no request or response.
inline std::unique_ptr<sip_msg> ParseMessage(const std::string& text)
{
    auto m = std::make_unique<sip_msg>();
    ZVSIPEvent ev;
    m->Parse(text.c_str(), &ev);
    EXPECT_TRUE(ev.kind == ZV_EVENT_SIP_MESSAGE_REQUEST || ev.kind == ZV_EVENT_SIP_MESSAGE_RESPONSE) << text;
    return m;
}

// Settings a test sets; each key gets its engine default back afterwards.
class Settings {
public:
    ~Settings()
    {
        for (const auto& [key, value] : m_restore)
            CZVCfgInterface::SetString(key.c_str(), value.c_str());
    }
    void Set(const char* key, const std::string& value)
    {
        bool known = false;
        for (const auto& r : m_restore)
            known = known || r.first == key;
        if (!known)
            m_restore.emplace_back(key, CZVCfgInterface::HasKey(key) ? CZVCfgInterface::GetString(key, "")
                                                                     : DefaultOf(key));
        CZVCfgInterface::SetString(key, value.c_str());
    }

private:
    static std::string DefaultOf(const std::string& key)
    {
        static const std::pair<const char*, const char*> kDefaults[] = {
            {"zvsrv.sip.prefered.codec", "102,104,103,3,0,8"},
            {"zvsrv.sip.prefered.video.codec", "34,124,115"},
            {"zvsrv.sip.dtmf.method", "3"},
            {"zvsrv.sip.vad.enabled", "0"},
            {"zvsrv.sip.use.prefer.codec.in.ok", "0"},
            {"zvsrv.sip.default.dtmf.payload", "101"},
            {"zvsrv.sip.sdp.session.name", "OSTRELL_SIP_SDK"},
            {"zvsrv.sip.user.agent", "Ostrell-SIP-SDK"},
        };
        for (const auto& d : kDefaults)
            if (key == d.first)
                return d.second;
        ADD_FAILURE() << "no default known for " << key;
        return "";
    }
    std::vector<std::pair<std::string, std::string>> m_restore;
};

// A SIP server that has read its settings (no stack started) and a call control of no channel.
class SettingsServerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        CZVCfgInterface::SetString("zvsrv.set.process.priority", "0");
        CZVCfgInterface::SetString("zvsrv.sip.reg.client.num", "0");
        // No SIP boards: the server object only serves settings here.
        CZVCfgInterface::SetString("zvsrv.sip.boardnum.per.server", "0");
    }
    void TearDown() override
    {
        Stop();
        CZVCfgInterface::SetString("zvsrv.sip.boardnum.per.server", "1");
    }

    // Settings first: the server reads them once.
    void Start()
    {
        Stop();
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        cc = new CZVSIPAPICC();
    }
    void Stop()
    {
        delete cc;
        cc = nullptr;
        delete server;
        server = nullptr;
    }

    Settings settings;
    ZVSIPAPI::CZVSIPServer* server = nullptr;
    CZVSIPAPICC* cc = nullptr;
};

// The engine log of one test (TempLog): Lines and Count close it and read what was written since.
class LogCapture : public TempLog {
public:
    LogCapture() : TempLog("zvsdp") {}
};

}  // namespace sdp_test
