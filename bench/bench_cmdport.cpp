// The command port against a minimal poll-based loopback line server measured in the same run:
// parsing a MakeEx line (against a bare split of the same line), a GetChanStatus -> Status round
// trip (median and p99), pipelined lines per second, and one event line to 100 connections.
// The reference server waits in poll without limit, answers each line with one line, and for a
// line beginning "FANOUT" sends it to every other connection.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetCmdTable.h"
#include "ZVNetServer.h"
#include "ZVServer.h"
#include "zvtick.h"

namespace {

const char kMakeEx[] =
    "MakeEx CH 3|Callee 1002|Caller 1001|URI sip:1002@192.168.10.20:5060|Contact sip:1001@192.168.10.5:5062|"
    "AuthName 1001|AuthPassword secret|DestIP 192.168.10.20|DestPort 5060";

uint64_t NowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// ---- the reference: a minimal poll-based line server ----

class CEchoServer {
public:
    CEchoServer()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listen, (sockaddr*)&a, sizeof(a));
        listen(m_listen, 128);
        socklen_t len = sizeof(a);
        getsockname(m_listen, (sockaddr*)&a, &len);
        m_port = ntohs(a.sin_port);
        if (pipe2(m_stop, O_CLOEXEC | O_NONBLOCK) != 0)
            abort();
        m_thread = std::thread([this] { Run(); });
    }
    ~CEchoServer()
    {
        char b = 1;
        if (write(m_stop[1], &b, 1) != 1)
            abort();
        m_thread.join();
        for (Conn& c : m_conns)
            close(c.fd);
        close(m_listen);
        close(m_stop[0]);
        close(m_stop[1]);
    }
    uint16_t Port() const { return m_port; }

private:
    struct Conn {
        int fd;
        std::string in, out;
    };
    void Send(Conn& c, const char* p, size_t n)
    {
        if (c.out.empty()) {
            ssize_t k = send(c.fd, p, n, MSG_NOSIGNAL);
            if (k > 0) {
                p += k;
                n -= (size_t)k;
            }
        }
        c.out.append(p, n);
    }
    void Run()
    {
        std::vector<pollfd> fds;
        char buf[16384];
        for (;;) {
            fds.clear();
            fds.push_back({m_stop[0], POLLIN, 0});
            fds.push_back({m_listen, POLLIN, 0});
            for (Conn& c : m_conns)
                fds.push_back({c.fd, (short)(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
            poll(fds.data(), fds.size(), -1);
            if (fds[0].revents)
                return;
            if (fds[1].revents & POLLIN) {
                int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                    m_conns.push_back({fd, {}, {}});
                }
            }
            size_t n = fds.size() - 2;
            for (size_t i = 0; i < n && i < m_conns.size(); i++) {
                Conn& c = m_conns[i];
                if (fds[i + 2].revents & POLLOUT) {
                    ssize_t k = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
                    if (k > 0)
                        c.out.erase(0, (size_t)k);
                }
                if (!(fds[i + 2].revents & POLLIN))
                    continue;
                ssize_t k = recv(c.fd, buf, sizeof(buf), 0);
                if (k <= 0)
                    continue;
                c.in.append(buf, (size_t)k);
                size_t start = 0, lf;
                while ((lf = c.in.find('\n', start)) != std::string::npos) {
                    const char* line = c.in.data() + start;
                    size_t len = lf + 1 - start;
                    if (len > 6 && memcmp(line, "FANOUT", 6) == 0) {
                        for (Conn& o : m_conns)
                            if (&o != &c)
                                Send(o, line, len);
                    } else {
                        Send(c, line, len);
                    }
                    start = lf + 1;
                }
                c.in.erase(0, start);
            }
        }
    }
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    uint16_t m_port = 0;
    std::vector<Conn> m_conns;
    std::thread m_thread;
};

// ---- the command server, with an executor that answers GetChanStatus as the engine does ----

class CCountServer : public CZVServer {
public:
    int GetChannelCount() override { return 8; }
};

class CCommandPort {
public:
    CCommandPort()
    {
        static bool logOpened = false;
        if (!logOpened) {
            std::string path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/bench_cmdport_log.txt";
            ZVLogOpen(path.c_str(), 1, 10000000);
            ZVLogSetConsoleEcho(false);
            logOpened = true;
        }
        ZVNetCmdExecutors x{};
        x.GetChanStatus = [](int ch) {
            char line[64];
            snprintf(line, sizeof(line), "Status CH %d|In 0\n", ch);
            ZV_EVT_Broadcast(ch, line);
        };
        ZV_NET_SetExecutors(&x);
        m_server.reset(new CCountServer());
        if (!ZV_NET_StartServer("127.0.0.1", 0, 0))
            abort();
    }
    ~CCommandPort()
    {
        ZV_NET_StopServer();
        m_server.reset();
        ZV_NET_SetExecutors(nullptr);
    }
    uint16_t Port() const { return ZV_NET_GetServerPort(); }

private:
    std::unique_ptr<CCountServer> m_server;
};

int Connect(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0)
        abort();
    return fd;
}

// Reads until count line feeds have arrived.
void ReadLines(int fd, long count)
{
    char buf[65536];
    while (count > 0) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            abort();
        for (ssize_t i = 0; i < n; i++)
            count -= buf[i] == '\n';
    }
}

void SendAll(int fd, const std::string& s)
{
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            abort();
        off += (size_t)n;
    }
}

