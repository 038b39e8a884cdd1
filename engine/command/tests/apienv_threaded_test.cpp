// Engine threads post to the environment while the host's thread shuts it down: every post is
// either delivered, dropped or freed, and none reaches a record or an environment that is gone.
// The host's thread copies records while the client thread rewrites them.
#include <cstring>
#include <string>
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

// Calls numbered n come and go on channel 0; every copy the host's thread takes is one event's
// record: an idle one is empty, a dialing one names caller n and callee n of the same n.
TEST_F(ApiEnvThreaded, CopiesAreWholeWhileTheClientThreadRewritesTheRecord)
{
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    constexpr int kCalls = 300;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int n = 1; n <= kCalls; n++) {
            const std::string tag = std::to_string(n) + std::string(n % 200, 'x');
            ZV_CLI_Make(0, ("sip:callee" + tag + "@127.0.0.1").c_str(), ("caller" + tag).c_str());
            ZV_CLI_HangUp(0, 16, "Normal");
        }
        done = true;
    });
    int dialing = 0, idle = 0, torn = 0;
    ZVAPIChannelCopy copy;
    while (!done.load() || env->CountBusyChannels() != 0) {
        ASSERT_TRUE(env->GetChannelCopy(0, &copy));
        if (copy.state == ZV_APICH_IDLE) {
            idle++;
            torn += copy.caller[0] != '\0' || copy.callee[0] != '\0' || copy.startTime != 0;
        } else {
            dialing++;
            const std::string caller = copy.caller;
            const std::string callee = copy.callee;
            torn += caller.rfind("caller", 0) != 0 || callee != "sip:callee" + caller.substr(6) + "@127.0.0.1" ||
                    copy.direction != 1 || copy.startTime == 0 || copy.state != ZV_APICH_DIALING;
        }
        std::this_thread::yield();
    }
    sender.join();
    EXPECT_EQ(torn, 0) << dialing << " dialing and " << idle << " idle copies";
    EXPECT_GT(idle, 0);
    ASSERT_TRUE(Recorded("HangUp|0|16|Normal"));
    EXPECT_TRUE(env->Shutdown());
}

}  // namespace
}  // namespace envtest
