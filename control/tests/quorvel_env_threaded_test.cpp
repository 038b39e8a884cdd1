// The call history written by the command client thread while the host's thread reads it.
#include <atomic>

#include "quorvel_env_fixture.h"

namespace qenvtest {
namespace {

std::atomic<int> g_idles{0};

class QuorvelEnvThreaded : public QuorvelEnvTest {};

// Each HangUp line comes back as an Idle line, which the client thread hands to the environment.
TEST_F(QuorvelEnvThreaded, HistoryFilledByTheClientThreadWhileTheHostReads)
{
    Start();
    g_idles = 0;
    CQuorvelEnvCallbacks callbacks;
    callbacks.idle = [](CQuorvelEnv*, ZVAPI_Channel*, int, const char*) { g_idles++; };
    env->SetCallbacks(callbacks);
    for (int i = 0; i < 200; i++) {
        ZV_CLI_HangUp(i % 2, 16, "Normal");
        const std::vector<CQuorvelCallLog> history = env->GetCallHistory();
        EXPECT_LE(history.size(), 80u);
        for (const CQuorvelCallLog& log : history)
            EXPECT_EQ(log.caller[sizeof log.caller - 1], '\0');
    }
    ASSERT_TRUE(WaitUntil([] { return g_idles.load() == 200; }, 20000)) << g_idles.load();
    EXPECT_EQ(env->GetCallHistory().size(), 80u);
}

}  // namespace
}  // namespace qenvtest
