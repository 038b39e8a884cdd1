// The call side of the main window against a recording control and a manual clock: the call
// buttons by state, registration and doors; each click in each state with its exact calls; door
// calls and switches; the paced DTMF queue; the control's events with their status texts and the
// status line's timer; the pick lists.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "OndrelCalls.h"
#include "OndrelLanguage.h"
#include "config_text_builder.h"
#include "frontend_test_util.h"

namespace {

// Plays the window for the model: it notes each request in steps, keeps the last pick list and
// holds deferred functions until RunDeferred. A test can so look at the state between a handler's
// return and the work it put off. Time stands still unless a test, or a helper such as Advance,
// moves now.
class CFakeCallHost final : public CCallHost {
public:
    int64_t Now() override { return now; }
    void Defer(std::function<void()> fn) override { deferred.push_back(std::move(fn)); }
    void RestoreWindow() override { steps.push_back("restore"); }
    void RedrawCameraArea() override { steps.push_back("cameras"); }
    void ShowDoorList(const std::vector<ZVPickEntry>& entries) override
    {
        steps.push_back("door list");
        list = entries;
    }
    void ShowSwitchList(const std::vector<ZVPickEntry>& entries) override
    {
        steps.push_back("switch list");
        list = entries;
    }
    void RunDeferred()
    {
        while (!deferred.empty()) {
            // Taken off the queue before it runs, because fn may defer more work; the loop then
            // runs that too.
            auto fn = std::move(deferred.front());
            deferred.pop_front();
            fn();
        }
    }

    int64_t now = 1000000;
    std::deque<std::function<void()>> deferred;
    std::vector<std::string> steps;
    std::vector<ZVPickEntry> list;
};

const ZVRecordedCall kAnswer{ZV_DISPID_ANSWERCALL, {"0"}};
const ZVRecordedCall kHangUp{ZV_DISPID_HUNGUPCALL, {"0"}};
// The recording shows a text argument inside quotes, so the expected text for 7 is "7" with its
// quotes, not the bare digit.
ZVRecordedCall Dtmf(const std::string& code) { return {ZV_DISPID_SENDDTMF, {"0", "\"" + code + "\""}}; }
ZVRecordedCall MakeCall(const std::string& n) { return {ZV_DISPID_MAKECALL, {"0", "\"<sip:" + n + ">\"", "\"\""}}; }

// Doors: 1 Gate (MSN 17, DoorMSN 1017, codes 1/#7/9), 2 Side (MSN 18, no hang-up code), 3 Rear
// (MSN 19).
std::string ThreeDoors(const std::string& allow = "1", const std::string& mainHangUp = "")
{
    std::vector<std::string> sip{"SIPServerURL=pbx", "SIPServerPort=5070", "SIPUsername=100", "SIPPassword=pw",
                                 "MainDoorMSN=10", "AnswerDoorDTMF=5", "OpenDoorDTMF=6"};
    // An empty argument leaves the line out of the text altogether rather than writing a key
    // without a value.
    if (!allow.empty())
        sip.push_back("SIPAllowMakeCall=" + allow);
    if (!mainHangUp.empty())
        sip.push_back("HangUpDTMF=" + mainHangUp);
    // The first block gives doors 1 to 3 in this order; door 0 is the main door from the SIP
    // lines. The second block gives the switches, of which Dark has no code.
    return CConfigTextBuilder()
        .Sip(sip)
        .Block({{"DoorName=Gate", "MSN=17", "DoorMSN=1017", "AnswerDoorDTMF=1", "OpenDoorDTMF=#7", "HangUpDTMF=9"},
                {"DoorName=Side", "MSN=18", "OpenDoorDTMF=2"},
                {"DoorName=R\xC3\xBC" "ck & Co", "MSN=19"}})
        .Block({{"Light=SwitchDTMF=*1"}, {"Pump=x=1;SwitchDTMF=*2"}, {"Dark=x=1"}})
        .Text();
}

// Puts a real model and a real configuration between the fake window and a recording control. Both
// log into the same text, so a test sees their lines in the order they came. The model gets the
// address of phonePtr, so a test can take the control away later by setting the pointer to null.
class CallModel : public ::testing::Test {
protected:
    void Configure(const std::string& text)
    {
        // Other parse results than a refusal are accepted here. ASSERT leaves just this helper, so
        // after a failure the test body itself goes on. The log is emptied below so that tests
        // compare nothing but the lines of their own steps.
        ASSERT_NE(config.ParseConfigurationBlocks(text), ZV_CONFIG_REFUSED) << log;
        config.ParseDoorConfiguration();
        log.clear();
    }
    void SetUp() override
    {
        // The surface is 400 wide; green, red and plus are 120, 100 and 30. The positions the
        // tests expect are worked out from these numbers.
        model.SetGeometry(400, 120, 100, 30);
    }
    // The model in state with the account registered; the recording starts empty.
    void Enter(LONG state, SHORT door = 0)
    {
        // Outside a call this report puts the model in idle, which is all that state 1 needs.
        // During a call it keeps the call's state, so a test that loops must send OnCallIdle
        // before it enters again.
        model.OnSIPRegStatus(1);
        // Door 0 is reached by a caller without a number, the others by their MSN: Enter(3, 1)
        // offers a call from sip:17@h and connects it.
        if (state == 2 || state == 3)
            model.OnCallOffered(0, door ? "sip:" + config.Doors()[(size_t)door].MSN + "@h" : "sip:@h", "sip:100@h");
        if (state == 3)
            model.OnCallConnected(0);
        // An offered call defers restoring the window and redrawing the cameras. Run now and
        // cleared below, they do not turn up among the test's own steps.
        host.RunDeferred();
        // Also outlasts the five seconds of the status text, so no timer is pending when the test
        // begins.
        Advance(5000);  // an answer code goes out
        phone.calls.clear();
        log.clear();
        host.steps.clear();
    }
    // Goes from one due time to the next instead of jumping to the end, so each timer runs at its
    // own moment. With characters due after 500 and 1000 ms, Advance(3000) stops at 500, at 1000
    // and then at 3000. With no timer set it goes straight to the end.
    void Advance(int64_t ms)
    {
        int64_t end = host.now + ms;
        while (host.now < end) {
            host.now = std::min(end, model.NextDue().value_or(end));
            model.RunTimers();
        }
    }
    std::vector<std::string> Lines() const
    {
        // Relies on each line ending in a newline, as both log callbacks write it. Without one,
        // find would give npos and p would wrap round to 0.
        std::vector<std::string> lines;
        for (size_t p = 0; p < log.size();) {
            size_t e = log.find('\n', p);
            lines.push_back(log.substr(p, e - p));
            p = e + 1;
        }
        return lines;
    }

