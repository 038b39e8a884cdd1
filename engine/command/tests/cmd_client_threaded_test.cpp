#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ZVNetClient.h"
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

}  // namespace
