#include "zvsync.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <thread>

bool ZVPlatformMutex::LockWithin(int32_t ms)
{
    if (m_mutex.try_lock())
        return true;
    if (ms == 0)
        return false;
    // A timed wait on a held mutex is rare in the engine; polling with short naps keeps the
    // mutex a plain recursive one, which every tool (ThreadSanitizer too) understands.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int round = 0;; round++) {
        if (round < 50)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::microseconds(round < 200 ? 50 : 500));
        if (m_mutex.try_lock())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
    }
}

namespace {
// Sleeps while *addr equals expected, until woken or the absolute monotonic deadline passes.
void FutexWait(std::atomic<int32_t>* addr, int32_t expected, const struct timespec* deadline)
{
    syscall(SYS_futex, reinterpret_cast<int32_t*>(addr), FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, expected,
            deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(std::atomic<int32_t>* addr, int32_t n)
{
    syscall(SYS_futex, reinterpret_cast<int32_t*>(addr), FUTEX_WAKE | FUTEX_PRIVATE_FLAG, n, nullptr, nullptr, 0);
}

struct timespec DeadlineAfter(int32_t ms)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

bool DeadlinePassed(const struct timespec& deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}
}  // namespace

bool ZVSemaphore::Release(int32_t n)
{
    if (n <= 0)
        return false;
    int32_t c = m_count.load(std::memory_order_relaxed);
    do {
        if (c > kMaxCount - n)
            return false;
    } while (!m_count.compare_exchange_weak(c, c + n, std::memory_order_release, std::memory_order_relaxed));
    if (m_waiters.load(std::memory_order_seq_cst) > 0)
        FutexWake(&m_count, n);
    return true;
}

bool ZVSemaphore::Wait(int32_t ms)
{
    struct timespec deadline {};
    const bool limited = ms >= 0;
    if (limited)
        deadline = DeadlineAfter(ms);
    for (;;) {
        int32_t c = m_count.load(std::memory_order_relaxed);
        while (c > 0) {
            if (m_count.compare_exchange_weak(c, c - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        if (limited && (ms == 0 || DeadlinePassed(deadline)))
            return false;
        // A release usually follows within microseconds on a busy queue: spin a little before
        // paying for a sleep and a wake-up.
        bool got = false;
        for (int spin = 0; spin < 400 && !got; spin++) {
            __builtin_ia32_pause();
            got = m_count.load(std::memory_order_relaxed) > 0;
        }
        if (got)
            continue;
        m_waiters.fetch_add(1, std::memory_order_seq_cst);
        // Sleep only while the count is still 0: a release in between changes it and the wait
        // returns at once.
        FutexWait(&m_count, 0, limited ? &deadline : nullptr);
        m_waiters.fetch_sub(1, std::memory_order_relaxed);
    }
}

void ZVPlatformEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
    }
    if (m_manual)
        m_cond.notify_all();
    else
        m_cond.notify_one();
}

void ZVPlatformEvent::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = false;
}

bool ZVPlatformEvent::Wait(int32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto ready = [this] { return m_set; };
    if (ms < 0)
        m_cond.wait(lock, ready);
    else if (!m_cond.wait_for(lock, std::chrono::milliseconds(ms), ready))
        return false;
    if (!m_manual)
        m_set = false;
    return true;
}
