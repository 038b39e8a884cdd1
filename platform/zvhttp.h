// One HTTP(S) GET of a URL into memory. The engine runs it on a thread of its own so that its
// caller can bound the wait; the fetch itself honours a time limit and a cancel flag.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

struct ZVHttpResult {
    // Status code of the final answer (after redirects); 0 when no answer arrived.
    int status = 0;
    std::string body;
    // Why the fetch failed; empty on success.
    std::string error;
};

struct ZVHttpOptions {
    // Whole transfer, connection included; 0 for no limit.
    int32_t timeoutMs = 30000;
    // A body beyond this many bytes fails the fetch rather than growing without bound.
    size_t maxBody = 8u * 1024u * 1024u;
    // Polled during the transfer; set it to abandon the fetch.
    const std::atomic<bool>* cancel = nullptr;
};

// true when a 2xx answer arrived and its whole body was read. Any other status, a connection
// failure, a time-out, a cancel or an oversized body is a failure with error filled in (status
// and the body read so far stay available).
bool ZVHttpGet(const char* url, const ZVHttpOptions& options, ZVHttpResult* result);
