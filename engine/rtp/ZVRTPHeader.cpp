/*
 * Turns a datagram into a checked header plus offsets into the same bytes, and writes the plain
 * 12-byte form back out. Parsing moves one offset past the CSRC list and the extension, testing it
 * against the length before reading there, then takes the padding off the end. The first failed
 * test decides the result, and fields not yet reached keep what the caller's header held.
 */
#include "ZVRTPHeader.h"

#include <cstring>

#include "ZVRTPDefs.h"
#include "zvmediapath.h"

namespace ZVRTP {

const char* ZVRTPCheckName(int check)
{
    // Indexed by ERTPCheck, so the order has to follow that enum.
    static const char* const names[] = {"ok", "short", "version", "csrc", "extension", "padding", "rtcp type"};
    return check >= 0 && check < ZV_RTP_CHECK_COUNT ? names[check] : "unknown";
}

ZV_MEDIA_PATH int ZVRTPParseHeader(const uint8_t* data, size_t length, CRTPHeader& h)
{
    if (!data || length < ZV_RTP_HEADER_SIZE)
        return ZV_RTP_CHECK_SHORT;
    h.version = data[0] >> 6;
    if (h.version != 2)
        return ZV_RTP_CHECK_VERSION;
    h.padding = (data[0] & 0x20) != 0;
    h.extension = (data[0] & 0x10) != 0;
    h.csrcCount = data[0] & 0x0F;
    h.marker = (data[1] & 0x80) != 0;
    h.payloadType = data[1] & 0x7F;
    // Second byte 200..204 is an RTCP packet type multiplexed onto the RTP port.
    if (data[1] >= 200 && data[1] <= 204)
        return ZV_RTP_CHECK_RTCP_TYPE;
    h.sequenceNumber = ZVRTPGet16(data + 2);
    h.timestamp = ZVRTPGet32(data + 4);
    h.ssrc = ZVRTPGet32(data + 8);

    size_t offset = ZV_RTP_HEADER_SIZE + 4u * h.csrcCount;
    if (offset > length)
        return ZV_RTP_CHECK_CSRC;
    for (int i = 0; i < h.csrcCount; ++i)
        h.csrc[i] = ZVRTPGet32(data + ZV_RTP_HEADER_SIZE + 4 * i);

    // Cleared even without an extension, since a reused header may hold an earlier packet's
    // values.
    h.extensionProfile = 0;
    h.extensionOffset = h.extensionLength = 0;
    if (h.extension) {
        if (offset + 4 > length)
            return ZV_RTP_CHECK_EXTENSION;
        h.extensionProfile = ZVRTPGet16(data + offset);
        size_t words = ZVRTPGet16(data + offset + 2);
        offset += 4;
        // offset is at most length here, so the subtraction cannot wrap.
        if (words * 4 > length - offset)
            return ZV_RTP_CHECK_EXTENSION;
        h.extensionOffset = offset;
        h.extensionLength = words * 4;
        offset += words * 4;
    }

    h.paddingLength = 0;
    if (h.padding) {
        size_t count = data[length - 1];
        // The count includes its own octet, so 0 is invalid. With length 40, offset 12 and count
        // 4, the payload is 24 bytes.
        if (count == 0 || count > length - offset)
            return ZV_RTP_CHECK_PADDING;
        h.paddingLength = count;
    }
    h.payloadOffset = offset;
    h.payloadLength = length - offset - h.paddingLength;
    return ZV_RTP_CHECK_OK;
}

ZV_MEDIA_PATH int ZVRTPBuildPacket(uint8_t* buffer, size_t capacity, uint8_t payloadType, bool marker,
                                   uint16_t sequenceNumber, uint32_t timestamp, uint32_t ssrc, const uint8_t* payload,
                                   size_t payloadLength)
{
    if (!buffer || (!payload && payloadLength > 0) || payloadType > 127)
        return ZV_RTP_ERR_INVALID_PARAM;
    // The first test keeps the subtraction in the second from wrapping.
    if (payloadLength > capacity || capacity - payloadLength < ZV_RTP_HEADER_SIZE)
        return ZV_RTP_ERR_TOO_LONG;
    buffer[0] = 0x80;
    buffer[1] = (uint8_t)((marker ? 0x80 : 0) | payloadType);
    ZVRTPPut16(buffer + 2, sequenceNumber);
    ZVRTPPut32(buffer + 4, timestamp);
    ZVRTPPut32(buffer + 8, ssrc);
    if (payloadLength)
        memcpy(buffer + ZV_RTP_HEADER_SIZE, payload, payloadLength);
    return (int)(ZV_RTP_HEADER_SIZE + payloadLength);
}

}  // namespace ZVRTP
