// Transfer and redirection against sipp playing each other party of scenarios of ours: the callee
// we transfer checks our REFER, a transferor checks our 202 and NOTIFYs, attended transfers carry
// and honour Replaces, and 3xx redirections are followed, bounded, and sent.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "call_peer_fixture.h"
#include "sip_peer_procs.h"

using namespace callpeer_test;

namespace {

const std::string kData = std::string(ZV_SIPCALL_TEST_DATA_DIR) + "/sipp/";

// text as a regular expression that matches only itself, written into an XML attribute.
std::string Literal(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (std::string(".^$|()[]{}*+?\\").find(c) != std::string::npos)
            out += '\\', out += c;
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// URL escaping as a peer reads it: letters, digits, '-', '.' and ':' stand, all else is %XX.
std::string Escaped(const std::string& text)
{
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '.' || c == ':') {
            out += (char)c;
        } else {
            snprintf(hex, sizeof(hex), "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// How often text occurs in contents.
int Count(const std::string& contents, const std::string& text)
{
    int n = 0;
    for (size_t at = contents.find(text); at != std::string::npos; at = contents.find(text, at + 1))
        n++;
    return n;
}

// A dialog as the messages of one sipp run show it: the Call-ID and the From and To tags of its
// first 200 to an INVITE.
struct Dialog {
    std::string callId, fromTag, toTag;
};
std::string LineValue(const std::string& messages, size_t from, const char* header)
{
    const size_t at = messages.find(std::string("\n") + header + ":", from);
    if (at == std::string::npos)
        return "";
    size_t begin = at + strlen(header) + 2;
    while (begin < messages.size() && messages[begin] == ' ')
        begin++;
    const size_t end = messages.find_first_of("\r\n", begin);
    return messages.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}
std::string TagOf(const std::string& party)
{
    const size_t at = party.find(";tag=");
    if (at == std::string::npos)
        return "";
    const size_t end = party.find_first_of("; >", at + 5);
    return party.substr(at + 5, end == std::string::npos ? std::string::npos : end - at - 5);
}
Dialog DialogIn(const std::string& messages)
{
    const size_t ok = messages.find("SIP/2.0 200 OK");
    if (ok == std::string::npos)
        return {};
    return {LineValue(messages, ok, "Call-ID"), TagOf(LineValue(messages, ok, "From")),
            TagOf(LineValue(messages, ok, "To"))};
}

// The calls whose INVITEs a sipp trace holds, retransmissions counted once.
size_t InviteCalls(const std::string& messages)
{
    std::set<std::string> calls;
    for (size_t at = messages.find("\nINVITE sip:"); at != std::string::npos;
         at = messages.find("\nINVITE sip:", at + 1))
        calls.insert(LineValue(messages, at + 1, "Call-ID"));
    return calls.size();
}

class TransferSipp : public CallSippFixture {
protected:
    // A copy of scenario in the test's folder with each mark replaced; its path.
    std::string Filled(const std::string& scenario, const std::vector<std::pair<std::string, std::string>>& fill)
    {
        std::string text = ReadFile(kData + scenario);
        EXPECT_FALSE(text.empty()) << scenario;
        for (const auto& [mark, value] : fill)
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), value);
        const std::string path = dir.File("filled_" + std::to_string(m_filled++) + "_" + scenario);
        EXPECT_TRUE(WriteFile(path, text));
        return path;
    }
    static std::string At(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
    std::string Server() const { return At((uint16_t)server->GetSIPPort()); }

    int SubState(int i)
    {
        ZVAPI::CMutexLock lock(Call(i)->GetChannelMutex());
        return Call(i)->GetSubState();
    }
    bool WaitSubState(int i, int subState, int ms = 30000)
    {
        const uint64_t begin = ZVMonotonicMs();
        while (SubState(i) != subState) {
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
            ZVSleep(10);
        }
        return true;
    }
    // Our call from channel i to uri, placed under the channel's lock as the command thread does.
    int Dial(int i, const std::string& uri)
    {
        ZVAPI::CMutexLock lock(Call(i)->GetChannelMutex());
        return Call(i)->MakeCall("", uri.c_str());
    }
    int Hangup(int i)
    {
        ZVAPI::CMutexLock lock(Call(i)->GetChannelMutex());
        return Call(i)->Disconnect();
    }

    // carol: sipp answering with PCMU and waiting for our BYE.
    CPeerProcess* StartCarol(uint16_t port)
    {
        return sipps.Start(kData + "echo_answer.xml", port,
                           {"-key", "pt", "0", "-key", "rtpmap", "PCMU/8000", "-key", "attr", "a=ptime:20"});
    }
    // After the transferor's call on channel i has ended, our call to carol on the same channel
    // connects; we hang it up and carol's scenario ends well.
    void ExpectCarolCalledOn(int i, CPeerProcess* carol, size_t carolRun, uint16_t carolPort)
    {
        ASSERT_FALSE(WaitLine(Line("Idle", i)).empty()) << Logs();
        ASSERT_TRUE(WaitStatus(i, ZV_CALL_CONNECTED)) << Logs();
        EXPECT_GT(Count(sipps.Messages(carolRun), "INVITE sip:carol@" + At(carolPort) + " SIP/2.0"), 0) << Logs();
        EXPECT_EQ(Hangup(i), 1);
        EXPECT_EQ(carol->Wait(30000), 0) << Logs();
        EXPECT_TRUE(WaitStatus(i, ZV_CALL_IDLE)) << Logs();
    }

private:
    int m_filled = 0;
};

// We transfer sipp blind to carol: its REFER check sees the target bracketed once whichever way
// it was given; a 2xx sipfrag ends our call with our BYE, a 486 leaves it up until sipp hangs up.
TEST_F(TransferSipp, CalleeWeTransferBlindChecksReferToAndOutcome)
{
    struct Row {
        const char* name;
        const char* given;  // the target as given to TransferTo; @ is carol's address
        const char* code;
        const char* reason;
        bool transferred;
    };
    const Row rows[] = {
        {"sip uri, 200", "sip:carol@@", "200", "OK", true},
        {"bracketed, 202", "<sip:carol@@>", "202", "Accepted", true},
        {"bare, 486", "carol@@", "486", "Busy Here", false},
    };
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string carol = At(FreeUdpPort());
        std::string given = row.given;
        given.replace(given.find("@@"), 2, "@" + carol);
        const uint16_t port = FreeUdpPort();
        const std::string scenario =
            Filled("uas_transferee.xml", {{"@REFER_TO@", "^ *" + Literal("<sip:carol@" + carol + ">") + " *$"}});
        CPeerProcess* sipp = sipps.Start(scenario, port, {"-key", "code", row.code, "-key", "reason", row.reason});
        ASSERT_NE(sipp, nullptr);
        ASSERT_EQ(Dial(0, "sip:bob@" + At(port)), 1);
        ASSERT_TRUE(WaitSubState(0, ZV_SIPSUB_CONNECTED)) << Logs();
        ASSERT_EQ(Call(0)->TransferTo(given.c_str(), -1), 1) << Logs();
        if (!row.transferred) {
            // The refusal is read and the call stays until sipp hangs up.
            ASSERT_TRUE(WaitSubState(0, ZV_SIPSUB_CONNECTED)) << Logs();
            EXPECT_EQ(Call(0)->GetCallStatus(), ZV_CALL_CONNECTED);
        }
        EXPECT_EQ(sipp->Wait(30000), 0) << Logs();
        ASSERT_TRUE(WaitStatus(0, ZV_CALL_IDLE)) << Logs();
        const std::string messages = sipps.Messages(sipps.Count() - 1);
        // Our BYE goes to sipp's Contact; sipp's own goes to ours.
        EXPECT_EQ(Count(messages, "BYE sip:bob@") > 0, row.transferred) << messages;
        EXPECT_EQ(Count(messages, "CSeq: 2 BYE") > 0, !row.transferred) << messages;
    }
}

// The callee of our call transfers us blind: sipp checks our 202 and both NOTIFYs and hangs up;
// the channel then calls carol.
TEST_F(TransferSipp, CalleeTransfersUsBlind)
{
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    const uint16_t carolPort = FreeUdpPort(), bobPort = FreeUdpPort();
    CPeerProcess* carol = StartCarol(carolPort);
    ASSERT_NE(carol, nullptr);
    CPeerProcess* bob = sipps.Start(kData + "uas_transferor.xml", bobPort, {"-key", "carol", At(carolPort)});
    ASSERT_NE(bob, nullptr);
    ASSERT_EQ(Dial(0, "sip:bob@" + At(bobPort)), 1);
    EXPECT_EQ(bob->Wait(30000), 0) << Logs();
    ASSERT_NO_FATAL_FAILURE(ExpectCarolCalledOn(0, carol, 0, carolPort));
    // bob hung up himself: the call ended normally, not by our wait for it.
    EXPECT_EQ(lines.CountPrefix("Idle CH 0|CODE 504"), 0) << Logs();
}

// The caller transfers us blind and never hangs up: 3 s after its answer to our last NOTIFY we
// send BYE ourselves (504), and the channel then calls carol.
TEST_F(TransferSipp, CallerTransfersUsBlindAndWaitsForOurBye)
{
    Key("zvsrv.sip.callcontrol.auto.answercall", "1", "0");
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    const uint16_t carolPort = FreeUdpPort(), bobPort = FreeUdpPort();
    CPeerProcess* carol = StartCarol(carolPort);
    ASSERT_NE(carol, nullptr);
    CPeerProcess* bob =
        sipps.Start(kData + "uac_transferor.xml", bobPort, {"-key", "carol", At(carolPort), Server()});
    ASSERT_NE(bob, nullptr);
    ASSERT_FALSE(WaitLine("Connected CH ").empty()) << Logs();
    const int used = Call(0)->GetCallStatus() == ZV_CALL_IDLE ? 1 : 0;
    ASSERT_TRUE(WaitSubState(used, ZV_SIPSUB_NOTIFY_OK)) << Logs();
    ZVAdvanceTicks(ZV_SIP_TIMER_NOTIFY_OK_MS + 100);
    EXPECT_EQ(bob->Wait(30000), 0) << Logs();
    EXPECT_FALSE(WaitLine(Line("Idle", used) + "|CODE 504|DESC Notify OK no disconnect Time-out\n").empty())
        << Logs();
    ASSERT_NO_FATAL_FAILURE(ExpectCarolCalledOn(used, carol, 0, carolPort));
}

// Attended, we transfer B to C: the consultation call on channel 1 was placed by us or by C.
// B's REFER carries C's address with "?Replaces=" and that dialog as C knows it (its tag as
// to-tag, ours as from-tag), URL-escaped; B's 200 sipfrag ends our call with B.
TEST_F(TransferSipp, AttendedTransferorNamesTheConsultationDialogInReplaces)
{
    Key("zvsrv.sip.callcontrol.auto.answercall", "1", "0");
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    for (const bool byUs : {true, false}) {
        SCOPED_TRACE(byUs ? "consultation placed by us" : "consultation placed by C");
        const uint16_t bPort = FreeUdpPort(), cPort = FreeUdpPort();
        const std::string c = "carol@" + At(cPort);
        // B starts before C's dialog exists: its check takes the shape, the exact text is read
        // from its trace below.
        const size_t bRun = sipps.Count();
        const std::string shape = "^ *" + Literal("<sip:" + c + "?Replaces=") + "[^>;?]+&gt; *$";
        CPeerProcess* b = sipps.Start(Filled("uas_transferee.xml", {{"@REFER_TO@", shape}}), bPort,
                                      {"-key", "code", "200", "-key", "reason", "OK"});
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(Dial(0, "sip:bob@" + At(bPort)), 1);
        ASSERT_TRUE(WaitSubState(0, ZV_SIPSUB_CONNECTED)) << Logs();

        const size_t cRun = sipps.Count();
        CPeerProcess* cp = nullptr;
        if (byUs) {
            cp = StartCarol(cPort);
            ASSERT_NE(cp, nullptr);
            ASSERT_EQ(Dial(1, "sip:" + c), 1);
        } else {
            cp = sipps.Start(kData + "uac_replaced.xml", cPort, {Server()});
            ASSERT_NE(cp, nullptr);
        }
        ASSERT_TRUE(WaitSubState(1, ZV_SIPSUB_CONNECTED)) << Logs();
        const Dialog d = DialogIn(sipps.Messages(cRun));
        const std::string cTag = byUs ? d.toTag : d.fromTag, ourTag = byUs ? d.fromTag : d.toTag;
        ASSERT_FALSE(d.callId.empty() || cTag.empty() || ourTag.empty()) << Logs();
        ASSERT_NE(cTag.find("SIPpTag"), std::string::npos) << cTag;

        ASSERT_EQ(Call(0)->TransferTo(("sip:" + c).c_str(), 1), 1) << Logs();
        EXPECT_EQ(b->Wait(30000), 0) << Logs();
        const std::string expected = "<sip:" + c + "?Replaces=" +
                                     Escaped(d.callId + ";to-tag=" + cTag + ";from-tag=" + ourTag) + ">";
        EXPECT_EQ(LineValue(sipps.Messages(bRun), 0, "Refer-To"), expected) << Logs();
        EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE)) << Logs();
        // B would now replace C's call with us; here we end it.
        EXPECT_EQ(SubState(1), ZV_SIPSUB_CONNECTED);
        EXPECT_EQ(Hangup(1), 1);
        EXPECT_EQ(cp->Wait(30000), 0) << Logs();
        EXPECT_TRUE(WaitStatus(1, ZV_CALL_IDLE)) << Logs();
    }
}

