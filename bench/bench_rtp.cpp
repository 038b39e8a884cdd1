// Our RTP session against a plain sendto/recvfrom loop of the same 172-byte datagrams (20 ms of
// PCMU): per packet sent and received through to the iteration, and the CPU of 200 sessions with
// poll threads at 50 packets a second each beside 200 plain sockets read by one poll loop.
#include <benchmark/benchmark.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ZVRTPCore.h"
#include "ZVRTPHeader.h"
#include "ZVRTPSocket.h"

using namespace ZVRTP;

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
// 20 ms at 8000 samples a second and one byte a sample; the 12-byte RTP header makes it 172.
constexpr size_t kPayload = 160;

// With thread false nothing reads the socket in the background, so the benchmark has to call Poll
// itself.
CRTPSessionParams Params(bool thread)
{
    CRTPSessionParams p;
    p.usePollThread = thread;
    return p;
}

void BM_RTPSession_SendReceivePerPacket(benchmark::State& state)
{
    CRTPSession tx, rx;
    tx.Create(Params(false));
    rx.Create(Params(false));
    // rx is created first, because its port is known only then.
    tx.AddDestination({kLoopback, rx.GetLocalPort()});
    uint8_t payload[kPayload] = {};
    size_t bytes = 0;
    for (auto _ : state) {
        tx.SendPacket(payload, sizeof(payload));
        // Takes in what has arrived; the packets are then fetched between BeginDataAccess and
        // EndDataAccess, and each one is handed back through DeletePacket.
        rx.Poll();
        rx.BeginDataAccess();
        while (CRTPPacket* p = rx.GetNextPacket()) {
            bytes += p->PayloadLength();
            rx.DeletePacket(p);
        }
        rx.EndDataAccess();
    }
    // Averaged over the iterations: 160 when each packet arrived, less when some were lost.
    state.counters["payload_bytes"] = benchmark::Counter((double)bytes, benchmark::Counter::kAvgIterations);
    tx.Destroy();
    rx.Destroy();
}
BENCHMARK(BM_RTPSession_SendReceivePerPacket);

// Reference: the same datagram built by hand and moved with plain sendto/recvfrom.
void BM_PlainUdp_SendReceivePerPacket(benchmark::State& state)
{
    CRTPUdpSocket tx, rx;
    tx.Open(kLoopback, 0);
    rx.Open(kLoopback, 0);
    uint8_t payload[kPayload] = {};
    uint8_t wire[ZV_RTP_MAX_PACKET], in[ZV_RTP_MAX_PACKET];
    uint16_t seq = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        // The timestamp moves on by 160 samples a packet, and seq wraps to 0 after 65535.
        int n = ZVRTPBuildPacket(wire, sizeof(wire), 0, false, seq, seq * 160u, 1, payload, sizeof(payload));
        ++seq;
        tx.SendTo(wire, (size_t)n, {kLoopback, rx.LocalPort()});
        CRTPAddress from;
        long got;
        // Reads until nothing is waiting. Taking off the header makes the count comparable with
        // the session's PayloadLength.
        while ((got = rx.ReceiveFrom(in, sizeof(in), from)) > 0)
            bytes += (size_t)got - ZV_RTP_HEADER_SIZE;
    }
    state.counters["payload_bytes"] = benchmark::Counter((double)bytes, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainUdp_SendReceivePerPacket);

