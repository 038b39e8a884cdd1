// The RTP fixed header (RFC 3550 section 5.1): building a packet and checking a received one
// against its datagram.
#pragma once
#include <cstddef>
#include <cstdint>

namespace ZVRTP {

// Why a received datagram is not a usable RTP packet.
enum ERTPCheck : int {
    ZV_RTP_CHECK_OK = 0,
    ZV_RTP_CHECK_SHORT,      // shorter than the fixed header
    ZV_RTP_CHECK_VERSION,    // version other than 2
    ZV_RTP_CHECK_CSRC,       // CSRC list runs past the datagram
    ZV_RTP_CHECK_EXTENSION,  // header extension runs past the datagram
    ZV_RTP_CHECK_PADDING,    // padding count 0 or larger than what follows the header
    ZV_RTP_CHECK_RTCP_TYPE,  // marker and type read as an RTCP SR/RR/SDES/BYE/APP (RFC 5761)
    ZV_RTP_CHECK_COUNT
};

const char* ZVRTPCheckName(int check);

struct CRTPHeader {
    uint8_t version = 2;
    bool padding = false;
    bool extension = false;
    uint8_t csrcCount = 0;
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint32_t csrc[15] = {};
    uint16_t extensionProfile = 0;
    size_t extensionOffset = 0;  // extension data (after its 4-byte header) within the datagram
    size_t extensionLength = 0;
    size_t payloadOffset = 0;
    size_t payloadLength = 0;
    size_t paddingLength = 0;
};

// Checks data[0..length) and fills header; ZV_RTP_CHECK_OK when it is a valid RTP packet.
int ZVRTPParseHeader(const uint8_t* data, size_t length, CRTPHeader& header);

// Writes a 12-byte header and the payload into buffer; returns the packet length, or a negative
// library result when the buffer is too small or the payload missing.
int ZVRTPBuildPacket(uint8_t* buffer, size_t capacity, uint8_t payloadType, bool marker, uint16_t sequenceNumber,
                     uint32_t timestamp, uint32_t ssrc, const uint8_t* payload, size_t payloadLength);

inline uint16_t ZVRTPGet16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t ZVRTPGet32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}
inline void ZVRTPPut16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void ZVRTPPut32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

}  // namespace ZVRTP
