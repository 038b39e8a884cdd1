/*
 * Turns host names into IPv4 addresses and splits SIP address texts into user, host and port. A
 * name is first tried as a dotted IPv4 literal and goes to the replaceable resolver only if that
 * fails. The default resolver runs getaddrinfo on a detached thread and waits for a limited time,
 * sharing the result through a reference-counted record. Address parsing works in place on the
 * caller's buffer and judges a bare text by syntax, without a lookup. The resolver, the time limit
 * and the count of lookups are atomics shared by the process.
 */
#include "ZVAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "ZVLog.h"
#include "zvthread.h"

namespace {

std::atomic<int> g_resolveLimitMs{ZV_RESOLVE_TIME_LIMIT_MS};
// Follows the lifetime of PendingLookup records, so a lookup whose caller gave up still counts
// until its thread ends.
std::atomic<int> g_lookupsAlive{0};

// One lookup, run by a thread of its own. The caller may stop waiting; the lookup thread holds
// its own reference and frees the result when nobody waits for it any more.
struct PendingLookup {
    // A copy of the name, because the caller's string may be gone while a timed-out lookup still
    // runs.
    std::string name;
    std::mutex mutex;
    std::condition_variable doneSignal;
    // Kept apart from found, so that the waiter can tell a finished, failed lookup from one still
    // running.
    bool done = false;
    bool found = false;
    uint32_t address = 0;

    PendingLookup() { g_lookupsAlive++; }
    ~PendingLookup() { g_lookupsAlive--; }
};

// Takes the first IPv4 entry of the list, in network byte order. A null address asks only whether
// there is one.
bool TakeAddress(addrinfo* result, uint32_t* address)
{
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr) {
            if (address)
                *address = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            return true;
        }
    }
    return false;
}

void RunLookup(const std::shared_ptr<PendingLookup>& p)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    uint32_t address = 0;
    // Runs before the mutex is taken: holding it here would block the waiting caller past its time
    // limit.
    const bool found = getaddrinfo(p->name.c_str(), nullptr, &hints, &result) == 0 && TakeAddress(result, &address);
    if (result)
        freeaddrinfo(result);
    std::lock_guard<std::mutex> lock(p->mutex);
    p->found = found;
    p->address = address;
    p->done = true;
    p->doneSignal.notify_all();
}

