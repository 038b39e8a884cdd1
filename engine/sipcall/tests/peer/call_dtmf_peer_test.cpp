// DTMF of the engine's calls against real peers on loopback: digits we send reach baresip as
// telephone events and as tones, baresip's tones (made by sox) are detected as keys, and our own
// tones echoed by sipp come back as keys.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ZVSIPDTMFControl.h"
#include "ZVSocketUtil.h"
#include "baresip_peer.h"
#include "call_peer_fixture.h"
#include "dtmf_tones.h"
#include "sip_peer_procs.h"

using namespace callpeer_test;

namespace {

const char* const kBaresip = "/usr/bin/baresip";
const char* const kSox = "/usr/bin/sox";
const std::string kData = std::string(ZV_SIPCALL_TEST_DATA_DIR);

// The keys of channel ch's key-down (or key-up) lines, as characters, in order.
std::string KeysOf(const std::string& lines, const char* kind, int ch)
{
    const std::string prefix = std::string(kind) + " CH " + std::to_string(ch) + "|Key ";
    std::string keys;
    for (size_t at = lines.find(prefix); at != std::string::npos; at = lines.find(prefix, at + 1))
        keys += (char)atoi(lines.c_str() + at + prefix.size());
    return keys;
}

// How many control events of one type baresip reported.
size_t CountOf(const std::string& text, const std::string& type)
{
    size_t n = 0;
    const std::string tag = "\"type\":\"" + type + "\"";
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1))
        n++;
    return n;
}

// The params of baresip's control events of one type, in order.
std::string ParamsOf(const std::string& text, const std::string& type)
{
    std::string params;
    const std::string tag = "\"type\":\"" + type + "\"";
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        // The event's object: from its opening brace before the type to its closing one.
        const size_t open = text.rfind('{', at), close = text.find('}', at);
        const size_t p = text.find("\"param\":\"", open);
        if (open != std::string::npos && p != std::string::npos && p < close)
            params += text[p + 9];
    }
    return params;
}

CZVSIPDTMFControl* DTMFOf(CZVSIPAPIChan* ch) { return dynamic_cast<CZVSIPDTMFControl*>(ch->GetDTMFControl()); }

