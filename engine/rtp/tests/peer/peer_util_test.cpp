// Port picks for peers: test programs run side by side pick from one range, so a port one program
// picked must not be picked again, by it or by another program, while the first still runs.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "peer_util.h"

using namespace ZVPeer;

namespace {

// Picks n single ports and n runs of 4 (every port of each run), as a test program does.
std::vector<uint16_t> PickMany(int n)
{
    std::vector<uint16_t> ports;
    for (int i = 0; i < n; i++) {
        ports.push_back(FreeUdpPort());
        const uint16_t run = FreeEvenUdpRun(4);
        for (int k = 0; run && k < 4; k++)
            ports.push_back((uint16_t)(run + k));
    }
    return ports;
}

}  // namespace

TEST(PeerPorts, NoPortIsPickedTwiceWhileItsProgramRuns)
{
    // 30 picks of 5 ports each from a few thousand would repeat a port in most runs if picks were
    // merely probed; a second program picking at the same time must not meet them either.
    int toChild[2], fromChild[2];
    ASSERT_EQ(pipe(toChild), 0);
    ASSERT_EQ(pipe(fromChild), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(toChild[1]);
        close(fromChild[0]);
        const std::vector<uint16_t> mine = PickMany(30);
        const size_t bytes = mine.size() * sizeof(uint16_t);
        bool ok = write(fromChild[1], &bytes, sizeof(bytes)) == (ssize_t)sizeof(bytes) &&
                  write(fromChild[1], mine.data(), bytes) == (ssize_t)bytes;
        char done;
        ok = read(toChild[0], &done, 1) == 1 && ok;  // keeps its claims until the parent has picked
        _exit(ok ? 0 : 1);
    }
    close(toChild[0]);
    close(fromChild[1]);
    const std::vector<uint16_t> mine = PickMany(30);
    size_t bytes = 0;
    ASSERT_EQ(read(fromChild[0], &bytes, sizeof(bytes)), (ssize_t)sizeof(bytes));
    std::vector<uint16_t> theirs(bytes / sizeof(uint16_t));
    size_t got = 0;
    while (got < bytes) {
        const ssize_t r = read(fromChild[0], (char*)theirs.data() + got, bytes - got);
        ASSERT_GT(r, 0);
        got += (size_t)r;
    }
    ASSERT_EQ(write(toChild[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    close(toChild[1]);
    close(fromChild[0]);

    ASSERT_EQ(mine.size(), 150u);
    ASSERT_EQ(theirs.size(), 150u);
    std::set<uint16_t> seen;
    for (uint16_t p : mine) {
        EXPECT_NE(p, 0);
        EXPECT_TRUE(seen.insert(p).second) << "port " << p << " picked twice by one program";
    }
    for (uint16_t p : theirs)
        EXPECT_TRUE(seen.insert(p).second) << "port " << p << " picked by both programs";
}

TEST(PeerPorts, ALongRunStaysClaimedWhileLaterPortsArePicked)
{
    // An engine's RTP ports for a thousand channels, then its peers' ports, here and in another
    // program: none may fall inside the run.
    constexpr int kRun = 3000;
    const uint16_t run = FreeEvenUdpRun(kRun);
    ASSERT_NE(run, 0);
    auto inside = [run](uint16_t p) { return p >= run && p < run + kRun; };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int bad = 0;
        for (int i = 0; i < 100; i++)
            bad += inside(FreeUdpPort()) ? 1 : 0;
        _exit(bad == 0 ? 0 : 1);
    }
    for (int i = 0; i < 200; i++) {
        const uint16_t p = FreeUdpPort();
        EXPECT_FALSE(inside(p)) << "port " << p << " lies in the run from " << run;
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other program picked ports inside the run";
}
