// Our RTP library's session as the wrapper owns it: passes every arriving packet, with its own
// sender as dotted text and port, to the wrapper's arrival hook.
#pragma once
#include "ZVRTPCore.h"

namespace ZVRTP {

class ZVRTPSession;

class ZVRTPAppSession : public CRTPSession {
public:
    explicit ZVRTPAppSession(ZVRTPSession* owner) : m_owner(owner) {}
    ~ZVRTPAppSession() override;
    // The library session's reset, and the sender text forgotten.
    bool ResetStopped()
    {
        if (!CRTPSession::ResetStopped())
            return false;
        m_senderText = CRTPAddressText();
        return true;
    }

protected:
    void OnRTPPacket(const CRTPPacket& packet) override;

private:
    ZVRTPSession* m_owner;
    // Arrivals are handed over one at a time (by the poll thread, or by the pass holding the
    // library's locks).
    CRTPAddressText m_senderText;
};

}  // namespace ZVRTP