class DTMFBaresip : public CallPeerFixture {
protected:
    void SetUp() override
    {
        if (!HaveProgram(kBaresip) || !HaveProgram(kSox))
            GTEST_SKIP() << "baresip or sox is not installed";
        CallPeerFixture::SetUp();
    }
    void TearDown() override
    {
        baresip.Stop();
        events.Stop();
        CallPeerFixture::TearDown();
    }
    std::string Logs()
    {
        return "\nlines:\n" + lines.All() + "\nbaresip:\n" + ReadFile(dir.File("baresip.log")) + "\ncontrol:\n" +
               events.Text() + EngineLog();
    }
    // Our channel 0 calls baresip, which answers and plays source (hanging up when it ends).
    void CallBaresip(int method, const std::string& source)
    {
        OnlyCodec(0);
        Key("zvsrv.sip.dtmf.method", std::to_string(method), "3");
        ASSERT_NO_FATAL_FAILURE(StartPhone());
        ASSERT_EQ(mkdir(dir.File("snd").c_str(), 0755), 0);
        const uint16_t sip = FreeBaresipSipPort(), rtp = FreeEvenUdpRun(4), control = FreeTcpPort();
        ASSERT_TRUE(sip && rtp && control);
        ASSERT_TRUE(WriteFile(dir.File("config"), BaresipConfig(sip, rtp, control, source, dir.File("snd"))));
        ASSERT_TRUE(WriteFile(dir.File("accounts"), "<sip:peer@127.0.0.1>;regint=0;audio_codecs=PCMU/8000/1;answermode=auto\n"));
        ASSERT_TRUE(baresip.Start({kBaresip, "-f", dir.Path(), "-t", "60"}, dir.File("baresip.log"), dir.Path()));
        events.Start(control);
        const uint64_t begin = ZVMonotonicMs();
        while (ZVIsUdpPortFree(sip, "127.0.0.1") && ZVMonotonicMs() - begin < 20000)
            ZVSleep(20);
        // The call's events (media established, digits) are read from its control socket: the
        // call starts once that is connected, or a slow start would lose them.
        ASSERT_TRUE(events.WaitConnected(60000)) << Logs();
        {
            ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
            ASSERT_EQ(Call(0)->MakeCall("", ("sip:peer@127.0.0.1:" + std::to_string(sip)).c_str()), 1) << Logs();
        }
        ASSERT_FALSE(WaitLine("Connected CH ", 30000).empty()) << Logs();
    }
    // Hangs up, lets baresip close its files and stop.
    void HangUp()
    {
        {
            ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
            Call(0)->Disconnect();
        }
        EXPECT_TRUE(WaitStatus(0, ZV_CALL_IDLE, 10000)) << Logs();
        baresip.Wait(3000);
        baresip.Stop();
        events.Stop();
    }
    // A WAV of lead seconds of silence, then each digit's two sines for 160 ms and 200 ms of
    // silence after it, made by sox.
    std::string SoxDigits(const std::string& digits, double lead)
    {
        struct Pair {
            char key;
            int low, high;
        };
        const Pair pairs[] = {{'1', 697, 1209}, {'5', 770, 1336}, {'9', 852, 1477}, {'#', 941, 1477}};
        auto sox = [&](std::vector<std::string> args, const std::string& tag) {
            args.insert(args.begin(), kSox);
            CPeerProcess p;
            return p.Start(args, dir.File("sox_" + tag + ".log"), dir.Path()) && p.Wait(20000) == 0;
        };
        const std::string fmt[] = {"-r", "8000", "-b", "16", "-c", "1"};
        auto silence = [&](const std::string& name, double seconds) {
            return sox({"-n", fmt[0], fmt[1], fmt[2], fmt[3], fmt[4], fmt[5], dir.File(name), "trim", "0.0",
                        std::to_string(seconds)},
                       name);
        };
        std::vector<std::string> join = {"--combine", "concatenate"};
        if (!silence("lead.wav", lead) || !silence("gap.wav", 0.2))
            return "";
        join.push_back(dir.File("lead.wav"));
        for (char key : digits) {
            const Pair* pair = nullptr;
            for (const Pair& p : pairs)
                pair = p.key == key ? &p : pair;
            if (!pair)
                return "";
            const std::string name = std::string("digit") + std::to_string((int)key) + ".wav";
            if (!sox({"-n", fmt[0], fmt[1], fmt[2], fmt[3], fmt[4], fmt[5], dir.File(name), "synth", "0.16", "sine",
                      std::to_string(pair->low), "sine", std::to_string(pair->high)},
                     name))
                return "";
            join.push_back(dir.File(name));
            join.push_back(dir.File("gap.wav"));
        }
        join.push_back(dir.File("lead.wav"));
        join.push_back(dir.File("digits.wav"));
        return sox(join, "join") ? dir.File("digits.wav") : "";
    }

    CTempDir dir;
    CPeerProcess baresip;
    CControlListener events;
};

TEST_F(DTMFBaresip, DigitsReachItAsTelephoneEvents)
{
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, 8.0)));
    ASSERT_NO_FATAL_FAILURE(CallBaresip(ZV_SIP_DTMF_RFC2833, dir.File("tone.wav")));
    ASSERT_GE(Call(0)->GetDTMFPayload(), 96) << Logs();
    EXPECT_EQ(DTMFOf(Channel(0))->SendDTMF("456*"), 1) << Logs();
    const uint64_t begin = ZVMonotonicMs();
    while (CountOf(events.Text(), "CALL_DTMF_END") < 4 && ZVMonotonicMs() - begin < 10000)
        ZVSleep(20);
    HangUp();
    const std::string text = events.Text();
    EXPECT_EQ(ParamsOf(text, "CALL_DTMF_START"), "456*") << Logs();
    EXPECT_EQ(CountOf(text, "CALL_DTMF_END"), 4u) << Logs();
}

