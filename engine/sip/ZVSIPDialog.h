// One dialog or transaction record of the stack: what it fills into outgoing messages, what it
// matches received messages by, and the times its retransmissions and time-outs run on. Times are
// milliseconds of the stack clock; 0 means unset.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZVSIPMessage.h"

// Stored messages are shared between a record and the transaction it came with; a stored message
// is never changed in place by anyone but its sender's resends, so a new one replaces it whole.
using sip_msg_ref = std::shared_ptr<sip_msg>;

enum : uint32_t {
    DLG_ESTABLISHING = 1,
    DLG_CONNECTED = 2,
};

enum : uint32_t {
    DLG_SERVER = 0,  // created by a request we received
    DLG_CLIENT = 1,  // created by a request we sent
};

struct sip_dialog {
    uint32_t conn_id = 0;
    uint32_t cseq = 0;
    std::string call_id;
    std::string remote_tag;
    std::string local_tag;
    std::string branch;       // branch of the request that the record's transaction runs on
    int64_t t_in_req = 0;     // a received request awaits the application's answer
    sip_msg_ref m_in_req;
    sip_msg_ref m_out_resp;  // last response sent to a re-INVITE
    int64_t t_out_req = 0;    // our request awaits a response
    sip_msg_ref m_out_req;
    sip_msg_ref m_in_resp;   // last response to a request sent while connected
    uint32_t state = DLG_ESTABLISHING;
    uint32_t direction = DLG_SERVER;
    sip_msg_ref m_first;
    sip_msg_ref m_final;     // server: our last final response; client: last response
    int64_t t_final = 0;      // a final response to an INVITE awaits its ACK
    int64_t t_last = 0;
    // Where requests inside the dialog go: the peer's Contact and the Record-Route set, in the
    // order our requests carry it.
    std::string remote_target;
    std::vector<std::string> route_set;
    bool route_set_fixed = false;
    // Next retransmission of m_out_req or of our final response; 0 when none is scheduled.
    int64_t due_resend = 0;
    uint64_t serial = 0;  // creation order

    // One line for the log and tests: id, state, side, Call-ID, age, what awaits, next due time.
    std::string Describe(int64_t now) const;
};

// Helpers on the record's stored messages.
bool sip_IsEmpty(const sip_msg_ref& m);
// A new copy of source; null when it cannot be made.
sip_msg_ref sip_CopyRef(const sip_msg& source);
// Replaces slot with a new copy of source; false when the copy fails.
bool sip_Store(sip_msg_ref& slot, const sip_msg& source);
inline bool sip_IsInvite(const sip_msg_ref& m) { return m && m->IsInvite(); }
inline int sip_Status(const sip_msg_ref& m) { return m ? m->GetStatusCode() : 0; }
