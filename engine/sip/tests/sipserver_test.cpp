// The SIP server object: settings it reads, the relay pool of the UDP switch, and its accounts
// against a registrar of our own on loopback (Digest, refresh, a repeated or stale challenge,
// back-off) and MESSAGE with its outcomes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVDigest.h"
#include "ZVLog.h"
#include "ZVSIPGroupObject.h"
#include "ZVSocketUtil.h"
#include "ZVUDPSwitch.h"
#include "sip_stack_test_util.h"
#include "sipserver_fixture.h"

using namespace sipserver_test;
using ZVSIPAPI::CZVSIPServer;

namespace {

// Checks the SIP server from outside, from its timing arithmetic and its reading of settings to
// whole exchanges over loopback. In the threaded tests the server runs on its own thread: a test
// moves the server's clock, pumps a peer stack until a request arrives, answers it as the test's
// script says, and then waits for the event line the server reports. Configuration keys are shared
// by the whole process and must be set before the server that reads them is made. The peer makes
// progress only while the test pumps it.
TEST(SipServerTiming, RefreshComesBeforeTheLapseAndRetriesBackOff)
{
    // The rows fit one rule: half the expiry, but at least 32 s before the lapse when the expiry
    // is longer than 32 s, and not less than 1 s. So 120 gives 60, 60 gives 60 - 32 = 28 rather
    // than 30, 33 gives 1, and 20 gives 10.
    struct Case {
        int expiry, after;
    } refresh[] = {{3600, 1800}, {120, 60}, {60, 28}, {40, 8}, {33, 1}, {20, 10}, {4, 2}, {1, 1}, {0, 1}};
    for (const Case& c : refresh) {
        EXPECT_EQ(ZVSIPAPI::ZVRegRefreshAfter(c.expiry), c.after) << c.expiry;
        // Expiries of 0 and 1 are left out because the one second minimum cannot lie below them.
        EXPECT_TRUE(c.expiry <= 1 || ZVSIPAPI::ZVRegRefreshAfter(c.expiry) < c.expiry) << c.expiry;
    }
    // The delay doubles from the second failure on and stops at 600 s: 10, 20, 40, and the seventh
    // would be 640. Forty failures must give 600 too, so the doubling may not overflow. An
    // interval already above the limit, 900, is kept, and zero or a negative interval counts as
    // 10.
    struct Retry {
        int interval, failures, delay;
    } retry[] = {{10, 0, 10}, {10, 1, 10}, {10, 2, 20}, {10, 3, 40}, {10, 7, 600}, {10, 40, 600},
                 {900, 3, 900}, {0, 1, 10}, {-5, 2, 20}};
    for (const Retry& r : retry)
        EXPECT_EQ(ZVSIPAPI::ZVRegRetryDelay(r.interval, r.failures), r.delay) << r.interval << " " << r.failures;
}

// Tests on this fixture make their own server object and leave the fixture's pointer null.
// TearDown then has no server to stop, so a test calls DestroyAll itself.
class SipServerSettings : public ServerFixture {};

TEST_F(SipServerSettings, RtpRangeStunSlotsModelDefaultsAndCodecLists)
{
    // The end lies below the start here. The start moves up to 30002 and the end is then expected
    // 100 above it, at 30102.
    SetKey("zvsrv.sip.rtpstartrange", "30001");
    SetKey("zvsrv.sip.rtpendrange", "30000");
    // The address must stay in slot 2 with the slots before it empty, not move up to the front.
    SetKey("zvsrv.sip.stun.server2", "stun.example:3478");
    SetKey("zvsrv.sip.server.model", "0");
    // The phone model makes its sound device at Init: the null one, never the card.
    SetKey("zvsrv.sip.dxsound.device", "null:");
    std::string many;
    // Sixty numbers and a trailing comma. Index 49 is read back below, so at least the first fifty
    // must be kept in order.
    for (int i = 0; i < 60; i++)
        many += std::to_string(i) + ",";
    SetKey("zvsrv.sip.prefered.codec", many);
    {
        // The port range is checked before Init, so the constructor has already read it. The block
        // ends this server's life before the keys change for the next one.
        CZVSIPServer s;
        EXPECT_EQ(s.GetRtpStartPort(), 30002) << "an odd start becomes the next even port";
        EXPECT_EQ(s.GetRtpEndPort(), 30102);
        ASSERT_TRUE(s.Init());
        // The list of servers starts at the first key present.
        const ZVStunNatReport& nat = s.GetGroup()->GetNatReport();
        EXPECT_STREQ(nat.servers[0], "");
        EXPECT_STREQ(nat.servers[1], "");
        EXPECT_STREQ(nat.servers[2], "stun.example:3478");
        EXPECT_STREQ(nat.servers[3], "");
        // These two jitter buffer values are defaults that depend on the server model: 10 and 1
        // for model 0 here, 25 and 0 for model 1 in the second block.
        EXPECT_EQ(s.Settings().jbMaxDelay, 10);
        EXPECT_EQ(s.Settings().jbGetAllData, 1);
        EXPECT_EQ(s.GetPreferredCodecs()[0], 0);
        EXPECT_EQ(s.GetPreferredCodecs()[49], 49);
        s.DestroyAll();
    }
    SetKey("zvsrv.sip.server.model", "1");
    SetKey("zvsrv.sip.dxsound.device", "");
    SetKey("zvsrv.sip.prefered.codec", "102,104,103,3,0,8");
    SetKey("zvsrv.sip.rtpstartrange", "70000");
    {
        CZVSIPServer s;
        // 65534 is the highest even port number, so the clamped start still keeps to the even port
        // rule.
        EXPECT_EQ(s.GetRtpStartPort(), 65534) << "a start beyond the ports is clamped";
        ASSERT_TRUE(s.Init());
        EXPECT_EQ(s.Settings().jbGetAllData, 0);
        EXPECT_EQ(s.Settings().jbMaxDelay, 25);
        EXPECT_EQ(s.GetPreferredCodecs()[5], 8);
        // Six codecs were given, so index 5 holds the last one and -1 marks the end of the list.
        EXPECT_EQ(s.GetPreferredCodecs()[6], -1);
        EXPECT_EQ(s.GetPreferredVideoCodecs()[0], 34);
        s.DestroyAll();
    }
    // SetUp does not set the STUN and RTP range keys, so values left here would carry over into
    // later tests of the same process.
    SetKey("zvsrv.sip.stun.server2", "");
    SetKey("zvsrv.sip.rtpstartrange", "28400");
    SetKey("zvsrv.sip.rtpendrange", "30000");
}

class SipServerRelayThreaded : public ServerFixture {};

TEST_F(SipServerRelayThreaded, PairsFollowTheChannelsAndTakingOrFreeingStopsSwitching)
{
    // Two channels with 4 ports and three pairs with 4 ports take 20, so 32 leaves room to spare.
    // The base is even, so the server uses it as the start without moving it.
    const int range = FreeUdpRange(32, 40000);
    ASSERT_NE(range, 0);
    SetKey("zvsrv.sip.rtpstartrange", std::to_string(range));
    SetKey("zvsrv.sip.rtpendrange", std::to_string(range + 1000));
    SetKey("zvsrv.sip.udp.switch.group", "3");
    StartServer();
    ASSERT_EQ(server->GetRelayPairCount(), 3);
    // The channels' own ports (4 each) come first.
    ASSERT_EQ(server->GetChannelCount(), 2);
    // With a range from 40000 the channels use 40000 to 40007 and the relay starts at 40008. A
    // pair is two even ports, so the text reads -40008-40010-40012-40014-40016-40018.
    const int start = range + 4 * server->GetChannelCount();
    const std::string text = "-" + std::to_string(start) + "-" + std::to_string(start + 2) + "-" +
                             std::to_string(start + 4) + "-" + std::to_string(start + 6) + "-" +
                             std::to_string(start + 8) + "-" + std::to_string(start + 10);
    EXPECT_EQ(server->GetRelayPortText(), text);
    CUDPSwitchServerThread* sw = ZVSwitchServer();
    ASSERT_NE(sw, nullptr);
    // Switching is turned on first so that the checks after taking a pair mean something; a group
    // that was never switching would pass them as well.
    for (int i = 0; i < 3; i++)
        ZVSwitchGroupSetSwitching(server->GetRelayGroup(i), true);
    uint16_t a = 0, b = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(server->TakeRelayPorts(&a, &b), i);
        EXPECT_EQ(a, start + 4 * i);
        EXPECT_EQ(b, start + 4 * i + 2);
        EXPECT_FALSE(sw->IsSwitching(server->GetRelayGroup(i))) << "taking pair " << i;
    }
    EXPECT_EQ(server->TakeRelayPorts(&a, &b), -1) << "every pair taken";
    // Taking pair 1 has turned its switching off, so it is turned on again to show that freeing
    // stops it too.
    ZVSwitchGroupSetSwitching(server->GetRelayGroup(1), true);
    server->FreeRelayPorts(1);
    EXPECT_FALSE(sw->IsSwitching(server->GetRelayGroup(1))) << "freeing a pair";
    // Numbers outside the three pairs must change nothing. The two calls after this prove it: one
    // gets pair 1, the single free pair, and the next gets -1.
    server->FreeRelayPorts(7);
    server->FreeRelayPorts(-1);
    EXPECT_EQ(server->TakeRelayPorts(&a, &b), 1);
    EXPECT_EQ(a, start + 4);
    EXPECT_EQ(server->TakeRelayPorts(&a, &b), -1);
    StopServer();
    SetKey("zvsrv.sip.udp.switch.group", "0");
    SetKey("zvsrv.sip.rtpstartrange", "28400");
    SetKey("zvsrv.sip.rtpendrange", "30000");
}

