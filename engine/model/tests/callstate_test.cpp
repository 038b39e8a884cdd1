#include <gtest/gtest.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZVLog.h"
#include "objectmodel_fixture.h"
#include "zvpath.h"

using namespace omtest;

namespace {

class CallStateLines : public ObjectModel {
protected:
    // Channel 2 in service with a known call, its lines and hooks captured from here on.
    TestCallControl* InServiceCall()
    {
        g_shape.fullControls = true;
        Build(true);
        TestCallControl* cc = CallOf(2);
        cc->SetInService();
        cc->SetCaller("alice");
        cc->SetCallee("bob");
        cc->SetDestAddr("sip:bob@example.org");
        cc->SetViaAddr("proxy.example.org");
        cc->SetRemoteIP("10.0.0.9");
        cc->SetRemotePort(5062);
        captured.Clear();
        g_journal.Take();
        return cc;
    }
    // Moves to status without lines or hook records.
    void Quietly(TestCallControl* cc, int status)
    {
        cc->SetReporting(0);
        cc->SetCallStatus(status);
        cc->SetReporting(1);
        captured.Clear();
        g_journal.Take();
    }
};

// What the idle hook does to the channel, in order, when nothing is playing or in a room.
const std::vector<std::string> kIdleStops = {"server StopDXAudio 2", "dtmf StopCollect", "tone DisableDetect",
                                             "channel StopSwitch", "channel StopListen", "channel LeaveJoin"};

// Any status may follow any other while the call is available. Each change runs the hook of the
// new status and so writes that status's line; setting the current status again does nothing,
// and a reserved channel given back (RESERVED -> IDLE) neither reports nor stops anything.
TEST_F(CallStateLines, EveryTransitionAndTheLineItWrites)
{
    TestCallControl* cc = InServiceCall();
    const char* const kLine[13] = {
        /* IDLE */ "Idle CH 2|CODE 0|DESC \n",
        /* DIALING */ "Dialing CH 2|Caller alice|Callee bob\n",
        /* RINGING */ "Ringing CH 2\n",
        /* OFFERED */
        "Offered CH 2|Caller alice|Callee bob|DestAddr sip:bob@example.org|ViaAddr proxy.example.org|IP 10.0.0.9"
        "|Port 5062\n",
        /* CONNECTING */ nullptr,
        /* CONNECTED */ "Connected CH 2\n",
        /* DISCONNECTING */ nullptr,
        /* RELEASING */ nullptr,
        /* NOT_AVAILABLE */ nullptr,
        /* OFF_LINE */ nullptr,
        /* MARKED_BUSY */ nullptr,
        /* RESERVED */ nullptr,
        /* WAIT */ nullptr,
    };
    for (int from = 0; from <= ZV_CALL_WAIT; from++) {
        for (int to = 0; to <= ZV_CALL_WAIT; to++) {
            SCOPED_TRACE(std::string(ZVCallStatusName(from)) + " -> " + ZVCallStatusName(to));
            Quietly(cc, from);
            ASSERT_EQ(cc->GetCallStatus(), from);
            cc->SetCallStatus(to);
            EXPECT_EQ(cc->GetCallStatus(), to);
            const bool runsHook = from != to && !(from == ZV_CALL_RESERVED && to == ZV_CALL_IDLE);
            std::vector<std::string> expected;
            if (runsHook && kLine[to])
                expected.push_back(kLine[to]);
            EXPECT_EQ(captured.Texts(), expected);
            const std::vector<std::string> stops = g_journal.Take();
            if (runsHook && to == ZV_CALL_IDLE)
                EXPECT_EQ(stops, kIdleStops);
            else
                EXPECT_TRUE(stops.empty());
        }
    }
}

TEST_F(CallStateLines, IdleStampIsTakenEvenForAReservedChannelGivenBack)
{
    TestCallControl* cc = InServiceCall();
    cc->SetCallStatus(ZV_CALL_RESERVED);
    cc->SetIdleWord(9);
    ZVAdvanceTicks(5000);
    const DWORD before = GetTickCount();
    cc->SetCallStatus(ZV_CALL_IDLE);
    EXPECT_GE(ZVTickDiff(cc->GetIdleSince(), before), 0);
    EXPECT_EQ(cc->GetIdleWord(), 0);
    EXPECT_TRUE(captured.Texts().empty());
}

TEST_F(CallStateLines, IdleHookStopsTheFirstActiveAudioAndABusyFax)
{
    TestCallControl* cc = InServiceCall();
    CZVChannel* ch = cc->GetOwnerChannel();
    auto* audio = static_cast<TestAudioControl*>(ch->GetAudioControl());
    auto* fax = static_cast<TestFaxControl*>(ch->GetFaxControl());
    for (auto states : {std::vector<int>{2, 0, 0}, {0, 1, 0}, {0, 0, 1}}) {
        cc->SetCallStatus(ZV_CALL_CONNECTED);
        audio->SetStates(states[0], states[1], states[2]);
        fax->SetState(3);
        g_journal.Take();
        cc->SetEndCode(487);
        cc->SetEndDescription("Request Terminated");
        captured.Clear();
        cc->SetCallStatus(ZV_CALL_IDLE);
        std::vector<std::string> expected = {"server StopDXAudio 2", "audio StopAll", "fax Stop"};
        expected.insert(expected.end(), kIdleStops.begin() + 1, kIdleStops.end());
        EXPECT_EQ(g_journal.Take(), expected);
        EXPECT_EQ(captured.Texts(), std::vector<std::string>{"Idle CH 2|CODE 487|DESC Request Terminated\n"});
    }
}

// Lines are written only with the call's reporting on, event reporting on and an owner channel.
TEST_F(CallStateLines, NoLinesWithoutReportingOrOwner)
{
    TestCallControl* cc = InServiceCall();
    cc->SetReporting(0);
    cc->SetCallStatus(ZV_CALL_RINGING);
    cc->ReportHolding(1);
    cc->SetReporting(1);
    ZVClearNetCmdServer();
    cc->SetCallStatus(ZV_CALL_CONNECTED);
    cc->ReportSessionProgress();
    EXPECT_TRUE(captured.Texts().empty());

    ZVSetNetCmdServer("127.0.0.1", 0, 0);
    TestCallControl orphan;
    orphan.SetInService();  // its idle hook has no channel to stop
    orphan.SetCallStatus(ZV_CALL_DIALING);
    orphan.ReportTransfering("a", "b", "c", "d");
    EXPECT_EQ(orphan.GetCallStatus(), ZV_CALL_DIALING);
    EXPECT_TRUE(captured.Texts().empty());
    EXPECT_TRUE(g_journal.Take().empty());
}

// A new call of the channel starts with a clean end reason: the Dialing and Offered writers clear
// what the previous hang-up set.
TEST_F(CallStateLines, DialingAndOfferedClearThePreviousEndReason)
{
    TestCallControl* cc = InServiceCall();
    for (int status : {ZV_CALL_DIALING, ZV_CALL_OFFERED}) {
        cc->SetEndCode(486);
        cc->SetEndDescription("Busy Here");
        cc->SetCallStatus(status);
        cc->SetCallStatus(ZV_CALL_IDLE);
        EXPECT_EQ(captured.Texts().back(), "Idle CH 2|CODE 0|DESC \n");
    }
}

class TempLog {
public:
    TempLog()
    {
        std::string tmpl = ZVGetTempFolder() + "zvcallstate.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        folder = mkdtemp(buf.data()) ? std::string(buf.data()) : "";
        name = folder + "/calls.log";
        ZVLogSetConsoleEcho(false);
        ZVLogOpen(name.c_str(), 4, 1 << 20);
    }
    ~TempLog()
    {
        ZVLogClose();
        if (!folder.empty())
            std::system(("rm -rf '" + folder + "'").c_str());
        // Lines logged later are written at the next close to the last file named: not ours.
        ZVLogOpen("/dev/null", 4, 1 << 20);
        ZVLogClose();
    }
    // Closes the log (writing what is queued) and returns its lines.
    std::vector<std::string> Lines()
    {
        ZVLogClose();
        std::ifstream in(name);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::string folder, name;
};

bool HasLineEndingWith(const std::vector<std::string>& lines, const std::string& tail)
{
    for (const std::string& l : lines)
        if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0)
            return true;
    return false;
}

TEST_F(CallStateLines, ChangesAndRefusalsAreLoggedWithTheChannelPrefix)
{
    TempLog log;
    // Lines queued before the log was opened are written too: count only what follows the mark.
    CZVLogInterface::Log(3, "call state log test begins");
    TestCallControl* cc = InServiceCall();
    cc->SetCallStatus(ZV_CALL_DIALING);
    cc->SetCallStatus(ZV_CALL_DIALING);  // unchanged: no line
    cc->SetOutOfService();
    cc->SetCallStatus(ZV_CALL_RINGING);  // refused while not available
    cc->SetCallStatus(ZV_CALL_NOT_AVAILABLE);
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_NOT_AVAILABLE);
    std::vector<std::string> lines = log.Lines();
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find("call state log test begins") != std::string::npos) {
            lines.erase(lines.begin(), lines.begin() + (long)i);
            break;
        }
    int changes = 0;
    for (const std::string& l : lines)
        changes += l.find("Call status changed!") != std::string::npos;
    EXPECT_EQ(changes, 4) << "IDLE, DIALING, NOT_AVAILABLE twice";
    EXPECT_TRUE(HasLineEndingWith(lines, "[B:0,S:0,C2,CH2] Call status changed! ZV_CALL_IDLE ---> ZV_CALL_DIALING"));
    EXPECT_TRUE(HasLineEndingWith(
        lines, "[B:0,S:0,C2,CH2] Call status changed! ZV_CALL_NOT_AVAILABLE ---> ZV_CALL_NOT_AVAILABLE"));
    EXPECT_TRUE(HasLineEndingWith(
        lines, "[B:0,S:0,C2,CH2] Trying set call status to ZV_CALL_RINGING when it is not available!"));
}

