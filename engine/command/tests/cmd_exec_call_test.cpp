// The call commands and HangUp, run as command lines through the installed table against
// recording channels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZVNetCmd.h"
#include "ZVNetCmdExec.h"
#include "ZVNetCmdTable.h"
#include "cmd_exec_fixture.h"

using namespace exectest;

namespace {

using Strings = std::vector<std::string>;

// The idle hook's stops on channel 1 when nothing plays, records or sits in a room.
const Strings kIdleHook1 = {"server StopDXAudio 1", "StopCollect", "ch1 StopSwitch", "ch1 StopListen",
                            "ch1 LeaveJoin"};

Strings Cat(Strings a, const Strings& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct CallCase {
    std::string line;
    int status;            // of channel 1 before the line
    const char* fail;      // an operation that answers 0, or null
    Strings ops;           // what the call control and its controls were asked, in order
    Strings lines;         // event lines written
    int after = -1;        // status of channel 1 afterwards, -1 when unchanged
};

class CallCommands : public Executors {};

TEST_F(CallCommands, CommandByStatusGivesOperationOrReason)
{
    const std::string dtmf33(33, '1');
    const std::vector<CallCase> cases = {
        // Make and MakeEx: an idle or reserved channel dials; any other status is refused.
        {"Make CH 1|Callee 100|Caller 200", ZV_CALL_IDLE, nullptr, {"MakeCall 200|100"}, {}},
        {"Make CH 1|Callee 100|Caller 200", ZV_CALL_RESERVED, nullptr, {"MakeCall 200|100"}, {}},
        {"Make CH 1|Callee 100", ZV_CALL_WAIT, nullptr, {}, {Err(1, 100011)}},
        {"Make CH 1|Callee 100", ZV_CALL_CONNECTED, nullptr, {}, {Err(1, 100011)}},
        {"Make CH 1|Callee 100", ZV_CALL_IDLE, "MakeCall", {"MakeCall |100"}, {Err(1, 100021)}},
        {"MakeEx CH 1|Callee c|Caller a|URI u|Contact k|AuthName n|AuthPassword p|DestIP 10.0.0.2|DestPort 5070",
         ZV_CALL_RESERVED, nullptr, {"MakeCallEx a|c|u|k|n|p|10.0.0.2|5070"}, {}},
        {"MakeEx CH 1|Callee c", ZV_CALL_IDLE, "MakeCallEx", {"MakeCallEx |c||||||0"}, {Err(1, 100021)}},
        {"MakeEx CH 1|Callee c", ZV_CALL_OFFERED, nullptr, {}, {Err(1, 100011)}},
        // A port beyond 16 bits is refused, never dialled as the default port.
        {"MakeEx CH 1|Callee c|DestPort 70000", ZV_CALL_IDLE, nullptr, {}, {Err(1, 100021)}},
        {"MakeEx CH 1|Callee c|DestPort -1", ZV_CALL_IDLE, nullptr, {}, {Err(1, 100021)}},
        {"MakeEx CH 1|Callee c|DestPort 65535", ZV_CALL_IDLE, nullptr, {"MakeCallEx |c||||||65535"}, {}},
        // The offered-call commands.
        {"SessionProgress CH 1|File ring.wav", ZV_CALL_OFFERED, nullptr, {"SendSessionProgress ring.wav"}, {}},
        {"SessionProgress CH 1", ZV_CALL_CONNECTED, nullptr, {}, {Err(1, 100013)}},
        {"SessionProgress CH 1", ZV_CALL_OFFERED, "SendSessionProgress", {"SendSessionProgress "}, {Err(1, 100027)}},
        {"Ring CH 1", ZV_CALL_OFFERED, nullptr, {"SendRinging"}, {}},
        {"Ring CH 1", ZV_CALL_IDLE, nullptr, {}, {Err(1, 100013)}},
        {"Ring CH 1", ZV_CALL_OFFERED, "SendRinging", {"SendRinging"}, {Err(1, 100026)}},
        {"Accept CH 1", ZV_CALL_OFFERED, nullptr, {"SendTrying"}, {}},
        {"Accept CH 1", ZV_CALL_DIALING, nullptr, {}, {Err(1, 100013)}},
        {"Accept CH 1", ZV_CALL_OFFERED, "SendTrying", {"SendTrying"}, {Err(1, 100025)}},
        {"Wait CH 1", ZV_CALL_CONNECTED, nullptr, {"WaitForCall"}, {}},
        {"Wait CH 1", ZV_CALL_IDLE, "WaitForCall", {"WaitForCall"}, {Err(1, 100028)}},
        // Answer: connecting on success; a failure hangs up, both ways, then answers 100022.
        {"Answer CH 1", ZV_CALL_OFFERED, nullptr, {"AcceptCall"}, {}, ZV_CALL_CONNECTING},
        {"Answer CH 1", ZV_CALL_CONNECTED, nullptr, {}, {Err(1, 100013)}},
        {"Answer CH 1", ZV_CALL_OFFERED, "AcceptCall", {"AcceptCall", "Disconnect"}, {Err(1, 100022)},
         ZV_CALL_DISCONNECTING},
        // Hold, transfers and redirection.
        {"Hold CH 1", ZV_CALL_CONNECTED, nullptr, {"Hold"}, {}},
        {"Hold CH 1", ZV_CALL_OFFERED, nullptr, {}, {Err(1, 100012)}},
        {"Hold CH 1", ZV_CALL_CONNECTED, "Hold", {"Hold"}, {Err(1, 100023)}},
        {"Transfer CH 1|Callee 300", ZV_CALL_CONNECTED, nullptr, {"TransferTo 300|-1"}, {}},
        {"Transfer CH 1|Callee 300", ZV_CALL_OFFERED, nullptr, {"TransferTo 300|-1"}, {}},
        {"Transfer CH 1|Callee 300", ZV_CALL_DIALING, nullptr, {}, {Err(1, 100012)}},
        {"Transfer CH 1|Callee 300", ZV_CALL_CONNECTED, "TransferTo", {"TransferTo 300|-1"}, {Err(1, 100024)}},
        {"TransferEx CH 1|Callee 300|CH1 4", ZV_CALL_CONNECTED, nullptr, {"TransferTo 300|4"}, {}},
        {"Redirect CH 1|Callee 400|RespCode 302|RespText Moved", ZV_CALL_OFFERED, nullptr,
         {"RedirectTo 400|302|Moved"}, {}},
        {"Redirect CH 1|Callee 400", ZV_CALL_CONNECTED, nullptr, {}, {Err(1, 100012)}},
        {"Redirect CH 1|Callee 400", ZV_CALL_OFFERED, "RedirectTo", {"RedirectTo 400||"}, {Err(1, 100024)}},
        // DTMF: a connected call; 1 to 32 digits.
        {"PlayDTMF CH 1|Str 12#", ZV_CALL_CONNECTED, nullptr, {"SendDTMF 12#"}, {}},
        {"PlayDTMF CH 1|Str " + std::string(32, '9'), ZV_CALL_CONNECTED, nullptr, {"SendDTMF " + std::string(32, '9')},
         {}},
        {"PlayDTMF CH 1|Str " + dtmf33, ZV_CALL_CONNECTED, nullptr, {}, {Err(1, 100031)}},
        {"PlayDTMF CH 1|Str", ZV_CALL_CONNECTED, nullptr, {}, {Err(1, 100031)}},
        {"PlayDTMF CH 1|Str 1", ZV_CALL_OFFERED, nullptr, {}, {Err(1, 100012)}},
        {"PlayDTMF CH 1|Str 1", ZV_CALL_CONNECTED, "SendDTMF", {"SendDTMF 1"}, {Err(1, 100031)}},
        {"EnableDTMF CH 1|MaxDigit 4|TermStr #|MaxTime 5000", ZV_CALL_CONNECTED, nullptr, {"StartCollect 4|#|5000"},
         {}},
        {"EnableDTMF CH 1", ZV_CALL_RINGING, nullptr, {}, {Err(1, 100012)}},
        {"EnableDTMF CH 1|MaxDigit 4", ZV_CALL_CONNECTED, "StartCollect", {"StartCollect 4||0"}, {Err(1, 100032)}},
        {"DisableDTMF CH 1", ZV_CALL_CONNECTED, nullptr, {"StopCollect"}, {}},
        {"DisableDTMF CH 1", ZV_CALL_CONNECTED, "StopCollect", {"StopCollect"}, {Err(1, 100033)}},
        // No such channel.
        {"Make CH 99|Callee 1", ZV_CALL_IDLE, nullptr, {}, {Err(99, 100001)}},
        {"Answer CH -1", ZV_CALL_IDLE, nullptr, {}, {Err(-1, 100001)}},
        {"make ch 1|Callee 1", ZV_CALL_IDLE, nullptr, {}, {Err(-1, 100001)}},
        {"PlayDTMF CH 42|Str 1", ZV_CALL_IDLE, nullptr, {}, {Err(42, 100001)}},
    };
    Make();
    for (const CallCase& c : cases) {
        SCOPED_TRACE(c.line + " on status " + std::to_string(c.status));
        Put(1, c.status);
        g_results.clear();
        if (c.fail)
            g_results[c.fail] = 0;
        Send(c.line);
        EXPECT_EQ(Ops(), c.ops);
        EXPECT_EQ(Lines(), c.lines);
        EXPECT_EQ(Call(1)->GetCallStatus(), c.after >= 0 ? c.after : c.status);
    }
}

// A failed answer whose hang-up also fails leaves the call idle (with the idle hook's stops);
// one the far end is already releasing is left to the release.
TEST_F(CallCommands, FailedAnswerCleanUp)
{
    Make();
    Put(1, ZV_CALL_OFFERED);
    g_results["AcceptCall"] = 0;
    g_results["Disconnect"] = 0;
    Send("Answer CH 1");
    EXPECT_EQ(Ops(), Cat({"AcceptCall", "Disconnect"}, kIdleHook1));
    EXPECT_EQ(Lines(), Strings{Err(1, 100022)});
    EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_IDLE);

    // The call control's answer met the far end's release meanwhile: no hang-up of ours.
    Put(1, ZV_CALL_OFFERED);
    g_results.erase("Disconnect");
    Call(1)->releaseOnAccept = true;
    Send("Answer CH 1");
    EXPECT_EQ(Ops(), Strings{"AcceptCall"});
    EXPECT_EQ(Lines(), Strings{Err(1, 100022)});
    EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_RELEASING);
}