// Attended, B transfers us to C on a new channel: our INVITE to C carries the Replaces that B's
// Refer-To named (unescaped), B's Contact as Referred-By and "Supported: replaces"; B hears of the
// answer by NOTIFY and hangs up.
TEST_F(TransferSipp, AttendedTransfereeInvitesWithReplaces)
{
    Key("zvsrv.sip.callcontrol.auto.transfercall", "2", "1");
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    const uint16_t bPort = FreeUdpPort(), cPort = FreeUdpPort();
    CPeerProcess* c = sipps.Start(kData + "uas_replaces_target.xml", cPort, {});
    ASSERT_NE(c, nullptr);
    const std::string target =
        At(cPort) + "?Replaces=" + Escaped("consult-1@127.0.0.1;to-tag=carol-tag;from-tag=bob-tag");
    CPeerProcess* b = sipps.Start(kData + "uas_transferor.xml", bPort, {"-key", "carol", target});
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(Dial(0, "sip:bob@" + At(bPort)), 1);
    EXPECT_EQ(b->Wait(30000), 0) << Logs();
    ASSERT_TRUE(WaitStatus(0, ZV_CALL_IDLE)) << Logs();
    ASSERT_TRUE(WaitStatus(1, ZV_CALL_CONNECTED)) << Logs();
    EXPECT_EQ(Hangup(1), 1);
    EXPECT_EQ(c->Wait(30000), 0) << Logs();
    EXPECT_TRUE(WaitStatus(1, ZV_CALL_IDLE)) << Logs();
}

