// A door's call through the front-end's window with the real control: libquorvel.so registered in
// a temporary store and created by ProgID in the window, its engine on loopback ports found at run
// time, its account at a sipp registrar, and a sipp door (user 17) calling it. The door's audio
// goes to a digit sink of the test that reads the RFC 4733 events: "Answer" sends the door's answer
// code, "Open Door" its opening code, "Cancel" its hang-up code and then the BYE, each character
// 500 ms after the one before.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "OndrelMainFrame.h"
#include "OndrelPhone.h"
#include "config_text_builder.h"
#include "digit_sink.h"
#include "main_frame_test_util.h"
#include "peer_util.h"
#include "sip_peer_procs.h"
#include "zvcomcreate.h"
#include "zvguitest.h"
#include "zvtick.h"

namespace {

using ZVPeer::CPeerProcess;
using ZVPeer::CSippRuns;
using ZVPeer::CTempDir;

// The registrar scenario and the account in the configuration text both take this user and
// password, so the two sides agree. The door also dials the user.
constexpr const char* kUser = "100";
constexpr const char* kPassword = "door-pass";

// Waits on the GUI thread by running the event loop in 10 ms slices, so clicks and timers are
// still handled while the test waits. The condition is tested before the clock: one that already
// holds returns true at once, and the result is false only when a test after the deadline fails.
bool LoopUntil(const std::function<bool()>& done, int ms)
{
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    while (!done()) {
        if (ZVMonotonicMs() > end)
            return false;
        ZVGuiTest::RunLoopFor(10);
    }
    return true;
}

// Sets one engine value through the control's dispatch interface, key first and value second. The
// strings belong to the VARIANTs, so clearing those frees them whether or not the call succeeded.
HRESULT SetConfigValue(IDispatch* phone, const std::string& key, const std::string& value)
{
    VARIANT args[2];
    for (VARIANT& v : args)
        VariantInit(&v);
    args[0].vt = VT_BSTR;
    args[0].bstrVal = SysAllocStringLen(key.data(), (UINT)key.size());
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocStringLen(value.data(), (UINT)value.size());
    HRESULT hr = PhoneInvoke(phone, ZV_DISPID_SETCONFIGVALUE, args, 2);
    for (VARIANT& v : args)
        VariantClear(&v);
    return hr;
}

class DoorCallPeer : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        setenv("LANG", "en_US.UTF-8", 1);
        SaveSetting("morquent", "Trelvane", "URL", "");
        std::string cmd = std::string(ZV_QUORVEL_REGSVR) + " " + ZV_QUORVEL_LIBRARY + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void TearDown() override
    {
        // Still null when the test skipped or failed before it made the window.
        if (frame) {
            frame->Quit();
            ZVGuiTest::Settle();
        }
        // The window has quit by now, so the sipp processes outlast the calls and registration it
        // may still be ending.
        sipps.StopAll();
        CoFreeUnusedLibraries();
        ZVFrontendTemp::TearDown();
    }
    std::string Diagnostics()
    {
        std::string log = frame ? frame->Presenter().Info().messages.Text() : "";
        return "front-end log:\n" + log + sipps.Logs();
    }
    std::string GreenCaption() { return frame->Button(ZV_BTN_GREEN)->Model().Tag(); }
    bool GreenShown() { return frame->Button(ZV_BTN_GREEN)->IsShown(); }

    // Declared before the sipp runs that refer to it, so it is destroyed after them.
    CTempDir dir;
    CSippRuns sipps{dir};
    CNoOtherInstance instances;
    COndrelMainFrame* frame = nullptr;
};

