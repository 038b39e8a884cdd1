// The environment's own event queue (posts, their cap, the payloads they carry) and the human
// detection of its channel records, on a manual clock.
#include <algorithm>
#include <string>
#include <vector>

#include "apienv_fixture.h"

namespace envtest {
namespace {

TEST(ApiEnvQueue, SipMessageIsClippedTo2047Bytes)
{
    TestEnv env;
    std::string text(3000, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('a' + i % 26);
    const std::string longAddress(400, '9');
    env.PostRawSIPMessage(0, "10.0.0.1", 5070, "127.0.0.1", 5060, text.c_str(), (int)text.size());
    env.PostRawSIPMessage(1, "", 0, longAddress.c_str(), 5080, "INVITE", 6);
    env.PostRawSIPMessage(1, nullptr, 0, nullptr, 0, nullptr, 100);
    env.PostRawSIPMessage(0, "a", 1, "b", 2, "abc", -5);
    EXPECT_EQ(env.ProcessEvents(), 4);
    ASSERT_EQ(env.messages.size(), 4u);
    EXPECT_EQ(env.messages[0], "0|10.0.0.1:5070|127.0.0.1:5060|2047|" + text.substr(0, 2047));
    EXPECT_EQ(env.messages[1], "1|:0|" + std::string(255, '9') + ":5080|6|INVITE");
    EXPECT_EQ(env.messages[2], "1|:0|:0|0|");
    EXPECT_EQ(env.messages[3], "0|a:1|b:2|0|");
}

TEST(ApiEnvQueue, EventsCarryTheirArguments)
{
    TestEnv env;
    int marker = 0;
    env.PostNoAudio(3, &marker);
    env.PostVoiceActivity(2, 1, 2, 7, nullptr);
    // A channel timer of a channel without a record reaches nobody.
    env.PostEnvEvent({ZV_ENV_EVENT_CHANNEL_TIMER, 0, 0, nullptr, 0, 0, 0});
    env.PostEnvEvent({0x7777, 0, 0, nullptr, 0, 0, 0});
    EXPECT_EQ(env.ProcessEvents(), 4);
    EXPECT_EQ(env.Other(), (std::vector<std::string>{"NoAudio|3|object", "Voice|2|1|2|7"}));
}

TEST(ApiEnvQueue, QueueWithoutReaderIsCappedAndPayloadsFreed)
{
    const int extra = 50;
    {
        TestEnv env;
        for (int i = 0; i < CZVAPIEnv::kMaxQueuedEvents + extra; i++)
            env.PostRawSIPMessage(0, "10.0.0.1", 5060, "127.0.0.1", 5060, "OPTIONS sip:x SIP/2.0", 21);
        EXPECT_EQ(env.GetDroppedEventCount(), (uint64_t)extra);
        EXPECT_EQ(env.GetEventQueue()->GetCount(), CZVAPIEnv::kMaxQueuedEvents);
        // Destroyed with every event still queued: the sanitizer's leak check holds the payloads.
    }
    TestEnv env;
    for (int i = 0; i < CZVAPIEnv::kMaxQueuedEvents + extra; i++)
        env.PostNoAudio(0, nullptr);
    EXPECT_EQ(env.ProcessEvents(), CZVAPIEnv::kMaxQueuedEvents);
    EXPECT_EQ(env.GetDroppedEventCount(), (uint64_t)extra);
    // Room again once read.
    env.PostNoAudio(0, nullptr);
    EXPECT_EQ(env.ProcessEvents(), 1);
}

// One detection on a record: voice reports at ticks, then (unless a report submitted already)
// the end of the detection at a tick.
struct Report {
    DWORD tick;
    int activity;
};
struct DetectionCase {
    const char* name;
    DWORD start;
    std::vector<Report> reports;
    DWORD submitAt;  // 0: the reports end the detection themselves
    int expected;
};

class HumanDetection : public ::testing::Test {
protected:
    void SetUp() override
    {
        env.m_humanDetectVoiceOn = 2000;
        env.m_sentenceMaxInterval = 860;
        env.m_sentenceMinDuration = 60;
        record.index = 4;
        record.environment = &env;
    }
    void TearDown() override { ZVReleaseThreadTicks(); }
    TestEnv env;
    ZVAPI_Channel record;
};

TEST_F(HumanDetection, ResultsOnAManualClock)
{
    const DetectionCase cases[] = {
        {"no voice", 1000, {}, 6000, ZV_HUMAN_NO_VOICE},
        {"a voice longer than the limit", 1000, {{1100, 1}, {3500, 0}}, 6000, ZV_HUMAN_MACHINE},
        {"a voice still on past the limit", 1000, {{1100, 1}}, 4000, ZV_HUMAN_MACHINE},
        {"a short sentence, then a second", 1000, {{1100, 1}, {1900, 0}, {3000, 1}}, 0, ZV_HUMAN_PERSON},
        {"a short sentence, then silence", 1000, {{1100, 1}, {1900, 0}}, 6000, ZV_HUMAN_PERSON},
        {"still talking when time ran out", 1000, {{1100, 1}}, 2500, ZV_HUMAN_STILL_TALKING},
        {"noise only", 1000, {{1100, 1}, {1130, 0}}, 6000, ZV_HUMAN_NO_VOICE},
        {"a pause inside the first sentence", 1000, {{1100, 1}, {1500, 0}, {1800, 1}}, 2000, ZV_HUMAN_STILL_TALKING},
        {"a long sentence with a pause", 1000, {{1100, 1}, {1500, 0}, {1800, 1}, {3300, 0}}, 6000,
         ZV_HUMAN_MACHINE},
        // Tick 0 is a tick like any other, not "no voice yet".
        {"first voice at tick 0", 0xFFFFFF00u, {{0, 1}, {500, 0}}, 6000, ZV_HUMAN_PERSON},
        {"across the wrap of the tick count", 0xFFFFF000u, {{0xFFFFFF00u, 1}, {0x100, 0}, {0x500, 1}}, 0,
         ZV_HUMAN_PERSON},
        // Out of order reports change nothing.
        {"off before any on", 1000, {{1100, 0}}, 6000, ZV_HUMAN_NO_VOICE},
        {"on twice", 1000, {{1100, 1}, {1200, 1}, {1500, 0}}, 6000, ZV_HUMAN_PERSON},
    };
    for (const DetectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        env.humanResults.clear();
        record.Reset();
        ZVHoldThreadTicks(c.start);
        record.StartHumanDetection(60000);
        ASSERT_TRUE(record.detectionActive);
        for (const Report& r : c.reports)
            record.OnVoiceActivity(r.activity, r.tick);
        if (c.submitAt != 0) {
            EXPECT_TRUE(record.detectionActive);
            record.SubmitHumanDetection(c.submitAt);
        }
        EXPECT_FALSE(record.detectionActive);
        EXPECT_EQ(record.detectionTimer, nullptr);
        EXPECT_EQ(env.HumanResults(), (std::vector<std::pair<int, int>>{{4, c.expected}}));
    }
}

TEST_F(HumanDetection, TimerOfAnEarlierDetectionIsIgnored)
{
    ZVHoldThreadTicks(1000);
    record.StartHumanDetection(60000);
    const uint32_t first = record.detectionSerial.load();
    record.StartHumanDetection(60000);
    record.OnDetectionTimer(first, 2000);
    EXPECT_TRUE(record.detectionActive);
    EXPECT_TRUE(env.HumanResults().empty());
    record.OnDetectionTimer(record.detectionSerial.load(), 2000);
    EXPECT_FALSE(record.detectionActive);
    EXPECT_EQ(env.HumanResults(), (std::vector<std::pair<int, int>>{{4, ZV_HUMAN_NO_VOICE}}));
}

// Through a running environment: only the incoming direction of a connected channel counts, and
// the detection timer's firing reaches the result through the queue.
TEST_F(ApiEnv, HumanDetectionFollowsConnectedCalls)
{
    Set("zvsrv.human.detect.enabled", "1");
    Set("zvsrv.human.detect.duration", "0");
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    ASSERT_TRUE(env->m_humanDetectEnabled);
    ZVAPI_Channel* record = env->GetChannel(0);
    ASSERT_NE(record, nullptr);

    // Not connected: nothing is recorded.
    env->On_RecvVoiceActivity(0, 1, 1, 0, nullptr);
    EXPECT_FALSE(record->hasFirstVoiceOn);

    ZV_CLI_Make(0, "sip:bob@127.0.0.1", "alice");
    ZV_CLI_Answer(0);
    ASSERT_TRUE(WaitUntil([&] { return record->state.load() == ZV_APICH_CONNECTED; }, 5000));
    // The outgoing direction does not count.
    // The direct call above is already in Other(); wait for the posted report itself, which may
    // arrive before the first look.
    env->PostVoiceActivity(0, 0, 1, 0, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        const std::vector<std::string> other = env->Other();
        return std::find(other.begin(), other.end(), "Voice|0|0|1|0") != other.end();
    }, 5000));
    EXPECT_FALSE(record->hasFirstVoiceOn);
    // Time runs out (the duration 0 + 1000 ms) with no voice heard.
    ZVAdvanceTicks(1200);
    ASSERT_TRUE(WaitUntil([&] { return !env->HumanResults().empty(); }, 5000));
    EXPECT_EQ(env->HumanResults(), (std::vector<std::pair<int, int>>{{0, ZV_HUMAN_NO_VOICE}}));
    EXPECT_FALSE(record->detectionActive);
}

TEST(ApiEnvAddress, ParseSipAddress)
{
    struct Case {
        const char* text;
        bool ok;
        const char* user;
        const char* host;
        int port;
    };
    const std::string overlong = "sip:" + std::string(2000, 'u') + "@host";
    const Case cases[] = {
        {"sip:bob@10.0.0.1:5070", true, "bob", "10.0.0.1", 5070},
        {"Bob <sip:bob@10.0.0.1;transport=udp>", true, "bob", "10.0.0.1", 0},
        {"sip:alice@127.0.0.1", true, "alice", "127.0.0.1", 0},
        {"sip:bob@10.0.0.1:99999", false, "bob", "10.0.0.1", 0},
        {"sip:bob@10.0.0.1:50x", false, "bob", "10.0.0.1", 0},
        {overlong.c_str(), false, "", "", 0},
        {nullptr, false, "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? std::string(c.text).substr(0, 40) : "(null)");
        ZVSIPAddressParts parts;
        EXPECT_EQ(ZVParseSIPAddress(c.text, &parts), c.ok);
        if (c.ok) {
            EXPECT_STREQ(parts.user, c.user);
            EXPECT_STREQ(parts.host, c.host);
            EXPECT_EQ(parts.port, c.port);
        }
    }
    EXPECT_FALSE(ZVParseSIPAddress("sip:a@b", nullptr));
}

}  // namespace
}  // namespace envtest
