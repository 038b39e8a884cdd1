// Host names looked up without making the caller wait: the threads that carry SIP traffic must
// never stall behind a name server. A lookup runs on a thread of its own (at most
// ZV_NAME_MAX_LOOKUPS at once; more names wait their turn), its answer is kept for a while, and
// whoever asked for a name not known yet is called back when its answer comes.
#pragma once
#include <cstdint>
#include <functional>

enum : int {
    ZV_NAME_FAILED = -1,  // the name does not resolve (or cannot be looked up now)
    ZV_NAME_PENDING = 0,  // being looked up: the callback, when given, brings the answer
    ZV_NAME_FOUND = 1,    // *address holds it
};

// How long an answer and a failure are kept, and how many lookups run at once.
constexpr uint32_t ZV_NAME_ANSWER_KEEP_MS = 60000;
constexpr uint32_t ZV_NAME_FAILURE_KEEP_MS = 10000;
constexpr int ZV_NAME_MAX_LOOKUPS = 8;
// Names kept (answers, failures, lookups waiting or running); a new name beyond them fails.
constexpr int ZV_NAME_MAX_KEPT = 1024;

// Called once with the outcome (address in network order when found), on the lookup's thread and
// without any lock of the cache held.
typedef std::function<void(bool found, uint32_t address)> ZVNameDone;

// A dotted IPv4 address gives FOUND at once and a name kept from an earlier lookup its kept
// outcome (the clock is the tick count). Any other name gives PENDING: a lookup through the
// installed resolver (ZVSetHostResolver) starts or is already under way, and done (when given) is
// called when it ends. An empty or null name, and a name that finds the cache full, give FAILED.
int ZVLookupName(const char* name, uint32_t* address, ZVNameDone done = ZVNameDone());

// For tests: forgets every kept outcome (lookups under way finish and report as usual).
void ZVForgetNames();
// Lookups running now (not those waiting for a turn).
int ZVGetNameLookupsRunning();