// Attended, we are the target: B calls channel 0, then calls again with a Replaces naming that
// dialog as we know it; channel 1 answers by itself although calls are not answered by
// themselves, and channel 0's call gets our BYE.
TEST_F(TransferSipp, AttendedTargetAnswersTheReplacingCallAndEndsTheOld)
{
    Key("zvsrv.sip.callcontrol.auto.answercall", "1", "0");
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    CPeerProcess* old = sipps.Start(kData + "uac_replaced.xml", FreeUdpPort(), {Server()});
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(WaitSubState(0, ZV_SIPSUB_CONNECTED)) << Logs();
    const Dialog d = DialogIn(sipps.Messages(0));
    ASSERT_FALSE(d.callId.empty() || d.fromTag.empty() || d.toTag.empty()) << Logs();
    Key("zvsrv.sip.callcontrol.auto.answercall", "0", "0");
    CPeerProcess* replacing =
        sipps.Start(kData + "uac_call.xml", FreeUdpPort(),
                    {"-key", "extra", "Replaces: " + d.callId + ";to-tag=" + d.toTag + ";from-tag=" + d.fromTag,
                     Server()});
    ASSERT_NE(replacing, nullptr);
    EXPECT_EQ(replacing->Wait(30000), 0) << Logs();
    EXPECT_EQ(old->Wait(30000), 0) << Logs();
    // The old call got our BYE; it never had to hang up itself.
    EXPECT_GT(Count(sipps.Messages(0), "BYE sip:alice@"), 0) << Logs();
    EXPECT_EQ(Count(sipps.Messages(0), "BYE sip:bob@"), 0) << Logs();
    EXPECT_FALSE(WaitLine(Line("Connected", 1)).empty()) << Logs();
    EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE)) << Logs();
    EXPECT_TRUE(WaitStatus(1, ZV_CALL_IDLE)) << Logs();
}

