/*
 * Resolves host names on detached threads and shares each outcome among those who ask.
 * ZVLookupName answers from the map or adds a WAITING entry and queues its name; StartTurns gives
 * queued names to new threads, and RunLookup records the outcome, claims another queued name and
 * then tells the waiters. One mutex guards the map, the queue and the thread count. It is released
 * while a name is resolved and while callbacks run, so map iterators must not be kept across those
 * points.
 */
#include "ZVNameCache.h"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "ZVAddress.h"
#include "ZVLog.h"
#include "zvtick.h"

namespace {

// address has meaning in FOUND, keptAt in FOUND and FAILED. The callbacks in waiters are swapped
// out when the outcome is recorded, so each is called once.
struct NameEntry {
    enum State { WAITING, RUNNING, FOUND, FAILED } state = WAITING;
    uint32_t address = 0;
    DWORD keptAt = 0;  // tick of the outcome
    std::vector<ZVNameDone> waiters;
};

// The cache lives as long as the process: a lookup thread may outlive everything else.
struct NameCache {
    std::mutex mutex;
    std::map<std::string, NameEntry> names;
    std::deque<std::string> turns;  // names waiting for a lookup thread
    // Counts threads rather than names: it stays the same when a thread goes on to its next name.
    int running = 0;
};

NameCache& Cache()
{
    // Held by pointer and not deleted, because a static object would be destroyed at exit while a
    // detached thread might still lock its mutex.
    static NameCache* cache = new NameCache();
    return *cache;
}

// WAITING and RUNNING entries do not expire, since their waiters are still owed an answer. An
// elapsed time of 59999 ms keeps an answer, 60000 drops it.
bool Expired(const NameEntry& e, DWORD now)
{
    if (e.state == NameEntry::FOUND)
        return ZVTickElapsed(now, e.keptAt) >= ZV_NAME_ANSWER_KEEP_MS;
    if (e.state == NameEntry::FAILED)
        return ZVTickElapsed(now, e.keptAt) >= ZV_NAME_FAILURE_KEEP_MS;
    return false;
}

void ForgetExpired(NameCache& c, DWORD now)
{
    for (auto it = c.names.begin(); it != c.names.end();)
        it = Expired(it->second, now) ? c.names.erase(it) : std::next(it);
}

void StartTurns(NameCache& c);

void RunLookup(std::string name)
{
    NameCache& c = Cache();
    for (;;) {
        uint32_t address = 0;
        // Resolved without the mutex, so a slow name server does not hold up callers that need the
        // cache.
        const bool found = ZVResolveHostNameHere(name.c_str(), &address);
        if (!found)
            CZVLogInterface::Log(2, "The name %s does not resolve.", name.c_str());
        std::vector<ZVNameDone> waiters;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            auto it = c.names.find(name);
            if (it != c.names.end() && it->second.state == NameEntry::RUNNING) {
                it->second.state = found ? NameEntry::FOUND : NameEntry::FAILED;
                it->second.address = address;
                it->second.keptAt = GetTickCount();
                waiters.swap(it->second.waiters);
            }
            // This thread takes the next name waiting for its turn, if any.
            name.clear();
            // Queued names whose entry is gone or no longer WAITING are passed over; name stays
            // empty when the queue runs out.
            while (!c.turns.empty() && name.empty()) {
                std::string next = std::move(c.turns.front());
                c.turns.pop_front();
                auto n = c.names.find(next);
                if (n != c.names.end() && n->second.state == NameEntry::WAITING) {
                    // Claimed under the same lock that took it off the queue, so no second thread
                    // looks it up.
                    n->second.state = NameEntry::RUNNING;
                    name = std::move(next);
                }
            }
            // Lowered under the lock that found the queue empty. Otherwise a name queued in
            // between could count this thread as running, start none of its own and wait with
            // nobody to take it.
            if (name.empty())
                c.running--;
        }
        // With the mutex free, a callback may call ZVLookupName itself. A slow callback delays the
        // name this thread has just claimed.
        for (ZVNameDone& done : waiters)
            done(found, address);
        if (name.empty())
            return;
    }
}

