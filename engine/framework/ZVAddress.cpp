/*
 * Turns host names and SIP address text into IPv4 addresses and parts. Name resolution tries a
 * dotted literal first, then calls a replaceable resolver, whose default hands the lookup to
 * getaddrinfo_a and waits for a limited time. Address parsing cuts the caller's buffer in place,
 * and without an '@' it relies on resolution to tell a host from a user. The resolver, the time
 * limit and the count of live lookups are process-wide atomics.
 */
#include "ZVAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "ZVLog.h"
#include "zvtick.h"

namespace {

std::atomic<int> g_resolveLimitMs{ZV_RESOLVE_TIME_LIMIT_MS};
std::atomic<int> g_lookupsAlive{0};

// One lookup handed to the system's asynchronous resolver. Two parties hold it: the caller, who
// may stop waiting, and the completion notice, which always comes once the lookup ran (a lookup
// still queued when the caller gives up is cancelled and never notifies). The last one frees it.
struct PendingLookup {
    // The resolver keeps pointers to this block, the hints and the name, so they live on the heap,
    // where they can outlast a caller that gave up.
    gaicb cb{};
    addrinfo hints{};
    std::string name;
    std::mutex mutex;
    bool done = false;       // the completion notice has come
    bool abandoned = false;  // the caller stopped waiting: the notice frees the result
    std::atomic<int> holders{2};

    PendingLookup() { g_lookupsAlive++; }
    ~PendingLookup() { g_lookupsAlive--; }

    void Release()
    {
        // fetch_sub returns the count before the subtraction, so 1 marks the last holder.
        if (holders.fetch_sub(1) == 1)
            delete this;
    }
};

void LookupDone(sigval value)
{
    auto* p = static_cast<PendingLookup*>(value.sival_ptr);
    {
        std::lock_guard<std::mutex> lock(p->mutex);
        p->done = true;
        if (p->abandoned && p->cb.ar_result) {
            freeaddrinfo(p->cb.ar_result);
            p->cb.ar_result = nullptr;
        }
    }
    // Released after the lock's scope has closed, because this may delete the object together with
    // its mutex.
    p->Release();
}

bool TakeAddress(addrinfo* result, uint32_t* address)
{
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            // A null address is allowed: the caller then learns just whether the name resolves.
            if (address)
                *address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            return true;
        }
    }
    return false;
}

// A lookup that takes longer than the time limit counts as failed: callers (the command thread
// among them) must not stall behind a name server that does not answer.
bool SystemResolver(const char* name, uint32_t* address)
{
    auto* p = new PendingLookup();
    p->name = name;
    p->hints.ai_family = AF_INET;
    p->hints.ai_socktype = SOCK_DGRAM;
    p->cb.ar_name = p->name.c_str();
    p->cb.ar_request = &p->hints;
    gaicb* list[1] = {&p->cb};
    sigevent notice{};
    notice.sigev_notify = SIGEV_THREAD;
    notice.sigev_notify_function = &LookupDone;
    notice.sigev_value.sival_ptr = p;
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &notice) != 0) {
        delete p;
        return false;
    }
    const int limit = g_resolveLimitMs.load();
    // A limit of 0 gives the lookup no waiting time: unless it has already finished, the loop
    // breaks on its first pass.
    const uint64_t end = ZVMonotonicMs() + (uint64_t)(limit > 0 ? limit : 0);
    int state = gai_error(&p->cb);
    while (state == EAI_INPROGRESS) {
        const uint64_t now = ZVMonotonicMs();
        if (now >= end)
            break;
        const uint64_t left = end - now;
        // Split into seconds and nanoseconds: 2500 ms left becomes 2 s and 500000000 ns.
        timespec wait{(time_t)(left / 1000), (long)(left % 1000) * 1000000L};
        // May return early, for instance on a signal, so the loop reads the state and the clock
        // again instead of trusting the return value.
        gai_suspend(list, 1, &wait);
        state = gai_error(&p->cb);
    }
    if (state == EAI_INPROGRESS) {
        if (gai_cancel(&p->cb) == EAI_CANCELED) {
            // Never ran: no notice will come.
            p->Release();
            // Drops the share meant for the notice as well, which frees the object.
            p->Release();
            return false;
        }
        std::lock_guard<std::mutex> lock(p->mutex);
        // Read again under the mutex, as the lookup may have finished since the wait ended. If it
        // is still running, abandoned is set before the notice can take the lock, so exactly one
        // side frees the result.
        state = gai_error(&p->cb);
        if (state == EAI_INPROGRESS) {
            p->abandoned = true;
            CZVLogInterface::Log(2, "The name %s did not resolve within %d ms", name, limit);
        }
    }
    bool found = false;
    // Only this thread writes abandoned, so it can be read without the lock. Once it is set, the
    // result belongs to the notice.
    if (!p->abandoned) {
        std::lock_guard<std::mutex> lock(p->mutex);
        if (state == 0)
            found = TakeAddress(p->cb.ar_result, address);
        if (p->cb.ar_result) {
            freeaddrinfo(p->cb.ar_result);
            p->cb.ar_result = nullptr;
        }
    }
    p->Release();
    return found;
}