// A registrar of our own: each REGISTER gets the answer the test's script gives it.
class SipServerAccountsThreaded : public ServerFixture {
protected:
    // The next request of the method after the ones seen so far, waiting for it.
    const TestEvent* Next(int method, size_t* seen, int ms = 15000)
    {
        // The wait is real time, independent of the server's clock. On a timeout the result is
        // null and seen stays as it was, so a later call looks at the same events again.
        const uint64_t begin = ZVMonotonicMs();
        while (ZVMonotonicMs() - begin < (uint64_t)ms) {
            peer.Pump();
            // A match moves seen past requests of other methods that came before it. A test that
            // follows two methods therefore needs a counter for each, or a REGISTER found at index
            // 1 would hide a SUBSCRIBE at index 0.
            for (size_t i = *seen; i < peer.events.size(); i++)
                if (peer.events[i].kind == ZV_EVENT_SIP_MESSAGE_REQUEST && peer.events[i].msg &&
                    peer.events[i].msg->GetMethod() == method) {
                    *seen = i + 1;
                    got.push_back(peer.events[i]);
                    // Adding to the end of a deque leaves its elements in place, so pointers from
                    // earlier calls stay valid. Tests rely on this when they compare a later
                    // request with the first one.
                    return &got.back();
                }
            ZVSleep(5);
        }
        return nullptr;
    }
    // With a nonce the answer carries a Digest challenge, and stale counts only together with one.
    // The response goes back over the connection the request came in on.
    void Answer(const TestEvent* request, const char* code, const char* reason, const char* nonce = nullptr,
                const char* stale = nullptr, const char* expires = nullptr)
    {
        auto r = MakeResponse(*request->msg, code, reason);
        // The server matches an answer to its request by these headers, so they are copied from
        // the request and not made up.
        r->PutIE(ZV_IE_SIP_CALLID, 0, request->msg->GetIEValue(ZV_IE_SIP_CALLID));
        r->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, request->msg->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER));
        r->PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, request->msg->GetIEValue(ZV_IE_SIP_CSEQ_METHOD));
        if (nonce) {
            r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0, "Digest");
            r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_REALM, 0, "loopback");
            r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_NONCE, 0, nonce);
            r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_QOP, 0, "auth");
            if (stale)
                r->PutIE(ZV_IE_SIP_WWW_AUTH_REQ_STALE, 0, stale);
        }
        if (expires)
            r->PutIE(ZV_IE_SIP_EXPIRES, 0, expires);
        // ASSERT leaves this helper only. The calling test goes on and meets the failure at its
        // next wait.
        ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, r.get(), nullptr, 0, request->conn_id), 0);
    }
    std::string Proxy() const { return "127.0.0.1:" + std::to_string(peer.port); }
    // The server answers an OPTIONS of the peer's: it has run a pass since the call.
    bool Ping()
    {
        const std::string target = "sip:ping@127.0.0.1:" + std::to_string(server->GetSIPPort());
        auto m = MakeRequestTo("OPTIONS", peer, target, "ping");
        // Responses with 200 from earlier pings are still in the event list, so success means that
        // the count has risen, not that one is present.
        const int before = peer.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200);
        if (ZV_SIP_SendMessage(peer.stack, m.get(), nullptr, 0, peer.stack->NextConnectionId()) != 0)
            return false;
        const uint64_t begin = ZVMonotonicMs();
        while (peer.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) == before && ZVMonotonicMs() - begin < 15000) {
            peer.Pump();
            ZVSleep(1);
        }
        return peer.Count(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) > before;
    }
    // Nothing of the method arrives while the server runs two whole passes after the moved clock
    // (two OPTIONS answered): what a pass sends leaves before the next pass's answer.
    bool Quiet(int method, size_t* seen)
    {
        // A ping that fails is recorded as a test failure, but the search below still runs.
        EXPECT_TRUE(Ping());
        EXPECT_TRUE(Ping());
        peer.Pump();
        // seen is only read here, so a request that breaks the silence is still there for a later
        // Next.
        for (size_t i = *seen; i < peer.events.size(); i++)
            if (peer.events[i].kind == ZV_EVENT_SIP_MESSAGE_REQUEST && peer.events[i].msg &&
                peer.events[i].msg->GetMethod() == method)
                return false;
        return true;
    }

    // As a member of the fixture the peer outlives the server, which TearDown deletes, so it can
    // still receive what the server sends while stopping.
    TestStack peer;
    // Copies of the requests handed out: the peer's own list moves as it grows.
    std::deque<TestEvent> got;
};

