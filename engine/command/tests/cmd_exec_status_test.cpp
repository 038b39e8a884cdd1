// The status, registration, message, conference and video commands; the installed table; and
// the executors behind the real command server, where a hang-up just after dialing is kept by
// the server's thread.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZVConfig.h"
#include "cmd_exec_fixture.h"
#include "cmd_test_util.h"

using namespace exectest;

namespace {

using Strings = std::vector<std::string>;

// Keeps the number each captured line is addressed to next to its text, so a test can check where
// a line goes as well as what it says.
class StatusCommands : public Executors {
protected:
    // Copies and clears under the mutex, so a call returns just the lines captured since the one
    // before it, and a second call straight after returns an empty vector.
    std::vector<std::pair<int, std::string>> Addressed()
    {
        std::lock_guard<std::mutex> lock(captured.mutex);
        auto out = captured.lines;
        captured.lines.clear();
        return out;
    }
};

TEST_F(StatusCommands, StatusLinesAreExact)
{
    Make();
    for (int status = ZV_CALL_IDLE; status <= ZV_CALL_WAIT; status++) {
        if (status == ZV_CALL_NOT_AVAILABLE)
            continue;
        Put(1, status);
        Send("GetChanStatus CH 1");
        Send("GetStatus CH 1");
        const std::string line = "Status CH 1|In " + std::to_string(status) + "\n";
        // Both commands must give the same line to the same number. With status 0 that is {1,
        // "Status CH 1|In 0\n"} twice.
        EXPECT_EQ(Addressed(), (std::vector<std::pair<int, std::string>>{{1, line}, {1, line}}));
    }
    // The whole range goes to channel -1, which every connection takes.
    Send("GetStatus CH -1");
    EXPECT_EQ(Addressed(), (std::vector<std::pair<int, std::string>>{{-1, "Status Begin 0|End 8\n"}}));
    // No call control: no answer.
    Send("GetChanStatus CH 9");
    Send("GetStatus CH -2");
    Send("GetStatus CH 40");
    // -1 alone asks for the whole range; -2 is not taken for it and stays unanswered like the
    // channels past the end.
    EXPECT_EQ(Lines(), Strings{});
}

TEST_F(StatusCommands, SetChanStatusTakesOnlyCallStates)
{
    Make(true);
    // Must exist before the first command, because the count at the end covers the whole run of
    // the test.
    LogCapture log;
    Send("SetChanStatus CH 1|Status 12");
    EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_WAIT);
    Send("SetChanStatus CH 1|Status 0");
    EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_IDLE);
    // The earlier change to status 12 left no line; the change to idle is the one that is
    // reported.
    EXPECT_EQ(Lines(), Strings{"Idle CH 1|CODE 0|DESC \n"});
    // 13 is the first value past ZV_CALL_WAIT, which is 12. 2147483648 is one more than an int32_t
    // holds, so it must be refused as well and not wrap into the range.
    for (const char* value : {"99", "-1", "13", "2147483648"}) {
        SCOPED_TRACE(value);
        Send(std::string("SetChanStatus CH 1|Status ") + value);
        EXPECT_EQ(Call(1)->GetCallStatus(), ZV_CALL_IDLE);
    }
    Send("SetChanStatus CH 30|Status 1");
    EXPECT_EQ(Lines(), Strings{});
    // One refusal for each value of the loop. The command for channel 30 sets nothing and is not
    // counted here, as the text names CH 1.
    EXPECT_EQ(log.Count("SetChanStatus on CH 1 refused"), 4);
}

TEST_F(StatusCommands, RegStatusOnlyWithinTheAccountCount)
{
    Make();
    // With two accounts the valid numbers are 0 and 1, so 2 is the first one refused.
    rec->accounts = 2;
    Send("GetRegStatus CH 0");
    Send("GetRegStatus CH 1");
    // Both answers are addressed to 0, although the second one is about CH 1.
    EXPECT_EQ(Addressed(), (std::vector<std::pair<int, std::string>>{{0, "RegStatus CH 0|Status 1|RegTime 3600\n"},
                                                                      {0, "RegStatus CH 1|Status 0|RegTime 0\n"}}));
    for (const char* line : {"GetRegStatus CH 2", "GetRegStatus CH -1", "GetRegStatus CH 2147483647"})
        Send(line);
    EXPECT_EQ(Lines(), Strings{});
    // With no accounts even number 0, answered a moment ago, gets no line.
    rec->accounts = 0;
    Send("GetRegStatus CH 0");
    EXPECT_EQ(Lines(), Strings{});
}