std::atomic<ZVHostResolver> g_resolver{&SystemResolver};

void CutAt(char* text, const char* marker)
{
    char* p = strstr(text, marker);
    if (p)
        *p = '\0';
}

void CutAtChar(char* text, char c)
{
    char* p = strchr(text, c);
    if (p)
        *p = '\0';
}

}  // namespace

int ZVGetLookupsUnderWay() { return g_lookupsAlive.load(); }

// Returns the previous limit so that a caller can restore it. A lookup already waiting keeps the
// limit it read at its start.
int ZVSetResolveTimeLimit(int ms) { return g_resolveLimitMs.exchange(ms < 0 ? 0 : ms); }

ZVHostResolver ZVSetHostResolver(ZVHostResolver resolver)
{
    return g_resolver.exchange(resolver ? resolver : &SystemResolver);
}

bool ZVParseIPv4(const char* text, uint32_t* address)
{
    if (!text)
        return false;
    uint32_t value = 0;
    const char* p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.')
                return false;
            p++;
        }
        int digits = 0;
        unsigned n = 0;
        // Stopping after four digits keeps n at 9999 or less, so it can't overflow, yet still
        // exposes a part that is too long. Leading zeros stay decimal: "010" is 10.
        while (*p >= '0' && *p <= '9' && digits < 4) {
            n = n * 10 + (unsigned)(*p - '0');
            p++;
            digits++;
        }
        if (digits == 0 || digits > 3 || n > 255)
            return false;
        value = value << 8 | n;
    }
    if (*p)
        return false;
    if (address)
        *address = htonl(value);
    return true;
}

bool ZVResolveHostName(const char* name, uint32_t* address)
{
    if (!name || !*name)
        return false;
    if (ZVParseIPv4(name, address))
        return true;
    return g_resolver.load()(name, address);
}

int ZVClassifyHostText(const char* text, int* kind)
{
    if (!text || !kind)
        return 0;
    size_t len = strlen(text);
    // Short text without a dot, such as "1001", is taken as a user without the cost of a lookup.
    if (len <= 6 && !strchr(text, '.'))
        *kind = ZV_HOSTTEXT_USER;
    else if (ZVResolveHostName(text, nullptr))
        *kind = ZV_HOSTTEXT_HOST;
    else
        *kind = ZV_HOSTTEXT_USER;
    return 1;
}

int ZVParseSipAddress(const char* scheme, char* text, char** user, char** host, char** port)
{
    if (!scheme || !text || !user || !host || !port)
        return 0;
    // The original terminator stays in place through every cut, so parts that are not found read
    // as empty strings, not null.
    char* empty = text + strlen(text);
    *user = *host = *port = empty;

    CutAtChar(text, '>');
    CutAt(text, "rinstance=");
    CutAt(text, "user=");
    char* at = strchr(text, '@');
    CutAtChar(at ? at : text, ';');

    char* p = text;
    if (char* lt = strchr(p, '<'))
        p = lt + 1;
    if (*scheme) {
        if (char* s = strcasestr(p, scheme))
            p = s + strlen(scheme);
    }

    // A colon in the user part (user:password) is no port separator.
    at = strchr(p, '@');
    if (char* colon = strchr(at ? at : p, ':')) {
        *colon = '\0';
        *port = colon + 1;
        CutAtChar(*port, ';');
    }
    if (at) {
        *at = '\0';
        *user = p;
        *host = at + 1;
        CutAtChar(*host, ';');
        return 1;
    }
    int kind = ZV_HOSTTEXT_USER;
    ZVClassifyHostText(p, &kind);
    if (kind == ZV_HOSTTEXT_HOST)
        *host = p;
    else
        *user = p;
    return 1;
}