    // The model is built from the members above it, so it has to stay the last one: they are then
    // constructed before it and destroyed after it.
    CFakeCallHost host;
    CRecordingDispatch phone;
    IDispatch* phonePtr = &phone;
    std::string log;
    CConfiguration config{[this](const std::string& l) { log += l + "\n"; }};
    CCallModel model{host, &phonePtr, config, [this](const std::string& l) { log += l + "\n"; }};
};

// A number counts as true when it is not zero, also a negative or fractional one, and the word
// True is matched without regard to case. A number with a letter behind it, such as 1x, is no
// number and gives false, like other words and the empty text.
TEST_F(CallModel, AllowTextAsBoolean)
{
    struct Case {
        const char* text;
        bool allow;
    } cases[] = {{"1", true}, {"True", true}, {"tRUE", true}, {"-2", true}, {"0.5", true}, {"0", false},
                 {"False", false}, {"", false}, {"x", false}, {"1x", false}, {"yes", false}};
    for (const Case& c : cases)
        EXPECT_EQ(CCallModel::AllowText(c.text), c.allow) << c.text;
}

// Idle: the green button shows, centred, only with the account registered, calls allowed and at
// least one door; the red one never.
TEST_F(CallModel, IdleButtonsByRegistrationAllowAndDoors)
{
    struct Case {
        const char* allow;
        int doors;
        bool registered;
        bool green;
    } cases[] = {
        {"1", 2, true, true},    {"True", 1, true, true},  {"", 2, true, false},  {"x", 2, true, false},
        {"1", 0, true, false},   {"1", 2, false, false},   {"True", 0, false, false},
    };
    for (const Case& c : cases) {
        std::vector<CConfigTextBuilder::Entry> doors;
        for (int i = 0; i < c.doors; i++)
            doors.push_back({"DoorName=D" + std::to_string(i), "MSN=" + std::to_string(20 + i)});
        CConfigTextBuilder b;
        // An empty allow text writes the key without a value here, whereas ThreeDoors would drop
        // the line.
        b.Sip({"SIPServerURL=pbx", std::string("SIPAllowMakeCall=") + c.allow});
        // A door block without doors: a text without one would keep the doors in force.
        b.Block(doors.empty() ? std::vector<CConfigTextBuilder::Entry>{{"DoorCameras="}} : doors);
        Configure(b.Text());
        // One model and one configuration go through all the rows, so the expected button must not
        // depend on what the row before left behind.
        model.OnSIPRegStatus(c.registered ? 1 : 0);
        std::string what = std::string(c.allow) + "/" + std::to_string(c.doors) + "/" + (c.registered ? "reg" : "unreg");
        EXPECT_EQ(model.CallState(), "1") << what;
        EXPECT_FALSE(model.Red().visible) << what;
        EXPECT_FALSE(model.Plus().visible) << what;
        EXPECT_EQ(model.Green().visible, c.green) << what;
        if (c.green) {
            EXPECT_EQ(model.Green().caption, "Call Door");
            // A lone green button is centred: (400 - 120) / 2 = 140.
            EXPECT_EQ(model.Green().left, 140);
        }
    }
}

TEST_F(CallModel, OfferedAndConnectedButtonsInTwoLanguages)
{
    Configure(ThreeDoors());
    model.SetLanguage(ZV_LANG_GERMAN);
    model.OnSIPRegStatus(1);
    EXPECT_EQ(model.Green().caption, "T\xC3\xBCrruf");
    model.OnCallOffered(0, "sip:17@h", "x");
    // (400 - 100 - 120 - 10) / 2 = 85: red at 85, green after it and the gap.
    EXPECT_EQ(model.Red(), (ZVCallButton{"Ablehnen", 85, 100, true, true}));
    EXPECT_EQ(model.Green(), (ZVCallButton{"Antworten", 195, 120, true, true}));
    EXPECT_FALSE(model.Plus().visible);
    model.OnCallConnected(0);
    EXPECT_EQ(model.Red().caption, "Auflegen");
    // The literal is split because f is a hex digit and would be read as part of the \x96 escape.
    EXPECT_EQ(model.Green().caption, "T\xC3\xBCre \xC3\x96" "ffnen");
    // The plus button touches the green one without a gap: 195 + 120 = 315.
    EXPECT_EQ(model.Plus(), (ZVCallButton{"+", 315, 30, true, true}));

    model.SetLanguage(ZV_LANG_ENGLISH);
    // UpdateButtons sets a state's buttons without an event of the control. Going back from 3 to 2
    // must also take the plus button away again.
    model.UpdateButtons(2);
    EXPECT_EQ(model.Green().caption, "Answer");
    EXPECT_EQ(model.Red().caption, "Decline");
    EXPECT_FALSE(model.Plus().visible);
    model.UpdateButtons(3);
    EXPECT_EQ(model.Green().caption, "Open Door");
    EXPECT_EQ(model.Red().caption, "Cancel");
}

TEST_F(CallModel, NoDoorsDisablesAnswerAndNoSwitchesNoPlus)
{
    Configure(CConfigTextBuilder().Sip({"SIPServerURL=pbx", "SIPAllowMakeCall=1"}).Text());
    model.OnSIPRegStatus(1);
    EXPECT_FALSE(model.Green().visible);
    model.OnCallOffered(0, "sip:17@h", "x");
    // With no door configured the answer button keeps its place but is disabled, while the red one
    // still shows so that the call can be declined.
    EXPECT_TRUE(model.Green().visible);
    EXPECT_FALSE(model.Green().enabled);
    EXPECT_TRUE(model.Red().visible);
    model.OnCallConnected(0);
    EXPECT_FALSE(model.Plus().visible);
    // An odd remainder is cut: (401 - 100 - 120 - 10) / 2 = 85.
    model.SetGeometry(401, 120, 100, 30);
    model.UpdateButtons(3);
    EXPECT_EQ(model.Red().left, 85);
    // A state outside 1..3 records itself and hides the plus button only.
    model.UpdateButtons(7);
    EXPECT_EQ(model.CallState(), "7");
    EXPECT_TRUE(model.Red().visible);
}

TEST_F(CallModel, ClicksBeforeTheFirstUpdateDoNothing)
{
    Configure(ThreeDoors());
    // The state is still the empty text because neither a registration report nor a call event has
    // come. Enter would end that condition, so this test does without it.
    EXPECT_EQ(model.CallState(), "");
    model.GreenButton_Click();
    model.RedButton_Click();
    EXPECT_TRUE(phone.calls.empty());
    EXPECT_TRUE(host.steps.empty());
}

// Each click in each state, with the calls the control gets (the DTMF ones after the queue ran).
TEST_F(CallModel, ClicksByStateAndDoor)
{
    // Calls and steps are compared whole, so an extra call or step fails a row just as a missing
    // one does. A code of two characters is expected as two calls, and a hang-up code comes before
    // the hang up, because the door could not hear it afterwards.
    struct Case {
        const char* name;
        std::string config;
        LONG state;
        SHORT door;
        bool green;  // else red
        std::vector<ZVRecordedCall> calls;
        std::vector<std::string> steps;
    } cases[] = {
        {"idle, three doors: the list", ThreeDoors(), 1, 0, true, {}, {"door list"}},
        {"idle, red does nothing", ThreeDoors(), 1, 0, false, {}, {}},
        {"offered: answer", ThreeDoors(), 2, 1, true, {kAnswer}, {}},
        {"offered: decline", ThreeDoors(), 2, 1, false, {kHangUp}, {}},
        {"connected to Gate: open", ThreeDoors(), 3, 1, true, {Dtmf("#"), Dtmf("7")}, {}},
        {"connected to Gate: its hang-up code", ThreeDoors(), 3, 1, false, {Dtmf("9"), kHangUp}, {}},
        {"connected to Side: no main code, hang up", ThreeDoors(), 3, 2, false, {kHangUp}, {}},
        {"connected to Side: the main door's code", ThreeDoors("1", "*0"), 3, 2, false,
         {Dtmf("*"), Dtmf("0"), kHangUp}, {}},
        {"connected to Rear: no open code", ThreeDoors(), 3, 3, true, {}, {}},
        {"connected to the main door: its code", ThreeDoors(), 3, 0, true, {Dtmf("6")}, {}},
    };
    for (const Case& c : cases) {
        Configure(c.config);
        Enter(c.state, c.door);
        // Makes sure that Enter reached the row's door before the click is judged; a wrong door
        // would send another door's code.
        ASSERT_EQ(model.CurrentDoor(), c.door) << c.name;
        if (c.green)
            model.GreenButton_Click();
        else
            model.RedButton_Click();
        // Long enough for the slowest row: * at 500 ms, 0 at 1000, and the pause with the hang up
        // at 1500.
        Advance(3000);
        EXPECT_EQ(phone.calls, c.calls) << c.name;
        EXPECT_EQ(host.steps, c.steps) << c.name;
        // Ends the call so that the next row's Enter starts from idle, and runs the redraw it
        // defers.
        model.OnCallIdle(0);
        host.RunDeferred();
    }
}

TEST_F(CallModel, HangUpCodesAreLoggedWithTheirPause)
{
    Configure(ThreeDoors("1", "*0"));
    Enter(3, 1);
    model.RedButton_Click();
    // The 9 goes out at 500 ms. The P added to the code takes the next slot, so the hang up has to
    // wait until 1000 ms and gives the door time to hear the code.
    Advance(500);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("9")}));
    Advance(500);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("9"), kHangUp}));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Send DTMF HangUp=9 with hang up", "SendDTMF 9P", "SendDTMF 9",
                                                 "DTMF Pause", "----Send hang up"}));
    model.OnCallIdle(0);
    Enter(3, 2);
    model.RedButton_Click();
    // Side has no hang-up code of its own, so the main door's *0 is sent and the log line says
    // System.
    EXPECT_EQ(Lines()[0], "Send DTMF System HangUp=*0 with hang up");
}

