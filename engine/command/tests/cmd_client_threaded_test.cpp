#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZVAPIEnv.h"
#include "ZVNetClient.h"
#include "ZVNetTCPClientThread.h"
#include "cmd_client_util.h"

using namespace ZVCmdTest;

namespace {

// Answers every Ringing with a command, from the client thread itself.
class CAnsweringEnv : public CRecordingEnv {
public:
    void On_RecvRinging(int ch) override
    {
        ZV_CLI_Answer(ch);
        m_ringing++;
    }
    std::atomic<long> m_ringing{0};
};

// Three threads write commands while the client connects and disconnects again and again; the
// server side rings back so that the client thread writes too, and another thread queues events
// for the environment. Every line that arrives is whole, and writers after Disconnect do nothing.
TEST(CommandClientThreaded, WritersFromThreeThreadsWhileDisconnectRuns)
{
    CClientScope client;
    CAnsweringEnv env;
    ASSERT_TRUE(env.CreateQueue(16));
    CEnvScope scope(&env);
    CListener server;
    std::atomic<bool> stop{false};
    std::atomic<long> received{0};
    std::atomic<int> malformed{0};
    std::set<std::string> valid = {"PlayDTMF CH 1|Str 12\n", "Answer CH 1\n"};
    for (int w = 0; w < 3; w++) {
        valid.insert("Make CH " + std::to_string(w) + "|Caller 100|Callee 200\n");
        valid.insert("HangUp CH " + std::to_string(w) + "|CODE 3|DESC x\n");
    }

    std::thread serverSide([&] {
        while (!stop.load()) {
            std::unique_ptr<CClient> link = server.Accept(20);
            if (!link)
                continue;
            for (int n = 0;; n++) {
                if (n % 16 == 0)
                    link->Send("Ringing CH 1\n");
                std::string line = link->ReadLine(50);
                if (line.empty()) {
                    if (link->WaitForEnd(0) || stop.load())
                        break;
                    continue;
                }
                received++;
                if (!valid.count(line))
                    malformed++;
            }
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; w++) {
        writers.emplace_back([&, w] {
            for (long seq = 0; !stop.load(); seq++) {
                ZV_CLI_Make(w, "200", "100");
                ZV_CLI_HangUp(w, 3, "x");
                ZV_CLI_SendLine(w, "PlayDTMF CH 1|Str 12");
                if (seq % 32 == 31)
                    ZVSleep(1);
            }
        });
    }
    std::thread poster([&] {
        TZVEvent e{0x10001, 1, 0, nullptr, 0, 0, 0};
        while (!stop.load()) {
            env.PostEvent(e, 100);
            ZVSleep(1);
        }
    });

    for (int round = 0; round < 5; round++) {
        long before = received.load();
        ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", server.Port()));
        EXPECT_TRUE(WaitUntil([&] { return received.load() > before + 50; }));
        EXPECT_TRUE(ZV_CLI_Disconnect(1000));
        EXPECT_FALSE(ZV_CLI_IsRunning());
        ZVSleep(2);
    }
    EXPECT_TRUE(WaitUntil([&] { return env.m_ringing.load() > 0; }));
    stop.store(true);
    for (auto& t : writers)
        t.join();
    poster.join();
    serverSide.join();
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_FALSE(ZV_CLI_IsRunning());
}

// Counts the client thread's passes.
class CCountingClient : public CZVNetTCPClientThread {
public:
    bool RunOnce() override
    {
        m_passes++;
        return CZVNetTCPClientThread::RunOnce();
    }
    std::atomic<long> m_passes{0};
};

// An engine environment (no Init) that counts what the client hands it.
class CWaitingEnv : public CZVAPIEnv {
public:
    void On_RecvNoAudio(int, void*) override { m_noAudio++; }
    void On_RecvRinging(int) override { m_ringing++; }
    std::atomic<int> m_noAudio{0};
    std::atomic<int> m_ringing{0};
};

// A linked, idle client waits on its line instead of passing every millisecond; an event the
// environment queues and a line queued for the thread each end the wait at once, not at the idle
// wait's end.
TEST(CommandClientThreaded, AnIdleClientWaitsAndQueuedWorkEndsItsWait)
{
    CWaitingEnv env;
    CListener server;
    CCountingClient client;
    ASSERT_TRUE(client.Start(true));
    ASSERT_TRUE(client.ConnectTo("127.0.0.1", server.Port(), 3000));
    std::unique_ptr<CClient> link = server.Accept();
    ASSERT_TRUE(link);
    ZVSleep(50);
    const long before = client.m_passes.load();
    ZVSleep(300);
    EXPECT_LT(client.m_passes.load() - before, 30) << "an idle client passes every millisecond";

    // Well below the idle wait (CTCPClientThread::kIdleWaitMs), which a missed ring would cost.
    constexpr uint64_t kPromptUs = 250000;
    for (int round = 1; round <= 3; round++) {
        ZVSleep(20);
        uint64_t start = ZVMonotonicUs();
        env.PostNoAudio(1, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return env.m_noAudio.load() == round; }, 5000));
        EXPECT_LT(ZVMonotonicUs() - start, kPromptUs) << "queued event, round " << round;

        ZVSleep(20);
        std::vector<std::string> lines{"Ringing CH 1"};
        start = ZVMonotonicUs();
        client.QueueLines(lines);
        ASSERT_TRUE(WaitUntil([&] { return env.m_ringing.load() == round; }, 5000));
        EXPECT_LT(ZVMonotonicUs() - start, kPromptUs) << "queued line, round " << round;
    }
    client.Stop(1000);
}

}  // namespace