// The digest answer the registrar expects for these credentials.
std::string ExpectedResponse(const sip_msg& m, const std::string& user, const std::string& password)
{
    // Nonce, cnonce, count and URI come from the request under test, while user and password come
    // from the caller. The realm "loopback" and the "auth" qop must match what Answer puts into
    // its challenge, or the two digests differ.
    char ha1[64], answer[64];
    ZVDigestHA1("MD5", user.c_str(), "loopback", password.c_str(), m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_NONCE),
                m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_CNONCE), ha1, sizeof(ha1));
    ZVDigestResponse(ha1, m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_NONCE), m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_NC),
                     m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_CNONCE), "auth", "REGISTER",
                     m.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_URI), nullptr, answer, sizeof(answer));
    return answer;
}

TEST_F(SipServerAccountsThreaded, RegistersWithDigestUsingTheWholePasswordAndRefreshesBeforeExpiry)
{
    // mkstemp creates a file with a name of its own, so runs side by side do not share a log. The
    // descriptor is closed because the log is opened again by its path.
    char logPath[] = "/tmp/zv_sipserver_log_XXXXXX";
    int fd = mkstemp(logPath);
    ASSERT_GE(fd, 0);
    close(fd);
    ZVLogOpen(logPath, 4, 50000000);
    // The password is 304 characters with a distinct ending. If it were cut anywhere on its way,
    // the digest would differ from the expected one.
    const std::string password = std::string(300, 'p') + "-end";
    StartServer();
    ASSERT_NE(server->AddAccount("Alice", "alice", "", Proxy().c_str(), "alice-auth", password.c_str(), 60, 1, 0, 10, 1),
              nullptr);
    server->AdvanceClock(10);
    size_t seen = 0;
    const TestEvent* first = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(first, nullptr);
    // The domain was passed empty, so the request is addressed to the proxy.
    EXPECT_STREQ(first->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), ("sip:" + Proxy()).c_str());
    EXPECT_STREQ(first->msg->GetIEValue(ZV_IE_SIP_EXPIRES), "60");
    Answer(first, "401", "Unauthorized", "nonce-1");
    const TestEvent* second = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(second, nullptr);
    const sip_msg& auth = *second->msg;
    // The login name differs from the user name on purpose: the digest has to use alice-auth, not
    // alice.
    EXPECT_STREQ(auth.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_USERNAME), "alice-auth");
    EXPECT_STREQ(auth.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_NONCE), "nonce-1");
    EXPECT_EQ(auth.GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_RESPONSE), ExpectedResponse(auth, "alice-auth", password));
    // A REGISTER repeated with credentials belongs to the same registration, so it keeps the
    // Call-ID and raises the CSeq number by one.
    EXPECT_STREQ(auth.GetIEValue(ZV_IE_SIP_CALLID), first->msg->GetIEValue(ZV_IE_SIP_CALLID));
    EXPECT_EQ(atoi(auth.GetIEValue(ZV_IE_SIP_CSEQ_NUMBER)), atoi(first->msg->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER)) + 1);
    Answer(second, "200", "OK", nullptr, nullptr, "60");
    // The server thread handles the 200 in its own time. The line shows that it has, so the status
    // is read after it.
    ASSERT_TRUE(lines.WaitFor("RegStatus CH 0|Status 1|RegTime 60\n"));
    int status = 0, regTime = 0;
    server->GetRegStatus(0, &status, &regTime);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(regTime, 60);

    // 60 s granted: the refresh leaves 32 s before the lapse (28 s), not at the lapse.
    server->AdvanceClock(20);
    EXPECT_TRUE(Quiet(ZV_SIP_METHOD_REGISTER, &seen));
    // Twenty seconds were too early and these eight make 28, the value ZVRegRefreshAfter gives for
    // 60.
    server->AdvanceClock(8);
    const TestEvent* refresh = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(refresh, nullptr);
    EXPECT_STREQ(refresh->msg->GetIEValue(ZV_IE_SIP_CALLID), first->msg->GetIEValue(ZV_IE_SIP_CALLID));
    Answer(refresh, "200", "OK", nullptr, nullptr, "60");
    const uint64_t begin = ZVMonotonicMs();
    // The first registration already wrote this same line. WaitFor would return at once, so the
    // test waits for a count of two.
    while (lines.Count("RegStatus CH 0|Status 1|RegTime 60\n") < 2 && ZVMonotonicMs() - begin < 15000)
        ZVSleep(10);
    ASSERT_EQ(lines.Count("RegStatus CH 0|Status 1|RegTime 60\n"), 2);

    // Stopping unregisters the account.
    StopServer();
    // The server object is gone by now. Its last REGISTER was sent while stopping and is picked up
    // when Next pumps the peer.
    const TestEvent* unregister = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(unregister, nullptr);
    EXPECT_STREQ(unregister->msg->GetIEValue(ZV_IE_SIP_EXPIRES), "0");
    // The log is closed before it is read back, so that the text is complete.
    ZVLogClose();
    std::ifstream in(logPath);
    std::stringstream all;
    all << in.rdbuf();
    unlink(logPath);
    EXPECT_NE(all.str().find("Registered! 60 seconds."), std::string::npos);
    // Searching for the first 40 characters also finds a password that was logged in shortened
    // form.
    EXPECT_EQ(all.str().find(password.substr(0, 40)), std::string::npos) << "the password never reaches the log";
}