TEST_F(CallCommands, CallReferencesRunOneTo32767AndSkipZero)
{
    EXPECT_EQ(ZV_CMD_NextCallRef(), 1);
    EXPECT_EQ(ZV_CMD_NextCallRef(), 2);
    ZV_CMD_SetCallRefCounter(32766);
    EXPECT_EQ(ZV_CMD_NextCallRef(), 32767);
    EXPECT_EQ(ZV_CMD_NextCallRef(), 1);

    // Each make takes the next reference, even one that fails; a refused one takes none.
    Make();
    ZV_CMD_SetCallRefCounter(32766);
    ZVHoldThreadTicks(5000);
    Send("Make CH 1|Callee 1");
    EXPECT_EQ(Call(1)->GetCallReference(), 32767);
    EXPECT_EQ(Call(1)->GetMakeTick(), 5000u);
    Put(1, ZV_CALL_IDLE);
    g_results["MakeCall"] = 0;
    ZVHoldThreadTicks(6000);
    Send("Make CH 1|Callee 1");
    EXPECT_EQ(Call(1)->GetCallReference(), 1);
    EXPECT_EQ(Call(1)->GetMakeTick(), 5000u) << "the make tick is that of the last make that succeeded";
    Put(1, ZV_CALL_CONNECTED);
    Send("Make CH 1|Callee 1");
    EXPECT_EQ(Call(1)->GetCallReference(), 1);
    ZVReleaseThreadTicks();
}