// The green button in idle with one listed door or none: the number, or "50" for an empty one.
TEST_F(CallModel, IdleGreenButtonCallsTheOnlyDoor)
{
    // The rows without a door block stand first on purpose of their result: after a row with
    // doors, a text without a block would keep those doors. The last row has two doors with the
    // same number, which count as one list entry, so the number is called at once and no list
    // opens.
    struct Case {
        const char* name;
        std::string config;
        std::string called;
    } cases[] = {
        {"no door: the main door's number",
         CConfigTextBuilder().Sip({"SIPServerURL=pbx", "SIPAllowMakeCall=1", "MainDoorMSN=10"}).Text(), "10"},
        {"no door, no main number", CConfigTextBuilder().Sip({"SIPServerURL=pbx"}).Text(), "50"},
        {"one door", CConfigTextBuilder().Sip({"SIPServerURL=pbx"}).Block({{"DoorName=A", "MSN=17"}}).Text(), "17"},
        {"one door without number",
         CConfigTextBuilder().Sip({"SIPServerURL=pbx"}).Block({{"DoorName=A", "MSN="}}).Text(), "50"},
        {"two doors, one number",
         CConfigTextBuilder().Sip({"SIPServerURL=pbx"}).Block({{"DoorName=A", "MSN=17"}, {"DoorName=B", "MSN=17"}}).Text(),
         "17"},
    };
    for (const Case& c : cases) {
        Configure(c.config);
        Enter(1);
        // The handler is called directly, which works even where the button is hidden, as in the
        // first row with its empty door list.
        model.GreenButton_Click();
        EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{MakeCall(c.called)})) << c.name;
        EXPECT_EQ(Lines().at(0), "CallDoor(" + c.called + ")") << c.name;
    }
}