// Our call answered by sipp's 302: followed only when 3xx are handled, never to the target just
// tried, and at most 5 times in a row; a redirection not followed ends the call with the 302.
TEST_F(TransferSipp, RedirectionOfOurCall)
{
    struct Row {
        const char* name;
        int handle;          // zvsrv.sip.callcontrol.handle.3xx
        const char* target;  // the 302's Contact; @ is the redirecting sipp's own address
        int invites;         // INVITEs the redirecting sipp gets
        bool toBob;          // the call connects to bob
    };
    const Row rows[] = {
        {"not handled", 0, "bob@@B", 1, false},
        {"followed", 1, "bob@@B", 1, true},
        {"to itself", 1, "bob@@", 1, false},
        {"new target each time", 1, "r[call_number]@@", 6, false},
    };
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Key("zvsrv.sip.callcontrol.handle.3xx", std::to_string(row.handle), "0");
        const uint16_t port = FreeUdpPort(), bobPort = FreeUdpPort();
        std::string target = row.target;
        const bool atBob = target.find("@@B") != std::string::npos;
        target.replace(target.find('@'), atBob ? 3 : 2, "@" + At(atBob ? bobPort : port));
        CPeerProcess* bob = nullptr;
        size_t bobRun = 0;
        if (row.toBob) {
            bobRun = sipps.Count();
            bob = StartCarol(bobPort);
            ASSERT_NE(bob, nullptr);
        }
        const size_t run = sipps.Count();
        CPeerProcess* redirecting = sipps.Start(Filled("uas_redirect.xml", {{"@TARGET@", target}}), port,
                                                {"-m", std::to_string(row.invites)});
        ASSERT_NE(redirecting, nullptr);
        ASSERT_EQ(Dial(0, "sip:bob@" + At(port)), 1);
        EXPECT_EQ(redirecting->Wait(30000), 0) << Logs();
        EXPECT_EQ(InviteCalls(sipps.Messages(run)), (size_t)row.invites) << Logs();
        if (row.toBob) {
            ASSERT_TRUE(WaitStatus(0, ZV_CALL_CONNECTED)) << Logs();
            EXPECT_GT(Count(sipps.Messages(bobRun), "INVITE sip:bob@" + At(bobPort) + " SIP/2.0"), 0) << Logs();
            EXPECT_EQ(Hangup(0), 1);
            EXPECT_EQ(bob->Wait(30000), 0) << Logs();
        } else {
            EXPECT_FALSE(WaitLine("Idle CH 0|CODE 302|").empty()) << Logs();
        }
        ASSERT_TRUE(WaitStatus(0, ZV_CALL_IDLE)) << Logs();
        ready = lines.Mark();
    }
}

