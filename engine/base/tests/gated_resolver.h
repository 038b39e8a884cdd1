// A name server for tests that answers only when the test opens its gate, so a test can hold a
// lookup for as long as it likes. Names beginning with "bad" do not resolve; every other name gets
// the address `answer` gives (the loopback address when it is not set). Install it with
// ZVSetHostResolver(&GatedResolver::Resolve).
#pragma once
#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>

struct GatedResolver {
    static inline std::mutex mutex;
    static inline std::condition_variable signal;
    static inline bool open = true;
    // Lookups asked of it, answered or still held.
    static inline std::atomic<int> lookups{0};
    // The address of a name, in network order.
    static inline uint32_t (*answer)(const char* name) = nullptr;

    static bool Resolve(const char* name, uint32_t* address)
    {
        lookups++;
        std::unique_lock<std::mutex> lock(mutex);
        signal.wait(lock, [] { return open; });
        if (strncmp(name, "bad", 3) == 0)
            return false;
        if (address)
            *address = answer ? answer(name) : htonl(INADDR_LOOPBACK);
        return true;
    }

    static void SetOpen(bool isOpen)
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = isOpen;
        signal.notify_all();
    }
};