// A door is found by its DoorMSN or MSN; no match keeps title and door; an empty number places
// no call to "<sip:>".
TEST_F(CallModel, CallDoorMatchesDoorMSNThenMSN)
{
    Configure(ThreeDoors());
    Enter(1);
    model.CallDoor("1017");
    EXPECT_EQ(model.CurrentDoor(), 1);
    EXPECT_EQ(model.DoorTitle(), U"call door Gate");
    EXPECT_TRUE(model.DoorTitleVisible());
    model.CallDoor("19");
    EXPECT_EQ(model.CurrentDoor(), 3);
    EXPECT_EQ(model.DoorTitle(), U"call door R\u00FCck & Co");
    // An unknown number is still dialled, as the third recorded call below shows; it just leaves
    // Rear as the current door.
    model.CallDoor("99");
    EXPECT_EQ(model.CurrentDoor(), 3);
    EXPECT_EQ(model.DoorTitle(), U"call door R\u00FCck & Co");
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{MakeCall("1017"), MakeCall("19"), MakeCall("99")}));
    // The main door (record 0, number 10) is not searched.
    model.CallDoor("10");
    EXPECT_EQ(model.CurrentDoor(), 3);

    phone.calls.clear();
    log.clear();
    // Unlike an unknown number, an empty one resets the door to 0 and hides the title.
    model.CallDoor("");
    EXPECT_TRUE(phone.calls.empty());
    EXPECT_EQ(model.CurrentDoor(), 0);
    EXPECT_FALSE(model.DoorTitleVisible());
    EXPECT_EQ(Lines(), (std::vector<std::string>{"CallDoor()", "CallDoor: no number, no call placed"}));
}

