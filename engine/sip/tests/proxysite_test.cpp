// The registrar of a proxy site on loopback: REGISTER and SUBSCRIBE through Digest challenges
// written by hand on a UDP socket, hostile requests that must change nothing, keep-alive and
// expiry by the server's clock, and the dialog-info NOTIFY a watcher receives.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "ZVDigest.h"
#include "ZVSIPProxySite.h"
#include "raw_sip_ua.h"
#include "sipserver_fixture.h"

using namespace sipserver_test;
using ZVSIPAPI::CZVSIPProxySite;
using ZVSIPAPI::CZVSIPProxyUser;

namespace {

const char* const kLongPassword = "a-password-that-runs-well-beyond-thirty-nine-characters-0123456";

struct Request {
    std::string method = "REGISTER";
    std::string uri;       // empty: sip:127.0.0.1
    std::string toUser = "alice";
    std::string contact;   // empty: the socket's own
    std::string expires;   // empty: no Expires
    std::string agent;
    std::string extra;     // further header lines, each ended by CRLF
    std::string callId = "reg-1";
    int cseq = 1;
};

class ProxyRegistrarThreaded : public ServerFixture {
protected:
    void Start(int qop = 0, int opaque = 0, int checkStatus = 0)
    {
        SetKey("zvsrv.sip.proxy.sites.num", "1");
        SetKey("zvsrv.sip.proxy.site1.domain", "example.org;127.0.0.1");
        SetKey("zvsrv.sip.proxy.site1.register.qop", std::to_string(qop));
        SetKey("zvsrv.sip.proxy.site1.register.opaque", std::to_string(opaque));
        SetKey("zvsrv.sip.proxy.site1.check.user.status", std::to_string(checkStatus));
        StartServer();
        site = server->GetProxySite(0);
        ASSERT_NE(site, nullptr);
        ASSERT_EQ(server->ProxySetUser(0, "alice", kLongPassword, 0, 0, "", "", "", -1, "", 0), 1);
        ASSERT_EQ(server->ProxySetUser(0, "bob", "bob-secret", 0, 0, "", "", "", -1, "", 0), 1);
    }
    void TearDown() override
    {
        SetKey("zvsrv.sip.proxy.sites.num", "0");
        ServerFixture::TearDown();
    }