TEST_F(SipServerAccountsThreaded, RepeatedNonceFailsTheAttemptAndRetriesBackOff)
{
    StartServer();
    ASSERT_NE(server->AddAccount("", "bob", "", Proxy().c_str(), "", "secret", 3600, 1, 0, 6, 1), nullptr);
    server->AdvanceClock(10);
    size_t seen = 0;
    // One attempt is a plain REGISTER, a challenge, a REGISTER with credentials and a second
    // refusal. Both rounds use the same nonce without a stale mark, which says that the
    // credentials themselves were rejected.
    for (int attempt = 0; attempt < 2; attempt++) {
        const TestEvent* plain = Next(ZV_SIP_METHOD_REGISTER, &seen);
        ASSERT_NE(plain, nullptr) << attempt;
        Answer(plain, "401", "Unauthorized", "same-nonce");
        const TestEvent* withAuth = Next(ZV_SIP_METHOD_REGISTER, &seen);
        ASSERT_NE(withAuth, nullptr) << attempt;
        EXPECT_STREQ(withAuth->msg->GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_NONCE), "same-nonce");
        Answer(withAuth, "401", "Unauthorized", "same-nonce");
        ASSERT_TRUE(Quiet(ZV_SIP_METHOD_REGISTER, &seen)) << "no endless challenge loop";
        const int failures = attempt + 1;
        const uint64_t begin = ZVMonotonicMs();
        while (lines.CountPrefix("RegStatus CH 0|Status 0") < failures && ZVMonotonicMs() - begin < 15000)
            ZVSleep(10);
        // The count is compared for equality, so an attempt must report its failure once and not
        // once for each 401.
        ASSERT_EQ(lines.CountPrefix("RegStatus CH 0|Status 0"), failures) << "the failure is reported";
        // Only the first delay is passed here. The second is left to the checks after the loop,
        // which measure its length.
        if (attempt == 0) {
            server->AdvanceClock(7);  // past the retry interval of 6 s
        }
    }
    // Two failures in a row: the next try waits 12 s, not 6.
    server->AdvanceClock(6);
    EXPECT_TRUE(Quiet(ZV_SIP_METHOD_REGISTER, &seen));
    // Together with the six seconds before, this reaches 12, the interval of 6 doubled once for
    // the second failure.
    server->AdvanceClock(6);
    EXPECT_NE(Next(ZV_SIP_METHOD_REGISTER, &seen), nullptr);
    EXPECT_EQ(lines.CountPrefix("RegStatus CH 0|Status 1"), 0);
}