TEST_F(CallModel, SwitchSendsItsCodeInOneCall)
{
    Configure(ThreeDoors());
    Enter(1);  // whatever the state
    // Switch takes a list entry's whole tag: the name, an equals sign and the list. The code is
    // the list's SwitchDTMF value, wherever it stands, so the Pump entry gives *2 although x=1
    // comes first.
    model.Switch("Light=SwitchDTMF=*1");
    model.Switch("Pump=x=1;SwitchDTMF=*2");
    model.Switch("Dark=x=1");
    model.Switch("Light");  // no "=": the whole tag is the list, without a code
    // No time has passed since the clicks, so the codes went straight to the control and not
    // through the paced queue, which would also have split them into single characters.
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("*1"), Dtmf("*2")}));
    EXPECT_EQ(Lines(), (std::vector<std::string>{"Switch( DTMF=*1)", "Switch( DTMF=*2)", "Switch( DTMF=)",
                                                 "Switch( DTMF=)"}));
}

TEST_F(CallModel, PickListsAndTheirRows)
{
    Configure(ThreeDoors());
    Enter(1);
    model.GreenButton_Click();
    ASSERT_EQ(host.steps, (std::vector<std::string>{"door list"}));
    // A row's tag is the door's MSN and not its DoorMSN: Gate carries 17 although it also has
    // 1017.
    EXPECT_EQ(host.list, (std::vector<ZVPickEntry>{{U"Gate", "17"}, {U"Side", "18"}, {U"R\u00FCck & Co", "19"}}));
    model.DoorStation_Click(host.list[1].tag);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{MakeCall("18")}));
    EXPECT_EQ(model.DoorTitle(), U"call door Side");

    Enter(3, 1);
    model.GreenButtonPlus_Click();
    // The row shows the name before the first equals sign, while the tag keeps the whole entry,
    // because Switch_Click has to find the code in it. Dark is listed although it has no code to
    // send.
    EXPECT_EQ(host.list, (std::vector<ZVPickEntry>{{U"Light", "Light=SwitchDTMF=*1"},
                                                   {U"Pump", "Pump=x=1;SwitchDTMF=*2"},
                                                   {U"Dark", "Dark=x=1"}}));
    model.Switch_Click(host.list[1].tag);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("*2")}));
}

// Starts each test in a connected call with an empty queue and no pending timer, so the calls and
// times seen are those of the test's own codes.
class DtmfQueue : public CallModel {
protected:
    void SetUp() override
    {
        CallModel::SetUp();
        Configure(ThreeDoors());
        Enter(3, 3);  // Rear: no answer code
    }
    // The control's calls with the milliseconds since start at which each came.
    struct Timed {
        int64_t at;
        ZVRecordedCall call;
        bool operator==(const Timed&) const = default;
    };
    // Works like Advance but stamps the calls: after each timer run, those added since the last
    // look get the current offset from the start. Calls recorded before RunFor are left out
    // through seen.
    std::vector<Timed> RunFor(int64_t ms)
    {
        std::vector<Timed> timed;
        int64_t start = host.now;
        size_t seen = phone.calls.size();
        int64_t end = host.now + ms;
        while (host.now < end) {
            host.now = std::min(end, model.NextDue().value_or(end));
            model.RunTimers();
            for (; seen < phone.calls.size(); seen++)
                timed.push_back({host.now - start, phone.calls[seen]});
        }
        return timed;
    }
};

TEST_F(DtmfQueue, DigitsPauseAndHangUpOnTheClock)
{
    // The first character waits 500 ms too. The P uses up the third slot, and the hang up follows
    // in that same tick, at 1500 and not at 2000.
    model.SendDTMF("12P", true);
    auto timed = RunFor(5000);
    ASSERT_EQ(timed.size(), 3u);
    EXPECT_EQ(timed[0].at, 500);
    EXPECT_EQ(timed[0].call, Dtmf("1"));
    EXPECT_EQ(timed[1].at, 1000);
    EXPECT_EQ(timed[1].call, Dtmf("2"));
    EXPECT_EQ(timed[2].at, 1500);
    EXPECT_EQ(timed[2].call, kHangUp);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"SendDTMF 12P", "SendDTMF 1", "SendDTMF 2", "DTMF Pause",
                                                 "----Send hang up"}));
    EXPECT_FALSE(model.NextDue());
}

