// Address texts of SIP: digit checks, host classification and resolution, the split of a URI or
// name-addr, and the display-name rule of a name-addr on the wire.
#pragma once
#include <cstdint>
#include <string>

// True for a non-empty text of the digits 0-9 only.
bool sip_IsAllDigits(const char* text);
// 0 for a null text; else 1 with *kind = 2 when the text is a dotted quad or a name the resolver
// knows, *kind = 1 otherwise (a text of at most 6 characters without a dot is never looked up).
int sip_HostKind(const char* text, int* kind);
// IPv4 address in network byte order; 0 when nothing resolves.
uint32_t sip_ResolveHost(const char* text);
// Splits a SIP, SIPS or tel URI or name-addr in place; user, host and port point into text (null
// when absent; a tel URI gives its number as the user and no host).
// 1, or 0 for a null argument.
int sip_ParseURI(char* text, char** user, char** host, char** port);
// The name-addr (or the first entry of a list of them) with its display name as a quoted string
// when it is not already one and is more than tokens separated by blanks; otherwise the value as
// it is. Quotes and backslashes inside a display name that gets quoted are escaped.
std::string sip_QuoteDisplayName(const char* value);