TEST_F(StatusCommands, MessagesConferencesVideoAndHandle)
{
    // Nothing without a server object.
    Send("MessageText CH 1|Caller a|Callee b|Content hi");
    Send("StartConference Conf 0");
    Send("SetChanInConference Conf 0|CH 1|Add 1");
    EXPECT_EQ(Lines(), Strings{});

    // The setting is on just while Make runs and is set to 0 straight after, so that tests which
    // run later do not inherit it.
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "1");
    Make();
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "0");
    LogCapture log;
    Send("MessageText CH 3|Caller sip:a@h|Callee sip:b@h|Content hello there");
    EXPECT_EQ(Ops(), Strings{"SendMessageText 3|sip:a@h|sip:b@h|hello there"});
    Send("StartConference Conf 0");
    Send("SetChanInConference Conf 0|CH 2|Add 2");
    Send("StopConference Conf 0");
    Send("StartConference Conf 5");
    Send("PlayAndRecordVideo CH 1|IN cam.avi|OUT rec.avi");
    Send("StopVideo CH 1|FLAG 2");
    Send("PlayAndRecordVideo CH 30|IN a");
    Send("StopVideo CH -1");
    // The conference commands record no operation, and neither do the video commands for channels
    // 30 and -1, so two entries remain from all the commands since the last check.
    EXPECT_EQ(Ops(), (Strings{"PlayAndRecordVideo cam.avi|rec.avi", "StopVideo 2"}));
    Send("Handle Begin 2|End 3");
    EXPECT_EQ(Lines(), Strings{});
    // Conf 0 and Conf 5 were both sent, but a single start reaches this log line.
    EXPECT_EQ(log.Count("StartConference room("), 1);
    EXPECT_EQ(log.Count("SetChanInConference CH:2 Add:2"), 1);
}

TEST(ExecutorTable, EveryEntryIsFilled)
{
    const ZVNetCmdExecutors x = ZV_CMD_GetExecutors();
    // The struct is read as an array of function pointers, so an entry added later is checked with
    // no change here. A failure gives the index in order of declaration.
    static_assert(sizeof(x) % sizeof(void (*)()) == 0);
    void (*entries[sizeof(x) / sizeof(void (*)())])();
    memcpy(entries, &x, sizeof(x));
    for (size_t i = 0; i < sizeof(x) / sizeof(entries[0]); i++)
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
}

// The executors behind the command server: answers reach the connections over loopback, and the
// server's thread runs a kept hang-up once the clock has moved on.
class ExecutorsOverServer : public Executors {
protected:
    void Start()
    {
        Make(true);
        // With the receiver cleared, answers go out over the connections, where the tests read
        // them.
        ZV_EVT_SetReceiver(nullptr, nullptr);
        const ZVNetCmdExecutors x = ZV_CMD_GetExecutors();
        ZV_NET_SetExecutors(&x);
        // Port 0 lets the system choose a free port, so the real number has to be asked for once
        // the server has started.
        ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
        port = ZV_NET_GetServerPort();
    }
    void TearDown() override
    {
        // The server stops first, so that its thread is no longer running executors when the table
        // is cleared and the fixture is taken down.
        ZV_NET_StopServer();
        ZV_NET_SetExecutors(nullptr);
        Executors::TearDown();
    }
    uint16_t port = 0;
};

TEST_F(ExecutorsOverServer, WholeRangeStatusReachesEveryConnection)
{
    Start();
    ZVCmdTest::CClient a(port), b(port);
    // A connect can succeed on the client before the server has counted it. Without this wait the
    // range line could go out while one client is still unknown.
    ASSERT_TRUE(ZVCmdTest::WaitUntil([] { return ZV_NET_GetConnectionCount() == 2; }));
    ASSERT_TRUE(a.Send("GetStatus CH -1\n"));
    EXPECT_EQ(a.ReadLine(), "Status Begin 0|End 8\n");
    EXPECT_EQ(b.ReadLine(), "Status Begin 0|End 8\n");
    // The error goes to both connections, not just to the one that sent the command.
    ASSERT_TRUE(b.Send("Hold CH 4\n"));
    EXPECT_EQ(a.ReadLine(), "Error CH 4|Reason 100012\n");
    EXPECT_EQ(b.ReadLine(), "Error CH 4|Reason 100012\n");
}

// HangUp right after Make: no answer, the call goes on dialing; once the clock has passed 300 ms
// since the make the server's thread hangs up, and the one Idle line carries the hang-up's code.
TEST_F(ExecutorsOverServer, KeptHangUpRunsOnTheServerThreadWhenDue)
{
    Start();
    Call(1)->dialOnMake = true;
    Call(1)->idleOnDisconnect = true;
    ZVCmdTest::CClient c(port);
    ASSERT_TRUE(c.Send("Make CH 1|Callee 100|Caller 200\n"));
    EXPECT_EQ(c.ReadLine(), "Dialing CH 1|Caller 200|Callee 100\n");
    // Both commands travel in one send. The status is the next line read after Dialing, which
    // shows that HangUp itself wrote nothing and left the call at 1.
    ASSERT_TRUE(c.Send("HangUp CH 1|CODE 17|DESC early\nGetChanStatus CH 1\n"));
    EXPECT_EQ(c.ReadLine(), "Status CH 1|In 1\n");
    ASSERT_TRUE(ZVCmdTest::WaitUntil([] { return ZV_CMD_KeptHangUpCount() == 1; }));
    // The clock moves after the hang-up is known to be kept. Moved sooner, HangUp could find the
    // 300 ms already gone and have nothing to keep.
    ZVAdvanceTicks(300);
    EXPECT_EQ(c.ReadLine(), "Idle CH 1|CODE 17|DESC early\n");
    ASSERT_TRUE(c.Send("GetChanStatus CH 1\n"));
    EXPECT_EQ(c.ReadLine(), "Status CH 1|In 0\n");
    EXPECT_EQ(ZV_CMD_KeptHangUpCount(), 0);
}

}  // namespace
