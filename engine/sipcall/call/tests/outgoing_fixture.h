// Outgoing calls end to end inside one process: a SIP server on loopback with its real boards,
// channels, call controls and event handler, and a peer that is a bare UDP socket answering our
// requests with texts the test writes (challenges, SDP answers, Record-Route) as a far end would.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVCallState.h"
#include "ZVChannel.h"
#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVObjectFactory.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPChannel.h"
#include "ZVSIPObjectFactory.h"
#include "ZVSIPServer.h"
#include "callmedia_fixture.h"
#include "zvtick.h"

namespace outgoing_test {

inline void SetKey(const char* key, const std::string& value) { CZVCfgInterface::SetString(key, value.c_str()); }

// The value of the first header line called name ("" when none), without the name.
inline std::string Header(const std::string& text, const char* name)
{
    const std::string key = std::string(name) + ":";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        if (strncasecmp(text.c_str() + pos, key.c_str(), key.size()) == 0) {
            size_t v = pos + key.size();
            while (v < end && text[v] == ' ')
                v++;
            return text.substr(v, end - v);
        }
        pos = end + 2;
    }
    return "";
}

// Every header line called name, whole.
inline std::vector<std::string> HeaderLines(const std::string& text, const char* name)
{
    std::vector<std::string> out;
    const std::string key = std::string(name) + ":";
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos || end == pos)
            break;
        if (strncasecmp(text.c_str() + pos, key.c_str(), key.size()) == 0)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return out;
}

// The URI of a request line.
inline std::string RequestURI(const std::string& text)
{
    const size_t a = text.find(' ');
    const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
    return b == std::string::npos ? "" : text.substr(a + 1, b - a - 1);
}

// A header value without its parameters after the name-addr (";tag=...").
inline std::string WithoutTag(const std::string& value)
{
    const size_t tag = value.find(";tag=");
    return tag == std::string::npos ? value : value.substr(0, tag);
}

inline std::string Sdp(int port, const std::string& formats, const std::string& attributes)
{
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + std::to_string(port) +
           " RTP/AVP " + formats + "\r\n" + attributes;
}

// A far end on a UDP socket of its own.
class RawPeer {
public:
    RawPeer()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(m_fd, (sockaddr*)&a, sizeof(a)), 0);
        socklen_t n = sizeof(a);
        getsockname(m_fd, (sockaddr*)&a, &n);
        port = ntohs(a.sin_port);
        timeval tv{0, 20000};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawPeer() { close(m_fd); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    std::string Uri(const char* user) const { return "sip:" + std::string(user) + "@127.0.0.1:" + std::to_string(port); }

    // Reads what came in until the n-th request of method (retransmissions of one transaction
    // counted once) has arrived; its text, "" after ms.
    std::string WaitRequest(const char* method, int n = 1, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        for (;;) {
            std::vector<std::string> list = Requests(method);
            if ((int)list.size() >= n)
                return list[n - 1];
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return "";
            ReadOne();
        }
    }
    // The distinct requests of method received so far, in order.
    std::vector<std::string> Requests(const char* method)
    {
        std::vector<std::string> out, branches;
        const std::string prefix = std::string(method) + " ";
        for (const std::string& r : received) {
            if (r.rfind(prefix, 0) != 0)
                continue;
            const std::string id = Header(r, "Via") + Header(r, "CSeq");
            bool seen = false;
            for (const std::string& b : branches)
                seen = seen || b == id;
            if (!seen) {
                branches.push_back(id);
                out.push_back(r);
            }
        }
        return out;
    }
    // Keeps reading for ms.
    void Drain(int ms)
    {
        const uint64_t start = ZVMonotonicMs();
        while (ZVMonotonicMs() - start < (uint64_t)ms)
            ReadOne();
    }

    // Answers request with code and reason, the To tagged, extra header lines ("Name: value\r\n")
    // and a body.
    void Reply(const std::string& request, int code, const char* reason, const std::string& extra = "",
               const std::string& body = "")
    {
        std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
        for (const std::string& via : HeaderLines(request, "Via"))
            r += via + "\r\n";
        r += "From: " + Header(request, "From") + "\r\n";
        std::string to = Header(request, "To");
        if (to.find(";tag=") == std::string::npos && code != 100)
            to += ";tag=" + toTag;
        r += "To: " + to + "\r\n";
        r += "Call-ID: " + Header(request, "Call-ID") + "\r\n";
        r += "CSeq: " + Header(request, "CSeq") + "\r\n";
        if (code >= 180 && code < 300)
            r += "Contact: <" + Uri("bob") + ">\r\n";
        r += extra;
        if (!body.empty())
            r += "Content-Type: application/sdp\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        sendto(m_fd, r.data(), r.size(), 0, (const sockaddr*)&m_from, sizeof(m_from));
    }

    // A text of the peer's own (a request) to whoever sent the last thing it read.
    void Send(const std::string& text)
    {
        sendto(m_fd, text.data(), text.size(), 0, (const sockaddr*)&m_from, sizeof(m_from));
    }

    // A text of the peer's own to a port of the loopback (the first it sends).
    void SendTo(const std::string& text, uint16_t toPort)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(toPort);
        sendto(m_fd, text.data(), text.size(), 0, (const sockaddr*)&to, sizeof(to));
    }

    uint16_t port = 0;
    std::string toTag = "peer1";
    std::vector<std::string> received;

