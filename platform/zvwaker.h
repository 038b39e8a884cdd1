// A wake-up line for a thread that waits for work instead of passing every millisecond. The
// thread waits on its line alone (to a deadline) or beside its sockets in poll (Fd); whoever hands
// it work (a timer started earlier than its wait, queued output, a posted event, a stop) rings the
// line. Every line is rung when the tick offset moves, so that a thread waiting for a due tick
// computes its wait again: tests that move time do not wait in real time.
#pragma once
#include <atomic>
#include <cstdint>

#include "zvtypes.h"

class ZVWaker {
public:
    ZVWaker();
    ~ZVWaker();
    ZVWaker(const ZVWaker&) = delete;
    ZVWaker& operator=(const ZVWaker&) = delete;

    // Rings the line from any thread. A line already rung and not yet cleared costs no system call.
    void Wake();
    // Waits until the line is rung or the monotonic clock (ZVMonotonicUs) reaches deadlineUs, then
    // clears it; true when it was rung. A waiting thread clears first, checks its work, then waits:
    // a ring between the check and the wait is never lost.
    bool WaitUntilUs(uint64_t deadlineUs);
    // The same, ended also by input on fd (when fd >= 0): *fdReady (when given) tells whether fd
    // was found readable (or in error). fd is only polled, never read.
    bool WaitUntilUs(uint64_t deadlineUs, int fd, bool* fdReady);
    bool WaitMs(DWORD ms);
    // Readable while the line is rung: poll it beside sockets, then call Clear.
    int Fd() const { return m_fd; }
    // Takes the ring off the line.
    void Clear();
    // Clear, without a system call when the flag shows no ring: for a thread that clears at the
    // top of each pass, most of whose waits ended by their deadline. A ring whose flag was taken
    // off while its write was still on the way leaves the descriptor readable: the next wait
    // returns at once, and clears it.
    void ClearIfRung();

    // A thread that waits until a due tick can publish that tick, so that work due at or after it
    // rings nothing (the thread would wake for it anyway): OpenPlan before it reads its work (from
    // then on every ring goes through), SetPlan(tick) once it knows the tick it will wake at, at the
    // latest. A line whose thread publishes no plan rings for all work.
    void OpenPlan();
    void SetPlan(DWORD tick);
    // Rings the line unless work due at dueTick falls at or after the tick the thread plans to
    // wake at. The caller has made the work visible to the thread's reading of it (under the
    // lock the thread takes, or an atomic the thread reads after OpenPlan) before this.
    void WakeForDue(DWORD dueTick);
    bool IsRung() const { return m_rung.load(std::memory_order_acquire); }
    // false when the line could not be made (no descriptors left): waits then only time out.
    bool IsValid() const { return m_fd >= 0; }

private:
    friend void ZVWakeAllWakers();
    int m_fd = -1;
    // Links of the process-wide list of lines, under its lock.
    ZVWaker* m_prev = nullptr;
    ZVWaker* m_next = nullptr;
    std::atomic<bool> m_rung{false};
    // The tick the thread plans to wake at, or kRingAlways.
    static constexpr uint64_t kRingAlways = ~(uint64_t)0;
    std::atomic<uint64_t> m_plan{kRingAlways};
};

// Rings every line that exists now (called when the tick offset moves).
void ZVWakeAllWakers();
// Number of rings that reached a line's descriptor since start (a system call each): for tests
// and benchmarks of wake-ups.
uint64_t ZVWakerSignalCount();
