// Pieces the SIP text writer shares between its files; not for callers of the writer.
#pragma once
#include <cstring>
#include <string>

#include "ZVSIPMessage.h"

// Element lookup for one pass of a writer: the position of every element numbered below 1024,
// found once, so that the writer's many lookups search nothing. Rebuild it after the message
// gains an element.
class CIEIndex {
public:
    explicit CIEIndex(const sip_msg& m) : msg(m) { Build(); }
    void Build()
    {
        memset(pos, 0, sizeof(pos));
        n = msg.GetIECount();
        if (n >= 255)
            return;  // more elements than a byte can place: every lookup searches
        for (int p = 0; p < n; p++) {
            uint32_t type = msg.GetIEAt(p)->type;
            if (type < kTypes)
                pos[type] = (uint8_t)(p + 1);
        }
    }
    const sip_ie* Find(uint32_t type) const
    {
        type = sip_CanonicalIE(type);
        if (type >= kTypes || n >= 255)
            return msg.FindIE(type);
        return pos[type] ? msg.GetIEAt(pos[type] - 1) : nullptr;
    }
    // The value, or null when there is none.
    const char* Value(uint32_t type, int index = 0) const
    {
        const sip_ie* ie = Find(type);
        return ie && ie->HasValue(index) ? ie->GetValue(index) : nullptr;
    }
    bool Has(uint32_t type, int index = 0) const { return Value(type, index) != nullptr; }

private:
    static constexpr uint32_t kTypes = 1024;
    const sip_msg& msg;
    int n = 0;
    uint8_t pos[kTypes];
};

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