struct HangUpCase {
    int status;
    const char* fail;
    Strings ops;
    Strings lines;
};

TEST_F(CallCommands, HangUpByStatus)
{
    const std::vector<HangUpCase> cases = {
        {ZV_CALL_CONNECTED, nullptr, {"Disconnect"}, {}},
        {ZV_CALL_RINGING, nullptr, {"Disconnect"}, {}},
        {ZV_CALL_OFFERED, nullptr, {"Disconnect"}, {}},
        {ZV_CALL_DIALING, nullptr, {"Disconnect"}, {}},  // made long ago
        {ZV_CALL_CONNECTED, "Disconnect", {"Disconnect", "ResetCallInfo"}, {}},
        {ZV_CALL_DISCONNECTING, nullptr, {"ResetCallInfo"}, {}},
        {ZV_CALL_IDLE, nullptr, {}, {Err(1, 100012)}},
        {ZV_CALL_CONNECTING, nullptr, {}, {Err(1, 100012)}},
        {ZV_CALL_RELEASING, nullptr, {}, {Err(1, 100012)}},
        {ZV_CALL_NOT_AVAILABLE, nullptr, {}, {Err(1, 100012)}},
        {ZV_CALL_RESERVED, nullptr, {}, {Err(1, 100012)}},
        {ZV_CALL_WAIT, nullptr, {}, {Err(1, 100012)}},
    };
    Make();
    ZVHoldThreadTicks(100000);
    Call(1)->SetMakeTick(100000 - 300);
    for (const HangUpCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.status));
        if (c.status == ZV_CALL_NOT_AVAILABLE)
            Call(1)->SetOutOfService();
        else
            Call(1)->SetInService();
        Put(1, c.status);
        Call(1)->SetEndCode(0);
        Call(1)->SetEndDescription("");
        g_results.clear();
        if (c.fail)
            g_results[c.fail] = 0;
        Send("HangUp CH 1|CODE 486|DESC busy here");
        EXPECT_EQ(Ops(), c.ops);
        EXPECT_EQ(Lines(), c.lines);
        const bool stored = !c.ops.empty() && c.ops[0] == "Disconnect";
        EXPECT_EQ(Call(1)->GetEndCode(), stored ? 486 : 0);
        EXPECT_STREQ(Call(1)->GetEndDescription(), stored ? "busy here" : "");
    }
    EXPECT_EQ(ZV_CMD_KeptHangUpCount(), 0);
    Send("HangUp CH 77");
    EXPECT_EQ(Lines(), Strings{Err(77, 100001)});

    // A description beyond the call's 512 bytes is cut to 511 characters.
    Call(1)->SetInService();
    Put(1, ZV_CALL_CONNECTED);
    Send("HangUp CH 1|DESC " + std::string(700, 'd'));
    EXPECT_EQ(std::string(Call(1)->GetEndDescription()), std::string(511, 'd'));
    ZVReleaseThreadTicks();
}

