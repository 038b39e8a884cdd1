// Blind transfers with baresip in the other roles. bob transfers us to carol by its control
// socket (both on loopback): under automatic transfer on this channel we accept, report 100 and
// 200, wait for bob's BYE and call carol; on a new channel the outcome follows carol's answer (or
// refusal, which bob hears as a failed transfer); without automatic transfer we refuse with 488;
// with the target kept back nothing calls carol. And we transfer bob to carol through kamailio
// (calls record-routed): bob reports progress by NOTIFY, we hang up on its 200, and carol hears
// bob. baresip runs with its SIP trace, which shows what it had from us.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"
#include "sip_peer_procs.h"

using namespace callpeer_test;

namespace {

const char* const kBaresip = "/usr/bin/baresip";
const std::string kSipData = std::string(ZV_SIP_TEST_DATA_DIR);

// The status lines of the sipfrag bodies in a SIP trace, in order ("SIP/2.0 100 Trying").
std::vector<std::string> Sipfrags(const std::string& log)
{
    std::vector<std::string> frags;
    for (size_t at = log.find("message/sipfrag"); at != std::string::npos;
         at = log.find("message/sipfrag", at + 1)) {
        const size_t line = log.find("\nSIP/2.0 ", at);
        if (line == std::string::npos)
            break;
        const size_t end = log.find_first_of("\r\n", line + 1);
        frags.push_back(log.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1));
    }
    return frags;
}

std::string Joined(const std::vector<std::string>& texts)
{
    std::string all;
    for (const std::string& t : texts)
        all += t + "; ";
    return all;
}

// One baresip of the test: its folder, SIP port, process and control socket. It plays the peer
// tone and writes what it hears into its folder's snd/.
struct Baresip {
    // user at 127.0.0.1 on its own port, or registered at registrar (host:port) with password.
    bool Start(const std::string& name, bool autoAnswer, double toneSeconds, const std::string& registrar = "",
               const std::string& password = "")
    {
        user = name;
        if (!WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, toneSeconds)) ||
            mkdir(dir.File("snd").c_str(), 0755) != 0)
            return false;
        sip = FreeBaresipSipPort();
        const uint16_t rtp = FreeEvenUdpRun(4), control = FreeTcpPort();
        if (!sip || !rtp || !control)
            return false;
        // Registered through the proxy, baresip would name the machine's own address in its SDP
        // and send from loopback: the interface keeps both on loopback.
        std::string config = BaresipConfig(sip, rtp, control, dir.File("tone.wav"), dir.File("snd")) +
                             "net_interface\t\t127.0.0.1\n";
        // Two RTP ports a call: a transferred bob holds two calls for a moment.
        const std::string ports = "rtp_ports\t\t" + std::to_string(rtp) + "-" + std::to_string(rtp + 1) + "\n";
        const size_t at = config.find(ports);
        if (at == std::string::npos)
            return false;
        config.replace(at, ports.size(),
                       "rtp_ports\t\t" + std::to_string(rtp) + "-" + std::to_string(rtp + 3) + "\n");
        const std::string account =
            registrar.empty() ? "<sip:" + name + "@127.0.0.1>;regint=0;"
                              : "<sip:" + name + "@" + registrar + ">;auth_pass=" + password + ";regint=60;";
        if (!WriteFile(dir.File("config"), config) ||
            !WriteFile(dir.File("accounts"), account + "audio_codecs=PCMU/8000/1;answermode=" +
                                                 (autoAnswer ? "auto" : "manual") + "\n") ||
            // Its folder as the sound folder: no ring or ringback file there, as playing them
            // stalled a ringing baresip here.
            !process.Start({kBaresip, "-s", "-f", dir.Path(), "-p", dir.Path(), "-t", "90"}, dir.File("baresip.log"),
                           dir.Path()))
            return false;
        events.Start(control);
        const uint64_t begin = ZVMonotonicMs();
        while (ZVIsUdpPortFree(sip, "127.0.0.1")) {
            if (ZVMonotonicMs() - begin > 20000)
                return false;
            ZVSleep(20);
        }
        return true;
    }
    // Its address on loopback, without a registrar.
    std::string Uri() const { return "sip:" + user + "@127.0.0.1:" + std::to_string(sip); }
    std::string Log() const { return ReadFile(dir.File("baresip.log")); }
    std::string Text() const { return "\n" + user + ":\n" + Log() + "\n" + user + "'s control:\n" + events.Text(); }
    // What it heard of its one call; empty when no recording was written.
    std::vector<int16_t> Heard() const
    {
        std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
        std::vector<int16_t> samples;
        int rate = 0;
        if (dec.size() != 1 || !ReadWav(dec[0], samples, rate))
            samples.clear();
        return samples;
    }
    void Stop()
    {
        process.Stop();
        events.Stop();
    }

    CTempDir dir;
    std::string user;
    uint16_t sip = 0;
    CPeerProcess process;
    mutable CControlListener events;
};

