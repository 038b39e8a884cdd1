// A received RTP packet as the call's receive hooks see it: a view of the library's packet for
// the time of one hook call (it owns nothing).
#pragma once
#include "ZVRTPReceived.h"
#include "zvtypes.h"

namespace ZVRTP {

class ZVRTPPacket {
public:
    explicit ZVRTPPacket(const CRTPPacket* packet) : m_packet(packet) {}
    virtual ~ZVRTPPacket() = default;

    BYTE GetPayloadType() const { return m_packet->PayloadType(); }
    bool HasMarker() const { return m_packet->Marker(); }
    // The low 16 bits of the extended sequence number.
    WORD GetSequenceNumber() const { return (WORD)m_packet->ExtendedSequenceNumber(); }
    DWORD GetExtendedSequenceNumber() const { return m_packet->ExtendedSequenceNumber(); }
    DWORD GetTimestamp() const { return m_packet->Timestamp(); }
    DWORD GetSSRC() const { return m_packet->SSRC(); }
    const BYTE* GetPacketData() const { return m_packet->PacketData(); }
    const BYTE* GetPayloadData() const { return m_packet->PayloadData(); }
    int GetPacketLength() const { return (int)m_packet->PacketLength(); }
    int GetPayloadLength() const { return (int)m_packet->PayloadLength(); }

private:
    const CRTPPacket* m_packet;
};

}  // namespace ZVRTP