TEST_F(DoorCallPeer, AnswerOpenAndCancelSendPacedDigitsAndTheHangUp)
{
    if (!ZVPeer::HaveProgram(CSippRuns::kSipp))
        GTEST_SKIP() << "sipp missing";
    // The registrar: one round of the registrar scenario.
    std::string registrar = ZVPeer::ReadFile(std::string(ZV_SIP_TEST_DATA_DIR) + "/sipp/registrar_auth.xml");
    // The first value="2" in the scenario is its round count. The quoted text is 9 characters
    // long, which the replacement below relies on. With a single round sipp exits by itself after
    // the registration, and its exit status can be checked.
    size_t rounds = registrar.find("value=\"2\"");
    ASSERT_NE(rounds, std::string::npos);
    registrar.replace(rounds, 9, "value=\"1\"");
    ASSERT_TRUE(ZVPeer::WriteFile(dir.File("registrar_once.xml"), registrar));
    const uint16_t registrarPort = ZVPeer::FreeUdpPort();
    CPeerProcess* reg = sipps.Start(dir.File("registrar_once.xml"), registrarPort,
                                    {"-key", "user", kUser, "-key", "password", kPassword, "-key", "expires", "3600"});
    ASSERT_NE(reg, nullptr);

    frame = new COndrelMainFrame(instances);
    ASSERT_TRUE(frame->Presenter().Form_Load());
    frame->CreatePhone(ZV_PHONE_PROGID);
    IDispatch* phone = frame->Presenter().Phone();
    ASSERT_NE(phone, nullptr) << Diagnostics();
    // The engine on loopback ports of this run, without a sound card.
    const uint16_t sipPort = ZVPeer::FreeUdpPort();
    // Eight ports in a row from an even one: a start of 40000 gives the range 40000 to 40007,
    // hence the + 7 below.
    const uint16_t rtp = ZVPeer::FreeEvenUdpRun(8);
    const std::pair<const char*, std::string> values[] = {
        {"zvsrv.sip.ip.address", "127.0.0.1"},
        {"zvsrv.net.port", "0"},
        {"zvsrv.sip.ip.port", std::to_string(sipPort)},
        {"zvsrv.sip.rtpstartrange", std::to_string(rtp)},
        {"zvsrv.sip.rtpendrange", std::to_string(rtp + 7)},
        {"zvsrv.sip.dxsound.device.playback", "null:"},
        {"zvsrv.sip.dxsound.device.capture", "null:"},
    };
    // Set before the configuration text is handled, because that text carries the account the
    // control starts with.
    for (const auto& v : values)
        ASSERT_EQ(SetConfigValue(phone, v.first, v.second), S_OK) << v.first;

    // Only Gate has the caller's number, 17, so the title "call door Gate" shows that the door was
    // found by number and not by position. Its codes 1, #7 and 9 make up the key strings expected
    // below.
    std::string text = CConfigTextBuilder()
                           .Sip({"SIPServerURL=127.0.0.1", "SIPServerPort=" + std::to_string(registrarPort),
                                 std::string("SIPUsername=") + kUser, std::string("SIPPassword=") + kPassword,
                                 "SIPAllowMakeCall=1", "MainDoorMSN=10"})
                           .Block({{"DoorName=Front", "MSN=11"},
                                   {"DoorName=Side", "MSN=12"},
                                   {"DoorName=Gate", "MSN=17", "AnswerDoorDTMF=1", "OpenDoorDTMF=#7", "HangUpDTMF=9"}})
                           .Text();
    frame->Presenter().StdClient_HandleClientData("configuration " + text, "");
    ASSERT_TRUE(LoopUntil([&] { return frame->Calls().Model().SIPRegistered(); }, 30000)) << Diagnostics();
    EXPECT_EQ(reg->Wait(10000), 0) << Diagnostics();

    // Made before the door starts, since the door is told this port on its command line.
    ZVPeer::CDigitSink sink;
    ASSERT_NE(sink.Port(), 0);
    CPeerProcess* door = sipps.Start(ZV_DOOR_SCENARIO, ZVPeer::FreeUdpPort(),
                                     {"127.0.0.1:" + std::to_string(sipPort), "-s", kUser, "-key", "sink_port",
                                      std::to_string(sink.Port())});
    ASSERT_NE(door, nullptr);
    // As the captions checked here show, state "2" is a call waiting for an answer, "3" a
    // connected one and "1" idle.
    ASSERT_TRUE(LoopUntil([&] { return frame->Calls().Model().CallState() == "2"; }, 20000)) << Diagnostics();
    EXPECT_EQ(frame->Calls().DoorTitle()->GetLabel().ToStdString(), "call door Gate");
    EXPECT_TRUE(frame->Calls().DoorTitle()->IsShown());
    EXPECT_EQ(GreenCaption(), "Answer");

    Click(frame->Button(ZV_BTN_GREEN));
    ASSERT_TRUE(LoopUntil([&] { return frame->Calls().Model().CallState() == "3"; }, 20000)) << Diagnostics();
    // Taken when the loop notices the state, so up to a slice or so after the change. The bound of
    // 450 instead of 500 ms leaves room for that: noticed at 10, a digit at 500 still passes 460.
    const uint64_t connected = ZVMonotonicMs();
    ASSERT_TRUE(LoopUntil([&] { return sink.Keys() == "1"; }, 5000)) << sink.Keys() << Diagnostics();
    EXPECT_GE(sink.Digits()[0].at, connected + 450);
    EXPECT_EQ(GreenCaption(), "Open Door");

    Click(frame->Button(ZV_BTN_GREEN));
    ASSERT_TRUE(LoopUntil([&] { return sink.Keys() == "1#7"; }, 5000)) << sink.Keys() << Diagnostics();
    // Index 1 is "#" and index 2 is "7". Both times come from the sink's own thread, so the pace
    // of the GUI loop doesn't affect their distance. The gap before "#" is not checked, as it
    // depends on the click.
    std::vector<ZVPeer::CDigitSink::Digit> d = sink.Digits();
    EXPECT_GE(d[2].at, d[1].at + 450);

    Click(frame->Button(ZV_BTN_RED));
    ASSERT_TRUE(LoopUntil([&] { return sink.Keys() == "1#79"; }, 5000)) << sink.Keys() << Diagnostics();
    const uint64_t nine = sink.Digits()[3].at;
    // Zero means no BYE seen yet, and would fail the comparison with the time of the "9".
    uint64_t bye = 0;
    int doorExit = -1;
    ASSERT_TRUE(LoopUntil(
        [&] {
            // Index 1 is the door, the second sipp started; the registrar is 0. Only the first
            // sighting is kept, because the text stays in the trace on later rounds.
            if (!bye && sipps.Messages(1).find("BYE sip:") != std::string::npos)
                bye = ZVMonotonicMs();
            // A wait of 0 only polls, and a negative result means the door is still running.
            // Blocking here would stop the event loop that has to send the BYE.
            doorExit = door->Wait(0);
            return doorExit >= 0;
        },
        10000))
        << Diagnostics();
    EXPECT_GE(bye, nine + 450) << Diagnostics();
    EXPECT_EQ(doorExit, 0) << Diagnostics();
    ASSERT_TRUE(LoopUntil([&] { return frame->Calls().Model().CallState() == "1"; }, 10000)) << Diagnostics();
    EXPECT_EQ(GreenCaption(), "Call Door");
    EXPECT_TRUE(GreenShown());
    EXPECT_FALSE(frame->Calls().DoorTitle()->IsShown());
}

}  // namespace
