#include "zvcrashreport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

// Everything the handler touches is prepared at install time in fixed storage: the handler itself
// only formats into stack buffers and calls open, write, read and close, so that it still works
// when the heap or a lock is what broke.
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kPrefixMax = 3800;
constexpr size_t kAltStackSize = 64 * 1024;

std::mutex g_installLock;
char g_prefix[kPrefixMax + 1];     // folder + application name
char g_folder[kPrefixMax + 1];
char g_appName[256];
struct sigaction g_previous[kSignalCount];
bool g_installed = false;
std::atomic<int> g_inHandler{0};
alignas(16) char g_altStack[kAltStackSize];

const char* SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

// Small async-signal-safe text building.
struct Line {
    char text[512];
    size_t len = 0;
    Line& Str(const char* s)
    {
        while (s && *s && len < sizeof(text) - 1)
            text[len++] = *s++;
        return *this;
    }
    Line& Dec(uint64_t v, int minDigits = 1)
    {
        char d[24];
        int n = 0;
        do {
            d[n++] = (char)('0' + v % 10);
            v /= 10;
        } while (v && n < 24);
        while (n < minDigits && n < 24)
            d[n++] = '0';
        while (n > 0 && len < sizeof(text) - 1)
            text[len++] = d[--n];
        return *this;
    }
    Line& Int(int64_t v)
    {
        if (v < 0) {
            Str("-");
            return Dec((uint64_t)(-(v + 1)) + 1);
        }
        return Dec((uint64_t)v);
    }
    Line& Hex(uintptr_t v)
    {
        static const char digits[] = "0123456789abcdef";
        char d[2 * sizeof(uintptr_t)];
        int n = 0;
        do {
            d[n++] = digits[v & 15];
            v >>= 4;
        } while (v);
        Str("0x");
        while (n > 0 && len < sizeof(text) - 1)
            text[len++] = d[--n];
        return *this;
    }
    void WriteTo(int fd) const
    {
        size_t off = 0;
        while (off < len) {
            ssize_t w = write(fd, text + off, len - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return;
            off += (size_t)w;
        }
    }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(int64_t z, int* y, unsigned* m, unsigned* d)
{
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = (unsigned)(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t yy = (int64_t)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int)(yy + (*m <= 2));
}

// Opens the first free report file; -1 when none can be created.
int OpenReportFile(char* path, size_t size)
{
    if (g_folder[0])
        mkdir(g_folder, 0755);  // the folder may have been removed since the install
    for (int n = 0; n <= 9999; n++) {
        Line name;
        name.Str(g_prefix).Dec((uint64_t)n, 4).Str(".dmp");
        if (name.len >= size)
            return -1;
        memcpy(path, name.text, name.len);
        path[name.len] = '\0';
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            return -1;
    }
    // Every number is taken: the last one is overwritten.
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

uintptr_t FaultPc(void* context)
{
    if (!context)
        return 0;
    ucontext_t* uc = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
    return (uintptr_t)uc->uc_mcontext.gregs[REG_EIP];
#elif defined(__aarch64__)
    return (uintptr_t)uc->uc_mcontext.pc;
#else
    (void)uc;
    return 0;
#endif
}

void CopyMemoryMap(int out)
{
    int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t r = read(in, buf, sizeof(buf));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        ssize_t off = 0;
        while (off < r) {
            ssize_t w = write(out, buf + off, (size_t)(r - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                break;
            off += w;
        }
    }
    close(in);
}

void WriteReport(int fd, int sig, siginfo_t* info, void* context)
{
    Line().Str("Crash report of ").Str(g_appName).Str("\n").WriteTo(fd);
    Line().Str("Signal: ").Int(sig).Str(" (").Str(SignalName(sig)).Str("), code ").Int(info ? info->si_code : 0).Str("\n").WriteTo(fd);
    Line().Str("Fault address: ").Hex(info ? (uintptr_t)info->si_addr : 0).Str("\n").WriteTo(fd);
    Line().Str("Instruction: ").Hex(FaultPc(context)).Str("\n").WriteTo(fd);
    Line().Str("Process: ").Int(getpid()).Str(", thread ").Int((int64_t)syscall(SYS_gettid)).Str("\n").WriteTo(fd);

    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    int64_t secs = ts.tv_sec;
    int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
    int64_t rest = secs - days * 86400;
    int y;
    unsigned mo, d;
    CivilFromDays(days, &y, &mo, &d);
    Line()
        .Str("Time: ")
        .Dec((uint64_t)y, 4).Str("-").Dec(mo, 2).Str("-").Dec(d, 2).Str(" ")
        .Dec((uint64_t)(rest / 3600), 2).Str(":").Dec((uint64_t)(rest / 60 % 60), 2).Str(":").Dec((uint64_t)(rest % 60), 2)
        .Str(" UTC\n")
        .WriteTo(fd);

    Line().Str("\nBacktrace:\n").WriteTo(fd);
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, fd);

    Line().Str("\nMemory map:\n").WriteTo(fd);
    CopyMemoryMap(fd);
}

void OnFatalSignal(int sig, siginfo_t* info, void* context)
{
    int index = 0;
    while (index < kSignalCount && kSignals[index] != sig)
        index++;
    // A second fault (inside this handler or on another thread) writes nothing more.
    if (g_inHandler.exchange(1) == 0) {
        char path[kPrefixMax + 16];
        int fd = OpenReportFile(path, sizeof(path));
        if (fd >= 0) {
            WriteReport(fd, sig, info, context);
            close(fd);
        }
    }
    if (index < kSignalCount)
        sigaction(sig, &g_previous[index], nullptr);
    else
        signal(sig, SIG_DFL);
    // Delivered again once this handler returns (the signal is blocked meanwhile), to whatever
    // handled it before; a fault re-executes the failing instruction and is raised anew anyway.
    raise(sig);
}

bool ValidFolderAndName(const char* folder, const char* appName, std::string* prefix, std::string* name)
{
    *prefix = folder ? folder : "";
    if (!prefix->empty() && prefix->back() != '/')
        *prefix += '/';
    *name = (appName && *appName) ? appName : "Application";
    // The name is one file-name part, never a path of its own.
    for (char& c : *name)
        if (c == '/')
            c = '_';
    if (name->size() >= sizeof(g_appName))
        return false;
    *prefix += *name;
    return prefix->size() <= kPrefixMax && prefix->find('\0') == std::string::npos;
}

void MakeFolders(const std::string& folder)
{
    for (size_t i = 1; i < folder.size(); i++) {
        if (folder[i] == '/')
            mkdir(folder.substr(0, i).c_str(), 0755);
    }
}

}  // namespace

bool ZVCrashReportInstall(const char* folder, const char* appName)
{
    std::string prefix, name;
    if (!ValidFolderAndName(folder, appName, &prefix, &name))
        return false;
    std::lock_guard<std::mutex> lock(g_installLock);
    std::string folderPart = prefix.substr(0, prefix.rfind('/') + 1);
    MakeFolders(folderPart);

    // backtrace loads the unwinder on first use, which allocates: do that now, not in the handler.
    void* frames[4];
    backtrace(frames, 4);

    if (!g_installed) {
        stack_t ss{};
        ss.ss_sp = g_altStack;
        ss.ss_size = sizeof(g_altStack);
        stack_t old{};
        // A thread that already has an alternate stack keeps it.
        if (sigaltstack(nullptr, &old) == 0 && (old.ss_flags & SS_DISABLE))
            sigaltstack(&ss, nullptr);
    }
    memcpy(g_prefix, prefix.c_str(), prefix.size() + 1);
    memcpy(g_appName, name.c_str(), name.size() + 1);
    memcpy(g_folder, folderPart.c_str(), folderPart.size() + 1);
    g_inHandler = 0;
    if (g_installed)
        return true;

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; i++) {
        if (sigaction(kSignals[i], &sa, &g_previous[i]) != 0) {
            for (int j = 0; j < i; j++)
                sigaction(kSignals[j], &g_previous[j], nullptr);
            return false;
        }
    }
    g_installed = true;
    return true;
}

void ZVCrashReportRemove()
{
    std::lock_guard<std::mutex> lock(g_installLock);
    if (!g_installed)
        return;
    for (int i = 0; i < kSignalCount; i++)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
}

bool ZVCrashReportInstalled()
{
    std::lock_guard<std::mutex> lock(g_installLock);
    return g_installed;
}

std::string ZVCrashReportNextPath()
{
    std::lock_guard<std::mutex> lock(g_installLock);
    if (!g_installed)
        return std::string();
    std::string last;
    for (int n = 0; n <= 9999; n++) {
        char num[16];
        snprintf(num, sizeof(num), "%04d", n);
        last = std::string(g_prefix) + num + ".dmp";
        if (access(last.c_str(), F_OK) != 0)
            return last;
    }
    return last;
}
