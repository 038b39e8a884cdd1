// What every handler of the SIP event handler shares: the message of the event with its one owner,
// the call that holds the event's connection id (found and locked), and the server.
#pragma once
#include <cstdint>

#include "ZVChannel.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "zvtypes.h"

namespace ZVSIPAPI {

// Sub-states of call flows still to be built, which the handlers only test.
constexpr int ZV_SIPSUB_FLOW_18 = 18;
constexpr int ZV_SIPSUB_FLOW_31 = 31;

CZVSIPServer* ZVSIPEventServer();

// A request under a proxy session's connection id goes to its site's relay: 1 taken (the caller
// keeps and frees the request), 0 no session holds the id.
int ZVRelayProxyRequest(CZVSIPGroup* group, uint32_t connId, sip_msg* request);

// The message of the event last handed out by the stack, with the peer's address. It is freed here
// on every way out unless a call took it (Release, then the call's bind).
class CEventMessage {
public:
    explicit CEventMessage(CZVSIPGroup* group) : m_group(group) {}
    ~CEventMessage() { Free(); }
    CEventMessage(const CEventMessage&) = delete;
    CEventMessage& operator=(const CEventMessage&) = delete;

    // The message of the event being handled. takeOver: the stack hands its message over rather
    // than copying it, and none is left for any later fetch of the same event: only for the last
    // fetch of an event (the call handlers that run after the proxy's look).
    bool Fetch(bool takeOver = false);
    sip_msg* Get() const { return m_message; }
    sip_msg* Release()
    {
        sip_msg* m = m_message;
        m_message = nullptr;
        return m;
    }
    void Free();
    // The request goes to the call with the peer's address; the call owns it from here.
    void BindRequestTo(CZVSIPAPICC* cc, const ZVSIPEvent& event, int withTexts)
    {
        cc->AttachRequest(event, Release(), m_address, m_port, withTexts);
    }
    const char* Address() const { return m_address; }
    WORD Port() const { return m_port; }

private:
    CZVSIPGroup* m_group;
    sip_msg* m_message = nullptr;
    char m_address[64] = "";
    uint16_t m_port = 0;
};

// The call whose call control holds a connection id, its channel mutex held from here to the end
// of the scope. The search reads connection ids without the channel mutexes: under the mutex the
// call must still hold the id (a command may have ended the call and started another meanwhile),
// or it is not found.
class CLockedCall {
public:
    enum Found { kNoChannel, kNoCallControl, kCall };

    explicit CLockedCall(uint32_t connId);
    ~CLockedCall();
    CLockedCall(const CLockedCall&) = delete;
    CLockedCall& operator=(const CLockedCall&) = delete;

    // Lets the call go before work that takes the server's mutex (which is always taken before a
    // channel's); cc stays valid, its state must not be touched afterwards without its own lock.
    void Unlock();

    Found found = kNoChannel;
    CZVChannel* channel = nullptr;
    CZVSIPAPICC* cc = nullptr;

private:
    bool m_locked = false;
};

// Only a final answer to an INVITE is acknowledged: never a response to BYE, CANCEL or the rest.
void ZVAckInviteAnswer(CZVSIPAPICC* cc);
// The bound response's status and reason become the reason the Idle line carries.
void ZVTakeReasonOf(CZVSIPAPICC* cc);
// A final answer other than a challenge ends the call's chain of challenges.
void ZVForgetChallenge(CZVSIPAPICC* cc);
// The level-1 "cannot find" line of a handler.
void ZVLogNotFound(const CLockedCall& call, const char* what, uint32_t id);

// Reads a response's status text (empty when none).
const char* ZVReasonOf(const sip_msg* message);
// The CSeq method of a response names the method (without case).
bool ZVAnswersMethod(const sip_msg* response, const char* method);

}  // namespace ZVSIPAPI