class TransferBaresip : public CallPeerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kBaresip))
            GTEST_SKIP() << "baresip is not installed";
        CallPeerFixture::SetUp();
    }
    void TearDown() override
    {
        bob.Stop();
        carol.Stop();
        CallPeerFixture::TearDown();
    }
    std::string Logs() { return "\nlines:\n" + lines.All() + bob.Text() + carol.Text() + EngineLog(); }

    // Our call on channel 0 to uri, connected.
    void CallFromZero(const std::string& from, const std::string& uri)
    {
        {
            ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
            ASSERT_EQ(Call(0)->MakeCall(from.c_str(), uri.c_str()), 1) << Logs();
        }
        ASSERT_FALSE(WaitLine(Line("Connected", 0)).empty()) << Logs();
        ASSERT_TRUE(bob.events.WaitFor("CALL_ESTABLISHED", 20000)) << Logs();
    }
    // Waits until text stands n times in who's SIP trace.
    bool WaitTrace(const Baresip& who, const std::string& text, int n = 1, int ms = 20000)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (Occurrences(who.Log(), text) < n) {
            if (ZVMonotonicMs() > end)
                return false;
            ZVSleep(20);
        }
        return true;
    }
    void HangUp(int i)
    {
        ZVAPI::CMutexLock lock(Call(i)->GetChannelMutex());
        Call(i)->Disconnect();
    }

    Baresip bob, carol;
};

// --- bob transfers us to carol ---

class BobTransfersUs : public TransferBaresip {
protected:
    // Our call with bob under the transfer keys, and bob's REFER to carol. carol answers by
    // herself when she is called on this channel; on a new one she rings, so that the outcome is
    // seen to wait for her.
    void Begin(int autoTransfer, int referAddr)
    {
        Key("zvsrv.sip.callcontrol.auto.transfercall", std::to_string(autoTransfer), "1");
        Key("zvsrv.sip.set.refer.addr", std::to_string(referAddr), "1");
        ASSERT_NO_FATAL_FAILURE(StartPhone(30.0));
        ASSERT_TRUE(bob.Start("bob", true, 30.0)) << Logs();
        ASSERT_TRUE(carol.Start("carol", autoTransfer == 1, 30.0)) << Logs();
        ASSERT_NO_FATAL_FAILURE(CallFromZero("", bob.Uri()));
        transferAt = lines.Mark();
        ASSERT_TRUE(bob.events.Send("transfer", carol.Uri())) << Logs();
        // Our line names carol, whatever we do with the REFER.
        const std::string line = lines.WaitForPrefix(Line("Transfering", 0), 20000, transferAt);
        ASSERT_FALSE(line.empty()) << Logs();
        EXPECT_NE(line.find("|Callee <" + carol.Uri() + ">|"), std::string::npos) << line << Logs();
    }
    // Automatic transfer on this channel: 202, 100 and 200 by NOTIFY at once, bob's BYE, and the
    // channel idle.
    void AcceptedOnThisChannel()
    {
        ASSERT_TRUE(WaitTrace(bob, "SIP/2.0 202 Accepted")) << Logs();
        ASSERT_TRUE(WaitTrace(bob, "SIP/2.0 100 Trying")) << Logs();
        ASSERT_TRUE(bob.events.WaitFor("CALL_CLOSED", 20000)) << Logs();
        EXPECT_NE(bob.events.Text().find("Call transfered"), std::string::npos) << Logs();
        EXPECT_EQ(bob.events.Text().find("TRANSFER_FAILED"), std::string::npos) << Logs();
        EXPECT_TRUE(WaitTrace(bob, "BYE sip:")) << Logs();
        ASSERT_FALSE(lines.WaitForPrefix(Line("Idle", 0), 20000, transferAt).empty()) << Logs();
        EXPECT_EQ(Joined(Sipfrags(bob.Log())), "SIP/2.0 100 Trying; SIP/2.0 200 OK; ") << Logs();
    }

