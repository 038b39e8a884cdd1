// One received RTP packet as the session hands it on: the datagram, its checked header, its
// sender and arrival time. The session recycles these records; nothing is allocated per packet
// once the pool has grown to the queue limit.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ZVRTPDefs.h"
#include "ZVRTPHeader.h"

namespace ZVRTP {

class CRTPPacket {
public:
    const CRTPHeader& Header() const { return m_header; }
    uint8_t PayloadType() const { return m_header.payloadType; }
    bool Marker() const { return m_header.marker; }
    uint16_t SequenceNumber() const { return m_header.sequenceNumber; }
    // With the wrap count of the sender's source entry (the plain number when it has none).
    uint32_t ExtendedSequenceNumber() const { return m_extendedSequence; }
    uint32_t Timestamp() const { return m_header.timestamp; }
    uint32_t SSRC() const { return m_header.ssrc; }
    const uint8_t* PacketData() const { return m_data; }
    size_t PacketLength() const { return m_length; }
    const uint8_t* PayloadData() const { return m_data + m_header.payloadOffset; }
    size_t PayloadLength() const { return m_header.payloadLength; }
    const CRTPAddress& Sender() const { return m_sender; }
    uint64_t ArrivalUs() const { return m_arrivalUs; }

    void CopyFrom(const CRTPPacket& other);

private:
    friend class CRTPSession;
    CRTPHeader m_header;
    CRTPAddress m_sender;
    uint64_t m_arrivalUs = 0;
    uint32_t m_extendedSequence = 0;
    size_t m_length = 0;
    uint8_t m_data[ZV_RTP_MAX_PACKET];
};

}  // namespace ZVRTP
