// The telephone-event payload of RFC 4733 section 2.3: event, end bit, volume, duration.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ZVRTP {

constexpr size_t ZV_RTP_EVENT_PAYLOAD_SIZE = 4;

struct CRTPEventPayload {
    uint8_t event = 0;      // 0-9, 10 '*', 11 '#', 12-15 A-D, 16 flash
    bool end = false;
    uint8_t volume = 0;     // power level in -dBm0, 0..63
    uint16_t duration = 0;  // in timestamp units since the event began
};

// Writes the 4 octets; ZV_RTP_EVENT_PAYLOAD_SIZE, or a negative library result for a volume
// above 63 or a buffer too small.
int ZVRTPBuildEvent(const CRTPEventPayload& event, uint8_t* buffer, size_t capacity);
// Reads the first 4 octets; false when fewer are given. The reserved bit is ignored.
bool ZVRTPParseEvent(const uint8_t* data, size_t length, CRTPEventPayload& event);

}  // namespace ZVRTP
