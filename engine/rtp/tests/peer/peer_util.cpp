#include "peer_util.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>

#include "zvpath.h"
#include "zvtick.h"

namespace ZVPeer {

bool HaveProgram(const char* path) { return access(path, X_OK) == 0; }

bool CPeerProcess::Start(const std::vector<std::string>& argv, const std::string& logPath, const std::string& cwd,
                         const std::string& stdinPath)
{
    Stop();
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int in = open(stdinPath.empty() ? "/dev/null" : stdinPath.c_str(), O_RDONLY);
        int out = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0)
            dup2(in, 0);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        if (!cwd.empty() && chdir(cwd.c_str()) != 0)
            _exit(126);
        execv(args[0], args.data());
        _exit(127);
    }
    m_pid = pid;
    return true;
}

int CPeerProcess::Wait(int ms)
{
    if (m_pid <= 0)
        return 0;
    uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid) {
            m_pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (ZVMonotonicMs() >= end)
            return -1;
        ZVSleep(5);
    }
}

void CPeerProcess::Stop(int graceMs)
{
    if (m_pid <= 0)
        return;
    kill(m_pid, SIGTERM);
    if (Wait(graceMs) >= 0)
        return;
    kill(m_pid, SIGKILL);
    int status;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
}

bool CPeerProcess::Signal(int sig) { return m_pid > 0 && kill(m_pid, sig) == 0; }

CTempDir::CTempDir()
{
    std::string tmpl = ZVGetTempFolder() + "zvrtp-peer-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()))
        m_path = buf.data();
}

CTempDir::~CTempDir()
{
    if (m_path.empty() || getenv("ZV_KEEP_PEER_FILES"))
        return;
    std::string cmd = "rm -rf '" + m_path + "'";
    int r = system(cmd.c_str());
    (void)r;
}