    std::string Text(RawUA& ua, const Request& r, const std::string& authorization)
    {
        const std::string uri = r.uri.empty() ? "sip:127.0.0.1" : r.uri;
        const std::string contact = r.contact.empty() ? "<sip:" + r.toUser + "@" + ua.Addr() + ">" : r.contact;
        std::string t = r.method + " " + uri + " SIP/2.0\r\n";
        t += "Via: SIP/2.0/UDP " + ua.Addr() + ";branch=z9hG4bK" + r.callId + std::to_string(r.cseq) + "\r\n";
        t += "Max-Forwards: 70\r\n";
        t += "From: <sip:" + r.toUser + "@127.0.0.1>;tag=f" + std::to_string(r.cseq) + "\r\n";
        t += "To: <sip:" + r.toUser + "@127.0.0.1>\r\n";
        t += "Call-ID: " + r.callId + "\r\n";
        t += "CSeq: " + std::to_string(r.cseq) + " " + r.method + "\r\n";
        t += "Contact: " + contact + "\r\n";
        if (!r.expires.empty())
            t += "Expires: " + r.expires + "\r\n";
        if (!r.agent.empty())
            t += "User-Agent: " + r.agent + "\r\n";
        t += r.extra;
        if (!authorization.empty())
            t += authorization + "\r\n";
        t += "Content-Length: 0\r\n\r\n";
        return t;
    }
    // The credentials answering challenge for r as user with password.
    static std::string Answer(const std::string& challenge, const Request& r, const std::string& user,
                              const std::string& password, const std::string& nc = "00000001",
                              const std::string& forceUri = "", const char* opaqueOverride = nullptr)
    {
        const bool proxy = StatusOf(challenge) == 407;
        const std::string header = Header(challenge, proxy ? "Proxy-Authenticate" : "WWW-Authenticate");
        const std::string realm = Param(header, "realm"), nonce = Param(header, "nonce"), qop = Param(header, "qop");
        const std::string opaque = opaqueOverride ? opaqueOverride : Param(header, "opaque");
        const std::string uri = !forceUri.empty() ? forceUri : (r.uri.empty() ? "sip:127.0.0.1" : r.uri);
        char ha1[ZV_MD5_HEX_SIZE], response[ZV_MD5_HEX_SIZE];
        ZVDigestHA1("MD5", user.c_str(), realm.c_str(), password.c_str(), nonce.c_str(), "cn0", ha1, sizeof(ha1));
        ZVDigestResponse(ha1, nonce.c_str(), nc.c_str(), qop.empty() ? "" : "cn0", qop.empty() ? "" : "auth",
                         r.method.c_str(), uri.c_str(), "", response, sizeof(response));
        std::string a = proxy ? "Proxy-Authorization: " : "Authorization: ";
        a += "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce + "\", uri=\"" + uri +
             "\", response=\"" + response + "\", algorithm=MD5";
        if (!opaque.empty())
            a += ", opaque=\"" + opaque + "\"";
        if (!qop.empty())
            a += ", qop=auth, nc=" + nc + ", cnonce=\"cn0\"";
        return a;
    }
    // Sends r without credentials and returns the answer.
    std::string Send(RawUA& ua, const Request& r, const std::string& authorization = "")
    {
        ua.SendTo(server->GetSIPPort(), Text(ua, r, authorization));
        return ua.Wait("SIP/2.0 ");
    }
    // r through its challenge with user's password; the final answer.
    std::string Through(RawUA& ua, Request r, const std::string& user, const std::string& password,
                        std::string* challengeOut = nullptr)
    {
        const std::string challenge = Send(ua, r);
        if (challengeOut)
            *challengeOut = challenge;
        if (StatusOf(challenge) != 401 && StatusOf(challenge) != 407)
            return challenge;
        r.cseq++;
        return Send(ua, r, Answer(challenge, r, user, password));
    }
    CZVSIPProxyUser User(const char* name)
    {
        CZVSIPProxyUser copy;
        site->FindProxyUser(name, &copy);
        return copy;
    }

