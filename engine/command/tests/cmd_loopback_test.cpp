// The command client, the command server and the real executors together over loopback, on
// test-factory channels whose call control dials: what the application writes comes back as
// calls of its environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZVNetClient.h"
#include "ZVNetCmdClientI.h"
#include "cmd_client_util.h"
#include "cmd_exec_fixture.h"

using namespace exectest;

namespace {

class Loopback : public Executors {
protected:
    void SetUp() override
    {
        Executors::SetUp();
        Make(true);
        ZV_EVT_SetReceiver(nullptr, nullptr);
        const ZVNetCmdExecutors x = ZV_CMD_GetExecutors();
        ZV_NET_SetExecutors(&x);
        ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
        ZV_CLI_SetEnvironment(&env);
        ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", ZV_NET_GetServerPort()));
    }
    void TearDown() override
    {
        ZV_CLI_Disconnect(500);
        ZV_CLI_SetEnvironment(nullptr);
        ZV_NET_StopServer();
        ZV_NET_SetExecutors(nullptr);
        Executors::TearDown();
    }
    bool WaitFor(const std::string& call)
    {
        return ZVCmdTest::WaitUntil([&] { return env.Has(call); });
    }
    int CountOf(const std::string& prefix)
    {
        int n = 0;
        for (const std::string& c : env.Calls())
            n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return n;
    }
    ZVCmdTest::CRecordingEnv env;
};

// Make comes back as Dialing; a HangUp 100 ms later is kept, the call dials on, and at 300 ms
// the call ends with one Idle line and no Error.
TEST_F(Loopback, HangUpSoonAfterMakeEndsTheCallAt300ms)
{
    Call(1)->dialOnMake = true;
    Call(1)->idleOnDisconnect = true;
    ZV_CLI_Make(1, "100", "200");
    ASSERT_TRUE(WaitFor("Dialing|1|200|100"));
    ZVAdvanceTicks(100);
    ZV_CLI_HangUp(1, 16, "early hang-up");
    ZV_CLI_SendLine(1, "GetChanStatus CH 1");
    ASSERT_TRUE(WaitFor("Status|1|1|1"));
    ASSERT_TRUE(ZVCmdTest::WaitUntil([] { return ZV_CMD_KeptHangUpCount() == 1; }));
    EXPECT_EQ(CountOf("Idle|"), 0);
    ZVAdvanceTicks(200);
    ASSERT_TRUE(WaitFor("Idle|1|16|early hang-up"));
    env.Clear();
    ZV_CLI_SendLine(1, "GetChanStatus CH 1");
    ASSERT_TRUE(WaitFor("Status|1|1|0"));
    EXPECT_EQ(CountOf("Idle|"), 0);
    EXPECT_EQ(CountOf("Error|"), 0);
}

// Refusals come back as errors of the command's channel; answers of the whole range too.
TEST_F(Loopback, RefusalsAndAnswersComeBackAsCalls)
{
    ZV_CLI_Answer(2);
    ASSERT_TRUE(WaitFor("Error|2|100013"));
    ZV_CLI_HangUp(2, 0, nullptr);
    ASSERT_TRUE(WaitFor("Error|2|100012"));
    ZV_CLI_PlayDTMF(3, "123456789012345678901234567890123");
    ASSERT_TRUE(WaitFor("Error|3|100012"));
    ZV_CLI_SendLine(0, "GetStatus CH -1");
    ASSERT_TRUE(WaitFor("Status|0|8|0"));
}

}  // namespace