TEST_F(SipServerAccountsThreaded, StaleChallengeIsAnsweredOnceWithTheNewNonce)
{
    StartServer();
    ASSERT_NE(server->AddAccount("", "carol", "", Proxy().c_str(), "", "secret", 3600, 1, 0, 30, 1), nullptr);
    server->AdvanceClock(40);
    size_t seen = 0;
    const TestEvent* plain = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(plain, nullptr);
    Answer(plain, "401", "Unauthorized", "n1");
    const TestEvent* a1 = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(a1, nullptr);
    // A stale mark says that only the nonce has run out and the credentials may be fine, so
    // another answer with n2 is expected instead of a failure.
    Answer(a1, "401", "Unauthorized", "n2", "true");
    const TestEvent* a2 = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(a2, nullptr) << "a stale nonce is answered";
    EXPECT_STREQ(a2->msg->GetIEValue(ZV_IE_SIP_WWW_AUTH_RESP_NONCE), "n2");
    // The nonce is new again, yet the attempt must end here. Otherwise a registrar that calls
    // every nonce stale would keep the client busy without end.
    Answer(a2, "401", "Unauthorized", "n3", "true");
    EXPECT_TRUE(Quiet(ZV_SIP_METHOD_REGISTER, &seen)) << "but only once";
    EXPECT_TRUE(lines.WaitFor("RegStatus CH 0|Status 0|RegTime 0\n"));
}

TEST_F(SipServerAccountsThreaded, MessageOutcomesReachTheirLines)
{
    StartServer();
    const std::string to = "sip:dave@" + Proxy();
    const std::string from = "<sip:me@127.0.0.1>";
    // The refusal shows in the return value, and no message goes out. The second target has a host
    // but no user part.
    EXPECT_EQ(server->SendMessageText(1, from.c_str(), "sip:nobody", "x"), -1) << "no host: nothing sent";
    EXPECT_EQ(server->SendMessageText(1, from.c_str(), "127.0.0.1", "x"), -1) << "no user: nothing sent";
    size_t seen = 0;
    // The id given to SendMessageText comes back as the CH number of the outcome line, which is
    // how a caller tells its messages apart.
    struct Case {
        int id;
        const char* code;
        const char* reason;
        const char* line;
    } cases[] = {
        {2, "200", "OK", "MessageTextDelivered CH 2|Code 200|Txt OK\n"},
        {3, "404", "Not Found", "MessageTextDelivered CH 3|Code 404|Txt Not Found\n"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(server->SendMessageText(c.id, from.c_str(), to.c_str(), "hello there"), 0);
        const TestEvent* m = Next(ZV_SIP_METHOD_MESSAGE, &seen);
        ASSERT_NE(m, nullptr);
        EXPECT_STREQ(m->msg->GetIEValue(ZV_IE_SIP_MESSAGE_TEXT), "hello there");
        EXPECT_STREQ(m->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), to.c_str());
        Answer(m, c.code, c.reason);
        EXPECT_TRUE(lines.WaitFor(c.line)) << lines.All();
    }
    // The peer receives this message but gives no answer. The 408 line is therefore made by the
    // server itself once its clock has moved far enough.
    ASSERT_EQ(server->SendMessageText(4, from.c_str(), to.c_str(), "anyone?"), 0);
    ASSERT_NE(Next(ZV_SIP_METHOD_MESSAGE, &seen), nullptr);
    EXPECT_EQ(lines.CountPrefix("MessageTextDelivered CH 4"), 0);
    server->AdvanceClock(11);
    EXPECT_TRUE(lines.WaitFor("MessageTextDelivered CH 4|Code 408|Txt Request Timeout\n"));
    // Delivered, refused and timed out messages must all have left the pending list.
    EXPECT_EQ(server->GetPendingMessageCount(), 0);
}

}  // namespace