TEST_F(DTMFBaresip, DigitsReachItAsTones)
{
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, 8.0)));
    ASSERT_NO_FATAL_FAILURE(CallBaresip(ZV_SIP_DTMF_INBAND, dir.File("tone.wav")));
    EXPECT_EQ(DTMFOf(Channel(0))->SendDTMF("456*"), 1) << Logs();
    // 5 x 200 ms of tones and gaps, and the way there.
    ZVSleep(1500);
    HangUp();
    std::vector<std::string> dec = FindFiles(dir.File("snd"), "-dec.wav");
    ASSERT_EQ(dec.size(), 1u) << Logs();
    std::vector<int16_t> decoded;
    int rate = 0;
    ASSERT_TRUE(ReadWav(dec[0], decoded, rate));
    ASSERT_EQ(rate, 8000);
    EXPECT_EQ(dtmf_tones::DecodeDigits(decoded), "456*") << Logs();
}

TEST_F(DTMFBaresip, ItsTonesAreDetected)
{
    const std::string digits = SoxDigits("159#", 1.5);
    ASSERT_FALSE(digits.empty());
    ASSERT_NO_FATAL_FAILURE(CallBaresip(ZV_SIP_DTMF_INBAND, digits));
    EXPECT_EQ(DTMFOf(Channel(0))->StartCollect(0, "", 0), 1);
    // baresip hangs up when its file has played.
    EXPECT_FALSE(WaitLine(Line("Idle", 0), 30000).empty()) << Logs();
    const std::string all = lines.All();
    const int ch = Call(0)->GetChannelIndex();
    EXPECT_EQ(KeysOf(all, "DTMFKeyDown", ch), "159#") << Logs();
    EXPECT_EQ(KeysOf(all, "DTMFKeyUp", ch), "159#") << Logs();
}

// Our INFO digits, one request each: baresip reports every one, in order.
TEST_F(DTMFBaresip, OurInfoDigitsReachItInOrder)
{
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, 20.0)));
    ASSERT_NO_FATAL_FAILURE(CallBaresip(ZV_SIP_DTMF_INFO, dir.File("tone.wav")));
    const std::string digits = "0123456789*#D";
    // Its control socket reports the call first: a digit before it would go unseen.
    // Media flows both ways before the first digit (its control socket may connect after the
    // call's own CALL_ESTABLISHED went out).
    EXPECT_TRUE(events.WaitFor("\"type\":\"CALL_RTPESTAB\"", 30000)) << Logs();
    EXPECT_EQ(DTMFOf(Channel(0))->SendDTMF(digits.c_str()), 1) << Logs();
    // 500 ms apart.
    const uint64_t begin = ZVMonotonicMs();
    while (CountOf(events.Text(), "CALL_DTMF_START") < digits.size() && ZVMonotonicMs() - begin < 15000)
        ZVSleep(20);
    ZVSleep(600);
    HangUp();
    EXPECT_EQ(ParamsOf(events.Text(), "CALL_DTMF_START"), digits) << Logs();
}

// baresip's sndcode sends RFC 2833 events: each key once, and the "#" ends our collection.
TEST_F(DTMFBaresip, ItsTelephoneEventsAreCollected)
{
    ASSERT_TRUE(WriteWav(dir.File("tone.wav"), MakeTone(kPeerHz, kPeerDbfs, 20.0)));
    ASSERT_NO_FATAL_FAILURE(CallBaresip(ZV_SIP_DTMF_RFC2833, dir.File("tone.wav")));
    ASSERT_GE(Call(0)->GetDTMFPayload(), 96) << Logs();
    EXPECT_EQ(DTMFOf(Channel(0))->StartCollect(0, "#", 0), 1);
    // Media flows both ways before the first digit (its control socket may connect after the
    // call's own CALL_ESTABLISHED went out).
    EXPECT_TRUE(events.WaitFor("\"type\":\"CALL_RTPESTAB\"", 30000)) << Logs();
    ASSERT_TRUE(events.Send("sndcode", "123#")) << Logs();
    EXPECT_FALSE(WaitLine(Line("DTMFDone", 0), 15000).empty()) << Logs();
    HangUp();
    const std::string all = lines.All();
    const int ch = Call(0)->GetChannelIndex();
    EXPECT_EQ(KeysOf(all, "DTMFKeyDown", ch), "123#") << Logs();
    EXPECT_EQ(KeysOf(all, "DTMFKeyUp", ch), "123#") << Logs();
    EXPECT_GT(Call(0)->GetTelephoneEventCount(), 4);
}