    // After a failed transfer baresip ends its call with us by its own BYE: we send none, and
    // the channel is idle.
    void BobEndsTheCall()
    {
        EXPECT_FALSE(lines.WaitForPrefix(Line("Idle", 0), 20000, transferAt).empty()) << Logs();
        EXPECT_TRUE(WaitTrace(bob, "BYE sip:")) << Logs();
        EXPECT_EQ(Occurrences(bob.Log(), "BYE sip:bob"), 0) << Logs();
        EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 20000)) << Logs();
    }

    size_t transferAt = 0;
};

TEST_F(BobTransfersUs, AutomaticallyOnThisChannel)
{
    ASSERT_NO_FATAL_FAILURE(Begin(1, 1));
    ASSERT_NO_FATAL_FAILURE(AcceptedOnThisChannel());
    // We call carol on the same channel, as the one bob named.
    const std::string dialing = lines.WaitForPrefix(Line("Dialing", 0), 20000, transferAt);
    ASSERT_FALSE(dialing.empty()) << Logs();
    EXPECT_NE(dialing.find("|Callee <" + carol.Uri() + ">"), std::string::npos) << dialing << Logs();
    ASSERT_TRUE(carol.events.WaitFor("CALL_ESTABLISHED", 30000)) << Logs();
    ASSERT_TRUE(WaitStatus(0, ZV_CALL_CONNECTED, 20000)) << Logs();
    EXPECT_TRUE(HearMore(0, 50)) << Logs();
    HangUp(0);
    EXPECT_TRUE(carol.events.WaitFor("CALL_CLOSED", 20000)) << Logs();
    EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 20000)) << Logs();
}

TEST_F(BobTransfersUs, TargetKeptBackCallsNobody)
{
    ASSERT_NO_FATAL_FAILURE(Begin(1, 0));
    ASSERT_NO_FATAL_FAILURE(AcceptedOnThisChannel());
    EXPECT_FALSE(WaitTrace(carol, "INVITE sip:carol", 1, 4000)) << Logs();
    EXPECT_EQ(lines.WaitForPrefix(Line("Dialing", 0), 0, transferAt), "") << Logs();
    EXPECT_EQ(Call(0)->GetCallStatus(), ZV_CALL_IDLE);
}

// On a new channel: 202 and 100, then the new call to carol; the outcome waits for her answer.
class BobTransfersUsToNewChannel : public BobTransfersUs {
protected:
    void CarolRings()
    {
        ASSERT_NO_FATAL_FAILURE(Begin(2, 1));
        ASSERT_TRUE(WaitTrace(bob, "SIP/2.0 202 Accepted")) << Logs();
        ASSERT_TRUE(WaitTrace(bob, "SIP/2.0 100 Trying")) << Logs();
        // Seen in her log: her control socket did not always report the incoming call.
        ASSERT_TRUE(WaitTrace(carol, "Incoming call from", 1, 30000)) << Logs();
        EXPECT_FALSE(lines.WaitForPrefix(Line("Dialing", 1), 10000, transferAt).empty()) << Logs();
        EXPECT_FALSE(bob.events.WaitFor("CALL_CLOSED", 1500)) << Logs();
        EXPECT_EQ(bob.events.Text().find("TRANSFER_FAILED"), std::string::npos) << Logs();
        EXPECT_EQ(Call(0)->GetCallStatus(), ZV_CALL_CONNECTED);
        EXPECT_EQ(Joined(Sipfrags(bob.Log())), "SIP/2.0 100 Trying; ") << Logs();
    }
};

TEST_F(BobTransfersUsToNewChannel, OutcomeAfterCarolAnswers)
{
    ASSERT_NO_FATAL_FAILURE(CarolRings());
    ASSERT_TRUE(carol.events.Send("accept")) << Logs();
    ASSERT_TRUE(carol.events.WaitFor("CALL_ESTABLISHED", 20000)) << Logs();
    ASSERT_FALSE(lines.WaitForPrefix(Line("Connected", 1), 20000, transferAt).empty()) << Logs();
    // 200 by NOTIFY, and bob leaves us by BYE; the new call stays.
    ASSERT_TRUE(bob.events.WaitFor("CALL_CLOSED", 20000)) << Logs();
    EXPECT_NE(bob.events.Text().find("Call transfered"), std::string::npos) << Logs();
    EXPECT_EQ(bob.events.Text().find("TRANSFER_FAILED"), std::string::npos) << Logs();
    EXPECT_FALSE(lines.WaitForPrefix(Line("Idle", 0), 20000, transferAt).empty()) << Logs();
    EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_CONNECTED);
    EXPECT_EQ(Joined(Sipfrags(bob.Log())), "SIP/2.0 100 Trying; SIP/2.0 200 OK; ") << Logs();
    EXPECT_TRUE(HearMore(1, 50)) << Logs();
    HangUp(1);
    EXPECT_TRUE(carol.events.WaitFor("CALL_CLOSED", 20000)) << Logs();
    EXPECT_TRUE(WaitStatus(1, ZV_CALL_IDLE, 20000)) << Logs();
}

