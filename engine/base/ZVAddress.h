// Loose SIP address texts: host-text classification, the split into user, host and port, and the
// engine's one way of resolving a host name, which tests replace so that nothing goes to the
// network.
#pragma once
#include <cstdint>

// Resolves name to an IPv4 address in network byte order; true on success.
typedef bool (*ZVHostResolver)(const char* name, uint32_t* address);

// Installs the resolver every name lookup of the engine goes through; null restores the system
// resolver. Returns the one installed before.
ZVHostResolver ZVSetHostResolver(ZVHostResolver resolver);
// The system resolver gives up on a name after this long (the name then does not resolve), so
// that a name server that does not answer stalls its caller at most that long.
constexpr int ZV_RESOLVE_TIME_LIMIT_MS = 2000;
// Sets the system resolver's time limit; returns the one before.
int ZVSetResolveTimeLimit(int ms);
// System lookups not finished yet, including those whose caller stopped waiting.
int ZVGetLookupsUnderWay();
// A dotted IPv4 address is taken as it stands; any other name goes to the installed resolver.
bool ZVResolveHostName(const char* name, uint32_t* address);
// Strict dotted form: four parts of one to three digits, each at most 255. address may be null.
bool ZVParseIPv4(const char* text, uint32_t* address);

// The same without a time limit, on the calling thread: for a thread that only looks names up.
bool ZVResolveHostNameHere(const char* name, uint32_t* address);

// What ZVClassifyHostText finds a text to be.
enum : int {
    ZV_HOSTTEXT_USER = 1,     // anything else: a user part
    ZV_HOSTTEXT_HOST = 2,     // a dotted IPv4 address, a bracketed IPv6 reference or a hostname with a dot
};
// Sets kind for text by its syntax alone (RFC 3261 section 25.1), never by a lookup. Returns 1, or
// 0 for a null text or kind.
int ZVClassifyHostText(const char* text, int* kind);

// Splits an address text such as "Bob <sip:bob@10.0.0.1:5070;transport=udp>" in place, cutting
// it with NULs. user, host and port point into text; a part that is absent is an empty text,
// never null. scheme (for example "sip:") is skipped where it occurs, ignoring case. Without an
// at sign the single part is a host when ZVClassifyHostText says so, else a user. Returns 1, or 0
// when an argument is null.
int ZVParseSipAddress(const char* scheme, char* text, char** user, char** host, char** port);
