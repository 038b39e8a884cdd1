#include "zvwaker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "zvtick.h"

namespace {
// The list of live lines, linked through the lines themselves: no heap block and nothing to destroy
// at exit, so a thread object freed by an exit handler (or a library unloaded after its threads
// ended) still takes its line off the list, and no block outlives the code that made it.
std::mutex g_registry;  // constant-initialized, trivially destructible
ZVWaker* g_first = nullptr;
}  // namespace

namespace {
std::atomic<uint64_t> g_signals{0};
}  // namespace

ZVWaker::ZVWaker()
{
    m_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> lock(g_registry);
    m_next = g_first;
    if (g_first)
        g_first->m_prev = this;
    g_first = this;
}

ZVWaker::~ZVWaker()
{
    {
        std::lock_guard<std::mutex> lock(g_registry);
        if (m_prev)
            m_prev->m_next = m_next;
        else if (g_first == this)
            g_first = m_next;
        if (m_next)
            m_next->m_prev = m_prev;
        m_prev = m_next = nullptr;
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

void ZVWaker::ClearIfRung()
{
    if (m_rung.load(std::memory_order_seq_cst))
        Clear();
}

// The plan and the work form the two sides of a store-then-load pair on each side (the thread
// stores its plan and reads the work, the giver stores the work and reads the plan): the fences
// make at least one side see the other, so either the thread finds the work or the giver rings.
void ZVWaker::OpenPlan()
{
    m_plan.store(kRingAlways, std::memory_order_seq_cst);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void ZVWaker::SetPlan(DWORD tick) { m_plan.store((uint64_t)tick, std::memory_order_seq_cst); }

void ZVWaker::WakeForDue(DWORD dueTick)
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const uint64_t plan = m_plan.load(std::memory_order_seq_cst);
    // Due before the planned tick by the signed distance, across the wrap of the count.
    if (plan == kRingAlways || (int32_t)(dueTick - (DWORD)plan) < 0)
        Wake();
}

bool ZVWaker::WaitUntilUs(uint64_t deadlineUs) { return WaitUntilUs(deadlineUs, -1, nullptr); }

bool ZVWaker::WaitUntilUs(uint64_t deadlineUs, int fd, bool* fdReady)
{
    bool rung = false;
    if (fdReady)
        *fdReady = false;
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
        if (m_fd < 0 && fd < 0) {
            while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
            }
            continue;
        }
        struct pollfd p[2] = {{m_fd, POLLIN, 0}, {fd, POLLIN, 0}};
        int r = ppoll(p, 2, &ts, nullptr);  // a negative descriptor is left out
        if (r > 0) {
            rung = p[0].revents != 0;
            if (fd >= 0 && p[1].revents != 0) {
                if (fdReady)
                    *fdReady = true;
                break;
            }
            if (rung)
                break;
            continue;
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
    std::lock_guard<std::mutex> lock(g_registry);
    for (ZVWaker* w = g_first; w; w = w->m_next)
        w->Wake();
}

uint64_t ZVWakerSignalCount() { return g_signals.load(std::memory_order_relaxed); }