// Under the cache mutex: starts lookup threads for waiting names while fewer than the most run.
void StartTurns(NameCache& c)
{
    while (c.running < ZV_NAME_MAX_LOOKUPS && !c.turns.empty()) {
        std::string name = std::move(c.turns.front());
        c.turns.pop_front();
        auto it = c.names.find(name);
        if (it == c.names.end() || it->second.state != NameEntry::WAITING)
            continue;
        try {
            std::thread(RunLookup, name).detach();
        } catch (const std::system_error&) {
            // No thread now: a running lookup takes the name when it ends; with none running the
            // name fails (and is asked again once its failure is forgotten).
            if (c.running > 0) {
                c.turns.push_front(name);
                return;
            }
            CZVLogInterface::Log(1, "The name %s is not looked up: no thread for the lookup", name.c_str());
            it->second.state = NameEntry::FAILED;
            it->second.keptAt = GetTickCount();
            std::vector<ZVNameDone> waiters;
            // Moved out before the unlock, as the entry may be erased while the callbacks run; the
            // iterator is not used after that.
            waiters.swap(it->second.waiters);
            // Told without the lock, as a lookup thread tells them.
            c.mutex.unlock();
            for (ZVNameDone& done : waiters)
                done(false, 0);
            c.mutex.lock();
            continue;
        }
        // Setting this after the thread has started is early enough: the thread needs the mutex
        // held here before it can check the state and record an outcome.
        it->second.state = NameEntry::RUNNING;
        c.running++;
    }
}

}  // namespace

int ZVLookupName(const char* name, uint32_t* address, ZVNameDone done)
{
    if (!name || !*name)
        return ZV_NAME_FAILED;
    uint32_t dotted = 0;
    if (ZVParseIPv4(name, &dotted)) {
        if (address)
            *address = dotted;
        return ZV_NAME_FOUND;
    }
    NameCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    const DWORD now = GetTickCount();
    auto it = c.names.find(name);
    // An expired outcome is dropped here, so the name goes on to a fresh lookup like an unknown
    // one.
    if (it != c.names.end() && Expired(it->second, now)) {
        c.names.erase(it);
        it = c.names.end();
    }
    if (it == c.names.end()) {
        // Expired entries are swept when the map is full. The second test still fails if pending
        // names and fresh outcomes fill it.
        if ((int)c.names.size() >= ZV_NAME_MAX_KEPT)
            ForgetExpired(c, now);
        if ((int)c.names.size() >= ZV_NAME_MAX_KEPT) {
            CZVLogInterface::Log(1, "The name %s is not looked up: %d names are kept already.", name, ZV_NAME_MAX_KEPT);
            return ZV_NAME_FAILED;
        }
        c.names.emplace(name, NameEntry());
        c.turns.push_back(name);
        // This may release the mutex to run callbacks, and the map can change meanwhile, so the
        // entry is searched for again.
        StartTurns(c);
        // A lookup that could not start has failed at once.
        it = c.names.find(name);
        // An immediate failure is told by the return value alone; done is not called.
        if (it == c.names.end() || it->second.state == NameEntry::FAILED)
            return ZV_NAME_FAILED;
        if (done)
            it->second.waiters.push_back(std::move(done));
        return ZV_NAME_PENDING;
    }
    switch (it->second.state) {
    case NameEntry::FOUND:
        if (address)
            *address = it->second.address;
        return ZV_NAME_FOUND;
    case NameEntry::FAILED:
        return ZV_NAME_FAILED;
    // WAITING or RUNNING: the caller joins the lookup under way, so three callers cost one lookup
    // and get three callbacks.
    default:
        if (done)
            it->second.waiters.push_back(std::move(done));
        return ZV_NAME_PENDING;
    }
}

void ZVForgetNames()
{
    NameCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    // Pending entries stay, because RunLookup finds the waiters through them.
    for (auto it = c.names.begin(); it != c.names.end();)
        it = it->second.state == NameEntry::FOUND || it->second.state == NameEntry::FAILED ? c.names.erase(it)
                                                                                             : std::next(it);
}

int ZVGetNameLookupsRunning()
{
    NameCache& c = Cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.running;
}
