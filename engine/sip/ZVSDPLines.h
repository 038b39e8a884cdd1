// Attribute helpers of the SDP elements, for the writer and for the readers of a peer's SDP.
#pragma once

// Payload number of an attribute "rtpmap:<n> ..." or "rtpmap: <n> ...": the number counts only
// when a blank follows it (so "rtpmap:10" is no prefix of "rtpmap:101 ..."); -1 otherwise.
int sdp_ParseRtpmapPayload(const char* attribute);
// True when attribute is name (e.g. "rtpmap:" or "fmtp:"), an optional blank, exactly the payload
// number and a blank.
bool sdp_AttrMatchesPayload(const char* attribute, const char* name, int payload);
