// Where an outgoing message goes: the reply target of a request (RFC 3581 rport and received),
// the destination of a request (first Route, else the Request-URI), and the remote target that a
// Contact names.
#pragma once
#include <cstdint>
#include <string>

class sip_msg;

// The target to answer a request at: "sip:received:rport" when the top Via carries both, the
// source of the message when the Via asked for rport (the two values are filled in first), else
// the top Via address. 0, or -1 for a response or a request without a Via.
int sip_SetReceivedRport(sip_msg* request, std::string* target);
// Host and port of a URI or address text (port 5060 when it has none). 0, or -1 without a host.
int sip_SplitTarget(const char* text, std::string* host, uint16_t* port);
// First Route value, else the Request-URI, split. 0, or -1 without a host.
int sip_RequestDestination(const sip_msg* request, std::string* host, uint16_t* port);
// The URI of a Contact value: the text inside its angle brackets, or up to its first ';'. Empty
// for a wildcard or an empty value.
std::string sip_ContactURI(const char* contact);