namespace {

int BindLoopback(int type, uint16_t port)
{
    int fd = socket(AF_INET, type, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (bind(fd, (sockaddr*)&sa, sizeof(sa)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    getsockname(fd, (sockaddr*)&sa, &len);
    return ntohs(sa.sin_port);
}

// Test programs run side by side (ctest -j), each picking ports from the same range and handing
// them to peers a while later; one program's probe or peer could land on a port another has just
// picked. A pick is therefore claimed with a lock on the bytes [first, first + count) of one file,
// taken through a descriptor of this program's own (an open-file lock: the kernel drops it with the
// process, however it ends), so no other program picks those ports meanwhile. The program's own
// claims are listed too, since a lock never stands in the way of another taken through the same
// descriptor. A run of any length is one claim: the engine's thousands of RTP ports stay claimed
// while its peers' ports are picked after them.
struct PortClaims {
    std::mutex mutex;
    int fd = -1;
    pid_t owner = 0;
    std::deque<std::pair<uint16_t, int>> runs;

    int SetLock(uint16_t start, int length, short type) const
    {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = start;
        range.l_len = length;
        return fcntl(fd, F_OFD_SETLK, &range);
    }
    // Held with the mutex.
    void OpenForThisProcess()
    {
        if (owner == getpid())
            return;
        // A forked child is a program of its own: its claims must stand against its parent's.
        if (fd >= 0)
            close(fd);
        const std::string dir = "/tmp/zvpeer-ports";
        mkdir(dir.c_str(), 0777);
        chmod(dir.c_str(), 0777);
        fd = open((dir + "/claims").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0)
            fchmod(fd, 0666);
        owner = getpid();
        runs.clear();
    }
};

PortClaims& Claims()
{
    static PortClaims claims;
    return claims;
}

bool ClaimRun(uint16_t first, int count)
{
    PortClaims& c = Claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.OpenForThisProcess();
    for (const auto& run : c.runs)
        if (first < run.first + run.second && run.first < first + count)
            return false;
    if (c.fd >= 0 && c.SetLock(first, count, F_WRLCK) != 0 && (errno == EAGAIN || errno == EACCES))
        return false;
    // Without the file (or such locks) the probe alone decides, as it did before claims.
    c.runs.emplace_back(first, count);
    // A program picking many runs over its life lets its oldest claims go rather than hold the
    // range; those ports' peers are long gone.
    if (c.runs.size() > 256) {
        if (c.fd >= 0)
            c.SetLock(c.runs.front().first, c.runs.front().second, F_UNLCK);
        c.runs.pop_front();
    }
    return true;
}

// A claimed run that another program (not a test's) turned out to hold.
void DropClaim(uint16_t first)
{
    PortClaims& c = Claims();
    std::lock_guard<std::mutex> lock(c.mutex);
    for (auto it = c.runs.begin(); it != c.runs.end(); ++it) {
        if (it->first != first)
            continue;
        if (c.fd >= 0)
            c.SetLock(it->first, it->second, F_UNLCK);
        c.runs.erase(it);
        return;
    }
}

}  // namespace

uint16_t FreeUdpPort()
{
    // Picked like a run, below the kernel's ephemeral range: a port the kernel handed out for a
    // bind without a port is handed to the next such bind once closed, and a peer started with it
    // a moment later (sipp's control port) then finds it taken.
    return FreeEvenUdpRun(1);
}

namespace {
bool UdpPortListed(uint16_t port)
{
    char wanted[8];
    snprintf(wanted, sizeof(wanted), ":%04X", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address ...": the local address is the second field.
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            const size_t colon = local.rfind(':');
            if (colon != std::string::npos && local.compare(colon, std::string::npos, wanted) == 0)
                return true;
        }
    }
    return false;
}
}  // namespace

bool WaitUdpPortBound(uint16_t port, int ms)
{
    const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
    for (;;) {
        if (UdpPortListed(port))
            return true;
        if (ZVMonotonicMs() >= end)
            return false;
        ZVSleep(10);
    }
}

uint16_t FreeTcpPort()
{
    int fd = BindLoopback(SOCK_STREAM, 0);
    uint16_t p = fd >= 0 ? LocalPort(fd) : 0;
    if (fd >= 0)
        close(fd);
    return p;
}

uint16_t FreeEvenUdpRun(int count)
{
    // A run is used a while after it was found free: the kernel hands ports of its ephemeral range
    // to every bind without a port meanwhile, so the run is looked for below that range (and
    // below the engine's default RTP range), from a random start.
    int ephemeralLow = 32768, ephemeralHigh = 60999;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d %d", &ephemeralLow, &ephemeralHigh) != 2)
            ephemeralLow = 32768;
        fclose(f);
    }
    const int low = 20000, high = std::min(ephemeralLow, 28400) - count;
    if (count > 0 && high - low >= 64) {
        // One generator for the whole process: two runs asked for within the same millisecond
        // (our channels' and a peer's) must not start from the same pick.
        static std::mutex pickMutex;
        static std::mt19937 pick(std::random_device{}() ^ (unsigned)getpid());
        std::uniform_int_distribution<int> start(low / 2, high / 2 - 1);
        for (int attempt = 0; attempt < 500; ++attempt) {
            uint16_t p;
            {
                std::lock_guard<std::mutex> lock(pickMutex);
                p = (uint16_t)(start(pick) * 2);
            }
            if (!ClaimRun(p, count))
                continue;
            std::vector<int> held;
            bool ok = true;
            for (int i = 0; ok && i < count; ++i) {
                const int fd = BindLoopback(SOCK_DGRAM, (uint16_t)(p + i));
                ok = fd >= 0;
                if (ok)
                    held.push_back(fd);
            }
            for (int fd : held)
                close(fd);
            if (ok)
                return p;
            DropClaim(p);
        }
    }
    for (int attempt = 0; attempt < 500; ++attempt) {
        int first = BindLoopback(SOCK_DGRAM, 0);
        if (first < 0)
            return 0;
        uint16_t p = LocalPort(first);
        std::vector<int> held{first};
        bool ok = (p & 1) == 0 && p + count < 65535;
        for (int i = 1; ok && i < count; ++i) {
            int fd = BindLoopback(SOCK_DGRAM, (uint16_t)(p + i));
            ok = fd >= 0;
            if (ok)
                held.push_back(fd);
        }
        for (int fd : held)
            close(fd);
        if (ok)
            return p;
    }
    return 0;
}

std::vector<CThreadName> ListThreads(pid_t pid)
{
    std::vector<CThreadName> threads;
    const std::string task = "/proc/" + (pid > 0 ? std::to_string(pid) : std::string("self")) + "/task";
    DIR* dir = opendir(task.c_str());
    if (!dir)
        return threads;
    while (const dirent* e = readdir(dir)) {
        char* end = nullptr;
        const long tid = strtol(e->d_name, &end, 10);
        if (tid <= 0 || *end)
            continue;
        std::string name = ReadFile(task + "/" + e->d_name + "/comm");
        // A thread that ended between the listing and the read has no file left: skip it.
        if (name.empty())
            continue;
        if (name.back() == '\n')
            name.pop_back();
        threads.push_back({(pid_t)tid, name});
    }
    closedir(dir);
    std::sort(threads.begin(), threads.end(), [](const CThreadName& a, const CThreadName& b) { return a.tid < b.tid; });
    return threads;
}

std::vector<std::string> UnnamedThreads(pid_t pid)
{
    const pid_t main = pid > 0 ? pid : getpid();
    const std::vector<CThreadName> threads = ListThreads(pid);
    std::string mainName;
    for (const CThreadName& t : threads)
        if (t.tid == main)
            mainName = t.name;
    std::vector<std::string> unnamed;
    for (const CThreadName& t : threads)
        if (t.tid != main && (t.name.empty() || t.name == mainName))
            unnamed.push_back(std::to_string(t.tid) + " " + t.name);
    return unnamed;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
    return (bool)f;
}

std::vector<std::string> FindFiles(const std::string& dir, const std::string& suffix)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            out.push_back(dir + "/" + name);
    }
    closedir(d);
    return out;
}

