#include "ZVRTPAppSession.h"

#include "ZVRTPPacket.h"
#include "ZVRTPSession.h"
#include "zvmediapath.h"

namespace ZVRTP {

ZVRTPAppSession::~ZVRTPAppSession()
{
    // The hooks belong to the owner: stop before the owner's part of the object is gone.
    Destroy();
}

ZV_MEDIA_PATH void ZVRTPAppSession::OnRTPPacket(const CRTPPacket& packet)
{
    if (!m_owner)
        return;
    ZVRTPPacket wrapped(&packet);
    m_owner->OnRTPPacketArrived(&wrapped, m_senderText.Of(packet.Sender().ip), packet.Sender().port);
}

}  // namespace ZVRTP
