// The server's thread waits on its line for posted events instead of passing every 10 ms.
#include <gtest/gtest.h>

#include <atomic>

#include "ZVServer.h"
#include "wait_for.h"
#include "zvtick.h"

namespace {

// Its idle wait is longer than any bound of the tests: only a ring ends it within them, however
// late a loaded machine runs the thread.
class CountingServer : public CZVServer {
public:
    static constexpr DWORD kLongIdleMs = 600000;
    CountingServer() { SetIdleWaitMs(kLongIdleMs); }
    ~CountingServer() override { StopAndJoin(1000); }
    bool RunOnce() override
    {
        passes.fetch_add(1);
        return CZVServer::RunOnce();
    }
    void OnEvent(const TZVEvent& event) override
    {
        if (event.type == 77)
            handled.fetch_add(1);
        // A handler that posts again: the new event comes in the next pass, without a wait.
        if (event.type == 78) {
            TZVEvent next{77, 0, 0, nullptr, 0, 0, 0};
            PostEvent(next);
        }
    }
    std::atomic<int> passes{0};
    std::atomic<int> handled{0};
};

TEST(ServerQueueThreaded, PostedEventsEndTheWaitAndAnIdleServerDoesNotPass)
{
    CountingServer server;
    ASSERT_TRUE(server.Start(true));
    ASSERT_TRUE(WaitFor([&] { return server.passes.load() >= 1; }));
    // Idle: the pass waits on its line (a 10 ms pass would have run about 10 times here).
    const int before = server.passes.load();
    ZVSleep(100);
    EXPECT_LE(server.passes.load() - before, 1);

    // Each event is handled long before the idle wait runs out, also one that a handler posted.
    TZVEvent direct{77, 0, 0, nullptr, 0, 0, 0};
    TZVEvent chained{78, 0, 0, nullptr, 0, 0, 0};
    ASSERT_EQ(server.PostEvent(direct), 1);
    ASSERT_EQ(server.PostEvent(chained), 1);
    EXPECT_TRUE(WaitFor([&] { return server.handled.load() == 2; }, 30000)) << "handled " << server.handled.load();
}

TEST(ServerQueueThreaded, StopEndsTheIdleWaitAtOnce)
{
    CountingServer server;
    ASSERT_TRUE(server.Start(true));
    ASSERT_TRUE(WaitFor([&] { return server.passes.load() >= 1; }));
    ZVSleep(20);
    // Joined long before the idle wait ends: the stop rang the line.
    EXPECT_TRUE(server.Stop(30000));
}

}  // namespace
