// The SIP event handler's seam: the object the factory makes for the event-handler type, whose
// poll pulls the stack's events and dispatches them. The server thread calls it once a pass under
// the server mutex. Until the call layer brings its full handler, the factory makes the account
// handler below, which serves the server's own requests (REGISTER, SUBSCRIBE, MESSAGE) and answers
// requests outside calls.
#pragma once
#include <cstdint>

struct ZVSIPEvent;
class sip_msg;

namespace ZVSIPAPI {

class CZVSIPGroup;
class CZVSIPServer;

class CZVSIPEventPump {
public:
    virtual ~CZVSIPEventPump() = default;
    // Waits at most 50 ms for the first event, then takes events while they come, at most 1000
    // in one pass; the number handled.
    virtual int PollSIPEvents(CZVSIPGroup* group);
    // One event with its message (null when the event carries none); the message stays the
    // caller's.
    virtual void DispatchSIPEvent(CZVSIPGroup* group, const ZVSIPEvent& event, sip_msg* message) = 0;
};

// Answers of the server's own requests go to its account handlers; a NOTIFY outside a call is
// answered 200 (a message summary is reported first), an OPTIONS or MESSAGE 200, an INVITE
// 486 (no call layer to take it), anything else 501.
class CZVSIPAccountEventHandler : public CZVSIPEventPump {
public:
    void DispatchSIPEvent(CZVSIPGroup* group, const ZVSIPEvent& event, sip_msg* message) override;
};

}  // namespace ZVSIPAPI