namespace {

TEST_F(SipServerAccountsThreaded, RefusedSubscriptionIsReportedAndRetriedLater)
{
    // This account comes from the configuration keys and not from AddAccount, so the keys have to
    // be in place before StartServer.
    SetKey("zvsrv.sip.reg.client.num", "1");
    SetKey("zvsrv.sip.reg1.username", "erin");
    SetKey("zvsrv.sip.reg1.domain", "");
    SetKey("zvsrv.sip.reg1.proxy", Proxy());
    SetKey("zvsrv.sip.reg1.subscribe", "1");
    SetKey("zvsrv.sip.reg1.subscribe.accept", "1");
    SetKey("zvsrv.sip.reg1.subscribe.addr", "sip:frank@" + Proxy());
    StartServer();
    // The running server has already read its account, so the keys can be cleared at once. Later
    // tests then start without it even if an assertion ends this one early.
    SetKey("zvsrv.sip.reg.client.num", "0");
    SetKey("zvsrv.sip.reg1.subscribe", "0");
    server->AdvanceClock(10);
    size_t seenRegister = 0, seenSubscribe = 0;
    const TestEvent* reg = Next(ZV_SIP_METHOD_REGISTER, &seenRegister);
    ASSERT_NE(reg, nullptr);
    // No nonce is passed, so the registration is granted without a challenge. The SUBSCRIBE
    // follows it without another move of the clock.
    Answer(reg, "200", "OK", nullptr, nullptr, "3600");
    ASSERT_TRUE(lines.WaitFor("RegStatus CH 0|Status 1|RegTime 3600\n"));
    const TestEvent* sub = Next(ZV_SIP_METHOD_SUBSCRIBE, &seenSubscribe);
    ASSERT_NE(sub, nullptr);
    EXPECT_STREQ(sub->msg->GetIEValue(ZV_IE_SIP_EVENT), "dialog");
    EXPECT_STREQ(sub->msg->GetIEValue(ZV_IE_SIP_ACCEPT), "application/dialog-info+xml");
    EXPECT_STREQ(sub->msg->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), ("sip:frank@" + Proxy()).c_str());
    Answer(sub, "403", "Forbidden");
    EXPECT_TRUE(lines.WaitFor("SubscribeStatus CH 0|Status 0|RegTime 0\n"));
    // Not at once again: after the pause, and then it is granted.
    EXPECT_TRUE(Quiet(ZV_SIP_METHOD_SUBSCRIBE, &seenSubscribe));
    // The refused subscription is tried again within six seconds of the server's clock, while the
    // registration of 3600 s stays in force.
    server->AdvanceClock(6);
    sub = Next(ZV_SIP_METHOD_SUBSCRIBE, &seenSubscribe);
    ASSERT_NE(sub, nullptr);
    Answer(sub, "200", "OK", nullptr, nullptr, "120");
    EXPECT_TRUE(lines.WaitFor("SubscribeStatus CH 0|Status 1|RegTime 120\n"));
}

}  // namespace

namespace {

TEST_F(SipServerAccountsThreaded, DisablingUnregistersEvenWhenOtherContactsRemain)
{
    StartServer();
    auto* account = server->AddAccount("", "gina", "", Proxy().c_str(), "", "pw", 3600, 1, 0, 10, 1);
    ASSERT_NE(account, nullptr);
    server->AdvanceClock(10);
    size_t seen = 0;
    const TestEvent* reg = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(reg, nullptr);
    Answer(reg, "200", "OK", nullptr, nullptr, "3600");
    ASSERT_TRUE(lines.WaitFor("RegStatus CH 0|Status 1|RegTime 3600\n"));
    // Disabling sends the unregister at once; the clock is not moved for it.
    server->SetAccountEnabled(account, 0);
    const TestEvent* bye = Next(ZV_SIP_METHOD_REGISTER, &seen);
    ASSERT_NE(bye, nullptr);
    EXPECT_STREQ(bye->msg->GetIEValue(ZV_IE_SIP_EXPIRES), "0");
    // The registrar still lists the user's other phone, with its own expiry.
    auto r = MakeResponse(*bye->msg, "200", "OK", "<sip:gina@192.0.2.9:5070>;expires=1800");
    // Answer cannot add a Contact, so this response is built here and copies the matching headers
    // itself.
    r->PutIE(ZV_IE_SIP_CALLID, 0, bye->msg->GetIEValue(ZV_IE_SIP_CALLID));
    r->PutIE(ZV_IE_SIP_CSEQ_NUMBER, 0, bye->msg->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER));
    r->PutIE(ZV_IE_SIP_CSEQ_METHOD, 0, "REGISTER");
    ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, r.get(), nullptr, 0, bye->conn_id), 0);
    // The 1800 s belong to another phone's contact. Taking them for this account would report it
    // as still registered, so status and time must both be zero.
    EXPECT_TRUE(lines.WaitFor("RegStatus CH 0|Status 0|RegTime 0\n"));
    // Both start at -1, so a call that leaves the status unwritten does not pass as "not
    // registered".
    int status = -1, regTime = -1;
    server->GetRegStatus(0, &status, &regTime);
    EXPECT_EQ(status, 0);
    // Disabled: no registration comes back on its own.
    server->AdvanceClock(60);
    EXPECT_TRUE(Quiet(ZV_SIP_METHOD_REGISTER, &seen));
}

}  // namespace