TEST_F(DtmfQueue, EveryCharacterButPausesGoesOutUnchanged)
{
    // P and p are both pauses of one slot. The characters *, # and a go out at 500, 1000 and 1500,
    // the pauses take 2000 and 2500, and the 9 follows at 3000.
    model.SendDTMF("*#aPp9", false);
    auto timed = RunFor(10000);
    std::vector<ZVRecordedCall> calls;
    for (size_t i = 0; i < timed.size(); i++) {
        calls.push_back(timed[i].call);
        if (i) {
            // At least, not exactly, 500 ms: the two pauses stretch the gap before the 9 to 1500.
            EXPECT_GE(timed[i].at - timed[i - 1].at, 500);
        }
    }
    EXPECT_EQ(calls, (std::vector<ZVRecordedCall>{Dtmf("*"), Dtmf("#"), Dtmf("a"), Dtmf("9")}));
    EXPECT_EQ(timed.back().at, 3000);
}

// A late timer (the window was busy) never sends two characters closer than 500 ms.
TEST_F(DtmfQueue, ALateTickDoesNotCatchUp)
{
    model.SendDTMF("123", false);
    // Moved by hand, because RunFor would stop at the due time of 500. Three slots have gone by at
    // 1700, yet one timer run sends one character, and the next is due a full 500 ms after this
    // run.
    host.now += 1700;
    model.RunTimers();
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("1")}));
    EXPECT_EQ(model.NextDue(), host.now + 500);
}

TEST_F(DtmfQueue, ASecondCodeReplacesTheFirstAndItsHangUp)
{
    model.SendDTMF("1234", true);
    RunFor(700);  // "1" went out at 500
    phone.calls.clear();
    // The new code starts its own wait: asked for at 700, the 5 goes out at 1200, which is 500 in
    // timed. The rest of the first code, 234, and its hang up must not appear.
    model.SendDTMF("56", false);
    auto timed = RunFor(3000);
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_EQ(timed[0], (Timed{500, Dtmf("5")}));
    EXPECT_EQ(timed[1], (Timed{1000, Dtmf("6")}));
}

TEST_F(DtmfQueue, NothingQueuedOutsideAConnectedCallOrForAnEmptyCode)
{
    model.SendDTMF("", true);
    EXPECT_FALSE(model.NextDue());
    EXPECT_FALSE(model.DTMFHangUp());
    // An empty code with hang-up asked for does not arm a running queue's hang-up either.
    model.SendDTMF("12", false);
    model.SendDTMF("", true);
    RunFor(3000);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("1"), Dtmf("2")}));

    for (LONG state : {1, 2}) {
        phone.calls.clear();
        // Takes the model out of the connected state without ending the call through an event. The
        // request is still logged, but nothing is queued and no hang up is noted.
        model.UpdateButtons(state);
        log.clear();
        model.SendDTMF("34", true);
        EXPECT_EQ(Lines(), (std::vector<std::string>{"SendDTMF 34"}));
        RunFor(3000);
        EXPECT_TRUE(phone.calls.empty()) << state;
        EXPECT_FALSE(model.DTMFHangUp());
    }
}

// The queue belongs to its call: when the call ends its rest and its hang-up are dropped, so a
// door that calls right after is not hung up.
TEST_F(DtmfQueue, TheCallEndingMidQueueDropsTheRest)
{
    model.SendDTMF("9P", true);
    // The 9 went out at 500 and the P is due at 1000, so at 600 the pause and the hang up are
    // still waiting when the call ends.
    RunFor(600);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("9")}));
    model.OnCallIdle(0);
    EXPECT_EQ(model.DTMFQueue(), "");
    model.OnCallOffered(0, "sip:18@h", "x");
    RunFor(3000);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("9")}));
    EXPECT_NE(log.find("DTMF dropped (the call is no longer connected): P and the hang up"), std::string::npos) << log;
}

TEST_F(DtmfQueue, AFailingTickEmptiesTheQueueButStillHangsUp)
{
    model.SendDTMF("123", true);
    // The control now fails each call but still records it, so the attempt to send 1 is seen. The
    // 2 and 3 are dropped, and the hang up is tried in the same tick at 500 instead of being lost
    // with them.
    phone.fail = true;
    auto timed = RunFor(3000);
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_EQ(timed[0], (Timed{500, Dtmf("1")}));
    EXPECT_EQ(timed[1], (Timed{500, kHangUp}));
    // Without a control each tick fails the same way; nothing crashes.
    phonePtr = nullptr;
    model.SendDTMF("45", false);
    RunFor(3000);
    EXPECT_FALSE(model.NextDue());
}

// The number lies between the last colon before the @ and the @ itself, so sips:a:b@h gives b.
// When the colon or the @ is absent, as in 17@h or tel:17, the result is empty, and so it is when
// nothing stands between them.
TEST_F(CallModel, CallerNumbers)
{
    struct Case {
        const char* caller;
        const char* number;
    } cases[] = {{"sip:17@h", "17"},         {"\"Gate\" <sip:17@h>", "17"}, {"17", ""},
                 {"sip:@h", ""},             {"tel:17", ""},                {"@h", ""},
                 {"17@h", ""},               {"sips:a:b@h", "b"},           {"", ""}};
    for (const Case& c : cases)
        EXPECT_EQ(CCallModel::CallerNumber(c.caller), c.number) << c.caller;
}

