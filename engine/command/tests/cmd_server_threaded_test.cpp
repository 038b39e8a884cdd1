/*
 * Stresses the command server with writers, steady readers and a churning client at once, while
 * the main thread alone starts and stops it. A writer puts its channel number in the first and
 * last fields of its line and a rising sequence between them, so a reader can spot a damaged or
 * reordered line from its content. The threads share a port, a stop flag and counters, all atomic,
 * and the totals are checked once they have been joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ZVEventLines.h"
#include "ZVNetServer.h"
#include "cmd_test_util.h"

using namespace ZVCmdTest;

namespace {

// Broadcasts from eight threads while clients connect, send commands, read a little and leave,
// two steady clients check each writer's lines arrive whole and in order, and the server stops
// and starts again underneath it all.
TEST(CommandServerThreaded, BroadcastsWhileClientsComeAndGoAndTheServerStops)
{
    Recorder::The().Clear();
    ZVNetCmdExecutors x = RecordingExecutors();
    ZV_NET_SetExecutors(&x);
    std::unique_ptr<CCountServer> server(new CCountServer(8));
    ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
    std::atomic<uint16_t> port{ZV_NET_GetServerPort()};

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; w++) {
        writers.emplace_back([&, w] {
            char line[96];
            for (int seq = 0; !stop.load(); seq++) {
                snprintf(line, sizeof(line), "DTMFDone CH %d|Reason %d|DTMF %d\n", w, seq, w);
                ZV_EVT_Broadcast(w, line);
                sent++;
                if (seq % 64 == 63)
                    ZVSleep(1);
            }
        });
    }

    std::atomic<int> malformed{0};
    std::atomic<int> outOfOrder{0};
    std::atomic<long> steadyLines{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; r++) {
        readers.emplace_back([&] {
            CClient c(port.load());
            // Starting at -1 lets sequence 0 pass.
            int last[8];
            for (int& l : last)
                l = -1;
            while (!stop.load()) {
                std::string line = c.ReadLine(200);
                if (line.empty()) {
                    // With a limit of 0 this reads nothing; it only reports an end that ReadLine
                    // already met.
                    if (c.WaitForEnd(0))
                        return;  // closed: fell behind, or the server stopped
                    continue;
                }
                int ch = -1, seq = -1, digits = -1;
                if (sscanf(line.c_str(), "DTMFDone CH %d|Reason %d|DTMF %d\n", &ch, &seq, &digits) != 3 || ch < 0 ||
                    ch > 7 || digits != ch) {
                    // Status lines answering the churn thread's commands are broadcast too, so
                    // they are expected here.
                    if (line.rfind("Status CH ", 0) != 0)
                        malformed++;
                    continue;
                }
                // Gaps are allowed: after 5, a 9 passes, but a repeated 5 or a 4 counts as out of
                // order.
                if (seq <= last[ch])
                    outOfOrder++;
                last[ch] = seq;
                steadyLines++;
            }
        });
    }

    std::thread churn([&] {
        for (int i = 0; !stop.load(); i++) {
            CClient c(port.load());
            c.Send("GetChanStatus CH " + std::to_string(i % 8) + "\n");
            if (i % 3 == 0)
                c.ReadLine(20);
            if (i % 5 == 0)
                c.Send("Make CH 1|Callee ");  // leaves mid-line
        }
    });

    ASSERT_TRUE(WaitUntil([&] { return steadyLines.load() > 2000 && Recorder::The().Count() > 20; }, 60000));
    ZV_NET_StopServer();
    long afterStop = sent.load();
    // Writers must keep running with no server: a Broadcast that blocked after the stop would time
    // out here.
    ASSERT_TRUE(WaitUntil([&] { return sent.load() > afterStop + 1000; }));
    ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
    // The churn thread loads the port for each new client, so this store leads it to the restarted
    // server.
    port = ZV_NET_GetServerPort();
    ASSERT_TRUE(WaitUntil([&] { return ZV_NET_GetConnectionCount() > 0; }));
    ZV_NET_StopServer();

    stop = true;
    for (auto& t : writers)
        t.join();
    for (auto& t : readers)
        t.join();
    churn.join();
    server.reset();
    ZV_NET_SetExecutors(nullptr);
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_GT(steadyLines.load(), 2000);
}

}  // namespace