class DTMFSippEcho : public CallSippFixture {};

TEST_F(DTMFSippEcho, OurEchoedTonesAreDetected)
{
    OnlyCodec(0);
    Key("zvsrv.sip.dtmf.method", "3", "3");
    ASSERT_NO_FATAL_FAILURE(StartPhone(0.5));
    const uint16_t port = FreeUdpPort();
    CPeerProcess* sipp = sipps.Start(kData + "/sipp/echo_answer.xml", port,
                                     {"-rtp_echo", "-key", "pt", "0", "-key", "rtpmap", "PCMU/8000", "-key", "attr",
                                      "a=ptime:20"});
    ASSERT_NE(sipp, nullptr);
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        ASSERT_EQ(Call(0)->MakeCall("", ("sip:echo@127.0.0.1:" + std::to_string(port)).c_str()), 1) << Logs();
    }
    ASSERT_FALSE(WaitLine("Connected CH ", 30000).empty()) << Logs();
    ASSERT_TRUE(WaitTonePlayed(0)) << Logs();
    // sipp's answer names PCMU alone: no telephone event was negotiated, so method 3 sends tones.
    EXPECT_LT(Call(0)->GetDTMFPayload(), 0);
    CZVSIPDTMFControl* dtmf = DTMFOf(Channel(0));
    EXPECT_EQ(dtmf->StartCollect(0, "", 0), 1);
    EXPECT_EQ(dtmf->SendDTMF("19#"), 1) << Logs();
    const int ch = Call(0)->GetChannelIndex();
    const uint64_t begin = ZVMonotonicMs();
    while (KeysOf(lines.All(), "DTMFKeyUp", ch).size() < 3 && ZVMonotonicMs() - begin < 10000)
        ZVSleep(20);
    {
        ZVAPI::CMutexLock lock(Call(0)->GetChannelMutex());
        Call(0)->Disconnect();
    }
    EXPECT_FALSE(WaitLine(Line("Idle", 0), 30000).empty()) << Logs();
    EXPECT_EQ(sipp->Wait(30000), 0) << Logs();
    const std::string all = lines.All();
    EXPECT_EQ(KeysOf(all, "DTMFKeyDown", ch), "19#") << Logs();
    EXPECT_EQ(KeysOf(all, "DTMFKeyUp", ch), "19#") << Logs();
}

// sipp calls us and sends DTMF: RFC 2833 captures played into the call, or INFO requests (one
// digit each, also with a tenth of its messages lost, so that requests and answers are resent).
class DTMFSippCaller : public CallSippFixture {
protected:
    void StartAnswering()
    {
        OnlyCodec(0);
        Key("zvsrv.sip.dtmf.method", "2", "3");
        Key("zvsrv.sip.callcontrol.auto.answercall", "1", "0");
        ASSERT_NO_FATAL_FAILURE(StartPhone(30.0));
    }
    // Until the sipp ends (its exit status; -1 when it still runs after ms): every call that
    // connects collects digits (ended by terminators).
    int CollectUntilDone(CPeerProcess* sipp, const char* terminators, int ms)
    {
        const uint64_t begin = ZVMonotonicMs();
        for (;;) {
            const int rc = sipp->Wait(0);
            if (rc != -1 || ZVMonotonicMs() - begin > (uint64_t)ms)
                return rc;
            for (int i = 0; i < 2; i++) {
                CZVSIPDTMFControl* dtmf = DTMFOf(Channel(i));
                if (Call(i)->GetCallStatus() == ZV_CALL_CONNECTED && !dtmf->IsDetecting()) {
                    EXPECT_EQ(dtmf->StartCollect(0, terminators, 0), 1);
                }
            }
            ZVSleep(2);
        }
    }
    // Calls (by Call-ID) in a sipp message log whose INFO got our 200.
    static size_t AnsweredInfoCalls(const std::string& log)
    {
        std::vector<std::string> ids;
        const std::string mark = "SIP/2.0 200 OK";
        for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
            // The message ends at its blank line.
            const size_t end = std::min(log.find("\r\n\r\n", at), log.find("\n\n", at));
            const std::string message = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
            const size_t id = message.find("Call-ID: ");
            if (message.find("CSeq: 2 INFO") == std::string::npos || id == std::string::npos)
                continue;
            const std::string callId = message.substr(id + 9, message.find_first_of("\r\n", id) - id - 9);
            if (std::find(ids.begin(), ids.end(), callId) == ids.end())
                ids.push_back(callId);
        }
        return ids.size();
    }
    // The keys of both channels' lines, sorted: calls land on either channel.
    std::string Keys(const char* kind)
    {
        const std::string all = lines.All();
        std::string keys = KeysOf(all, kind, Call(0)->GetChannelIndex()) + KeysOf(all, kind, Call(1)->GetChannelIndex());
        std::sort(keys.begin(), keys.end());
        return keys;
    }
};