void WaitForConnections(int n)
{
    uint64_t end = ZVMonotonicMs() + 10000;
    while (ZV_NET_GetConnectionCount() < n && ZVMonotonicMs() < end)
        ZVSleep(1);
}

// ---- parsing ----

void BM_ParseLine_MakeEx_CommandParser(benchmark::State& state)
{
    for (auto _ : state) {
        ZVNetCmd::ItemMap map;
        ZVNetCmd::FillServerDefaults(map);
        benchmark::DoNotOptimize(ZVNetCmd::ParseLine(kMakeEx, map));
        benchmark::DoNotOptimize(map);
    }
}
BENCHMARK(BM_ParseLine_MakeEx_CommandParser);

// Reference: the same line split at '|' and the first blank of each item into views.
void BM_ParseLine_MakeEx_BareSplit(benchmark::State& state)
{
    std::vector<std::pair<std::string_view, std::string_view>> items;
    items.reserve(16);
    for (auto _ : state) {
        items.clear();
        std::string_view line(kMakeEx);
        size_t sp = line.find(' ');
        std::string_view rest = line.substr(sp + 1);
        while (!rest.empty()) {
            size_t bar = rest.find('|');
            std::string_view item = rest.substr(0, bar);
            size_t blank = item.find(' ');
            items.emplace_back(item.substr(0, blank), blank == std::string_view::npos ? "" : item.substr(blank + 1));
            rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        }
        benchmark::DoNotOptimize(items.data());
    }
}
BENCHMARK(BM_ParseLine_MakeEx_BareSplit);

// ---- round trip ----

void RoundTrip(benchmark::State& state, uint16_t port)
{
    int fd = Connect(port);
    std::string line = "GetChanStatus CH 0\n";
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        uint64_t t0 = NowNs();
        SendAll(fd, line);
        ReadLines(fd, 1);
        us.push_back((double)(NowNs() - t0) / 1000.0);
    }
    close(fd);
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["median_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
}

void BM_RoundTrip_CommandServer(benchmark::State& state)
{
    CCommandPort port;
    RoundTrip(state, port.Port());
}
BENCHMARK(BM_RoundTrip_CommandServer)->UseRealTime()->MinTime(1.0);

void BM_RoundTrip_PollEchoServer(benchmark::State& state)
{
    CEchoServer echo;
    RoundTrip(state, echo.Port());
}
BENCHMARK(BM_RoundTrip_PollEchoServer)->UseRealTime()->MinTime(1.0);

// ---- pipelined lines ----

void Pipelined(benchmark::State& state, uint16_t port)
{
    const long kLines = 1000;
    int fd = Connect(port);
    std::string batch;
    for (long i = 0; i < kLines; i++)
        batch += "GetChanStatus CH 0\n";
    for (auto _ : state) {
        // The writer runs beside the reader: neither side's buffers have to hold the whole batch.
        std::thread writer([&] { SendAll(fd, batch); });
        ReadLines(fd, kLines);
        writer.join();
    }
    close(fd);
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_PipelinedLines_CommandServer(benchmark::State& state)
{
    CCommandPort port;
    Pipelined(state, port.Port());
}
BENCHMARK(BM_PipelinedLines_CommandServer)->UseRealTime()->MinTime(1.0);

void BM_PipelinedLines_PollEchoServer(benchmark::State& state)
{
    CEchoServer echo;
    Pipelined(state, echo.Port());
}
BENCHMARK(BM_PipelinedLines_PollEchoServer)->UseRealTime()->MinTime(1.0);

// ---- one line to 100 connections ----

void ReadAll(std::vector<int>& fds, size_t bytes)
{
    std::vector<size_t> got(fds.size(), 0);
    std::vector<pollfd> p(fds.size());
    size_t done = 0;
    char buf[4096];
    while (done < fds.size()) {
        for (size_t i = 0; i < fds.size(); i++)
            p[i] = {got[i] < bytes ? fds[i] : -1, POLLIN, 0};
        poll(p.data(), p.size(), 1000);
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            ssize_t n = recv(fds[i], buf, sizeof(buf), 0);
            if (n <= 0)
                abort();
            got[i] += (size_t)n;
            if (got[i] >= bytes)
                done++;
        }
    }
}

void BM_FanOut100_CommandServer(benchmark::State& state)
{
    CCommandPort port;
    std::vector<int> fds;
    for (int i = 0; i < 100; i++)
        fds.push_back(Connect(port.Port()));
    WaitForConnections(100);
    const char line[] = "Connected CH 1\n";
    for (auto _ : state) {
        ZV_EVT_Broadcast(1, line);
        ReadAll(fds, sizeof(line) - 1);
    }
    for (int fd : fds)
        close(fd);
}
BENCHMARK(BM_FanOut100_CommandServer)->UseRealTime()->MinTime(1.0);

void BM_FanOut100_PollEchoServer(benchmark::State& state)
{
    CEchoServer echo;
    int control = Connect(echo.Port());
    std::vector<int> fds;
    for (int i = 0; i < 100; i++)
        fds.push_back(Connect(echo.Port()));
    ZVSleep(100);
    const std::string line = "FANOUT Connected CH 1\n";
    for (auto _ : state) {
        SendAll(control, line);
        ReadAll(fds, line.size());
    }
    for (int fd : fds)
        close(fd);
    close(control);
}
BENCHMARK(BM_FanOut100_PollEchoServer)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
