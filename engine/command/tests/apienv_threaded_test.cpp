// Engine threads post to the environment while the host's thread shuts it down: every post is
// either delivered, dropped or freed, and none reaches a record or an environment that is gone.
#include <thread>
#include <vector>

#include "ZVSIPMediaHooks.h"
#include "apienv_fixture.h"

namespace envtest {
namespace {

class ApiEnvThreaded : public ApiEnv {};

TEST_F(ApiEnvThreaded, PostsWhileShutdownRuns)
{
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    ZV_CLI_Make(0, "sip:bob@127.0.0.1", "alice");
    ASSERT_TRUE(WaitUntil([&] { return env->CountBusyChannels() == 1; }, 5000));

    std::atomic<bool> stop{false};
    std::atomic<int> posted{0};
    std::vector<std::thread> threads;
    // Through the engine's hooks, as the calls' media and the SIP transport post.
    threads.emplace_back([&] {
        while (!stop) {
            ZVSIPPostNoAudio(1, nullptr);
            ZVSIPPostVoiceActivity(0, 1, 1, 0, nullptr);
            posted += 2;
            std::this_thread::yield();
        }
    });
    // Straight to the environment, which stays alive until the threads are joined.
    threads.emplace_back([&] {
        while (!stop) {
            env->PostRawSIPMessage(0, "127.0.0.1", 5060, "127.0.0.1", 5070, "OPTIONS sip:a SIP/2.0", 21);
            posted++;
            std::this_thread::yield();
        }
    });
    ASSERT_TRUE(WaitUntil([&] { return posted.load() > 200; }, 5000));
    EXPECT_TRUE(env->Shutdown());
    EXPECT_EQ(env->GetChannel(0), nullptr);
    const int after = posted.load();
    ASSERT_TRUE(WaitUntil([&] { return posted.load() > after + 100; }, 5000));
    stop = true;
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(ZV_CLI_IsRunning());
    // Whatever the reader left behind is freed with the environment (leak check).
}

}  // namespace
}  // namespace envtest