double ProcessCpuSeconds()
{
    // Counts all threads of the process, so poll threads and the sending loop are both in the
    // figure.
    struct timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// Sends one 172-byte packet to each port every 20 ms for seconds; returns the process CPU used
// meanwhile as a percentage of one core. drain runs once per tick (the media clock's work).
template <typename Drain>
double RunLoad(const std::vector<uint16_t>& ports, double seconds, Drain drain)
{
    CRTPUdpSocket src;
    src.Open(kLoopback, 0);
    uint8_t wire[ZV_RTP_MAX_PACKET], payload[kPayload] = {};
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    // 3.0 s at 50 packets a second gives 150 ticks.
    int ticks = (int)(seconds * 50);
    double cpu0 = ProcessCpuSeconds();
    uint64_t wall0 = CRTPSystemClock::Instance().MonotonicUs();
    for (int t = 0; t < ticks; ++t) {
        for (size_t i = 0; i < ports.size(); ++i) {
            // Within a tick the ports get the same sequence number and timestamp; the source
            // number i + 1 tells the streams apart.
            int n = ZVRTPBuildPacket(wire, sizeof(wire), 0, false, (uint16_t)t, t * 160u, (uint32_t)(i + 1), payload,
                                     sizeof(payload));
            src.SendTo(wire, (size_t)n, {kLoopback, ports[i]});
        }
        drain();
        // The deadline moves by exactly 20 ms from the last deadline, not from now, so the time
        // spent sending does not stretch the period. The carry keeps tv_nsec valid: 990000000
        // becomes 10000000 and one second more.
        next.tv_nsec += 20000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    double cpu = ProcessCpuSeconds() - cpu0;
    double wall = (CRTPSystemClock::Instance().MonotonicUs() - wall0) / 1e6;
    // 0.6 s of CPU in 3 s gives 20; several busy threads can bring it above 100. The sender's
    // share is in both benchmarks' figures.
    return 100.0 * cpu / wall;
}

void BM_RTPSession_200SessionsPollThreads50pps(benchmark::State& state)
{
    std::vector<std::unique_ptr<CRTPSession>> sessions;
    std::vector<uint16_t> ports;
    for (int i = 0; i < 200; ++i) {
        sessions.emplace_back(new CRTPSession);
        if (sessions.back()->Create(Params(true)) != ZV_RTP_OK) {
            state.SkipWithError("cannot create 200 sessions");
            return;
        }
        ports.push_back(sessions.back()->GetLocalPort());
    }
    uint64_t received = 0;
    double pct = 0;
    for (auto _ : state) {
        // 150 ticks to 200 ports make 30000 packets, the number to hold received against.
        pct = RunLoad(ports, 3.0, [&] {
            for (auto& s : sessions) {
                s->BeginDataAccess();
                while (CRTPPacket* p = s->GetNextPacket()) {
                    ++received;
                    s->DeletePacket(p);
                }
                s->EndDataAccess();
            }
        });
    }
    state.counters["cpu_pct_of_core"] = pct;
    state.counters["received"] = (double)received;
    // Ends the sessions' work before the vector destroys them.
    for (auto& s : sessions)
        s->Stop();
}
BENCHMARK(BM_RTPSession_200SessionsPollThreads50pps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Reference: 200 plain sockets read by one thread's poll loop, drained at the same tick.
void BM_PlainUdp_200SocketsOnePollLoop50pps(benchmark::State& state)
{
    std::vector<std::unique_ptr<CRTPUdpSocket>> socks;
    std::vector<uint16_t> ports;
    std::vector<struct pollfd> fds;
    for (int i = 0; i < 200; ++i) {
        socks.emplace_back(new CRTPUdpSocket);
        socks.back()->Open(kLoopback, 0);
        ports.push_back(socks.back()->LocalPort());
        // fds[i] belongs to socks[i], which the reader relies on. Both vectors are complete before
        // the thread starts and do not change afterwards, so they need no lock.
        fds.push_back({socks.back()->Fd(), POLLIN, 0});
    }
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    std::thread reader([&] {
        uint8_t buf[ZV_RTP_MAX_PACKET];
        while (!stop.load()) {
            // The 100 ms limit lets the thread notice stop even when no packet comes.
            if (poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                CRTPAddress from;
                // Empties the socket before going on to the next, so one wake-up can take several
                // packets.
                while (socks[i]->ReceiveFrom(buf, sizeof(buf), from) > 0)
                    ++received;
            }
        }
    });
    double pct = 0;
    // The tick has nothing to do here, as the reader thread takes the packets when they come.
    for (auto _ : state)
        pct = RunLoad(ports, 3.0, [] {});
    stop = true;
    // Joined before received is reported, so the count is final and the sockets outlive their
    // reader.
    reader.join();
    state.counters["cpu_pct_of_core"] = pct;
    state.counters["received"] = (double)received.load();
}
BENCHMARK(BM_PlainUdp_200SocketsOnePollLoop50pps)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