// A lookup that takes longer than the time limit counts as failed: callers (the command thread
// among them) must not stall behind a name server that does not answer. The lookup itself cannot
// be stopped; it finishes on its own thread and frees what it found.
bool SystemResolver(const char* name, uint32_t* address)
{
    auto p = std::make_shared<PendingLookup>();
    p->name = name;
    try {
        // The lambda's copy of p keeps the record alive after the caller returns. The thread must
        // be detached, since destroying a joinable std::thread ends the process.
        std::thread([p] {
            ZVSetThreadName("zv-resolve");
            RunLookup(p);
        }).detach();
    } catch (const std::system_error&) {
        CZVLogInterface::Log(1, "The name %s not resolved: no thread for the lookup", name);
        return false;
    }
    const int limit = g_resolveLimitMs.load();
    std::unique_lock<std::mutex> lock(p->mutex);
    // The predicate guards against spurious wake-ups and against a result that arrived before the
    // wait began. With a limit of 0 it is checked without waiting, so only a lookup already done
    // succeeds.
    if (!p->doneSignal.wait_for(lock, std::chrono::milliseconds(limit > 0 ? limit : 0), [&] { return p->done; })) {
        CZVLogInterface::Log(2, "The name %s did not resolve within %d ms", name, limit);
        return false;
    }
    if (p->found && address)
        *address = p->address;
    return p->found;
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

// Returns the previous limit so that a caller can restore it; negative values become 0.
int ZVSetResolveTimeLimit(int ms) { return g_resolveLimitMs.exchange(ms < 0 ? 0 : ms); }

ZVHostResolver ZVSetHostResolver(ZVHostResolver resolver)
{
    // Null brings the system resolver back, so the stored pointer can be called without a check.
    return g_resolver.exchange(resolver ? resolver : &SystemResolver);
}

// Accepts exactly four decimal parts of one to three digits, each at most 255, and nothing after
// them. The address is written in network byte order and only on success.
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
        // Reading up to four digits lets "1234" be recognised as too long, while n cannot grow
        // beyond 9999.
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

// Does the system lookup on the calling thread, with no time limit, so it can block for as long as
// getaddrinfo does. A resolver that was set by ZVSetHostResolver is still used.
bool ZVResolveHostNameHere(const char* name, uint32_t* address)
{
    if (!name || !*name)
        return false;
    if (ZVParseIPv4(name, address))
        return true;
    const ZVHostResolver resolver = g_resolver.load();
    if (resolver != &SystemResolver)
        return resolver(name, address);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* result = nullptr;
    const bool found = getaddrinfo(name, nullptr, &hints, &result) == 0 && TakeAddress(result, address);
    if (result)
        freeaddrinfo(result);
    return found;
}

namespace {

bool IsAlphaNum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// RFC 3261 hostname with at least one dot: labels of letters, digits and inner hyphens, the last
// (top) label beginning with a letter, an optional final dot.
bool IsDottedHostname(const char* text)
{
    size_t len = strlen(text);
    if (len == 0 || len > 255)
        return false;
    // The optional final dot is left out of the scan; text[len] then points at it, which the last
    // line uses.
    if (text[len - 1] == '.')
        len--;
    bool dot = false;
    size_t labelStart = 0;
    // Runs one step past the last character so that the final label is checked by the same code as
    // the others.
    for (size_t i = 0; i <= len; i++) {
        if (i < len && text[i] != '.') {
            if (!IsAlphaNum(text[i]) && text[i] != '-')
                return false;
            continue;
        }
        // A label ends at i.
        if (i == labelStart || text[labelStart] == '-' || text[i - 1] == '-')
            return false;
        if (i < len)
            dot = true;
        else if (!(text[labelStart] >= 'a' && text[labelStart] <= 'z') && !(text[labelStart] >= 'A' && text[labelStart] <= 'Z'))
            return false;  // the top label
        labelStart = i + 1;
    }
    return dot || text[len] == '.';
}

// "[" IPv6address "]".
bool IsIPv6Reference(const char* text)
{
    const size_t len = strlen(text);
    // The shortest valid form is "[::]", four characters. The upper bound leaves room for the
    // terminating zero in inner.
    if (len < 4 || text[0] != '[' || text[len - 1] != ']' || len - 2 >= INET6_ADDRSTRLEN)
        return false;
    char inner[INET6_ADDRSTRLEN];
    memcpy(inner, text + 1, len - 2);
    inner[len - 2] = '\0';
    in6_addr a;
    return inet_pton(AF_INET6, inner, &a) == 1;
}

}  // namespace

int ZVClassifyHostText(const char* text, int* kind)
{
    if (!text || !kind)
        return 0;
    // By its syntax alone: a peer's text must never cost a lookup.
    *kind = ZVParseIPv4(text, nullptr) || IsDottedHostname(text) || IsIPv6Reference(text) ? ZV_HOSTTEXT_HOST
                                                                                            : ZV_HOSTTEXT_USER;
    return 1;
}

int ZVParseSipAddress(const char* scheme, char* text, char** user, char** host, char** port)
{
    if (!scheme || !text || !user || !host || !port)
        return 0;
    // Parts that are absent point at the text's own terminator and read as empty strings, so
    // callers get no null pointers.
    char* empty = text + strlen(text);
    *user = *host = *port = empty;

    CutAtChar(text, '>');
    CutAt(text, "rinstance=");
    CutAt(text, "user=");
    char* at = strchr(text, '@');
    // With an '@' present the cut starts there, so a ';' inside the user part is kept.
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