namespace {

// Requests outside calls reach the event handler behind the factory's event-handler type. New
// INVITEs take the free channels (two with the default keys) and ring; only the third is busy.
TEST_F(SipServerAccountsThreaded, RequestsOutsideCallsAreCheckedAndAnswered)
{
    StartServer();
    ASSERT_EQ(server->GetChannelCount(), 2);
    const std::string target = "sip:x@127.0.0.1:" + std::to_string(server->GetSIPPort());
    // The order matters, because INVITEs that ring keep their channels. The one with Max-Forwards
    // 0 is refused with 483 and takes none, so the next two still ring with 180 and the last finds
    // both channels busy and gets 486. An OPTIONS without Max-Forwards is accepted.
    struct Case {
        const char* method;
        const char* maxForwards;  // null: none
        int status;
    } cases[] = {{"OPTIONS", "0", 483}, {"OPTIONS", nullptr, 200}, {"OPTIONS", "70", 200}, {"INFO", "70", 200},
                 {"FOO", "70", 501},    {"INVITE", "0", 483},     {"INVITE", "70", 180},  {"INVITE", "70", 180},
                 {"INVITE", "70", 486}};
    for (const Case& c : cases) {
        auto m = std::make_unique<sip_msg>();
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_METHOD, 0, c.method);
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_URI, 0, target.c_str());
        m->AddIE(ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
        m->AddIE(ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
        m->AddIE(ZV_IE_SIP_VIA_ADDRESS, 0, peer.Addr().c_str());
        m->AddIE(ZV_IE_SIP_TO, 0, ("<" + target + ">").c_str());
        m->AddIE(ZV_IE_SIP_FROM, 0, ("<" + peer.Uri("ivan") + ">").c_str());
        if (c.maxForwards)
            m->AddIE(ZV_IE_SIP_MAX_FORWARDS, 0, c.maxForwards);
        // Neighbouring cases expect the same status, so a response left from the case before would
        // end the wait too early.
        peer.events.clear();
        ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, m.get(), nullptr, 0, peer.stack->NextConnectionId()), 0);
        const uint64_t begin = ZVMonotonicMs();
        while (!peer.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, c.status) && ZVMonotonicMs() - begin < 15000) {
            peer.Pump();
            ZVSleep(5);
        }
        EXPECT_NE(peer.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, c.status), nullptr) << c.method << " " << c.status;
    }
    // Both callers are still waiting, so the refused third INVITE has not disturbed the calls on
    // the two channels.
    EXPECT_EQ(server->GetChannelByIndex(0)->GetCallControl()->GetCallStatus(), ZV_CALL_OFFERED);
    EXPECT_EQ(server->GetChannelByIndex(1)->GetCallControl()->GetCallStatus(), ZV_CALL_OFFERED);

    // A message summary outside any subscription is reported and answered.
    auto notify = MakeRequestTo("NOTIFY", peer, target, "vm");
    notify->AddIE(ZV_IE_SIP_EVENT, 0, "message-summary");
    notify->AddIE(ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING, 0, "no");
    // No account element is added, which is why the MsgAccount part of the expected line is empty.
    notify->AddIE(ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG, 0, "0/3");
    peer.events.clear();
    ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, notify.get(), nullptr, 0, peer.stack->NextConnectionId()), 0);
    EXPECT_TRUE(lines.WaitFor("NotifySMS MsgWaiting no|MsgAccount |VoiceMsg 0/3\n")) << lines.All();
    const uint64_t begin = ZVMonotonicMs();
    while (!peer.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) && ZVMonotonicMs() - begin < 15000) {
        peer.Pump();
        ZVSleep(5);
    }
    EXPECT_NE(peer.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), nullptr);
}

// The server's pass waits on its line: idle it passes only when a second of one of its clocks
// turns (a 2 ms pass would have run about 150 times in the window), and a request that comes in
// rings the line (or its socket) and is answered by the pass that ring began. A loaded machine
// may be late to run the thread either way: which of them ended the wait is counted, not timed.
TEST_F(SipServerAccountsThreaded, IdleServerWaitsAndARequestEndsItsWait)
{
    // Counts passes by overriding RunOnce, then does the normal work. The counter is atomic
    // because the server's thread raises it while the test reads it.
    class CountingServer : public CZVSIPServer {
    public:
        bool RunOnce() override
        {
            passes.fetch_add(1);
            return CZVSIPServer::RunOnce();
        }
        std::atomic<int> passes{0};
    };
    auto* counting = new CountingServer();
    // The fixture's pointer takes the object over, so TearDown stops and deletes it. StartServer
    // would make a plain CZVSIPServer, so its Init and StartAll steps are repeated here.
    server = counting;
    ASSERT_TRUE(server->Init());
    ASSERT_TRUE(server->StartAll());
    const int before = counting->passes.load();
    ZVSleep(300);
    // Ten leaves room for clock seconds that turn within the 300 ms and for work left from
    // starting.
    EXPECT_LE(counting->passes.load() - before, 10);

    const std::string target = "sip:x@127.0.0.1:" + std::to_string(server->GetSIPPort());
    for (int i = 0; i < 3; i++) {
        auto m = MakeRequestTo("OPTIONS", peer, target, "ivan");
        peer.events.clear();
        // The count is taken before sending. Read afterwards, it might already include the wake
        // that this request causes.
        const uint64_t wakes = server->GetWakesByWork();
        const uint64_t begin = ZVMonotonicMs();
        ASSERT_EQ(ZV_SIP_SendMessage(peer.stack, m.get(), nullptr, 0, peer.stack->NextConnectionId()), 0);
        while (!peer.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200) && ZVMonotonicMs() - begin < 15000) {
            peer.Pump();
            ZVSleep(2);
        }
        ASSERT_NE(peer.Last(ZV_EVENT_SIP_MESSAGE_RESPONSE, 200), nullptr);
        EXPECT_GT(server->GetWakesByWork(), wakes) << "request " << i << " rang the server's line";
        // The pause lets the server finish its work and go back to waiting, so that the next
        // request has a wait to end.
        ZVSleep(50);
    }
}

}  // namespace