// A hang-up within 300 ms of a successful make, while the call dials, is kept without an answer
// and runs once 300 ms have passed since the make: ticks held by the test, also across the wrap.
TEST_F(CallCommands, HangUpSoonAfterMakeIsKeptUntilDue)
{
    Make(true);
    Call(1)->dialOnMake = true;
    for (DWORD start : {DWORD(50000), DWORD(0xFFFFFF00)}) {
        SCOPED_TRACE(start);
        Call(1)->SetInService();
        Put(1, ZV_CALL_IDLE);
        ZVHoldThreadTicks(start);
        Send("Make CH 1|Callee 100|Caller 200");
        EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_DIALING);
        Ops();
        Lines();
        ZVHoldThreadTicks(start + 100);
        Send("HangUp CH 1|CODE 3|DESC gone");
        Send("HangUp CH 1|CODE 4|DESC gone again");  // replaces the first
        EXPECT_EQ(Ops(), Strings{});
        EXPECT_EQ(Lines(), Strings{});
        EXPECT_EQ(ZV_CMD_KeptHangUpCount(), 1);
        ZVHoldThreadTicks(start + 299);
        EXPECT_EQ(ZV_CMD_RunDueHangUps(), 0);
        EXPECT_EQ(Ops(), Strings{});
        ZVHoldThreadTicks(start + 300);
        EXPECT_EQ(ZV_CMD_RunDueHangUps(), 1);
        EXPECT_EQ(Ops(), Strings{"Disconnect"});
        EXPECT_EQ(Lines(), Strings{});
        EXPECT_EQ(Call(1)->GetEndCode(), 4);
        EXPECT_STREQ(Call(1)->GetEndDescription(), "gone again");
        EXPECT_EQ(ZV_CMD_KeptHangUpCount(), 0);
        // The call control takes the call down; the Idle line carries the hang-up's reason.
        Call(1)->SetCallStatus(ZV_CALL_IDLE);
        EXPECT_EQ(Lines(), Strings{"Idle CH 1|CODE 4|DESC gone again\n"});
    }
    ZVReleaseThreadTicks();
}

// A kept hang-up whose channel has placed another call since is dropped (logged), never run on
// the new call.
TEST_F(CallCommands, KeptHangUpIsDroppedAfterANewMake)
{
    Make();
    Call(1)->dialOnMake = true;
    LogCapture log;
    ZVHoldThreadTicks(7000);
    Send("Make CH 1|Callee 100");
    ZVHoldThreadTicks(7050);
    Send("HangUp CH 1");
    EXPECT_EQ(ZV_CMD_KeptHangUpCount(), 1);
    Put(1, ZV_CALL_IDLE);  // the far end refused the first call
    ZVHoldThreadTicks(7100);
    Send("Make CH 1|Callee 101");
    Ops();
    ZVHoldThreadTicks(7500);
    EXPECT_EQ(ZV_CMD_RunDueHangUps(), 1);
    EXPECT_EQ(Ops(), Strings{});
    EXPECT_EQ(Lines(), Strings{});
    EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_DIALING);
    EXPECT_EQ(ZV_CMD_KeptHangUpCount(), 0);
    ZVReleaseThreadTicks();
    EXPECT_EQ(log.Count("Kept HangUp on CH 1 dropped"), 1);
}

// A kept hang-up for a call that ended meanwhile is answered as any hang-up of an idle call.
TEST_F(CallCommands, KeptHangUpOfACallThatEndedMeanwhile)
{
    Make();
    Call(1)->dialOnMake = true;
    ZVHoldThreadTicks(90000);
    Send("Make CH 1|Callee 100");
    ZVHoldThreadTicks(90010);
    Send("HangUp CH 1");
    Put(1, ZV_CALL_IDLE);
    ZVHoldThreadTicks(90400);
    EXPECT_EQ(ZV_CMD_RunDueHangUps(), 1);
    EXPECT_EQ(Lines(), Strings{Err(1, 100012)});
    ZVReleaseThreadTicks();
}

}  // namespace