TEST_F(BobTransfersUsToNewChannel, CarolAwayFailsTheTransfer)
{
    ASSERT_NO_FATAL_FAILURE(CarolRings());
    // carol turns the call down: our NOTIFY carries her refusal, bob hears that the transfer
    // failed (and baresip then ends its call with us by BYE of its own; we send none).
    ASSERT_TRUE(carol.events.Send("hangup")) << Logs();
    ASSERT_TRUE(bob.events.WaitFor("TRANSFER_FAILED", 20000)) << Logs();
    EXPECT_FALSE(lines.WaitForPrefix(Line("Idle", 1), 20000, transferAt).empty()) << Logs();
    EXPECT_TRUE(WaitStatus(1, ZV_CALL_IDLE, 20000)) << Logs();
    const std::vector<std::string> frags = Sipfrags(bob.Log());
    ASSERT_EQ(frags.size(), 2u) << Joined(frags) << Logs();
    EXPECT_EQ(frags[1].rfind("SIP/2.0 486 ", 0), 0u) << Joined(frags) << Logs();
    EXPECT_NE(bob.events.Text().find("\"param\":\"486 "), std::string::npos) << Logs();
    EXPECT_EQ(bob.events.Text().find("Call transfered"), std::string::npos) << Logs();
    BobEndsTheCall();
}

TEST_F(BobTransfersUs, RefusedWithoutAutomaticTransfer)
{
    ASSERT_NO_FATAL_FAILURE(Begin(0, 1));
    ASSERT_TRUE(WaitTrace(bob, "SIP/2.0 488 Not Acceptable Here")) << Logs();
    EXPECT_EQ(Occurrences(bob.Log(), "SIP/2.0 202"), 0) << Logs();
    EXPECT_TRUE(bob.events.WaitFor("TRANSFER_FAILED", 20000)) << Logs();
    EXPECT_TRUE(Sipfrags(bob.Log()).empty()) << Logs();
    EXPECT_FALSE(WaitTrace(carol, "INVITE sip:carol", 1, 2000)) << Logs();
    BobEndsTheCall();
}

// --- we transfer bob to carol, through kamailio ---

class WeTransferBob : public TransferBaresip {
protected:
    void SetUp() override
    {
        if (!CKamailio::Installed())
            GTEST_SKIP() << "kamailio is not installed";
        TransferBaresip::SetUp();
    }
    void TearDown() override
    {
        TransferBaresip::TearDown();
        kamailio.Stop();
    }
    std::string Logs() { return TransferBaresip::Logs() + "\nkamailio:\n" + kamailio.Log(); }
    std::string Proxy() const { return "127.0.0.1:" + std::to_string(kamailio.Port()); }
    // Requests of method kamailio had from user (its From).
    int RequestsFrom(const std::string& method, const std::string& user)
    {
        const std::string log = kamailio.Log();
        int n = 0;
        for (size_t at = log.find("REQUEST " + method + " "); at != std::string::npos;
             at = log.find("REQUEST " + method + " ", at + 1)) {
            const size_t end = log.find('\n', at);
            n += log.substr(at, end == std::string::npos ? std::string::npos : end - at).find(" user " + user + " ") !=
                         std::string::npos
                     ? 1
                     : 0;
        }
        return n;
    }
    // The NOTIFYs our call took as its REFER's progress, as the engine logged them in order;
    // waited for until there are n (the log is written behind the calls).
    std::vector<std::string> ProgressSeen(size_t n, int ms = 15000)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        for (;;) {
            const std::string log = EngineLog(1000000);
            std::vector<std::string> seen;
            for (size_t at = log.find("OnReferNotify "); at != std::string::npos;
                 at = log.find("OnReferNotify ", at + 1)) {
                const size_t eol = log.find('\n', at);
                seen.push_back(log.substr(at + 14, eol == std::string::npos ? std::string::npos : eol - at - 14));
            }
            if (seen.size() >= n || ZVMonotonicMs() > end)
                return seen;
            ZVSleep(50);
        }
    }
    // Waits until carol's recording holds seconds of audio.
    bool CarolRecorded(double seconds, int ms = 30000)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        for (;;) {
            const std::vector<std::string> dec = FindFiles(carol.dir.File("snd"), "-dec.wav");
            struct stat st {};
            if (dec.size() == 1 && stat(dec[0].c_str(), &st) == 0 && (double)st.st_size > seconds * 16000.0)
                return true;
            if (ZVMonotonicMs() > end)
                return false;
            ZVSleep(50);
        }
    }

    CTempDir kamailioDir;
    CKamailio kamailio{kamailioDir};
};

