// libFuzzer target of the binary packets a peer sends: STUN answers, RTP headers, RFC 4733 event
// payloads and RTCP compounds. Any bytes; every reader must refuse or read inside the datagram,
// and what it reports must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ZVRTCPPacket.h"
#include "ZVRTPEvent.h"
#include "ZVRTPHeader.h"
#include "ZVStun.h"

using namespace ZVRTP;

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact copy of the datagram on the heap, so that a read past it is caught.
    std::vector<uint8_t> copy(data, data + size);
    const uint8_t* d = copy.data();

    stun_Message m;
    if (stun_ParseMessage(reinterpret_cast<const char*>(d), (unsigned)size, &m, false)) {
        Require((size_t)m.msgLength + 20 == size);
        Require(m.errorCode.sizeReason < sizeof(m.errorCode.reason));
        Require(m.unknownAttributes.numAttributes <= 8);
        Require(m.username.sizeValue < sizeof(m.username.value));
    }

    CRTPHeader h;
    if (ZVRTPParseHeader(d, size, h) == ZV_RTP_CHECK_OK) {
        Require(h.payloadOffset + h.payloadLength + h.paddingLength <= size);
        Require(h.extensionOffset + h.extensionLength <= size);
        CRTPEventPayload event;
        ZVRTPParseEvent(d + h.payloadOffset, h.payloadLength, event);
    }

    CRTCPCompound compound;
    if (ZVRTCPParseCompound(d, size, compound) == ZV_RTCP_CHECK_OK) {
        Require(compound.reportCount >= 0 && compound.reportCount <= CRTCPCompound::kMaxReports);
        Require(compound.cnameCount >= 0 && compound.cnameCount <= CRTCPCompound::kMaxCnames);
        Require(compound.byeCount >= 0 && compound.byeCount <= CRTCPCompound::kMaxByes);
    }
    return 0;
}
