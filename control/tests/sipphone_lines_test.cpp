// The panel's lines under scripts of engine events: status texts, images, call buttons, hold
// records and the lines the events send, against a fake engine, window and sender.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "SIPPhoneLines.h"

namespace {

// Stands in for the engine's record copies: a test writes lines[] directly, so it has to set the
// record as well as apply the event that would accompany it. The clock moves only when a test
// changes it.
struct FakeEngine : ISIPPhoneLineSource {
    SIPPhoneLineCopy lines[2];
    // Far enough above zero that a connect time such as now - 65 = 9935 stays positive and differs
    // from 0, the value an idle record carries.
    int64_t now = 10000;
    bool moh = false;
    bool ReadLine(int line, SIPPhoneLineCopy* copy) override
    {
        // A refused read still overwrites the caller's copy with a default record, so nothing from
        // an earlier line can be mistaken for this one's.
        if (line < 0 || line > 1) {
            *copy = SIPPhoneLineCopy{};
            return false;
        }
        *copy = lines[line];
        return true;
    }
    int64_t Now() override { return now; }
    // The folder is filled in even when the answer is false, so the return value has to decide
    // whether music is played, not a non-empty folder.
    bool MusicOnHold(std::string* folder) override
    {
        *folder = "/moh";
        return moh;
    }
    std::string UserName() override { return "alice"; }
};

// Keeps the last value given to each control. The maps start empty, so an id missing from enabled
// or shown means the panel has not touched that control.
struct FakeView : ISIPPhoneView {
    std::string statusLine, dial, lineStatus;
    std::map<int, bool> enabled, shown;
    std::map<int, std::pair<int, bool>> buttons;
    void SetStatusLine(const std::string& text) override { statusLine = text; }
    std::string GetDialText() override { return dial; }
    void SetDialText(const std::string& text) override { dial = text; }
    void SetLineStatus(const std::string& text) override { lineStatus = text; }
    void SetLineButton(int line, int image, bool pressed) override { buttons[line] = {image, pressed}; }
    void Enable(int id, bool on) override { enabled[id] = on; }
    void Show(int id, bool on) override { shown[id] = on; }
    // "dial hangup hold transfer" as 0/1.
    std::string Calls()
    {
        std::string out;
        // Indexing the map inserts a false entry for an id never enabled, so a test that checks
        // enabled.empty() must not call this first.
        for (int id : {SIPPHONE_ID_DIAL, SIPPHONE_ID_HANGUP, SIPPHONE_ID_HOLD, SIPPHONE_ID_TRANSFER})
            out += enabled[id] ? '1' : '0';
        return out;
    }
};

// All four commands go into one list, so a test checks their order relative to each other as well
// as their presence.
struct FakeSender : ISIPPhoneSender {
    std::vector<std::string> lines;
    void StopDXAudio(int line) override { lines.push_back("StopDXAudio " + std::to_string(line)); }
    void StartDXAudio(int line) override { lines.push_back("StartDXAudio " + std::to_string(line)); }
    void StartMusicOnHold(int line, const char* folder) override
    {
        lines.push_back("StartMusicOnHold " + std::to_string(line) + " " + folder);
    }
    void StopMusicOnHold(int line) override { lines.push_back("StopMusicOnHold " + std::to_string(line)); }
};

ZVEvent_Cmd Event(int type, int channel, const char* s1 = "", const char* s2 = "", const char* s3 = "",
                  const char* s4 = "")
{
    // Value-initialised, so fields a script does not name are zero or empty text rather than
    // leftover memory.
    ZVEvent_Cmd record{};
    record.type = type;
    record.channel = channel;
    QuorvelCopyText(record.s1, sizeof(record.s1), s1);
    QuorvelCopyText(record.s2, sizeof(record.s2), s2);
    QuorvelCopyText(record.s3, sizeof(record.s3), s3);
    QuorvelCopyText(record.s4, sizeof(record.s4), s4);
    return record;
}

class SIPPhoneLinesTest : public ::testing::Test {
protected:
    FakeEngine engine;
    FakeView view;
    FakeSender sender;
    // Declared after the three fakes because it is built from their addresses: members are
    // constructed in this order and destroyed in reverse, so the fakes outlive it.
    CSIPPhoneLines lines{&engine, &view, &sender};
    void SetUp() override { lines.Reset(2); }
};

TEST_F(SIPPhoneLinesTest, EventScriptsSetStatusImageButtonsAndDialBox)
{
    // In the closing event 4, s1 is 1 for an outgoing call, s2 is 1 if it connected, and s4 is the
    // reason. Thus 1, 0, "Busy Here" shows the reason, while 1, 1, "Normal" and the incoming 0, 0,
    // "Cancelled" both show Idle.
    const struct {
        const char* name;
        std::vector<ZVEvent_Cmd> events;
        SIPPhoneLineCopy line0;
        const char* status;
        int image;
        // Read as FakeView::Calls() builds it: "0111" is dial off with hangup, hold and transfer
        // on; "1100" leaves dial on so that an offered call can be answered.
        const char* calls;
        const char* dial;
    } cases[] = {
        {"outgoing call connects",
         {Event(3, 0, "me", "<sip:service@127.0.0.1:5070>"), Event(5, 0), Event(1, 0)},
         {SIPPHONE_CONNECTED, 1, "me", "<sip:service@127.0.0.1:5070>", 0, 0},
         "Connected", SIPPHONE_IMG_BUSY, "0111", "service"},
        {"outgoing call fails before connecting: the reason shows",
         {Event(3, 0, "me", "sip:bob@h"), Event(11, 0), Event(4, 0, "1", "0", "486", "Busy Here")},
         {},
         "Busy Here", SIPPHONE_IMG_CURRENT, "1000", ""},
        {"connected outgoing call ends",
         {Event(3, 0, "me", "sip:bob@h"), Event(1, 0), Event(4, 0, "1", "1", "0", "Normal")},
         {},
         "Idle", SIPPHONE_IMG_CURRENT, "1000", ""},
        {"incoming call offered",
         {Event(2, 0, "\"Carol\" <sip:carol@10.0.0.9;rinstance=7>", "sip:me@h")},
         {SIPPHONE_OFFERED, 0, "sip:carol@10.0.0.9", "sip:me@h", 0, 0},
         "Offered", SIPPHONE_IMG_CURRENT, "1100", "carol"},
        {"incoming call ends unanswered: Idle",
         {Event(2, 0, "sip:carol@h", "sip:me@h"), Event(4, 0, "0", "0", "487", "Cancelled")},
         {},
         "Idle", SIPPHONE_IMG_CURRENT, "1000", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lines.Reset(2);
        // Assigned in place, since lines holds this object's address, and after Reset, so nothing
        // Reset draws or an earlier case left behind counts in this one.
        view = FakeView{};
        // The record is the one at the end of the script and stays fixed while all its events are
        // applied.
        engine.lines[0] = c.line0;
        for (const auto& e : c.events)
            lines.Apply(e);
        EXPECT_EQ(lines.StatusText(0), c.status);
        EXPECT_EQ(view.lineStatus, c.status);
        EXPECT_EQ(lines.Image(0), c.image);
        EXPECT_EQ(view.Calls(), c.calls);
        EXPECT_EQ(view.dial, c.dial);
    }
}

TEST_F(SIPPhoneLinesTest, EventsOfTheOtherLineLeaveTheCurrentLinesDisplay)
{
    // Text put in beforehand would show up as lost if the other line's offer wrote its caller into
    // the dial box.
    view.dial = "typed";
    lines.Apply(Event(2, 1, "sip:carol@h", "sip:me@h"));
    EXPECT_EQ(lines.StatusText(1), "Offered");
    EXPECT_EQ(view.lineStatus, "");
    EXPECT_EQ(view.dial, "typed");
    EXPECT_TRUE(view.enabled.empty());
}

TEST_F(SIPPhoneLinesTest, LinesOutsideTheEnginesAreRefused)
{
    lines.Reset(1);
    for (int line : {1, 2, 4, -1, 1000000})
        lines.Apply(Event(7, line, "1"));
    lines.Apply(Event(1, 1));
    EXPECT_TRUE(sender.lines.empty());
    EXPECT_FALSE(lines.SelectLine(1));
    EXPECT_EQ(lines.CurrentLine(), 0);
    EXPECT_EQ(lines.StatusText(1), "");
    lines.MarkHeldByPanel(3);
    EXPECT_FALSE(lines.HeldByPanel(3));
}

// A hold counts as this side's (1) only if MarkHeldByPanel came before its event, otherwise as the
// far end's (2). The release clears the mark, so the same event 7 gives 1 the first time and 2 the
// second.
TEST_F(SIPPhoneLinesTest, HoldByThisSideAndByTheFarEnd)
{
    engine.lines[0] = {SIPPHONE_CONNECTED, 1, "me", "sip:bob@h", 0, 0};
    engine.moh = true;
    lines.Apply(Event(1, 0));
    lines.MarkHeldByPanel(0);
    lines.Apply(Event(7, 0, "1"));
    EXPECT_EQ(lines.HoldState(0), 1);
    // Hold stays enabled so this side can release the call; under the far end's hold below, only
    // hangup remains.
    EXPECT_EQ(view.Calls(), "0110");
    lines.Apply(Event(7, 0, "0"));
    EXPECT_EQ(lines.HoldState(0), 0);
    EXPECT_FALSE(lines.HeldByPanel(0));
    EXPECT_EQ(view.Calls(), "0111");
    lines.Apply(Event(7, 0, "1"));  // not asked for by this side
    EXPECT_EQ(lines.HoldState(0), 2);
    EXPECT_EQ(view.Calls(), "0100");
    lines.Apply(Event(4, 0, "1", "1"));
    EXPECT_EQ(lines.HoldState(0), 0);
    // The first hold gives the first two lines and its release the next two. The far end's hold
    // and the call's end add a single StopDXAudio between them, with no music although moh is
    // true.
    const std::vector<std::string> expected = {"StopDXAudio 0", "StartMusicOnHold 0 /moh", "StopMusicOnHold 0",
                                               "StartDXAudio 0", "StopDXAudio 0"};
    EXPECT_EQ(sender.lines, expected);
}

// For event 6 the channel is an account number, not a line, so account 1 must leave the status
// line untouched.
TEST_F(SIPPhoneLinesTest, RegistrationOfAccountZeroOnly)
{
    lines.Apply(Event(6, 1, "1", "3600"));
    EXPECT_EQ(view.statusLine, "");
    lines.Apply(Event(6, 0, "1", "3600"));
    EXPECT_TRUE(lines.Registered());
    EXPECT_EQ(view.statusLine, "alice");
    lines.Apply(Event(6, 0, "0", "0"));
    EXPECT_FALSE(lines.Registered());
    EXPECT_EQ(view.statusLine, "alice Not Authorized");
}

TEST_F(SIPPhoneLinesTest, ClocksAndBlinking)
{
    engine.lines[0] = {SIPPHONE_CONNECTED, 1, "me", "sip:bob@h", engine.now - 65, 0};
    engine.lines[1] = {SIPPHONE_OFFERED, 0, "sip:carol@h", "me", 0, 8};
    lines.OnClockTimer();
    // 10000 - 9935 = 65 seconds, shown as 00:01:05 after the name for codec 0.
    EXPECT_EQ(lines.StatusText(0), "G711u 00:01:05");
    EXPECT_EQ(view.lineStatus, "G711u 00:01:05");
    // The clock writes text for connected lines only; "Offered" comes from an event, and none was
    // applied here.
    EXPECT_EQ(lines.StatusText(1), "");
    engine.lines[0].connectTime = engine.now + 30;  // a clock set back: never negative
    lines.OnClockTimer();
    EXPECT_EQ(lines.StatusText(0), "G711u 00:00:00");

    // Offered and dialing lines blink; a connected one does not.
    engine.lines[0].state = SIPPHONE_DIALING;
    // Both lines switch image on the same tick: busy on the first, current on the second.
    lines.OnBlinkTimer();
    EXPECT_EQ(lines.Image(0), SIPPHONE_IMG_BUSY);
    EXPECT_EQ(lines.Image(1), SIPPHONE_IMG_BUSY);
    lines.OnBlinkTimer();
    EXPECT_EQ(lines.Image(0), SIPPHONE_IMG_CURRENT);
    EXPECT_EQ(lines.Image(1), SIPPHONE_IMG_CURRENT);
    engine.lines[0].state = SIPPHONE_CONNECTED;
    lines.OnBlinkTimer();
    EXPECT_EQ(lines.Image(0), SIPPHONE_IMG_CURRENT);

    // Selecting the ringing line shows its caller and lets it be answered.
    ASSERT_TRUE(lines.SelectLine(1));
    // No offer event was applied, so the name comes from the caller in the line's record.
    EXPECT_EQ(view.dial, "carol");
    EXPECT_EQ(view.Calls(), "1100");
    EXPECT_EQ(view.buttons[1], std::make_pair(int(SIPPHONE_IMG_BUSY), true));
    EXPECT_FALSE(view.buttons[0].second);
}

TEST_F(SIPPhoneLinesTest, MessageWaitingBlinksAndStopsOnTheSteadyImage)
{
    lines.Apply(Event(10, 0, "YES", "sip:vm@h"));
    EXPECT_TRUE(lines.MessageWaiting());
    EXPECT_EQ(lines.MessageAccount(), "sip:vm@h");
    lines.OnClockTimer();
    // The starting phase is not assumed: the test saves whichever image the first tick shows and
    // requires the next tick to differ.
    const bool first = view.shown[SIPPHONE_ID_VMAIL_BLINK];
    lines.OnClockTimer();
    EXPECT_NE(view.shown[SIPPHONE_ID_VMAIL_BLINK], first);
    EXPECT_NE(view.shown[SIPPHONE_ID_VMAIL_BLINK], view.shown[SIPPHONE_ID_VMAIL_STEADY]);
    lines.Apply(Event(10, 0, "no"));
    EXPECT_FALSE(lines.MessageWaiting());
    EXPECT_EQ(lines.MessageAccount(), "");
    EXPECT_TRUE(view.shown[SIPPHONE_ID_VMAIL_STEADY]);
    EXPECT_FALSE(view.shown[SIPPHONE_ID_VMAIL_BLINK]);
    // One more tick after the message is cleared shows that blinking has ended, not merely paused
    // on the steady image.
    lines.OnClockTimer();
    EXPECT_TRUE(view.shown[SIPPHONE_ID_VMAIL_STEADY]);
}

}  // namespace