// An offered call finds its door, turns the buttons, and brings the window up with that door's
// cameras once the handler has returned.
TEST_F(CallModel, OfferedEventTitlesTheDoorAndRestoresTheWindow)
{
    // The field before names a door called beforehand. It leaves its title and index behind, which
    // lets a row show whether the offered call replaces them, keeps both, or keeps the title while
    // the door goes back to 0.
    struct Case {
        const char* caller;
        SHORT before;
        SHORT door;
        const char32_t* title;
    } cases[] = {
        {"sip:19@h", 0, 3, U"call door R\u00FCck & Co"},
        {"\"Gate\" <sip:17@h>", 0, 1, U"call door Gate"},
        {"\"Gate\" <sip:1017@h>", 0, 1, U"call door Gate"},
        {"17", 3, 0, U"call door R\u00FCck & Co"},   // no number: main door, title as it was
        {"tel:17", 3, 0, U"call door R\u00FCck & Co"},
        {"sip:@h", 3, 0, U"call door R\u00FCck & Co"},
        {"sip:55@h", 3, 3, U"call door R\u00FCck & Co"},  // no match: all as it was
    };
    Configure(ThreeDoors());
    for (const Case& c : cases) {
        Enter(1);
        if (c.before)
            model.CallDoor(config.Doors()[(size_t)c.before].MSN);
        host.steps.clear();
        model.OnCallOffered(0, c.caller, "sip:100@h");
        // The status line shows the caller's text as it came, also where no number could be taken
        // from it.
        EXPECT_EQ(model.StatusText(), std::string("LINE has a new call. Caller: ") + c.caller + " Callee: sip:100@h");
        EXPECT_EQ(model.CallState(), "2") << c.caller;
        EXPECT_EQ(model.CurrentDoor(), c.door) << c.caller;
        EXPECT_EQ(model.DoorTitle(), c.title) << c.caller;
        EXPECT_TRUE(model.DoorTitleVisible());
        EXPECT_TRUE(host.steps.empty()) << "runs after the handler";
        host.RunDeferred();
        EXPECT_EQ(host.steps, (std::vector<std::string>{"restore", "cameras"})) << c.caller;
        model.OnCallIdle(0);
        host.RunDeferred();
    }
}

TEST_F(CallModel, ConnectedEventSendsTheAnswerCode)
{
    Configure(ThreeDoors());
    struct Case {
        const char* caller;
        std::vector<ZVRecordedCall> calls;
    } cases[] = {{"sip:17@h", {Dtmf("1")}}, {"sip:18@h", {}}, {"anonymous", {Dtmf("5")}}};
    // Side has no answer code, so nothing is sent. A caller without a number counts as the main
    // door, whose code 5 comes from the SIP lines.
    for (const Case& c : cases) {
        Enter(1);
        model.OnCallOffered(0, c.caller, "x");
        model.OnCallConnected(0);
        EXPECT_EQ(model.StatusText(), "LINE call connected!");
        EXPECT_EQ(model.CallState(), "3");
        // A single digit is due after 500 ms; the longer wait also shows that nothing follows it.
        Advance(2000);
        EXPECT_EQ(phone.calls, c.calls) << c.caller;
        model.OnCallIdle(0);
    }
}

TEST_F(CallModel, StatusTextsOfTheEvents)
{
    Configure(ThreeDoors());
    struct Case {
        std::function<void(CCallModel&)> event;
        const char* text;
    } cases[] = {
        {[](CCallModel& m) { m.OnCallDialing(0); }, "LINE Dialing out..."},
        {[](CCallModel& m) { m.OnCallRinging(0); }, "LINE Dialing out..., remote is ringing!"},
        {[](CCallModel& m) { m.OnCallIdle(0); }, "Line Idle"},
        {[](CCallModel& m) { m.OnPhoneReady(1); }, "Line Idle"},
        {[](CCallModel& m) { m.OnSIPRegStatus(1); }, "SIP account is registered!"},
        {[](CCallModel& m) { m.OnSIPRegStatus(0); }, "SIP account is not registered, or there is no SIP account!"},
    };
    for (const Case& c : cases) {
        c.event(model);
        EXPECT_EQ(model.StatusText(), c.text);
    }
    // Dialing and ringing leave an outgoing call idle.
    Enter(1);
    model.CallDoor("17");
    model.OnCallDialing(0);
    model.OnCallRinging(0);
    EXPECT_EQ(model.CallState(), "1");
    // CallDoor chose the door, and the progress events of the outgoing call must not reset it to
    // the main door.
    EXPECT_EQ(model.CurrentDoor(), 1);
}

TEST_F(CallModel, IdleAndReadyResetTheDoor)
{
    Configure(ThreeDoors());
    Enter(3, 1);
    model.OnCallIdle(0);
    EXPECT_EQ(model.CallState(), "1");
    EXPECT_EQ(model.CurrentDoor(), 0);
    EXPECT_FALSE(model.DoorTitleVisible());
    EXPECT_EQ(model.Green().caption, "Call Door");
    EXPECT_FALSE(model.Red().visible);
    host.RunDeferred();
    // Enter emptied the steps, so this redraw belongs to the idle event. Unlike an offered call, a
    // call that ends does not bring the window up.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"cameras"}));
}

