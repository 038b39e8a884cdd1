#include "zvwaker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "zvtick.h"

namespace {
// Never destroyed: a thread object freed by an exit handler still takes its line off the list.
std::mutex& Registry()
{
    static std::mutex* m = new std::mutex;
    return *m;
}

std::vector<ZVWaker*>& Lines()
{
    static std::vector<ZVWaker*>* lines = new std::vector<ZVWaker*>;
    return *lines;
}

std::atomic<uint64_t> g_signals{0};
}  // namespace

ZVWaker::ZVWaker()
{
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> lock(Registry());
    Lines().push_back(this);
}

ZVWaker::~ZVWaker()
{
    {
        std::lock_guard<std::mutex> lock(Registry());
        auto& lines = Lines();
        lines.erase(std::remove(lines.begin(), lines.end(), this), lines.end());
    }
    if (m_fd >= 0)
        close(m_fd);
}

void ZVWaker::Wake()
{
    if (m_rung.exchange(true, std::memory_order_acq_rel))
        return;
    if (m_fd < 0)
        return;
    uint64_t one = 1;
    g_signals.fetch_add(1, std::memory_order_relaxed);
    // EAGAIN means the counter is already non-zero: the line is rung either way.
    while (write(m_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void ZVWaker::Clear()
{
    if (m_fd >= 0) {
        uint64_t n;
        while (read(m_fd, &n, sizeof n) < 0 && errno == EINTR) {
        }
    }
    // After the read: a ring that found the flag still set made no write, and the waiter checks
    // its work after this, so it sees what that ring announced.
    m_rung.store(false, std::memory_order_seq_cst);
}

bool ZVWaker::WaitUntilUs(uint64_t deadlineUs)
{
    bool rung = false;
    for (;;) {
        if (m_rung.load(std::memory_order_acquire)) {
            rung = true;
            break;
        }
        const uint64_t now = ZVMonotonicUs();
        if (now >= deadlineUs)
            break;
        const uint64_t left = deadlineUs - now;
        struct timespec ts;
        ts.tv_sec = (time_t)(left / 1000000u);
        ts.tv_nsec = (long)(left % 1000000u) * 1000L;
        if (m_fd < 0) {
            while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
            }
            continue;
        }
        struct pollfd p = {m_fd, POLLIN, 0};
        int r = ppoll(&p, 1, &ts, nullptr);
        if (r > 0) {
            rung = true;
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
    }
    if (rung)
        Clear();
    return rung;
}

bool ZVWaker::WaitMs(DWORD ms) { return WaitUntilUs(ZVMonotonicUs() + (uint64_t)ms * 1000u); }

void ZVWakeAllWakers()
{
    std::lock_guard<std::mutex> lock(Registry());
    for (ZVWaker* w : Lines())
        w->Wake();
}

uint64_t ZVWakerSignalCount() { return g_signals.load(std::memory_order_relaxed); }
