/*
 * Turns stop signals into one stop request and a deadline. The handler stores the time of the
 * first signal and writes a byte to the pipe; the thread wakes from poll, counts the deadline from
 * that stored time and calls the request. It then polls with the time left until Uninstall sends
 * the quit byte or the deadline ends the process. Install comes first and Uninstall last, with
 * ClearRequest before the request's target goes away.
 */
#include "OndrelStopSignals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

namespace ZVStopSignals {

namespace {

int g_pipe[2] = {-1, -1};
std::thread g_thread;
std::mutex g_mutex;
std::function<void()> g_request;
// When the first stop signal arrived (monotonic ms, -1 before): the grace time and the log line
// at the end count from it, not from when a loaded machine let the signal thread run.
std::atomic<int64_t> g_signalAt{-1};
static_assert(std::atomic<int64_t>::is_always_lock_free, "read and written in a signal handler");

constexpr char kSignal = 's';
constexpr char kQuit = 'q';

// Async-signal-safe (clock_gettime is), unlike the steady clock's now().
int64_t MonotonicMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void OnSignal(int)
{
    // write may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    int64_t none = -1;
    // Succeeds just while the value is -1, so a repeated signal does not move the first time.
    g_signalAt.compare_exchange_strong(none, MonotonicMs());
    const char c = kSignal;
    (void)!write(g_pipe[1], &c, 1);
    errno = saved;
}

void Run(int graceMs)
{
    pthread_setname_np(pthread_self(), "stop signals");
    int64_t deadline = -1;
    for (;;) {
        // -1 lets poll sleep without limit until a signal sets the deadline. With 1600 ms of grace
        // and a signal at 10000, a wake-up at 10300 polls for 1300 ms more.
        int wait = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - MonotonicMs();
            if (left <= 0) {
                fprintf(stderr, "Ondrelfon: still running %lld ms after the stop signal: ending now\n",
                        (long long)(MonotonicMs() - g_signalAt.load()));
                fflush(stderr);
                _exit(0);
            }
            wait = (int)left;
        }
        pollfd p{g_pipe[0], POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready <= 0)
            continue;
        char c = 0;
        if (read(g_pipe[0], &c, 1) != 1)
            continue;
        if (c == kQuit)
            return;
        // A repeated signal neither sends the request again nor extends the deadline.
        if (deadline >= 0)
            continue;
        deadline = g_signalAt.load() + graceMs;
        // Held during the call: once ClearRequest returns, no request is running or can start. The
        // request itself must not call ClearRequest, which would deadlock.
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_request)
            g_request();
    }
}

}  // namespace

bool Install(std::function<void()> requestStop, int graceMs)
{
    if (g_thread.joinable())
        return false;
    if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // The reading end waits in poll: only the writing end must never block the handler.
    fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) & ~O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_request = std::move(requestStop);
    }
    g_thread = std::thread(Run, graceMs);
    // The handlers go in last, when the pipe they write to exists.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaction(sig, &sa, nullptr);
    return true;
}

void ClearRequest()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    g_request = nullptr;
}

void Uninstall()
{
    if (!g_thread.joinable())
        return;
    ClearRequest();
    const char c = kQuit;
    (void)!write(g_pipe[1], &c, 1);
    g_thread.join();
    const int64_t at = g_signalAt.load();
    if (at >= 0) {
        fprintf(stderr, "Ondrelfon: ended %lld ms after the stop signal\n", (long long)(MonotonicMs() - at));
        fflush(stderr);
    }
}

}  // namespace ZVStopSignals
