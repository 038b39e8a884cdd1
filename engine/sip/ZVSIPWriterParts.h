// Pieces the SIP text writer shares between its files; not for callers of the writer.
#pragma once
#include <string>

#include "ZVSIPMessage.h"

// Appends value to out; false (logged) when it holds a CR or LF, which would end the header line
// early and let the rest of the value pose as headers of its own.
bool sip_WireAppend(std::string& out, const char* value, uint32_t type, int index);

// The Authorization (proxy false) or Proxy-Authorization (proxy true) line of a request, with the
// digest response computed from the password element when there is one; the made-up cnonce and
// nc and the response are stored back into the message. body is the body that will be written
// (for qop auth-int). Writes nothing when username, realm or nonce is missing. False when a value
// holds a line break.
bool sip_WriteCredentials(sip_msg& message, bool proxy, const std::string& body, std::string& out);

// SDP body of the message's SDP elements into body (replaced): 0, ZV_SDP_MISSING when a required
// element is missing, ZV_SDP_REFUSED (logged) when a value holds a line break.
constexpr int ZV_SDP_MISSING = -1;
constexpr int ZV_SDP_REFUSED = -2;
int sdp_EncodeBody(const sip_msg& message, std::string& body);