private:
    void ReadOne()
    {
        char buffer[8192];
        socklen_t n = sizeof(m_from);
        sockaddr_in from{};
        const ssize_t got = recvfrom(m_fd, buffer, sizeof(buffer) - 1, 0, (sockaddr*)&from, &n);
        if (got > 0) {
            m_from = from;
            received.emplace_back(buffer, (size_t)got);
        }
    }

    int m_fd = -1;
    sockaddr_in m_from{};
};

inline void* CreateOutgoingObjects(int type) { return CreateObjectByType(type); }

class OutgoingFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetKey("zvsrv.set.process.priority", "0");
        SetKey("zvsrv.sip.ip.address", "127.0.0.1");
        SetKey("zvsrv.sip.ip.port", "0");
        SetKey("zvsrv.sip.public.ip.in.rtp", "127.0.0.1");
        SetKey("zvsrv.sip.keep.alive.msg", "0");
        SetKey("zvsrv.sip.reg.client.num", "0");
        SetKey("zvsrv.sip.udp.switch.group", "0");
        SetKey("zvsrv.sip.server.model", "1");
        // The RTP ports of the server's channels in a run that is free now.
        const uint16_t rtp = callmedia_test::FreeEvenRun(8);
        ASSERT_NE(rtp, 0);
        Set("zvsrv.sip.rtpstartrange", std::to_string(rtp), "28400");
        Set("zvsrv.sip.rtpendrange", std::to_string(rtp + 7), "30000");
        ZVBindObjectMaker(CreateOutgoingObjects, DestroyObjectByType);
        ZVSetObjectFactory(&m_record);
        ZVSetNetCmdServer("127.0.0.1", 0, 0);
        ZV_EVT_SetReceiver(&Receive, this);
        server = new ZVSIPAPI::CZVSIPServer();
        ASSERT_TRUE(server->Init());
        ASSERT_TRUE(server->StartAll());
        ASSERT_GE(server->GetChannelCount(), 1);
        ch = dynamic_cast<CZVSIPAPIChan*>(server->GetChannelByIndex(0));
        ASSERT_NE(ch, nullptr);
        cc = ch->GetSIPCallControl();
        ASSERT_NE(cc, nullptr);
    }

    void TearDown() override
    {
        if (server) {
            server->StopAll();
            server->DestroyAll();
            delete server;
            server = nullptr;
        }
        ZV_EVT_ClearReceiver(&Receive, this);
        ZVClearNetCmdServer();
        CZVSIPAPICC::ClearAbandoned();
        ZVSetObjectFactory(nullptr);
        ZVBindObjectMaker(nullptr, nullptr);
        ZVSetTickOffset(0);
        for (auto it = m_keys.rbegin(); it != m_keys.rend(); ++it)
            SetKey(it->first.c_str(), it->second);
    }

    // A setting for this test only: afterwards it is what it was, or its default.
    void Set(const char* key, const std::string& value, const char* defaultValue)
    {
        m_keys.emplace_back(key, CZVCfgInterface::HasKey(key) ? CZVCfgInterface::GetString(key, "") : defaultValue);
        SetKey(key, value);
    }

    static void Receive(void* context, int, const char* line)
    {
        auto* self = static_cast<OutgoingFixture*>(context);
        std::lock_guard<std::mutex> lock(self->m_linesMutex);
        self->m_lines.push_back(line);
    }
    std::string LastLine(const char* prefix)
    {
        std::lock_guard<std::mutex> lock(m_linesMutex);
        for (auto it = m_lines.rbegin(); it != m_lines.rend(); ++it)
            if (it->rfind(prefix, 0) == 0)
                return *it;
        return "";
    }
    // Waits for the event line (the Idle line comes a moment after the status changed), then
    // forgets the lines received so far, so that the next wait needs a line of its own.
    bool WaitLine(const std::string& line, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_linesMutex);
                for (const std::string& l : m_lines)
                    if (l == line) {
                        m_lines.clear();
                        return true;
                    }
            }
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return false;
            ZVSleep(2);
        }
    }
    // Waits (the server thread handles the answers) until the call's status is status.
    bool WaitStatus(int status, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (cc->GetCallStatus() != status) {
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return false;
            ZVSleep(2);
        }
        return true;
    }
    // The sub-state and the call's texts are written by the server and span threads under the
    // channel mutex: the test reads them under it too.
    int SubState()
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        return cc->GetSubState();
    }
    std::string CalleeNow()
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        return cc->GetCallee();
    }
    std::string CallerNow()
    {
        ZVAPI::CMutexLock lock(cc->GetChannelMutex());
        return cc->GetCaller();
    }
    bool WaitSubState(int subState, int ms = 5000)
    {
        const uint64_t start = ZVMonotonicMs();
        while (SubState() != subState) {
            if (ZVMonotonicMs() - start > (uint64_t)ms)
                return false;
            ZVSleep(2);
        }
        return true;
    }
    void Advance(DWORD ms)
    {
        ZVAdvanceTicks(ms);
        ch->ProcessDSPTimers();
    }
    std::string Ours() const { return "127.0.0.1:" + std::to_string(server->GetSIPPort()); }

    ZVSIPAPI::CZVSIPServer* server = nullptr;
    CZVSIPAPIChan* ch = nullptr;
    CZVSIPAPICC* cc = nullptr;

private:
    ZVObjectFactory m_record{ZVCreateObject, ZVDestroyObject};
    std::mutex m_linesMutex;
    std::vector<std::string> m_lines;
    std::vector<std::pair<std::string, std::string>> m_keys;
};

}  // namespace outgoing_test