namespace {

TEST_F(SipServerSettings, OutOfRangeNumbersAreClampedAndOverlongTextsRefused)
{
    // Numbers out of range fall back to a default rather than to the nearest limit: port 70000
    // gives 5060, the expiries -5 and 99999999 both give 3600, and a retry interval of 0 gives 10.
    SetKey("zvsrv.sip.ip.port", "70000");
    SetKey("zvsrv.sip.reg.client.num", "2");
    SetKey("zvsrv.sip.reg1.username", "hank");
    SetKey("zvsrv.sip.reg1.proxy", "pbx.example:5070");
    SetKey("zvsrv.sip.reg1.expire", "-5");
    SetKey("zvsrv.sip.reg1.retry.interval", "0");
    SetKey("zvsrv.sip.reg2.username", "iris");
    SetKey("zvsrv.sip.reg2.domain", "example.org");
    SetKey("zvsrv.sip.reg2.expire", "99999999");
    // 511 characters is the length expected to be kept whole; the texts of 600 below are expected
    // to be refused.
    SetKey("zvsrv.sip.reg2.password", std::string(511, 'y'));
    {
        CZVSIPServer s;
        ASSERT_TRUE(s.Init());
        EXPECT_EQ(s.GetSipPortSetting(), 5060);
        ASSERT_EQ(s.GetAccountCount(), 2);
        auto* hank = static_cast<ZVSIPAPI::zv_sip_user_reg_profile*>(s.GetAccount(0));
        auto* iris = static_cast<ZVSIPAPI::zv_sip_user_reg_profile*>(s.GetAccount(1));
        EXPECT_EQ(hank->configuredExpiry, 3600);
        EXPECT_EQ(hank->retryInterval, 10);
        EXPECT_STREQ(hank->domain, "pbx.example:5070") << "the domain follows the proxy";
        EXPECT_STREQ(hank->authName, "hank");
        EXPECT_EQ(iris->configuredExpiry, 3600);
        EXPECT_EQ(strlen(iris->password), 511u) << "a password that fits is kept whole";
        EXPECT_STREQ(iris->proxy, "example.org") << "the proxy follows the domain";
        EXPECT_STREQ(s.GetAccountText(1, 2), "example.org");
        s.SetAccountText(1, 5, std::string(600, 'z').c_str());
        EXPECT_EQ(strlen(iris->password), 511u) << "an overlong text is not stored";
        // The length alone would not tell a refused text from one cut to 511 characters. The first
        // letter does: it is still y and not z.
        EXPECT_EQ(iris->password[0], 'y');
        EXPECT_EQ(s.AddAccount("", "jo", "example.org", "", "", std::string(600, 'p').c_str(), 60, 1, 0, 10, 1), nullptr)
            << "an overlong password is refused, never cut short";
        // The refused account must leave no half-made entry behind.
        EXPECT_EQ(s.GetAccountCount(), 2);
        s.DestroyAll();
    }
    SetKey("zvsrv.sip.ip.port", "0");
    SetKey("zvsrv.sip.reg.client.num", "0");
}

}  // namespace

namespace {

// A plain UDP socket on loopback standing in for the account's proxy.
class RawPeer {
public:
    // The address is bound with port 0, so the system picks a free port, and getsockname then
    // tells which one it was.
    RawPeer()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        // A receive gives up after 50 ms. Without this limit recv would block and CountUntil could
        // not notice that its time had passed.
        timeval tv{0, 50000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawPeer() { close(fd); }
    // Counts datagrams of exactly text until n came or ms passed.
    int CountUntil(const std::string& text, int n, int ms)
    {
        int count = 0;
        const uint64_t begin = ZVMonotonicMs();
        while (count < n && ZVMonotonicMs() - begin < (uint64_t)ms) {
            // Other traffic to the proxy, such as a REGISTER, is read and dropped uncounted. On a
            // timeout recv returns -1, which the size check skips before the buffer is used.
            char buffer[4096];
            ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
            if (got > 0 && std::string(buffer, (size_t)got) == text)
                count++;
        }
        return count;
    }
    int fd = -1;
    uint16_t port = 0;
};

TEST_F(SipServerAccountsThreaded, KeepAliveDatagramsReachTheProxyEveryTenSeconds)
{
    // SetUp turns keep-alive off, so it is switched on here before the server starts, and the next
    // test's SetUp turns it off again.
    SetKey("zvsrv.sip.keep.alive.msg", "1");
    RawPeer proxy;
    StartServer();
    ASSERT_NE(server->AddAccount("", "kate", "", ("127.0.0.1:" + std::to_string(proxy.port)).c_str(), "", "pw", 3600,
                                 1, 0, 10, 1),
              nullptr);
    // A pass in the very second the account was made may send one at once; let it go by.
    proxy.CountUntil("  ", 5, 1200);
    server->AdvanceClock(10);
    EXPECT_EQ(proxy.CountUntil("  ", 1, 15000), 1);
    // The server's clock is not moved during this 1.5 s, so a second datagram would mean that it
    // is sending on a shorter interval.
    EXPECT_EQ(proxy.CountUntil("  ", 1, 1500), 0) << "not before ten seconds";
    server->AdvanceClock(10);
    // A second datagram after another ten seconds shows that the sending repeats and was not a
    // single packet.
    EXPECT_EQ(proxy.CountUntil("  ", 1, 15000), 1);
}

}  // namespace