TEST_F(DTMFSippCaller, CapturedTelephoneEventsGiveEachKeyOnce)
{
    if (access("/usr/share/sip-tester/dtmf_2833_pound.pcap", R_OK) != 0)
        GTEST_SKIP() << "sipp's captures are not installed";
    ASSERT_NO_FATAL_FAILURE(StartAnswering());
    CPeerProcess* sipp = sipps.Start(kData + "/sipp/uac_dtmf_2833_pcap.xml", FreeUdpPort(),
                                     {"127.0.0.1:" + std::to_string(server->GetSIPPort())});
    ASSERT_NE(sipp, nullptr);
    EXPECT_EQ(CollectUntilDone(sipp, "#", 60000), 0) << Logs();
    // One call: its channel's keys in the order played.
    const std::string all = lines.All();
    EXPECT_EQ(KeysOf(all, "DTMFKeyDown", Call(0)->GetChannelIndex()) + KeysOf(all, "DTMFKeyDown", Call(1)->GetChannelIndex()), "1023456789*#") << Logs();
    EXPECT_EQ(KeysOf(all, "DTMFKeyUp", Call(0)->GetChannelIndex()) + KeysOf(all, "DTMFKeyUp", Call(1)->GetChannelIndex()), "1023456789*#") << Logs();
    EXPECT_NE(lines.All().find("DTMFDone CH "), std::string::npos) << Logs();
}

TEST_F(DTMFSippCaller, InfoGivesOneDigitPerRequest)
{
    struct Row {
        const char* digit;
        int calls;
        bool lossy;
        const char* keys;
    };
    const Row rows[] = {
        {"5", 1, false, "5"},
        {"D", 1, false, "D"},
        {"#", 1, false, "#"},
        {"5", 10, true, "5555555555"},
    };
    ASSERT_NO_FATAL_FAILURE(StartAnswering());
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.digit) + (row.lossy ? " with -lost 10" : ""));
        const std::string before = Keys("DTMFKeyDown");
        std::string expected = before + row.keys;
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> extra = {"-key", "digit", row.digit, "-m", std::to_string(row.calls), "-l", "1"};
        if (row.lossy) {
            extra.push_back("-lost");
            extra.push_back("10");
        }
        extra.push_back("127.0.0.1:" + std::to_string(server->GetSIPPort()));
        CPeerProcess* sipp = sipps.Start(kData + "/sipp/uac_info_dtmf.xml", FreeUdpPort(), extra);
        ASSERT_NE(sipp, nullptr);
        const int status = CollectUntilDone(sipp, "", 120000);
        if (!row.lossy) {
            EXPECT_EQ(status, 0) << Logs();
            for (int i = 0; i < 2; i++)
                EXPECT_TRUE(WaitStatus(i, ZV_CALL_IDLE, 10000));
        } else {
            // sipp loses its own messages too and may give a call up: a digit is due for each
            // call whose INFO we answered, once however often it was sent.
            const size_t answered = AnsweredInfoCalls(sipps.Messages(sipps.Count() - 1));
            EXPECT_GE(answered, 3u) << Logs();
            expected = before + std::string(answered, row.digit[0]);
            std::sort(expected.begin(), expected.end());
        }
        for (int i = 0; i < 2; i++)
            DTMFOf(Channel(i))->StopCollect();
        EXPECT_EQ(Keys("DTMFKeyDown"), expected) << Logs();
        EXPECT_EQ(Keys("DTMFKeyUp"), expected) << Logs();
    }
}

}  // namespace
