/*
 * Packs and unpacks the four-octet telephone-event payload, each function checking its arguments
 * before it touches the buffer.
 */
#include "ZVRTPEvent.h"

#include "ZVRTPDefs.h"
#include "ZVRTPHeader.h"

namespace ZVRTP {

int ZVRTPBuildEvent(const CRTPEventPayload& e, uint8_t* buffer, size_t capacity)
{
    if (!buffer || e.volume > 63)
        return ZV_RTP_ERR_INVALID_PARAM;
    if (capacity < ZV_RTP_EVENT_PAYLOAD_SIZE)
        return ZV_RTP_ERR_TOO_LONG;
    buffer[0] = e.event;
    // The end bit sits above a six-bit volume: end with volume 10 gives 0x8A, and the reserved bit
    // 0x40 goes out as 0.
    buffer[1] = (uint8_t)((e.end ? 0x80 : 0) | e.volume);
    ZVRTPPut16(buffer + 2, e.duration);
    return (int)ZV_RTP_EVENT_PAYLOAD_SIZE;
}

bool ZVRTPParseEvent(const uint8_t* data, size_t length, CRTPEventPayload& e)
{
    if (!data || length < ZV_RTP_EVENT_PAYLOAD_SIZE)
        return false;
    e.event = data[0];
    e.end = (data[1] & 0x80) != 0;
    e.volume = data[1] & 0x3F;
    e.duration = ZVRTPGet16(data + 2);
    return true;
}

}  // namespace ZVRTP
