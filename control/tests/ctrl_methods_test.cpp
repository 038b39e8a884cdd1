// The control's methods as a host calls them: by name, late bound, each with its effect on the
// panel, the configuration queue and the configuration store.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ZVConfig.h"
#include "ctrl_test_util.h"

namespace {

using Lines = std::vector<std::string>;

TEST(CtrlDispatch, EachNameHasItsDispid)
{
    IDispatch* d = nullptr;
    {
        // The control already has its panel when CreateInstance returns, so the recording factory
        // needs to be in place just for the creation and is put back before the names are asked
        // for.
        QuorvelPanelFactory previous = QuorvelSetPanelFactory(&ZVMakeRecordingPanel);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllGetClassObject(CLSID_QuorvelCtrl, IID_IClassFactory, (void**)&factory), S_OK);
        // Asks for the dispatch interface by its own id, where the fixture's Create asks for
        // IID_IDispatch.
        ASSERT_EQ(factory->CreateInstance(nullptr, DIID__DQuorvel, (void**)&d), S_OK);
        factory->Release();
        QuorvelSetPanelFactory(previous);
    }
    // Twenty rows for nineteen methods: the last repeats MakeCall in lower case, since names are
    // matched without regard to case and must give the same id.
    struct {
        const char* name;
        DISPID id;
    } names[] = {
        {"SetConfigValue", 1},       {"Restart", 2},           {"SetZone", 3},         {"MakeCall", 4},
        {"HungupCall", 5},           {"AnswerCall", 6},        {"HoldCall", 7},        {"TransferCall", 8},
        {"SendDTMF", 9},             {"EnableConference", 10}, {"EnableDND", 11},      {"EnableAutoAnswer", 12},
        {"SetSpeakerVolume", 13},    {"SetMicrophoneVolume", 14}, {"MuteSpeaker", 15}, {"MuteMicrophone", 16},
        {"Start", 17},               {"Stop", 18},             {"AboutBox", -552},     {"makecall", 4},
    };
    for (const auto& n : names) {
        DISPID id = 0;
        const char* list[] = {n.name};
        EXPECT_EQ(d->GetIDsOfNames(IID_NULL, list, 1, 0, &id), S_OK) << n.name;
        EXPECT_EQ(id, n.id) << n.name;
    }
    DISPID id = 0;
    const char* unknown[] = {"Dial"};
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
    // Ids 1 to 18 plus AboutBox. A method added to the table needs a new count here as well as a
    // row above.
    EXPECT_EQ(QuorvelDispatchTable().memberCount, 19u);
    EXPECT_STREQ(QuorvelDispatchTable().doc, "Dispatch interface for Quorvel Control");
    EXPECT_EQ(QuorvelEventTable().memberCount, 12u);
    EXPECT_STREQ(QuorvelEventTable().doc, "Event interface for Quorvel Control");
    // Parameters by name, as the type library names them.
    const char* withParams[] = {"MakeCall", "ChanID", "CalledNum", "CallerNum"};
    // The first id is the method's; the others are parameter positions counted from zero, so
    // ChanID is 0, CalledNum 1 and CallerNum, in ids[3], 2.
    DISPID ids[4] = {};
    EXPECT_EQ(d->GetIDsOfNames(IID_NULL, withParams, 4, 0, ids), S_OK);
    EXPECT_EQ(ids[3], 2);
    d->Release();
}

class CtrlMethods : public ZVCtrlTest {};