// G.711 as ITU-T G.711 defines it: segment and mantissa of the biased magnitude.
uint8_t LinearToUlaw(int16_t sample)
{
    const int kBias = 0x84, kClip = 32635;
    int s = sample;
    int sign = 0;
    if (s < 0) {
        s = -s;
        sign = 0x80;
    }
    if (s > kClip)
        s = kClip;
    s += kBias;
    int exponent = 7;
    for (int mask = 0x4000; (s & mask) == 0 && exponent > 0; mask >>= 1)
        --exponent;
    int mantissa = (s >> (exponent + 3)) & 0x0F;
    return (uint8_t)~(sign | (exponent << 4) | mantissa);
}

int16_t UlawToLinear(uint8_t code)
{
    code = (uint8_t)~code;
    int t = (((code & 0x0F) << 3) + 0x84) << ((code & 0x70) >> 4);
    return (int16_t)((code & 0x80) ? (0x84 - t) : (t - 0x84));
}

int16_t AlawToLinear(uint8_t code)
{
    code ^= 0x55;
    int t = (code & 0x0F) << 4;
    int seg = (code & 0x70) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (int16_t)((code & 0x80) ? t : -t);
}

std::vector<int16_t> MakeTone(double frequency, double rmsDbfs, double seconds, int rate)
{
    double amplitude = 32768.0 * std::pow(10.0, rmsDbfs / 20.0) * std::sqrt(2.0);
    size_t n = (size_t)(seconds * rate);
    std::vector<int16_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = (int16_t)std::lround(amplitude * std::sin(2 * M_PI * frequency * (double)i / rate));
    return out;
}

namespace {
void Put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back((char)(v >> (8 * i)));
}
void Put16(std::string& s, uint16_t v)
{
    s.push_back((char)v);
    s.push_back((char)(v >> 8));
}
uint32_t Get32(const std::string& s, size_t o)
{
    return (uint32_t)(uint8_t)s[o] | ((uint32_t)(uint8_t)s[o + 1] << 8) | ((uint32_t)(uint8_t)s[o + 2] << 16) |
           ((uint32_t)(uint8_t)s[o + 3] << 24);
}
uint16_t Get16(const std::string& s, size_t o) { return (uint16_t)((uint8_t)s[o] | ((uint8_t)s[o + 1] << 8)); }
}  // namespace

bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate)
{
    std::string s = "RIFF";
    Put32(s, (uint32_t)(36 + samples.size() * 2));
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, 1);
    Put16(s, 1);
    Put32(s, (uint32_t)rate);
    Put32(s, (uint32_t)rate * 2);
    Put16(s, 2);
    Put16(s, 16);
    s += "data";
    Put32(s, (uint32_t)(samples.size() * 2));
    for (int16_t v : samples)
        Put16(s, (uint16_t)v);
    return WriteFile(path, s);
}

bool ReadWav(const std::string& path, std::vector<int16_t>& samples, int& rate)
{
    std::string s = ReadFile(path);
    if (s.size() < 12 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 4, "WAVE") != 0)
        return false;
    const int kPcm = 1, kAlaw = 6, kUlaw = 7;
    size_t o = 12;
    int format = 0, channels = 0, bits = 0;
    samples.clear();
    while (o + 8 <= s.size()) {
        std::string id = s.substr(o, 4);
        uint32_t size = Get32(s, o + 4);
        size_t body = o + 8;
        if (id == "fmt " && body + 16 <= s.size()) {
            format = Get16(s, body);
            if (format != kPcm && format != 0xFFFE && format != kAlaw && format != kUlaw)
                return false;
            channels = Get16(s, body + 2);
            rate = (int)Get32(s, body + 4);
            bits = Get16(s, body + 14);
        } else if (id == "data") {
            const bool g711 = format == kAlaw || format == kUlaw;
            if (bits != (g711 ? 8 : 16) || channels < 1)
                return false;
            // Streams written while running may carry a size field of 0 or too large.
            size_t avail = s.size() - body;
            size_t n = (size == 0 || size > avail) ? avail : size;
            size_t frame = (size_t)(bits / 8) * (size_t)channels;
            for (size_t i = 0; i + frame <= n; i += frame) {
                const uint8_t code = (uint8_t)s[body + i];
                samples.push_back(format == kUlaw   ? UlawToLinear(code)
                                  : format == kAlaw ? AlawToLinear(code)
                                                    : (int16_t)Get16(s, body + i));
            }
            return true;
        }
        o = body + size + (size & 1);
    }
    return false;
}

CToneMeasure MeasureTone(const std::vector<int16_t>& x, int rate)
{
    CToneMeasure m;
    size_t block = (size_t)rate / 50;
    size_t blocks = x.size() / block;
    if (blocks < 6)
        return m;
    std::vector<double> level(blocks);
    double loudest = 0;
    for (size_t b = 0; b < blocks; ++b) {
        double sum = 0;
        for (size_t i = 0; i < block; ++i) {
            double v = x[b * block + i];
            sum += v * v;
        }
        level[b] = sum / block;
        loudest = std::max(loudest, level[b]);
    }
    size_t bestStart = 0, bestLen = 0;
    for (size_t b = 0; b < blocks;) {
        if (level[b] < loudest / 2) {
            ++b;
            continue;
        }
        size_t e = b;
        while (e < blocks && level[e] >= loudest / 2)
            ++e;
        if (e - b > bestLen) {
            bestLen = e - b;
            bestStart = b;
        }
        b = e;
    }
    if (bestLen < 6)
        return m;
    size_t from = (bestStart + 2) * block, to = (bestStart + bestLen - 2) * block;
    double sum = 0;
    for (size_t i = from; i < to; ++i)
        sum += (double)x[i] * x[i];
    m.rmsDbfs = 10.0 * std::log10(sum / (double)(to - from) / (32768.0 * 32768.0));
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from + 1; i < to; ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) {
            double t = (double)(i - 1) + (double)(-x[i - 1]) / (double)(x[i] - x[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 2)
        return m;
    m.frequency = (crossings - 1) * (double)rate / (last - first);
    m.samples = to - from;
    m.ok = true;
    return m;
}

double SoxRmsDb(const std::string& path)
{
    std::string cmd = "sox '" + path + "' -n stats 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f)
        return NAN;
    char line[256];
    double value = NAN;
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "RMS lev dB", 10) == 0)
            value = atof(line + 10);
    }
    pclose(f);
    return value;
}

}  // namespace ZVPeer