    CZVSIPProxySite* site = nullptr;
};

TEST_F(ProxyRegistrarThreaded, GrantedExpiryAndRecordedContact)
{
    Start();
    RawUA ua;
    const std::string own = "<sip:alice@" + ua.Addr() + ">";
    struct Case {
        std::string expires, contact;
        int status, granted;
        std::string recorded;
    } cases[] = {
        {"", own + ";expires=60", 200, 60, own},  // the parameter is cut off what is recorded
        {"7200", own, 200, 3600, own},            // capped at the configured maximum
        {"-1", own, 200, 3600, own},
        {"", own, 200, 3600, own},
        {"abc", own, 400, 0, ""},
        {"-5", own, 400, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        Request r;
        r.expires = c.expires;
        r.contact = c.contact;
        r.callId = "grant-" + std::to_string(n++);
        server->ProxySetUser(0, "alice", kLongPassword, 0, 0, "", "", "", -1, "", 0);
        const std::string answer = Through(ua, r, "alice", kLongPassword);
        ASSERT_EQ(StatusOf(answer), c.status) << c.expires << " " << answer;
        const CZVSIPProxyUser alice = User("alice");
        EXPECT_EQ(alice.expiry, c.granted) << c.expires;
        EXPECT_EQ(std::string(alice.contact), c.recorded) << c.expires;
        if (c.status == 200) {
            EXPECT_EQ(Header(answer, "Expires"), std::to_string(c.granted));
            EXPECT_NE(Header(answer, "Contact").find(";expires=" + std::to_string(c.granted)), std::string::npos)
                << answer;
        }
    }
}

TEST_F(ProxyRegistrarThreaded, HostileRegistersChangeNothing)
{
    Start();
    RawUA ua, other;
    Request r;
    const std::string first = Through(ua, r, "alice", kLongPassword);
    ASSERT_EQ(StatusOf(first), 200) << first;
    const std::string contact = User("alice").contact;
    ASSERT_EQ(contact, "<sip:alice@" + ua.Addr() + ">");

    struct Case {
        const char* name;
        int status;  // what the last answer is
        bool stale;
    };
    // Removal without credentials is challenged, not done.
    {
        Request removal;
        removal.expires = "0";
        removal.callId = "rm";
        EXPECT_EQ(StatusOf(Send(other, removal)), 407);
        EXPECT_EQ(std::string(User("alice").contact), contact);
    }
    // alice's own credentials for bob's To: forbidden, bob untouched.
    {
        Request forBob;
        forBob.toUser = "bob";
        forBob.callId = "forbob";
        const std::string challenge = Send(other, forBob);
        ASSERT_EQ(StatusOf(challenge), 407);
        forBob.cseq++;
        EXPECT_EQ(StatusOf(Send(other, forBob, Answer(challenge, forBob, "alice", kLongPassword))), 403);
        EXPECT_EQ(User("bob").regTime, 0);
    }
    // The password cut at 39 characters is not the password.
    {
        Request cut;
        cut.callId = "cut";
        cut.contact = "<sip:alice@" + other.Addr() + ">";
        const std::string answer = Through(other, cut, "alice", std::string(kLongPassword).substr(0, 39));
        EXPECT_EQ(StatusOf(answer), 407);
        EXPECT_TRUE(Param(Header(answer, "Proxy-Authenticate"), "stale").empty());
        EXPECT_EQ(std::string(User("alice").contact), contact);
    }
    // Digest over another URI than the Request-URI.
    {
        Request elsewhere;
        elsewhere.callId = "uri";
        elsewhere.contact = "<sip:alice@" + other.Addr() + ">";
        const std::string challenge = Send(other, elsewhere);
        elsewhere.cseq++;
        EXPECT_EQ(StatusOf(Send(other, elsewhere,
                                Answer(challenge, elsewhere, "alice", kLongPassword, "00000001", "sip:example.org"))),
                  407);
        EXPECT_EQ(std::string(User("alice").contact), contact);
    }
    // A replay of an accepted answer with another Contact: challenged as stale, nothing stored.
    {
        Request replay;
        replay.callId = "replay";
        const std::string challenge = Send(ua, replay);
        replay.cseq++;
        const std::string auth = Answer(challenge, replay, "alice", kLongPassword);
        ASSERT_EQ(StatusOf(Send(ua, replay, auth)), 200);
        replay.contact = "<sip:alice@" + other.Addr() + ">";
        replay.cseq++;
        const std::string again = Send(other, replay, auth);
        EXPECT_EQ(StatusOf(again), 407) << again;
        EXPECT_EQ(Param(Header(again, "Proxy-Authenticate"), "stale"), "true") << again;
        EXPECT_EQ(std::string(User("alice").contact), contact);
    }
    // A right answer on a nonce six seconds old: challenged again with stale=true.
    {
        Request late;
        late.callId = "late";
        late.contact = "<sip:alice@" + other.Addr() + ">";
        const std::string challenge = Send(other, late);
        server->AdvanceClock(6);
        late.cseq++;
        const std::string again = Send(other, late, Answer(challenge, late, "alice", kLongPassword));
        EXPECT_EQ(StatusOf(again), 407);
        EXPECT_EQ(Param(Header(again, "Proxy-Authenticate"), "stale"), "true");
        EXPECT_EQ(std::string(User("alice").contact), contact);
    }
    // With credentials the removal is done.
    {
        Request removal;
        removal.expires = "0";
        removal.callId = "rm2";
        EXPECT_EQ(StatusOf(Through(ua, removal, "alice", kLongPassword)), 200);
        EXPECT_EQ(std::string(User("alice").contact), "");
        char out[512];
        EXPECT_EQ(site->GetToUserContactInfo("alice", out, sizeof(out), nullptr), -10);
    }
}

TEST_F(ProxyRegistrarThreaded, ContactNamingThisServerIsForbidden)
{
    Start();
    RawUA ua;
    const std::string port = std::to_string(server->GetSIPPort());
    // Our own address and port, the same through a name of ours, and among other contacts.
    const std::string contacts[] = {"<sip:alice@127.0.0.1:" + port + ">",
                                    "\"Alice\" <sip:alice@127.0.0.1:" + port + ";transport=udp>",
                                    "<sip:alice@localhost:" + port + ">",
                                    "<sip:alice@" + ua.Addr() + ">, <sip:alice@127.0.0.1:" + port + ">"};
    int n = 0;
    for (const std::string& contact : contacts) {
        SCOPED_TRACE(contact);
        Request r;
        r.contact = contact;
        r.callId = "self-" + std::to_string(n++);
        EXPECT_EQ(StatusOf(Through(ua, r, "alice", kLongPassword)), 403);
        EXPECT_EQ(User("alice").contact[0], '\0');
    }
    // Another port of this machine is someone else: taken.
    Request r;
    r.contact = "<sip:alice@" + ua.Addr() + ">";
    r.callId = "self-other";
    EXPECT_EQ(StatusOf(Through(ua, r, "alice", kLongPassword)), 200);
    EXPECT_EQ(std::string(User("alice").contact), r.contact);
}

TEST_F(ProxyRegistrarThreaded, CredentialsForAnotherRealmAreChallengedAgain)
{
    Start();
    RawUA ua;
    for (const char* method : {"REGISTER", "SUBSCRIBE"}) {
        SCOPED_TRACE(method);
        Request r;
        r.method = method;
        r.callId = std::string("realm-") + method;
        if (r.method == "SUBSCRIBE") {
            r.uri = "sip:bob@127.0.0.1";
            r.extra = "Event: dialog\r\nExpires: 60\r\n";
        }
        const std::string challenge = Send(ua, r);
        ASSERT_EQ(StatusOf(challenge), 407) << challenge;
        EXPECT_EQ(Param(Header(challenge, "Proxy-Authenticate"), "realm"), "127.0.0.1");
        // The right password, the digest made for a realm we never named.
        std::string foreign = challenge;
        foreign.replace(foreign.find("realm=\"127.0.0.1\""), 17, "realm=\"evil.example\"");
        r.cseq++;
        const std::string again = Send(ua, r, Answer(foreign, r, "alice", kLongPassword));
        EXPECT_EQ(StatusOf(again), 407) << again;
        if (r.method == "REGISTER")
            EXPECT_EQ(User("alice").contact[0], '\0');
        // The realm challenged for passes.
        r.cseq++;
        const std::string ok = Send(ua, r, Answer(again, r, "alice", kLongPassword));
        EXPECT_EQ(StatusOf(ok), 200) << ok;
    }
    EXPECT_NE(User("alice").contact[0], '\0');
}

TEST_F(ProxyRegistrarThreaded, MalformedCredentialsAreChallengedAndStoreNothing)
{
    Start();
    RawUA ua;
    const std::string fresh = CZVSIPProxySite::MakeNonce(server->Now());
    const std::string common =
        "Proxy-Authorization: Digest username=\"alice\", realm=\"127.0.0.1\", uri=\"sip:127.0.0.1\"";
    struct Case {
        std::string credentials;
        int status;
    } cases[] = {
        {common + ", nonce=\"" + std::string(300, 'A') + "\", response=\"" + std::string(32, '0') + "\"", 407},
        {common + ", nonce=\"" + fresh + "\", response=\"\"", 407},
        {common + ", nonce=\"" + fresh + "\", response=\"x\", qop=auth-int, nc=zz, cnonce=\"c\"", 407},
        {common + ", nonce=\"" + fresh + "\", response=\"x\", qop=auth", 407},  // qop without cnonce
        {common + ", nonce=\"not-hex\", response=\"" + std::string(32, 'f') + "\", algorithm=MD5-sess", 407},
        {"Proxy-Authorization: Digest username=\"bob\", realm=\"127.0.0.1\", uri=\"sip:127.0.0.1\", nonce=\"" +
             fresh + "\", response=\"" + std::string(32, '1') + "\"",
         403},  // another user's name for alice's To
    };
    int n = 0;
    for (const Case& c : cases) {
        Request r;
        r.callId = "bad" + std::to_string(n++);
        EXPECT_EQ(StatusOf(Send(ua, r, c.credentials)), c.status) << c.credentials;
        EXPECT_EQ(User("alice").regTime, 0) << c.credentials;
    }
}

TEST_F(ProxyRegistrarThreaded, QopAndOpaqueAreOfferedAndRequired)
{
    Start(1, 1);
    RawUA ua;
    Request r;
    const std::string challenge = Send(ua, r);
    ASSERT_EQ(StatusOf(challenge), 407);
    const std::string header = Header(challenge, "Proxy-Authenticate");
    EXPECT_EQ(Param(header, "qop"), "auth");
    EXPECT_EQ(Param(header, "opaque").size(), 32u) << header;
    EXPECT_EQ(Param(header, "algorithm"), "MD5");
    EXPECT_EQ(Param(header, "realm"), "127.0.0.1");
    r.cseq++;
    EXPECT_EQ(StatusOf(Send(ua, r, Answer(challenge, r, "alice", kLongPassword, "00000001", "", ""))), 407)
        << "credentials without opaque";
    const std::string second = Send(ua, r);
    r.cseq++;
    EXPECT_EQ(StatusOf(Send(ua, r, Answer(second, r, "alice", kLongPassword, "00000001", "", "any-value"))), 200)
        << "any opaque passes with the right digest";
}

TEST_F(ProxyRegistrarThreaded, UserStatusPicksTheChallenge)
{
    Start();
    RawUA ua;
    struct Case {
        int status;
        int answer;
    } cases[] = {{0, 407}, {1, 401}, {2, 200}};
    for (const Case& c : cases) {
        ASSERT_EQ(server->ProxySetUserStatus(0, "alice", c.status), 1);
        Request r;
        r.callId = "mode" + std::to_string(c.status);
        EXPECT_EQ(StatusOf(Send(ua, r)), c.answer) << c.status;
    }
    // An unknown user is challenged as mode 0.
    Request carol;
    carol.toUser = "carol";
    EXPECT_EQ(StatusOf(Send(ua, carol)), 407);
}

TEST_F(ProxyRegistrarThreaded, SilentUserExpiresAfterUnansweredOptionsAtItsContact)
{
    Start(0, 0, 1);
    RawUA ua;
    Request r;
    r.expires = "600";
    ASSERT_EQ(StatusOf(Through(ua, r, "alice", kLongPassword)), 200);
    char contact[512];
    auto state = [&] { return site->GetToUserContactInfo("alice", contact, sizeof(contact), nullptr); };
    // The wall clock moves the server's too, by a second or so while a step waits: the steps
    // leave that much room on both sides of each limit.
    server->AdvanceClock(26);
    EXPECT_EQ(ua.Wait("OPTIONS ", 600), "") << "not before 30 s";
    server->AdvanceClock(4);
    const std::string options = ua.Wait("OPTIONS ");
    ASSERT_FALSE(options.empty());
    // At the registered contact, not at the user's domain (which is ourselves).
    EXPECT_EQ(options.substr(0, options.find("\r\n")), "OPTIONS sip:alice@" + ua.Addr() + " SIP/2.0");
    // Answered: alive.
    std::string ok = "SIP/2.0 200 OK\r\nVia: " + Header(options, "Via") + "\r\nFrom: " + Header(options, "From") +
                     "\r\nTo: " + Header(options, "To") + ";tag=x\r\nCall-ID: " + Header(options, "Call-ID") +
                     "\r\nCSeq: " + Header(options, "CSeq") + "\r\nContent-Length: 0\r\n\r\n";
    ua.SendTo(ua.lastSourcePort, ok);
    ZVSleep(300);
    server->AdvanceClock(10);
    ZVSleep(1200);
    EXPECT_EQ(state(), 1);
    // The next one, 30 s after the answer, stays unanswered: expired 6 s after it.
    server->AdvanceClock(20);
    ASSERT_FALSE(ua.Wait("OPTIONS ").empty());
    server->AdvanceClock(3);
    ZVSleep(1200);
    EXPECT_EQ(state(), 1) << "not before 6 s";
    server->AdvanceClock(3);
    const uint64_t begin = ZVMonotonicMs();
    while (state() != -10 && ZVMonotonicMs() - begin < 5000)
        ZVSleep(20);
    EXPECT_EQ(state(), -10);
    EXPECT_EQ(std::string(User("alice").contact), "");
}

// A phone that challenges the keep-alive OPTIONS (401 or 407) has answered it: it stays
// registered past the 6 s a silent one gets.
TEST_F(ProxyRegistrarThreaded, ChallengedKeepAliveCountsAsAnswered)
{
    Start(0, 0, 1);
    RawUA ua;
    Request r;
    r.expires = "600";
    ASSERT_EQ(StatusOf(Through(ua, r, "alice", kLongPassword)), 200);
    char contact[512];
    auto state = [&] { return site->GetToUserContactInfo("alice", contact, sizeof(contact), nullptr); };
    struct Case {
        const char* status;
        const char* challenge;
    } cases[] = {
        {"401 Unauthorized", "WWW-Authenticate: Digest realm=\"phone\", nonce=\"n1\""},
        {"407 Proxy Authentication Required", "Proxy-Authenticate: Digest realm=\"phone\", nonce=\"n2\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        server->AdvanceClock(30);
        const std::string options = ua.Wait("OPTIONS ");
        ASSERT_FALSE(options.empty());
        std::string answer = std::string("SIP/2.0 ") + c.status + "\r\nVia: " + Header(options, "Via") +
                             "\r\nFrom: " + Header(options, "From") + "\r\nTo: " + Header(options, "To") +
                             ";tag=x\r\nCall-ID: " + Header(options, "Call-ID") + "\r\nCSeq: " +
                             Header(options, "CSeq") + "\r\n" + c.challenge + "\r\nContent-Length: 0\r\n\r\n";
        ua.SendTo(ua.lastSourcePort, answer);
        ZVSleep(300);
        server->AdvanceClock(10);
        ZVSleep(1200);
        EXPECT_EQ(state(), 1);
    }
}

TEST_F(ProxyRegistrarThreaded, DeskPhoneGetsAnswersAtItsContactOnlyWhenThatIsWhereItSentFrom)
{
    Start();
    RawUA phone, samehost, elsewhere("127.0.0.3");
    struct Case {
        RawUA* contactAt;
        RawUA* answeredAt;
    } cases[] = {{&samehost, &samehost}, {&elsewhere, &phone}};
    int n = 0;
    for (const Case& c : cases) {
        Request r;
        r.agent = "Cisco-CP7940G/8.0";
        r.callId = "desk" + std::to_string(n++);
        r.contact = "<sip:alice@" + c.contactAt->Addr() + ">";
        phone.SendTo(server->GetSIPPort(), Text(phone, r, ""));
        const std::string challenge = c.answeredAt->Wait("SIP/2.0 407");
        ASSERT_FALSE(challenge.empty()) << c.contactAt->Addr();
        r.cseq++;
        phone.SendTo(server->GetSIPPort(), Text(phone, r, Answer(challenge, r, "alice", kLongPassword)));
        EXPECT_FALSE(c.answeredAt->Wait("SIP/2.0 200").empty()) << c.contactAt->Addr();
    }
    EXPECT_EQ(elsewhere.Wait("SIP/2.0", 300), "") << "a forged Contact aims nothing elsewhere";
}

TEST_F(ProxyRegistrarThreaded, MessageSummaryGoesToTheRegisteredContact)
{
    Start();
    RawUA ua;
    Request r;
    ASSERT_EQ(StatusOf(Through(ua, r, "alice", kLongPassword)), 200);
    ASSERT_EQ(server->ProxySetMessageSummary(0, "alice", 1, "sip:vm@127.0.0.1", 2, 1, 0, 3), 1);
    const std::string notify = ua.Wait("NOTIFY ");
    ASSERT_FALSE(notify.empty());
    EXPECT_EQ(notify.substr(0, notify.find("\r\n")), "NOTIFY sip:alice@" + ua.Addr() + " SIP/2.0");
    EXPECT_EQ(Header(notify, "Event"), "message-summary");
    const std::string body = Body(notify);
    EXPECT_NE(body.find("Messages-Waiting: yes\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Message-Account: sip:vm@127.0.0.1\r\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Voice-Message: 2/1 (0/3)\r\n"), std::string::npos) << body;
    // Sent once: the pending mark is cleared.
    server->AdvanceClock(2);
    EXPECT_EQ(ua.Wait("NOTIFY ", 1200), "");
}

TEST_F(ProxyRegistrarThreaded, RegistrationCountsForSixtySecondsBeyondItsExpiry)
{
    Start();
    RawUA ua;
    Request r;
    r.expires = "60";
    ASSERT_EQ(StatusOf(Through(ua, r, "alice", kLongPassword)), 200);
    char contact[512];
    struct Step {
        int advance;
        int expected;
    } steps[] = {{59, 1}, {61, 1}, {1, -10}};
    for (const Step& s : steps) {
        server->AdvanceClock(s.advance);
        EXPECT_EQ(site->GetToUserContactInfo("alice", contact, sizeof(contact), nullptr), s.expected) << s.advance;
    }
    EXPECT_EQ(site->GetToUserContactInfo("nobody", contact, sizeof(contact), nullptr), 0);
}

TEST_F(ProxyRegistrarThreaded, WatcherSubscribesThroughAChallengeAndGetsTheDialogState)
{
    Start();
    RawUA aliceUA, bobUA;
    Request a;
    ASSERT_EQ(StatusOf(Through(aliceUA, a, "alice", kLongPassword)), 200);
    Request b;
    b.toUser = "bob";
    b.callId = "reg-bob";
    ASSERT_EQ(StatusOf(Through(bobUA, b, "bob", "bob-secret")), 200);

    Request sub;
    sub.method = "SUBSCRIBE";
    sub.uri = "sip:alice@127.0.0.1";
    sub.toUser = "bob";
    sub.callId = "watch-1";
    sub.expires = "300";
    sub.extra = "Event: dialog\r\n";
    const std::string ok = Through(bobUA, sub, "bob", "bob-secret");
    ASSERT_EQ(StatusOf(ok), 200) << ok;
    EXPECT_EQ(Header(ok, "Expires"), "300");
    EXPECT_EQ(site->GetWatcherCount("alice"), 1u);

    ASSERT_EQ(server->ProxyNotifyWatchers(0, "alice", "initiator", "confirmed"), 1);
    const std::string notify = bobUA.Wait("NOTIFY ");
    ASSERT_FALSE(notify.empty());
    EXPECT_EQ(notify.substr(0, notify.find("\r\n")), "NOTIFY sip:bob@" + bobUA.Addr() + " SIP/2.0");
    EXPECT_EQ(Header(notify, "Event"), "dialog");
    EXPECT_EQ(Header(notify, "Call-ID"), "watch-1");
    EXPECT_EQ(Header(notify, "Content-Type"), "application/dialog-info+xml");
    // Our own address in Via, not the watched user's domain.
    EXPECT_EQ(Header(notify, "Via").find("SIP/2.0/UDP 127.0.0.1:" + std::to_string(server->GetSIPPort())), 0u)
        << Header(notify, "Via");
    EXPECT_EQ(Body(notify),
              "<?xml version=\"1.0\"?>\r\n"
              "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" "
              "entity=\"sip:alice@127.0.0.1\">\r\n"
              "<dialog id=\"alice\" direction=\"initiator\">\r\n"
              "<state>confirmed</state>\r\n"
              "</dialog>\r\n"
              "</dialog-info>\r\n");

    // Run out: no NOTIFY.
    server->AdvanceClock(301);
    EXPECT_EQ(server->ProxyNotifyWatchers(0, "alice", "initiator", "terminated"), 0);
    EXPECT_EQ(bobUA.Wait("NOTIFY ", 800), "");
}

TEST_F(ProxyRegistrarThreaded, WatchersAreCappedAndRunOutOnesMakeRoom)
{
    Start();
    for (size_t i = 0; i < CZVSIPProxySite::kMaxWatchers + 10; i++)
        site->AddProxyUserSubscribedList("alice", ("w" + std::to_string(i)).c_str(), "c", "f", "t", 60);
    EXPECT_EQ(site->GetWatcherCount("alice"), CZVSIPProxySite::kMaxWatchers);
    EXPECT_FALSE(site->AddProxyUserSubscribedList("alice", "late", "c", "f", "t", 60));
    // An existing watcher is renewed in place.
    EXPECT_TRUE(site->AddProxyUserSubscribedList("alice", "w0", "c2", "f", "t", 60));
    server->AdvanceClock(61);
    EXPECT_TRUE(site->AddProxyUserSubscribedList("alice", "late", "c", "f", "t", 60));
    EXPECT_EQ(site->GetWatcherCount("alice"), 1u);
    EXPECT_FALSE(site->AddProxyUserSubscribedList("nobody", "w", "c", "f", "t", 60));
}

TEST(ProxySite, TablesAndTexts)
{
    CZVSIPProxySite site(nullptr, 0);
    site.SetDomains(" Example.org ; 10.0.0.1;;");
    EXPECT_TRUE(site.ServesDomain("example.ORG"));
    EXPECT_TRUE(site.ServesDomain("10.0.0.1"));
    EXPECT_FALSE(site.ServesDomain(""));
    EXPECT_FALSE(site.ServesDomain("example.net"));

    // A password too long for the table is refused whole, never cut.
    EXPECT_FALSE(site.SetProxyUser("u", std::string(64, 'p').c_str(), 0, 0, "", "", "", -1, "", 0));
    EXPECT_TRUE(site.SetProxyUser("u", std::string(63, 'p').c_str(), 0, 0, "", "", "", -1, "", 0));
    EXPECT_EQ(site.GetUserPassword("u"), std::string(63, 'p'));
    EXPECT_EQ(site.GetUserPassword("U"), "") << "names compare with case";
    EXPECT_FALSE(site.SetProxyUser("u", "p", 0, 0, std::string(600, 'c').c_str(), "", "", -1, "", 0));
    EXPECT_EQ(site.GetUserPassword("u"), std::string(63, 'p'));
    EXPECT_TRUE(site.SetProxyUser("u", "", 0, 0, "", "", "", -1, "", 0));
    EXPECT_EQ(site.GetUserCount(), 0u);

    // Nonces: fresh for five seconds, in the clock's low 32 bits.
    const int64_t now = 0x1'2345'6789LL;
    const std::string nonce = CZVSIPProxySite::MakeNonce(now);
    ASSERT_FALSE(nonce.empty());
    struct Age {
        int64_t at;
        bool fresh;
    } ages[] = {{now, true}, {now + 5, true}, {now + 6, false}, {now - 1, false}, {now + (1LL << 32), true}};
    for (const Age& a : ages)
        EXPECT_EQ(CZVSIPProxySite::NonceFresh(nonce.c_str(), a.at), a.fresh) << a.at - now;
    const std::string overlong(200, 'A');
    for (const char* bad : {"", "zz", "0123", overlong.c_str()})
        EXPECT_FALSE(CZVSIPProxySite::NonceFresh(bad, now)) << bad;

    // Dialog-info values are escaped.
    EXPECT_EQ(CZVSIPProxySite::DialogInfoBody("sip:a&b@x", "a<b>", "", "\"x'"),
              "<?xml version=\"1.0\"?>\r\n"
              "<dialog-info xmlns=\"urn:ietf:params:xml:ns:dialog-info\" version=\"1\" state=\"full\" "
              "entity=\"sip:a&amp;b@x\">\r\n"
              "<dialog id=\"a&lt;b&gt;\" >\r\n"
              "<state>&quot;x&apos;</state>\r\n"
              "</dialog>\r\n"
              "</dialog-info>\r\n");
}

}  // namespace
