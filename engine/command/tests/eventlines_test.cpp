/*
 * Runs the event-line writers against a receiver that stores what it is given, and compares the
 * text of the line and the channel it was addressed to. The receiver is shared state of the
 * process, so the fixture registers its own capture before each test and removes it afterwards.
 * Most checks go through One, which empties the capture, runs a single writer and hands back its
 * line. The tests cover exact wording, values holding separators or line ends, values longer than
 * their buffers, and the case of no receiver.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ZVEventLines.h"

namespace {

// The receiver is a plain function with a context pointer, so Receive is static and finds its
// object through ctx. Each line is copied into a string, so the checks don't depend on the
// writer's buffer after the call.
struct Capture {
    std::vector<std::pair<int, std::string>> lines;
    static void Receive(void* ctx, int channel, const char* line)
    {
        static_cast<Capture*>(ctx)->lines.emplace_back(channel, line);
    }
};

class EventLines : public ::testing::Test {
protected:
    // The context is the address of a fixture member, valid only while this test's object lives.
    void SetUp() override { ZV_EVT_SetReceiver(&Capture::Receive, &capture); }
    // Without this, a line written after the test would reach a capture that is already destroyed.
    void TearDown() override { ZV_EVT_SetReceiver(nullptr, nullptr); }
    // The one line the writer produced, with the channel it was addressed to.
    std::pair<int, std::string> One(const std::function<void()>& writer)
    {
        // Lines left by an earlier call would otherwise add to the count checked below.
        capture.lines.clear();
        writer();
        EXPECT_EQ(capture.lines.size(), 1u);
        // EXPECT_EQ lets the function go on after a failure, so an empty capture must not be
        // indexed. No case uses channel -99, so the caller's channel comparison fails too.
        return capture.lines.empty() ? std::pair<int, std::string>{-99, ""} : capture.lines[0];
    }
    Capture capture;
};

TEST_F(EventLines, EveryWriterWithItsLineAndAddress)
{
    // The channel is the address handed to the receiver, which can differ from the CH in the text:
    // RegStatus(3, 1, 3600) prints CH 3 but goes to 0. A null or empty DTMF text leaves its item
    // out, while a null Idle description still gives an empty DESC. Keys print as character codes
    // ('5' as 53), a RemoteFax of 7 prints as 1, and 4000000000 shows that byte counts are not
    // printed as signed 32-bit numbers.
    struct Case {
        std::function<void()> writer;
        int channel;
        const char* line;
    } cases[] = {
        {[] { ZV_EVT_Connected(3); }, 3, "Connected CH 3\n"},
        {[] { ZV_EVT_Ringing(3); }, 3, "Ringing CH 3\n"},
        {[] { ZV_EVT_SessionProgress(4); }, 4, "SessionProgress CH 4\n"},
        {[] { ZV_EVT_Dialing(1, "100", "200"); }, 1, "Dialing CH 1|Caller 100|Callee 200\n"},
        {[] { ZV_EVT_Offered(2, "a", "b", nullptr, nullptr, nullptr, 0); }, 2, "Offered CH 2|Caller a|Callee b\n"},
        {[] { ZV_EVT_Offered(2, "a", "b", "d", nullptr, "1.2.3.4", 0); }, 2,
         "Offered CH 2|Caller a|Callee b|DestAddr d|IP 1.2.3.4\n"},
        {[] { ZV_EVT_Offered(2, "a", "b", "d", "v", "1.2.3.4", 65535); }, 2,
         "Offered CH 2|Caller a|Callee b|DestAddr d|ViaAddr v|IP 1.2.3.4|Port 65535\n"},
        {[] { ZV_EVT_Idle(5, 486, "Busy Here"); }, 5, "Idle CH 5|CODE 486|DESC Busy Here\n"},
        {[] { ZV_EVT_Idle(5, 0, nullptr); }, 5, "Idle CH 5|CODE 0|DESC \n"},
        {[] { ZV_EVT_Holding(6, 1); }, 6, "Holding CH 6|Status 1\n"},
        {[] { ZV_EVT_Transfering(7, "c", "id@h", "f", "t"); }, 7, "Transfering CH 7|Callee c|CallID id@h|From f|To t\n"},
        {[] { ZV_EVT_AudioPlayDone(0, 8, 2, "12#"); }, 8, "AudioPlayDone DSP 0|CH 8|Reason 2|DTMF 12#\n"},
        {[] { ZV_EVT_AudioPlayDone(1, 8, 2, ""); }, 8, "AudioPlayDone DSP 1|CH 8|Reason 2\n"},
        {[] { ZV_EVT_AudioRecordDone(0, 8, 3, "9"); }, 8, "AudioRecordDone DSP 0|CH 8|Reason 3|DTMF 9\n"},
        {[] { ZV_EVT_AudioRecordDone(0, 8, 3, nullptr); }, 8, "AudioRecordDone DSP 0|CH 8|Reason 3\n"},
        {[] { ZV_EVT_AudioStatus(0, 8, 2, 1, 4000000000u); }, 8,
         "AudioStatus DSP 0|CH 8|RESOURCE 2|Status 1|BytesDone 4000000000\n"},
        {[] { ZV_EVT_DTMFDone(9, 1, "*0"); }, 9, "DTMFDone CH 9|Reason 1|DTMF *0\n"},
        {[] { ZV_EVT_DTMFDone(9, 1, ""); }, 9, "DTMFDone CH 9|Reason 1\n"},
        {[] { ZV_EVT_ToneDetected(9, 2100); }, 9, "ToneDetected CH 9|Freq 2100\n"},
        {[] { ZV_EVT_DTMFKeyDown(9, '5', 4294967295u); }, 9, "DTMFKeyDown CH 9|Key 53|Ticks 4294967295\n"},
        {[] { ZV_EVT_DTMFKeyUp(9, '#', 7); }, 9, "DTMFKeyUp CH 9|Key 35|Ticks 7\n"},
        {[] { ZV_EVT_FaxDone(10, 3, 0, 7, "fax-1"); }, 10, "FaxDone CH 10|Pages 3|Error 0|RemoteFax 1|FaxID fax-1\n"},
        {[] { ZV_EVT_FaxDone(10, 0, 5, 0, nullptr); }, 10, "FaxDone CH 10|Pages 0|Error 5|RemoteFax 0\n"},
        {[] { ZV_EVT_FaxStatus(10, 2); }, 10, "FaxStatus CH 10|Status 2\n"},
        {[] { ZV_EVT_Error(11, 3); }, 11, "Error CH 11|Reason 3\n"},
        // Registration, subscription, message-summary and message-delivery lines go to channel 0.
        {[] { ZV_EVT_RegStatus(3, 1, 3600); }, 0, "RegStatus CH 3|Status 1|RegTime 3600\n"},
        {[] { ZV_EVT_SubscribeStatus(2, 0, 0); }, 0, "SubscribeStatus CH 2|Status 0|RegTime 0\n"},
        {[] { ZV_EVT_NotifySMS("yes", "sip:vm@h", "2/8"); }, 0, "NotifySMS MsgWaiting yes|MsgAccount sip:vm@h|VoiceMsg 2/8\n"},
        {[] { ZV_EVT_MessageTextDelivered(4, 408, "Request Timeout"); }, 0,
         "MessageTextDelivered CH 4|Code 408|Txt Request Timeout\n"},
        {[] { ZV_EVT_DXAudioStatus(-1, 1, "ring.wav"); }, -1, "DXAudioStatus CH -1|Status 1|File ring.wav\n"},
    };
    for (const Case& c : cases) {
        auto [channel, line] = One(c.writer);
        EXPECT_EQ(line, c.line);
        // The channel number alone would not tell which case failed, so the expected line is
        // printed with it.
        EXPECT_EQ(channel, c.channel) << c.line;
    }
}

// Whatever a caller puts in a name, it stays one value of one item of one line.
TEST_F(EventLines, HostileValuesCannotForgeItemsOrLines)
{
    // The first value tries to add a second Callee item, the next two to start a second line; the
    // rest are nothing but separators, a lone line feed, and empty.
    const char* const hostile[] = {
        "eve|Callee mallory",
        "eve\nConnected CH 0",
        "eve\r\nIdle CH 1|CODE 0|DESC x",
        "|||",
        "\n",
        "",
    };
    for (const char* value : hostile) {
        SCOPED_TRACE(value);
        // Each number is the count of '|' the line has when the value adds none, such as 6 for
        // Offered: Caller, Callee, DestAddr, ViaAddr, IP and Port. An empty string keeps Offered's
        // optional items, unlike null. FaxDone and DTMFDone drop an empty text, so "x" stands in
        // to keep their counts fixed.
        const std::pair<std::function<void()>, int> writers[] = {
            {[&] { ZV_EVT_Dialing(1, value, "bob"); }, 2},
            {[&] { ZV_EVT_Offered(1, value, value, value, value, value, 5060); }, 6},
            {[&] { ZV_EVT_Idle(1, 487, value); }, 2},
            {[&] { ZV_EVT_Transfering(1, value, value, value, value); }, 4},
            {[&] { ZV_EVT_NotifySMS(value, value, value); }, 2},
            {[&] { ZV_EVT_MessageTextDelivered(1, 200, value); }, 2},
            {[&] { ZV_EVT_DXAudioStatus(1, 0, value); }, 2},
            {[&] { ZV_EVT_FaxDone(1, 1, 0, 1, value[0] ? value : "x"); }, 4},
            {[&] { ZV_EVT_DTMFDone(1, 0, value[0] ? value : "x"); }, 2},
        };
        for (const auto& [writer, separators] : writers) {
            const std::string line = One(writer).second;
            // On an empty line size() - 1 wraps to npos, which is also what find returns, so the
            // next check would pass by accident.
            ASSERT_FALSE(line.empty());
            // The first line feed being the last character proves that there is exactly one and
            // that it ends the line.
            EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
            EXPECT_EQ(line.find('\r'), std::string::npos) << line;
            EXPECT_EQ((int)std::count(line.begin(), line.end(), '|'), separators) << line;
        }
    }
    EXPECT_EQ(One([] { ZV_EVT_Dialing(1, "eve|Callee mallory", "bob"); }).second,
              "Dialing CH 1|Caller eve Callee mallory|Callee bob\n");
    // Eight bytes hold seven characters and the NUL: the first value fits exactly, and the
    // ten-digit one is cut to "0123456".
    char buf[8];
    EXPECT_STREQ(ZV_EVT_CleanValue("a|b\rc\nd", buf, sizeof(buf)), "a b c d");
    EXPECT_STREQ(ZV_EVT_CleanValue(nullptr, buf, sizeof(buf)), "");
    EXPECT_STREQ(ZV_EVT_CleanValue("0123456789", buf, sizeof(buf)), "0123456");
}

// Long values are cut, never overrun, and the line still ends with its one line feed.
TEST_F(EventLines, LongValuesAreCutAndTheLineStillEnds)
{
    const std::string huge(5000, 'z');
    // The 256 bytes of an optional item are 10 for "|DestAddr ", 245 of the value and 1 for the
    // NUL.
    const std::string item255(255, 'z');
    const std::string offered = One([&] {
                                    ZV_EVT_Offered(1, "a", "b", huge.c_str(), nullptr, nullptr, 0);
                                }).second;
    // An optional item is formatted into 256 bytes: "|DestAddr " and 245 characters of the value.
    EXPECT_EQ(offered, "Offered CH 1|Caller a|Callee b|DestAddr " + item255.substr(0, 245) + "\n");
    // Several fields overflow at once here, so only the bound on the whole line and its single
    // closing line feed are checked, not the exact text.
    for (const auto& writer : std::vector<std::function<void()>>{
             [&] { ZV_EVT_Transfering(1, huge.c_str(), huge.c_str(), huge.c_str(), huge.c_str()); },
             [&] { ZV_EVT_Dialing(1, huge.c_str(), huge.c_str()); },
             [&] { ZV_EVT_Offered(1, huge.c_str(), huge.c_str(), huge.c_str(), huge.c_str(), huge.c_str(), 1); },
             [&] { ZV_EVT_Idle(1, 1, huge.c_str()); },
             [&] { ZV_EVT_NotifySMS(huge.c_str(), huge.c_str(), huge.c_str()); },
         }) {
        const std::string line = One(writer).second;
        ASSERT_FALSE(line.empty());
        EXPECT_LE(line.size(), 2048u);
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
}

TEST_F(EventLines, WithoutAReceiverLinesAreDropped)
{
    // Undoes the registration made by SetUp, so both calls below run with nobody listening, one of
    // them with a null line.
    ZV_EVT_SetReceiver(nullptr, nullptr);
    ZV_EVT_Connected(1);
    ZV_EVT_Broadcast(1, nullptr);
    ZV_EVT_SetReceiver(&Capture::Receive, &capture);
    EXPECT_TRUE(capture.lines.empty());  // a receiver registered later does not get them
    // Broadcast takes a finished line, and the text and channel must arrive unchanged.
    ZV_EVT_Broadcast(2, "Status Begin 0|End 3\n");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0], (std::pair<int, std::string>{2, "Status Begin 0|End 3\n"}));
}

}  // namespace
