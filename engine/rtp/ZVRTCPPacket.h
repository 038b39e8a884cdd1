// RTCP compound packets (RFC 3550 section 6): SR, RR with report blocks, SDES CNAME and BYE built
// into a caller's buffer; a received compound checked against its datagram and read into a flat
// record (APP and unknown types are skipped).
#pragma once
#include <cstddef>
#include <cstdint>

#include "ZVRTPDefs.h"

namespace ZVRTP {

enum : uint8_t {
    ZV_RTCP_SR = 200,
    ZV_RTCP_RR = 201,
    ZV_RTCP_SDES = 202,
    ZV_RTCP_BYE = 203,
    ZV_RTCP_APP = 204,
};

enum ERTCPCheck : int {
    ZV_RTCP_CHECK_OK = 0,
    ZV_RTCP_CHECK_SHORT,    // shorter than one RTCP header
    ZV_RTCP_CHECK_VERSION,  // a packet of the compound has a version other than 2
    ZV_RTCP_CHECK_LENGTH,   // a length field runs past the datagram or the lengths do not add up
    ZV_RTCP_CHECK_PADDING,  // padding on other than the last packet, or a bad padding count
    ZV_RTCP_CHECK_COUNT_FIELD,  // report or source count larger than the packet holds
    ZV_RTCP_CHECK_COUNT
};

const char* ZVRTCPCheckName(int check);

struct CRTCPSenderInfo {
    uint64_t ntpTimestamp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

struct CRTCPReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;  // 24-bit signed on the wire
    uint32_t extendedHighestSeq = 0;
    uint32_t jitter = 0;
    uint32_t lastSR = 0;
    uint32_t delaySinceLastSR = 0;
};

// Builds one compound into a caller's buffer. Each Add returns false (and writes nothing) when the
// buffer cannot take it; Length() is the size of what was completed.
class CRTCPWriter {
public:
    CRTCPWriter(uint8_t* buffer, size_t capacity) : m_buffer(buffer), m_capacity(capacity) {}

    bool BeginSR(uint32_t ssrc, const CRTCPSenderInfo& info);
    bool BeginRR(uint32_t ssrc);
    // Adds a block to the SR or RR just begun (31 at most).
    bool AddReportBlock(const CRTCPReportBlock& block);
    bool AddSDESCname(uint32_t ssrc, const char* cname);
    bool AddBYE(uint32_t ssrc, const char* reason);
    size_t Length() const { return m_length; }

private:
    bool Room(size_t n) const { return m_length + n <= m_capacity; }

    uint8_t* m_buffer;
    size_t m_capacity;
    size_t m_length = 0;
    size_t m_reportStart = 0;  // offset of the SR/RR open for report blocks, or SIZE_MAX
    bool m_reportOpen = false;
};

// What one received compound carried. Entries beyond the fixed capacities are counted, not kept.
struct CRTCPCompound {
    static constexpr int kMaxSenderInfos = 4;
    static constexpr int kMaxReports = 62;
    static constexpr int kMaxCnames = 8;
    static constexpr int kMaxByes = 31;

    struct SenderInfo {
        uint32_t ssrc;
        CRTCPSenderInfo info;
    };
    struct Report {
        uint32_t reporter;  // SSRC of the SR/RR that carried the block
        CRTCPReportBlock block;
    };
    struct Cname {
        uint32_t ssrc;
        char text[ZV_RTP_CNAME_SIZE];
    };

    // The lists with no initial values first: a compound kept for reading leaves their pages
    // untouched until a report fills them.
    Cname cnames[kMaxCnames];
    uint32_t byes[kMaxByes];
    int senderInfoCount = 0;
    SenderInfo senderInfos[kMaxSenderInfos];
    int receiverReportCount = 0;  // RR packets seen
    uint32_t receiverReportSsrc = 0;  // SSRC of the first RR
    int reportCount = 0;
    Report reports[kMaxReports];
    int cnameCount = 0;
    int byeCount = 0;
    int appCount = 0;
    int otherCount = 0;
    int packetCount = 0;
    int overflowCount = 0;
};

// Checks the whole datagram first (every packet's version, length and padding, lengths adding up
// to the datagram), then reads it into compound. ZV_RTCP_CHECK_OK or the reason it was refused.
int ZVRTCPParseCompound(const uint8_t* data, size_t length, CRTCPCompound& compound);

// The middle 32 bits of an NTP timestamp, as LSR carries it.
inline uint32_t ZVRTCPCompactNtp(uint64_t ntp) { return (uint32_t)(ntp >> 16); }

}  // namespace ZVRTP