// sipp calls us and we redirect the offered call: a code that is no error status sends nothing,
// a 302 reaches sipp with our target as its Contact.
TEST_F(TransferSipp, RedirectToSeenByTheCaller)
{
    ASSERT_NO_FATAL_FAILURE(StartPhone());
    const std::string carol = "carol@" + At(FreeUdpPort());
    CPeerProcess* caller = sipps.Start(
        Filled("uac_redirected.xml", {{"@CONTACT@", "^ *" + Literal("<sip:" + carol + ">") + " *$"}}), FreeUdpPort(),
        {Server()});
    ASSERT_NE(caller, nullptr);
    ASSERT_TRUE(WaitSubState(0, ZV_SIPSUB_INVITE_RINGING_SENT)) << Logs();
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        EXPECT_EQ(Call(0)->RedirectTo(("sip:" + carol).c_str(), "200", "OK"), 0);
        ASSERT_EQ(Call(0)->RedirectTo(("sip:" + carol).c_str(), "302", "Moved Temporarily"), 1) << Logs();
    }
    EXPECT_EQ(caller->Wait(30000), 0) << Logs();
    EXPECT_EQ(Count(sipps.Messages(0), "SIP/2.0 200 OK"), 0) << Logs();
    EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE)) << Logs();
}

}  // namespace