// A registration refresh during a call keeps the call's buttons and door.
TEST_F(CallModel, RegistrationReportDuringACallKeepsItsButtons)
{
    Configure(ThreeDoors());
    for (LONG state : {2, 3}) {
        Enter(state, 1);
        // The report is taken in at once, as SIPRegistered shows, but has no effect on the buttons
        // until the call is over.
        model.OnSIPRegStatus(0);
        EXPECT_EQ(model.StatusText(), "SIP account is not registered, or there is no SIP account!");
        EXPECT_FALSE(model.SIPRegistered());
        EXPECT_EQ(model.CallState(), std::to_string(state));
        EXPECT_EQ(model.Red().caption, state == 2 ? "Decline" : "Cancel");
        EXPECT_EQ(model.CurrentDoor(), 1);
        EXPECT_TRUE(model.DoorTitleVisible());
        if (state == 3) {
            // Shows that the door survived inside the model and not just in its title: with door 0
            // the main door's 6 would go out instead of #7.
            model.GreenButton_Click();
            Advance(2000);
            EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("#"), Dtmf("7")})) << "Gate's code, not the main door's";
        }
        // The call ends: idle, and the report read then hides the buttons.
        model.OnCallIdle(0);
        EXPECT_FALSE(model.Green().visible);
    }
}

// Another channel's events (a second caller while channel 0 is busy) change nothing.
TEST_F(CallModel, EventsOfAnotherChannelAreIgnored)
{
    Configure(ThreeDoors());
    Enter(3, 1);
    std::string status = model.StatusText();
    model.OnCallOffered(1, "sip:18@h", "x");
    model.OnCallRinging(1);
    model.OnCallDialing(1);
    model.OnCallConnected(1);
    EXPECT_EQ(model.CallState(), "3");
    EXPECT_EQ(model.CurrentDoor(), 1);
    EXPECT_EQ(model.Red().caption, "Cancel");
    // "Cancel" still ends the connected call with its code, not a decline of channel 1.
    model.RedButton_Click();
    // Sent while the 9 is still queued. The same event for channel 0 would drop the queue, and
    // both the code and the hang up expected below would be missing.
    model.OnCallIdle(1);
    EXPECT_EQ(model.CallState(), "3");
    Advance(2000);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{Dtmf("9"), kHangUp}));
    EXPECT_EQ(model.StatusText(), status);
    // An offered or idle call of channel 0 would have deferred work here; for the other channel
    // neither the window nor the cameras are touched.
    EXPECT_TRUE(host.deferred.empty());
    EXPECT_NE(log.find("OnCallOffered of channel 1 ignored"), std::string::npos) << log;
    EXPECT_NE(log.find("OnCallIdle of channel 1 ignored"), std::string::npos) << log;
}

TEST_F(CallModel, StatusLineClearsFiveSecondsAfterTheLastText)
{
    model.ShowStatus("first");
    Advance(3000);
    model.ShowStatus("second");
    // The second text came at 3000 and restarts the five seconds, so the line clears at 8000 and
    // not at 5000. The checks stand at 7999 and at 8000.
    Advance(4999);
    EXPECT_EQ(model.StatusText(), "second");
    Advance(1);
    EXPECT_EQ(model.StatusText(), "");
    EXPECT_FALSE(model.NextDue());
}

TEST_F(CallModel, StatusTextsAreBoundedAndOneLine)
{
    model.OnCallOffered(0, "sip:17@h\r\nX: y", "x");
    // Carriage return and line feed become the visible texts \x0D and \x0A, four characters each,
    // so a caller's text cannot break the line.
    EXPECT_EQ(model.StatusText(), "LINE has a new call. Caller: sip:17@h\\x0D\\x0AX: y Callee: x");
    model.OnCallOffered(0, std::string(300, 'a'), "x");
    EXPECT_EQ(model.StatusText().size(), ZV_STATUS_TEXT_MAX);
    // A multi-byte character or an escape across the limit is left out whole.
    std::string prefix = "LINE has a new call. Caller: ";
    // The prefix and the letters leave one byte free, and the character needs two in UTF-8. It is
    // dropped whole, so the text ends one byte short of the limit.
    model.OnCallOffered(0, std::string(ZV_STATUS_TEXT_MAX - prefix.size() - 1, 'a') + "\xC3\xBC", "x");
    EXPECT_EQ(model.StatusText().size(), ZV_STATUS_TEXT_MAX - 1);
    // Two bytes are free here, but the control character turns into a four-character escape. No
    // part of it is kept, and the text ends two bytes short.
    model.OnCallOffered(0, std::string(ZV_STATUS_TEXT_MAX - prefix.size() - 2, 'a') + "\x01", "x");
    EXPECT_EQ(model.StatusText().size(), ZV_STATUS_TEXT_MAX - 2);
}

}  // namespace
