// Delivery of one loopback datagram: read by a socket thread (its pass polls without waiting and
// sleeps 1 ms when nothing came) against the bare system calls (send, wait in poll, receive) on one
// thread. The difference is what the socket thread's cadence adds to each datagram that arrives
// after a quiet spell; datagrams that arrive back to back are drained without that sleep.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "ZVSocket.h"
#include "ZVUDPServerThread.h"

namespace {

class CCountingUDP : public CUDPServerThread {
public:
    ~CCountingUDP() override { Stop(200); }
    void OnSocketRead(CUDPSocket* s, int n) override
    {
        if (s->RecvFrom(m_pRecvBuffer, n < m_nRecvBufferSize ? n : m_nRecvBufferSize, nullptr, nullptr) >= 0)
            count.fetch_add(1, std::memory_order_release);
    }
    std::atomic<int64_t> count{0};
};

void BM_UdpDatagram_BareCalls(benchmark::State& state)
{
    CUDPSocket rx, tx;
    rx.Create();
    rx.Bind(0, "127.0.0.1");
    uint16_t port = 0;
    rx.GetLocalAddr(nullptr, &port);
    tx.Create();
    char payload[172] = {};
    char buf[2048];
    for (auto _ : state) {
        tx.SendTo(payload, sizeof(payload), port, "127.0.0.1");
        ZVPollItem item{rx.GetHandle(), ZV_POLL_IN, 0};
        ZVSockPoll(&item, 1, -1);
        benchmark::DoNotOptimize(rx.RecvFrom(buf, sizeof(buf), nullptr, nullptr));
    }
}
BENCHMARK(BM_UdpDatagram_BareCalls)->UseRealTime();

void BM_UdpDatagram_SocketThread(benchmark::State& state)
{
    CCountingUDP server;
    CUDPSocket* s = server.OpenSocket("127.0.0.1", 0);
    ZVUDPSocketEntry entry{};
    server.GetEntry(s, &entry);
    server.Start(true);
    CUDPSocket tx;
    tx.Create();
    char payload[172] = {};
    int64_t sent = 0;
    for (auto _ : state) {
        tx.SendTo(payload, sizeof(payload), entry.port, "127.0.0.1");
        sent++;
        while (server.count.load(std::memory_order_acquire) < sent)
            std::this_thread::yield();
    }
}
BENCHMARK(BM_UdpDatagram_SocketThread)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
