// The UDP switch beside a plain poll/recvfrom/sendto relay thread, on loopback, in the same run:
// the time from a party's send to the other party's receive through one group, and the process
// CPU of relaying 100 groups each fed 50 datagrams a second (20 ms RTP).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "ZVUDPSwitch.h"

namespace {

constexpr size_t kDatagram = 172;

int Socket(uint16_t* port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    *port = ntohs(a.sin_port);
    return fd;
}

void SendTo(int fd, uint16_t port, const uint8_t* d, size_t n)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, d, n, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

bool WaitRecv(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return false;
    uint8_t b[2048];
    return recv(fd, b, sizeof(b), 0) > 0;
}

void Drain(int fd)
{
    uint8_t b[2048];
    while (recv(fd, b, sizeof(b), 0) > 0) {
    }
}

double ProcessCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

double WallSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// One pair of parties per group; party a talks to the relay's port ra, party b listens behind rb.
struct Pair {
    int a, b;
    uint16_t aPort, bPort;
    uint16_t ra, rb;
};

// The reference: one thread, two sockets a group, poll without limit, recvfrom, sendto.
class PlainRelay {
public:
    explicit PlainRelay(std::vector<Pair>& pairs) : m_pairs(pairs)
    {
        for (Pair& p : pairs) {
            int x = Socket(&p.ra), y = Socket(&p.rb);
            m_fds.push_back({x, POLLIN, 0});
            m_fds.push_back({y, POLLIN, 0});
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~PlainRelay()
    {
        m_stop = true;
        m_thread.join();
        for (pollfd& f : m_fds)
            close(f.fd);
    }

private:
    void Run()
    {
        uint8_t b[2048];
        while (!m_stop) {
            if (poll(m_fds.data(), m_fds.size(), 50) <= 0)
                continue;
            for (size_t i = 0; i < m_fds.size(); i++) {
                if (!(m_fds[i].revents & POLLIN))
                    continue;
                ssize_t n;
                while ((n = recv(m_fds[i].fd, b, sizeof(b), 0)) > 0) {
                    const Pair& p = m_pairs[i / 2];
                    if (i % 2 == 0)
                        SendTo(m_fds[i + 1].fd, p.bPort, b, (size_t)n);
                }
            }
        }
    }
    std::vector<Pair>& m_pairs;
    std::vector<pollfd> m_fds;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// The switch with one group a pair, its parties learned and the groups switching.
class SwitchRelay {
public:
    explicit SwitchRelay(std::vector<Pair>& pairs)
    {
        m_switch.Start(true);
        uint8_t d[kDatagram] = {0x80};
        for (Pair& p : pairs) {
            ZVSwitchGroup* g = m_switch.OpenGroup();
            UDPItem_t* a = m_switch.AddItem(g, "127.0.0.1", 0, "", 0, -1, -1);
            UDPItem_t* b = m_switch.AddItem(g, "127.0.0.1", 0, "", 0, -1, -1);
            p.ra = a->localPort;
            p.rb = b->localPort;
            m_switch.SetItemSource(b, "127.0.0.1", p.bPort);
            SendTo(p.a, p.ra, d, sizeof(d));  // learned
        }
        usleep(20000);
        for (int i = 0; i < 2; i++) {
            for (Pair& p : pairs)
                SendTo(p.a, p.ra, d, sizeof(d));
            usleep(20000);
        }
        for (Pair& p : pairs)
            Drain(p.b);
    }
    ~SwitchRelay() { m_switch.Stop(200); }

private:
    CUDPSwitchServerThread m_switch;
};

std::vector<Pair> Parties(int n)
{
    std::vector<Pair> pairs((size_t)n);
    for (Pair& p : pairs) {
        p.a = Socket(&p.aPort);
        p.b = Socket(&p.bPort);
    }
    return pairs;
}

void CloseParties(std::vector<Pair>& pairs)
{
    for (Pair& p : pairs) {
        close(p.a);
        close(p.b);
    }
}

template <typename Relay>
void RoundTrip(benchmark::State& state)
{
    std::vector<Pair> pairs = Parties(1);
    {
        Relay relay(pairs);
        uint8_t d[kDatagram] = {0x80};
        uint64_t lost = 0;
        for (auto _ : state) {
            SendTo(pairs[0].a, pairs[0].ra, d, sizeof(d));
            if (!WaitRecv(pairs[0].b, 100))
                lost++;
        }
        state.counters["lost"] = (double)lost;
        state.SetItemsProcessed(state.iterations());
    }
    CloseParties(pairs);
}

template <typename Relay>
void HundredGroups(benchmark::State& state)
{
    std::vector<Pair> pairs = Parties(100);
    {
        Relay relay(pairs);
        uint8_t d[kDatagram] = {0x80};
        double pct = 0;
        uint64_t received = 0, sent = 0;
        for (auto _ : state) {
            timespec next;
            clock_gettime(CLOCK_MONOTONIC, &next);
            double cpu0 = ProcessCpuSeconds(), wall0 = WallSeconds();
            for (int t = 0; t < 150; t++) {
                for (Pair& p : pairs) {
                    SendTo(p.a, p.ra, d, sizeof(d));
                    sent++;
                }
                for (Pair& p : pairs) {
                    uint8_t b[2048];
                    while (recv(p.b, b, sizeof(b), 0) > 0)
                        received++;
                }
                next.tv_nsec += 20000000;
                if (next.tv_nsec >= 1000000000) {
                    next.tv_nsec -= 1000000000;
                    next.tv_sec++;
                }
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            }
            pct = 100.0 * (ProcessCpuSeconds() - cpu0) / (WallSeconds() - wall0);
        }
        state.counters["cpu_pct_of_core"] = pct;
        state.counters["relayed_pct"] = sent ? 100.0 * (double)received / (double)sent : 0;
    }
    CloseParties(pairs);
}

void BM_Switch_OneGroupRoundTrip(benchmark::State& s) { RoundTrip<SwitchRelay>(s); }
void BM_PlainRelay_OneGroupRoundTrip(benchmark::State& s) { RoundTrip<PlainRelay>(s); }
void BM_Switch_100Groups50pps(benchmark::State& s) { HundredGroups<SwitchRelay>(s); }
void BM_PlainRelay_100Groups50pps(benchmark::State& s) { HundredGroups<PlainRelay>(s); }

BENCHMARK(BM_Switch_OneGroupRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRelay_OneGroupRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Switch_100Groups50pps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainRelay_100Groups50pps)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