// Each row: calls made after the engine started (or before, when `started` is false), what the
// panel then did, and the value the store holds for a key afterwards.
TEST_F(CtrlMethods, EachMethodReachesItsTarget)
{
    struct Case {
        const char* what;
        bool started;
        // The rows' lambdas capture nothing and get the fixture as an argument, which works
        // because its helpers are public.
        std::function<void(CtrlMethods*)> call;
        Lines panel;
    } cases[] = {
        {"volume / 100", true, [](CtrlMethods* t) { t->Call("SetSpeakerVolume", {S(50)}); },
         {"SetSpeakerVolume 0.5"}},
        {"above 100 passed on", true, [](CtrlMethods* t) { t->Call("SetSpeakerVolume", {S(150)}); },
         {"SetSpeakerVolume 1.5"}},
        {"microphone", true, [](CtrlMethods* t) { t->Call("SetMicrophoneVolume", {S(25)}); },
         {"SetMicrophoneVolume 0.25"}},
        {"mutes not 0", true,
         [](CtrlMethods* t) {
             // Any value but 0 mutes: 7 arrives at the panel as true, not as a number.
             t->Call("MuteSpeaker", {L(7)});
             t->Call("MuteMicrophone", {L(0)});
         },
         {"MuteSpeaker on", "MuteMicrophone off"}},
        {"conference", true, [](CtrlMethods* t) { t->Call("EnableConference", {L(1)}); }, {"EnableConference on"}},
        {"call operations", true,
         [](CtrlMethods* t) {
             // Arguments stand in the method's own order; Call reverses them, because DISPPARAMS
             // holds the last argument first.
             t->Call("MakeCall", {L(2), B("1001"), B("2002")});
             t->Call("AnswerCall", {L(3)});
             t->Call("HoldCall", {L(3)});
             t->Call("TransferCall", {L(3), B("sip:4004@host")});
             t->Call("SendDTMF", {L(3), B("12#")});
             t->Call("HungupCall", {L(3)});
         },
         {"MakeCall 2 1001 2002", "AnswerCall 3", "HoldCall 3", "TransferCall 3 sip:4004@host", "SendDTMF 3 12#",
          "HungupCall 3"}},
        {"a short number converts", true, [](CtrlMethods* t) { t->Call("HoldCall", {S(9)}); }, {"HoldCall 9"}},
        {"nothing before Start", false,
         [](CtrlMethods* t) {
             // The panel exists from creation on, so the empty list shows that the control itself
             // holds these calls back while the engine is not running.
             t->Call("MakeCall", {L(0), B("1001"), B("")});
             t->Call("AnswerCall", {L(0)});
             t->Call("SetSpeakerVolume", {S(50)});
             t->Call("MuteMicrophone", {L(1)});
             t->Call("EnableConference", {L(1)});
         },
         {}},
        {"restart and stop", true,
         [](CtrlMethods* t) {
             // The recording panel still counts as running after Restart, so Stop gets through.
             // Stop then clears that state, and HungupCall leaves no line.
             t->Call("Restart");
             t->Call("Stop");
             t->Call("HungupCall", {L(1)});
         },
         {"Restart", "Stop"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh control for each row keeps one row's running engine out of the next. The first
        // pass releases the one SetUp made, and TearDown releases the last.
        if (ctrl)
            ctrl->Release();
        ctrl = Create();
        ASSERT_NE(ctrl, nullptr);
        if (c.started) {
            ASSERT_EQ(Call("Start"), S_OK);
        }
        // Throws away the "~panel" of the control just released and the "Start" of this one,
        // leaving the row's own lines to compare.
        ZVTestPanelLog().Take();
        c.call(this);
        EXPECT_EQ(ZVTestPanelLog().Take(), c.panel);
    }
}

TEST_F(CtrlMethods, CallMethodsReturnZeroWhateverHappened)
{
    struct {
        const char* name;
        std::vector<VARIANT> args;
        // True for methods that hand back a number. The others leave the result as VariantInit set
        // it, VT_EMPTY.
        bool hasResult;
    } calls[] = {
        {"MakeCall", {L(0), B("1"), B("2")}, true}, {"HungupCall", {L(0)}, true}, {"AnswerCall", {L(0)}, true},
        {"HoldCall", {L(0)}, true}, {"TransferCall", {L(0), B("x")}, true}, {"SendDTMF", {L(0), B("1")}, true},
        {"Restart", {}, true}, {"Start", {}, false}, {"SetZone", {B("Lobby")}, false},
    };
    // Start comes near the end of the table, so the call methods before it run on a stopped engine
    // and still have to answer 0.
    for (auto& c : calls) {
        VARIANT r;
        // Copying the arguments copies the BSTR pointers, not the text, and Call frees them; a
        // row's arguments can therefore be used just once.
        ASSERT_EQ(Call(c.name, c.args, &r), S_OK) << c.name;
        EXPECT_EQ(r.vt, c.hasResult ? VT_I4 : VT_EMPTY) << c.name;
        if (c.hasResult) {
            EXPECT_EQ(r.lVal, 0) << c.name;
        }
    }
    // The dispatch layer's own refusals come before the control sees the call.
    EXPECT_EQ(Call("MakeCall", {L(0)}), DISP_E_BADPARAMCOUNT);
    // 70000 does not fit the 16-bit parameter, whose largest value is 32767, so the conversion
    // fails instead of wrapping.
    EXPECT_EQ(Call("SetSpeakerVolume", {L(70000)}), DISP_E_OVERFLOW);
}

TEST_F(CtrlMethods, ConfigurationIsQueuedCutAndAppliedAtStart)
{
    // Both are longer than a queue entry holds: a key is cut to 127 bytes and a value to 2047.
    const std::string longKey(200, 'k'), longValue(3000, 'v');
    // A key cut inside a two-byte character loses the whole character.
    const std::string utf8Key = std::string(126, 'a') + "\xC3\xA9" + "tail";
    Call("SetConfigValue", {B("zvsrv.sip.port"), B("5062")});
    Call("SetConfigValue", {B(longKey), B(longValue)});
    Call("SetConfigValue", {B(utf8Key), B("x")});
    // A BSTR is read by its length: a zero byte inside ends the C text, not the read.
    Call("SetConfigValue", {B(std::string("a\0b", 3)), B("1")});
    // Before Start the pairs wait in the control's queue, and the panel hears nothing of them.
    EXPECT_EQ(Object()->QueuedConfigs(), 4);
    EXPECT_TRUE(ZVTestPanelLog().Take().empty());
    // The panel's Start pops pairs until the queue is empty and then logs "Start", so the config
    // lines come first, in the order they were set.
    Call("Start");
    // The third key has 126 letters and then a two-byte character. A cut at 127 would keep half of
    // it, so 126 bytes remain.
    Lines expected = {"config zvsrv.sip.port=5062", "config " + longKey.substr(0, 127) + "=" + longValue.substr(0, 2047),
                      "config " + std::string(126, 'a') + "=x", "config a=1", "Start"};
    EXPECT_EQ(ZVTestPanelLog().Take(), expected);
    EXPECT_EQ(Object()->QueuedConfigs(), 0);
}

TEST_F(CtrlMethods, SwitchesGoToTheStoreAtOnce)
{
    struct {
        const char* method;
        LONG arg;
        const char* key;
        const char* value;
    } cases[] = {
        {"EnableDND", 2, "zvsrv.sip.callcontrol.dnd", "1"},
        {"EnableDND", 0, "zvsrv.sip.callcontrol.dnd", "0"},
        {"EnableDND", -1, "zvsrv.sip.callcontrol.dnd", "1"},
        {"EnableAutoAnswer", 1, "zvsrv.sip.callcontrol.auto.answercall", "1"},
        {"EnableAutoAnswer", 0, "zvsrv.sip.callcontrol.auto.answercall", "0"},
    };
    for (const auto& c : cases) {
        // A marker that no switch writes: without it, a row expecting the value already stored
        // would pass even if the call did nothing.
        ZVCfgSetString(c.key, "unset");
        EXPECT_EQ(Call(c.method, {L(c.arg)}), S_OK);
        EXPECT_STREQ(ZVCfgGetString(c.key, ""), c.value) << c.method << " " << c.arg;
    }
    EXPECT_TRUE(ZVTestPanelLog().Take().empty());  // not running: the store, not the panel
}

TEST_F(CtrlMethods, SetZoneRefusesUnsafeNamesAndKeepsTheZone)
{
    // A known zone to fall back on, so that each refusal below can be seen to leave it in place.
    ASSERT_EQ(Call("SetZone", {B("Lobby")}), S_OK);
    ASSERT_EQ(QuorvelGetZone(), "Lobby");
    // Refused are a backslash, control bytes (newline, tab, zero, 0x7F) and a name of 256 bytes.
    // The explicit length of 3 keeps the zero byte inside the string.
    const std::string refused[] = {"a\\b", "..\\..\\x", std::string("a\nb"), std::string("a\0b", 3),
                                   std::string("tab\there"), std::string(256, 'z'), "del\x7f"};
    for (const std::string& name : refused) {
        // A refusal is not reported: the call returns S_OK all the same, and a host learns of it
        // just by reading the zone.
        EXPECT_EQ(Call("SetZone", {B(name)}), S_OK);
        EXPECT_EQ(QuorvelGetZone(), "Lobby") << name;
    }
    // 255 bytes is the longest name taken, one less than the refused one. Spaces and UTF-8 bytes
    // above 0x7F are allowed.
    const std::string accepted[] = {std::string(255, 'z'), "Front Desk", "Zone \xC3\xA9t\xC3\xA9", ""};
    for (const std::string& name : accepted) {
        EXPECT_EQ(Call("SetZone", {B(name)}), S_OK);
        EXPECT_EQ(QuorvelGetZone(), name);
    }
}

TEST_F(CtrlMethods, CallFromAnotherThreadIsRefused)
{
    Call("Start");
    ZVTestPanelLog().Take();
    // Starts as success, so the error checked below must come from the call on the other thread.
    HRESULT hr = S_OK;
    std::thread other([&] {
        hr = Call(ctrl, "MakeCall", {L(1), B("1001"), B("")});
        // The queues are free-threaded; only the methods are the host thread's.
        Object()->QueueCallRinging(1);
    });
    // The join has to come before hr is read, as the other thread writes it without a lock.
    other.join();
    EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
    EXPECT_TRUE(ZVTestPanelLog().Take().empty());
    EXPECT_EQ(Object()->QueuedEvents(), 1);
    // Nor does another thread fire the events.
    int fired = -1;
    // The starting -1 tells a pump that returned 0 from one that never ran. The event stays queued
    // and is fired by the next Pump on the host's thread.
    std::thread pump([&] { fired = Pump(); });
    pump.join();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(Pump(), 1);
}

TEST_F(CtrlMethods, FinalReleaseStopsARunningEngineBeforeThePanelGoes)
{
    Call("Start");
    ZVTestPanelLog().Take();
    // An event still waiting in the queue must not keep the control alive or add to the panel's
    // log.
    Object()->QueueCallRinging(1);
    ctrl->Release();
    // Cleared so that TearDown does not release the destroyed control a second time.
    ctrl = nullptr;
    EXPECT_EQ(ZVTestPanelLog().Take(), (Lines{"Stop", "~panel"}));

    // Not running: nothing to stop.
    ctrl = Create();
    ZVTestPanelLog().Take();
    ctrl->Release();
    ctrl = nullptr;
    EXPECT_EQ(ZVTestPanelLog().Take(), (Lines{"~panel"}));
    // Both controls and their class factories have been released by now; an object still counted
    // would give a result other than S_OK.
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(CtrlMethods, WithoutAWindowSystemTheAboutBoxIsRefused)
{
    // AboutBox itself reports success here; the errors come from the in-place interface below.
    EXPECT_EQ(Call("AboutBox"), S_OK);
    RECT r{0, 0, 10, 10};
    IZVInPlaceObject* inplace = nullptr;
    ASSERT_EQ(ctrl->QueryInterface(IID_IZVInPlaceObject, (void**)&inplace), S_OK);
    // The rectangle is valid, so the null first argument is what gets refused. The control stays
    // inactive, which is why SetObjectRects then fails with E_UNEXPECTED.
    EXPECT_EQ(inplace->InPlaceActivate(nullptr, &r), E_INVALIDARG);
    EXPECT_EQ(inplace->SetObjectRects(&r), E_UNEXPECTED);
    inplace->Release();
}

}  // namespace

namespace {

// The stored colour is a Windows colour value (0x00BBGGRR): red is its low byte.
TEST_F(CtrlMethods, BackgroundColourReadsAsAWindowsColourValue)
{
    // The store keeps the colour as decimal text. 1193046 is 0x123456: red is the low byte 0x56,
    // green 0x34 and blue 0x12, which reads as 0x563412.
    struct {
        const char* stored;
        uint32_t rgb;
    } cases[] = {
        {nullptr, 0xFFFFFF}, {"255", 0xFF0000}, {"65280", 0x00FF00}, {"16711680", 0x0000FF},
        {"1193046", 0x563412},  // 0x123456
    };
    for (const auto& c : cases) {
        // The null row reads the default, white, and has to stay first, because the later rows
        // write the key and do not remove it.
        if (c.stored)
            ZVCfgSetString(QUORVEL_BACKGROUND_COLOR_KEY, c.stored);
        EXPECT_EQ(Object()->BackgroundRGB(), c.rgb) << (c.stored ? c.stored : "unset");
    }
    ZVCfgSetString(QUORVEL_BACKGROUND_COLOR_KEY, "16777215");
    EXPECT_EQ(Object()->DoPropExchange(), 0x10000u);
}

}  // namespace