TEST_F(WeTransferBob, BlindToCarol)
{
    ASSERT_TRUE(kamailio.Start(kSipData + "/kamailio/proxy_auth.cfg", {{"@QOP@", "1"}})) << kamailio.Log();
    ASSERT_NO_FATAL_FAILURE(StartPhone(30.0));
    ASSERT_NE(server->AddAccount("", "alice", "127.0.0.1", Proxy().c_str(), "", "alice-pw", 60, 1, 0, 10, 1), nullptr);
    server->AdvanceClock(10);
    ASSERT_FALSE(lines.WaitForPrefix("RegStatus CH 0|Status 1|", 30000).empty()) << Logs();
    ASSERT_TRUE(bob.Start("bob", true, 60.0, Proxy(), "bob-pw")) << Logs();
    ASSERT_TRUE(carol.Start("carol", true, 30.0, Proxy(), "carol-pw")) << Logs();
    ASSERT_TRUE(kamailio.WaitForContact("AoR: bob", 30000)) << Logs();
    ASSERT_TRUE(kamailio.WaitForContact("AoR: carol", 30000)) << Logs();
    ASSERT_NO_FATAL_FAILURE(CallFromZero("sip:alice@127.0.0.1", "sip:bob@" + Proxy()));
    ASSERT_TRUE(HearMore(0, 25)) << Logs();

    const size_t transferAt = lines.Mark();
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        ASSERT_EQ(Call(0)->TransferTo(("sip:carol@" + Proxy()).c_str(), -1), 1) << Logs();
    }
    // bob calls carol; its NOTIFYs bring 100 and then 200, and we end our call by BYE.
    ASSERT_TRUE(carol.events.WaitFor("CALL_ESTABLISHED", 30000)) << Logs();
    ASSERT_FALSE(lines.WaitForPrefix(Line("Idle", 0), 30000, transferAt).empty()) << Logs();
    ASSERT_TRUE(bob.events.WaitFor("CALL_CLOSED", 20000)) << Logs();
    EXPECT_GE(RequestsFrom("REFER", "alice"), 1) << Logs();
    EXPECT_GE(RequestsFrom("NOTIFY", "bob"), 2) << Logs();
    EXPECT_GE(RequestsFrom("BYE", "alice"), 1) << Logs();
    EXPECT_EQ(RequestsFrom("BYE", "bob"), 0) << Logs();
    EXPECT_GE(RequestsFrom("INVITE", "bob"), 1) << Logs();
    EXPECT_NE(bob.Log().find("Refer-To: <sip:carol@" + Proxy() + ">"), std::string::npos) << Logs();
    const std::vector<std::string> seen = ProgressSeen(2);
    ASSERT_EQ(seen.size(), 2u) << Joined(seen) << Logs();
    // bob names the subscription by our REFER's CSeq.
    EXPECT_EQ(seen[0].rfind("refer;id=", 0), 0u) << seen[0];
    EXPECT_NE(seen[0].find(", 100, "), std::string::npos) << seen[0];
    EXPECT_EQ(seen[1].rfind("refer;id=", 0), 0u) << seen[1];
    EXPECT_NE(seen[1].find(", 200, "), std::string::npos) << seen[1];

    // carol hears bob.
    ASSERT_TRUE(CarolRecorded(3.0)) << Logs();
    ASSERT_TRUE(carol.events.Send("hangup")) << Logs();
    ASSERT_TRUE(carol.events.WaitFor("CALL_CLOSED", 20000)) << Logs();
    carol.Stop();
    const std::vector<int16_t> heard = carol.Heard();
    CheckTone(heard, kPeerHz, kPeerDbfs, LimitsFor(0), (double)heard.size() / 8000.0, "bob -> carol", Logs());
}

}  // namespace