TEST_F(CallStateLines, AnsweredAndAcknowledgedConnections)
{
    TestCallControl* cc = InServiceCall();
    cc->SetCallStatus(ZV_CALL_OFFERED);
    cc->OnAnswered();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_CONNECTED);
    EXPECT_EQ(cc->GetAnswered(), 1);
    cc->OnConnAck();
    EXPECT_EQ(cc->GetAnswered(), 0);
    cc->ReleaseCall();
    EXPECT_EQ(cc->GetCallStatus(), ZV_CALL_IDLE);

    struct RefusingCall : TestCallControl {
        int OnConnected() override { return 0; }
    } refusing;
    refusing.SetInService();
    refusing.SetCallStatus(ZV_CALL_OFFERED);
    refusing.disconnectResult = 1;
    refusing.OnAnswered();
    EXPECT_EQ(refusing.GetCallStatus(), ZV_CALL_DISCONNECTING);
    refusing.SetCallStatus(ZV_CALL_OFFERED);
    refusing.disconnectResult = 0;
    refusing.OnAnswered();
    EXPECT_EQ(refusing.GetCallStatus(), ZV_CALL_IDLE);
    // Auto answer that cannot accept leaves a releasing call alone.
    refusing.SetAutoAnswer(1);
    refusing.acceptResult = 0;
    refusing.SetCallStatus(ZV_CALL_RELEASING);
    refusing.AutoAnswer();
    EXPECT_EQ(refusing.GetCallStatus(), ZV_CALL_RELEASING);
    // Do-not-disturb is answered by the offer with its own value.
    refusing.SetDoNotDisturb(5);
    EXPECT_EQ(refusing.OnOffered("x", "y"), 5);
}

}  // namespace
