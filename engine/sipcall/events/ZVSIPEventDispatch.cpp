// The SIP event pump and its dispatch by event kind, method and status, with what the handlers
// share: the event's message and its owner, the locked call of a connection id, the late answers
// of hung-up calls and the environment's hooks.
#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVSIPBoard.h"
#include "ZVSIPEvent.h"
#include "ZVSIPEventCommon.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPProcess.h"
#include "ZVServer.h"
#include "ZVSpan.h"
#include "ZVBoard.h"

namespace ZVSIPAPI {

namespace {
// Pulls events from the stack in bounded passes and switches on each event's kind, then on the
// method or status packed in its code, to reach one handler. A handler offers the event to a proxy
// session first; if none takes it, CLockedCall looks for the call through the hint table and the
// server's channel search, and holds the channel's mutex while the call is used. The messages
// fetched here stay owned by the group, while INVITEs kept for hung-up calls are owned by the
// handler's small ring until their final answer. Event lines are held during a pass, and the due
// time kept between passes decides when they leave.
std::atomic<const ZVSIPRecvHooks*> g_recvHooks{nullptr};
// Only the first GetEvent of a pass waits this long; the later ones poll with 0, so a pass ends as
// soon as the queue is empty.
constexpr int32_t kFirstWaitMs = 50;
// Events of a pass whose event lines may wait for one another before they are sent.
constexpr int kEventsPerLineSend = 32;

// Where the call of a connection id was found last, by the id modulo the table's size: the
// channel's index in the server plus one (0: none). Tried before the search over every channel,
// and taken only when that channel is a SIP one holding the id now, so a stale entry costs only
// the search. An index is safe to look up whatever channels the server holds by then.
constexpr uint32_t kCallHints = 1024;
// Ids that differ by a multiple of 1024 share an entry: 5 and 1029 both use entry 5, and the later
// one found replaces the earlier. Relaxed ordering is enough, because an entry is a lone number
// that is checked against the channel before use.
std::atomic<int> g_callHints[kCallHints];

// Runs without the channel's mutex, so the call may end or change between this lookup and its use.
// A caller that touches the call must lock the channel and compare the id again, as CLockedCall
// does.
CZVChannel* FindCallChannel(CZVServer* server, uint32_t connId)
{
    std::atomic<int>& hint = g_callHints[connId % kCallHints];
    // The stored value is the index plus one, so an empty entry (0) becomes -1 and is skipped,
    // while a stored 8 means channel 7.
    const int index = hint.load(std::memory_order_relaxed) - 1;
    if (index >= 0) {
        CZVChannel* ch = server->GetChannelByIndex(index);
        CZVCallControl* control = ch ? ch->GetCallControl() : nullptr;
        CZVSpan* span = ch ? ch->GetSpan() : nullptr;
        CZVBoard* board = span ? span->GetBoard() : nullptr;
        if (control && (uint32_t)control->GetCallID() == connId && board &&
            board->GetBoardType() == ZVAPI::ZV_BOARD_TYPE_SIP)
            return ch;
    }
    CZVChannel* ch = server->FindChannel(ZVAPI::ZV_BOARD_TYPE_SIP, (int)connId);
    // A failed search leaves the old entry in place, which does no harm since the next lookup
    // checks it again.
    if (ch)
        hint.store(ch->GetGlobalIndex() + 1, std::memory_order_relaxed);
    return ch;
}
}  // namespace

// Just the pointer is stored, so changing the installed record in place would be seen by readers
// at once and without synchronization.
void ZVSIPSetRecvHooks(const ZVSIPRecvHooks* hooks) { g_recvHooks.store(hooks); }
const ZVSIPRecvHooks* ZVSIPGetRecvHooks() { return g_recvHooks.load(); }

// Null both when there is no server and when the server is not a CZVSIPServer; callers have to
// test the result.
CZVSIPServer* ZVSIPEventServer() { return dynamic_cast<CZVSIPServer*>(ZVGetServer()); }

// --- the event's message ---

bool CEventMessage::Fetch(bool takeOver)
{
    // Releasing first lets one object fetch repeatedly without losing the earlier message. The
    // address and port are cleared too, so a failed fetch does not show the previous peer.
    Free();
    m_address[0] = '\0';
    m_port = 0;
    int size = sizeof(m_address);
    // Without a group the result is set to -1 and the stack is not called, which leads to the same
    // failure path as a stack error.
    const int r = !m_group ? -1
                  : takeOver ? m_group->TakeEventMessage(&m_message, m_address, &size, &m_port)
                             : m_group->GetEventMessage(&m_message, m_address, &size, &m_port);
    // The pointer is reset even when the call failed but left something in it, so that Free does
    // not hand the group a message that was not properly delivered.
    if (r != 0 || !m_message) {
        m_message = nullptr;
        return false;
    }
    return true;
}

void CEventMessage::Free()
{
    // The message goes back to the group it came from. Clearing the pointer afterwards makes a
    // second call do nothing.
    if (m_message && m_group)
        m_group->FreeMessage(m_message);
    m_message = nullptr;
}

// --- the call of a connection id ---

CLockedCall::CLockedCall(uint32_t connId)
{
    // Ends in one of three states: no channel, with both pointers null; a channel whose call
    // control is not a CZVSIPAPICC, with cc null and no lock taken; or kCall, with the channel's
    // mutex held until Unlock or destruction. Connection id 0 counts as no call and is not
    // searched for.
    CZVServer* server = ZVGetServer();
    if (!server || connId == 0)
        return;
    CZVChannel* ch = FindCallChannel(server, connId);
    if (!ch)
        return;
    channel = ch;
    cc = dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl());
    if (!cc) {
        found = kNoCallControl;
        return;
    }
    ch->GetChannelMutex()->Lock();
    m_locked = true;
    // The lookup ran before the lock, so in between the call may have ended and the channel may
    // have taken another. If the id differs now, the lock is dropped and both pointers are
    // cleared, so the caller sees the same result as for an id found nowhere.
    if ((uint32_t)cc->GetCallID() != connId) {
        ch->GetChannelMutex()->Unlock();
        m_locked = false;
        channel = nullptr;
        cc = nullptr;
        return;
    }
    found = kCall;
}

CLockedCall::~CLockedCall()
{
    Unlock();
}

// The flag lets a handler unlock early and still leave the destructor to run: the second call
// finds m_locked false and leaves the mutex alone.
void CLockedCall::Unlock()
{
    if (m_locked)
        channel->GetChannelMutex()->Unlock();
    m_locked = false;
}

const char* ZVReasonOf(const sip_msg* message)
{
    return message ? message->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING) : "";
}

// A status alone does not tell which request it answers: a 200 may belong to an INVITE or to a
// BYE. The CSeq method decides, compared without case; a null response matches no method.
bool ZVAnswersMethod(const sip_msg* response, const char* method)
{
    return response && strcasecmp(response->GetIEValue(ZV_IE_SIP_CSEQ_METHOD), method) == 0;
}

void ZVAckInviteAnswer(CZVSIPAPICC* cc)
{
    // Works on the call's pending message, so the response must have been bound to the call
    // before. Provisional answers such as 180 and answers to other methods are skipped, since SIP
    // acknowledges only final answers to an INVITE.
    const sip_msg* r = cc->GetPendingMessage();
    if (r && r->GetStatusCode() >= 200 && ZVAnswersMethod(r, "INVITE"))
        cc->SendSIPAck();
}

void ZVTakeReasonOf(CZVSIPAPICC* cc)
{
    const sip_msg* r = cc->GetPendingMessage();
    // Without a pending message the end code and description keep the values they had.
    if (!r)
        return;
    cc->SetEndCode(r->GetStatusCode());
    cc->SetEndDescription(ZVReasonOf(r));
}

// Clears the mark bytewise, which holds only as long as ChallengeMark stays plain data without
// constructors or owning members.
void ZVForgetChallenge(CZVSIPAPICC* cc) { memset(&cc->GetChallengeMark(), 0, sizeof(CZVSIPAPICC::ChallengeMark)); }

void ZVLogNotFound(const CLockedCall& call, const char* what, uint32_t id)
{
    if (call.found == CLockedCall::kNoCallControl)
        CZVLogInterface::Log(1, "<< ------ %s, Cannot find call control for Connection ID:%d", what, (int)id);
    else
        CZVLogInterface::Log(1, "<< ------ %s, Cannot find chan for Connection ID:%d", what, (int)id);
}

// --- the pump ---

CZVSIPEventHandler::~CZVSIPEventHandler()
{
    // The INVITEs still waiting for a final answer belong to this table and are deleted with it;
    // empty slots hold null, for which delete does nothing.
    for (CancelledCall& c : m_cancelled) {
        delete c.invite;
        c = {0, nullptr};
    }
}

// A handler's result does not stop the pass: the next GetEvent overwrites it. What is returned is
// thus the non-zero GetEvent result that ended the pass, or the last handler's result when the
// event limit ended it.
int CZVSIPEventHandler::PollSIPEvents(CZVSIPGroup* group)
{
    if (!group)
        return ZV_SIP_ERR_NULL_HANDLE;
    int result = 0;
    int handled = 0;
    // The event lines of the pass's calls go out together at its end (or after every
    // kEventsPerLineSend events of a long pass), in their order; under steady traffic, together
    // with those of the next passes (kLinesLingerUs). Each send of a line on loopback TCP costs
    // about as much as answering a request, and wakes the reader.
    struct Hold {
        // While open is true the destructor releases the hold, so leaving the loop by an exception
        // does not keep the event lines held. The normal path clears it and does its own release
        // below.
        bool open = true;
        Hold() { ZV_EVT_HoldSends(); }
        ~Hold()
        {
            if (open)
                ZV_EVT_ReleaseSends();
        }
    } hold;
    for (;;) {
        ZVSIPEvent event;
        result = group->GetEvent(handled == 0 ? kFirstWaitMs : 0, &event);
        if (result != 0)
            break;
        result = ProcessSIPEvent(group, event);
        // The limit returns control to the caller even when events keep arriving. In a full pass
        // of 1001 events the lines are released 31 times inside the loop, after event 992 for the
        // last time, and the lines of the remaining 9 are left for the end of the pass.
        if (++handled >= kMaxEventsPerPoll)
            break;
        if (handled % kEventsPerLineSend == 0) {
            ZV_EVT_ReleaseSends();
            ZV_EVT_HoldSends();
            // Noting this send makes the linger time at the end of the pass count from it and not
            // from an earlier pass.
            m_linesSentUs = ZVMonotonicUs();
        }
    }
    // Must come before the release below, or the destructor would release the same hold a second
    // time.
    hold.open = false;
    const uint64_t now = ZVMonotonicUs();
    // A due time is set only when none is pending, so later passes cannot push waiting lines
    // further back. With a linger of 20000 and the last send at 100000, lines kept at 105000
    // become due at 120000; had the last send been at 50000, they would be due at 105000 and the
    // call below would send them.
    if (ZV_EVT_ReleaseSendsKeeping() && m_linesDueUs == 0) {
        // The first lines after a quiet spell leave at once.
        m_linesDueUs =
            m_linesSentUs != 0 && now - m_linesSentUs < m_linesLingerUs ? m_linesSentUs + m_linesLingerUs : now;
    }
    SendDueLines(now, false);
    return result;
}

void CZVSIPEventHandler::SendDueLines(uint64_t nowUs, bool force)
{
    // A due time of 0 means nothing waits, and then even force sends nothing.
    if (m_linesDueUs == 0 || (!force && nowUs < m_linesDueUs))
        return;
    // Reset before sending, so that the next lines kept back get a due time of their own.
    m_linesDueUs = 0;
    m_linesSentUs = ZVMonotonicUs();
    ZV_EVT_SendHeld();
}

int CZVSIPEventHandler::ProcessSIPEvent(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    const int id = (int)event.conn_id;
    // An exception costs just the event that raised it: the pump goes on with the next one. A
    // CLockedCall in the handler gives up its mutex while the stack unwinds.
    try {
        switch (event.kind) {
        case ZV_EVENT_QUEUE_SHUTDOWN:
        case ZV_EVENT_QUEUE_TIMEOUT:
            return 0;
        case ZV_EVENT_SIP_MESSAGE_REQUEST: {
            // The method sits in the top eight bits of the code: 0x03000000 gives 3.
            const int method = (int)(event.code >> 24);
            switch (method) {
            case ZV_SIP_METHOD_INVITE:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_INVITE, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_INVITE(group, event);
            case ZV_SIP_METHOD_REGISTER:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_REGISTER, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_REGISTER(group, event);
            case ZV_SIP_METHOD_CANCEL:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_CANCEL, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_CANCEL(group, event);
            case ZV_SIP_METHOD_BYE:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_BYE, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_BYE(group, event);
            case ZV_SIP_METHOD_ACK:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_ACK, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_ACK(group, event);
            case ZV_SIP_METHOD_OPTIONS:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_OPTIONS, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_OPTIONS(group, event);
            case ZV_SIP_METHOD_SUBSCRIBE:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_SUBSCRIBE, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_SUBSCRIBE(group, event);
            case ZV_SIP_METHOD_NOTIFY:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_NOTIFY, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_NOTIFY(group, event);
            case ZV_SIP_METHOD_REFER:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_REFER, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_REFER(group, event);
            case ZV_SIP_METHOD_MESSAGE:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_MESSAGE, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_MESSAGE(group, event);
            case ZV_SIP_METHOD_INFO:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_INFO, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_INFO(group, event);
            case ZV_SIP_METHOD_OTHER:
                CZVLogInterface::Log(4, "<< ------ ZV_SIP_METHOD_OTHER, Connection ID:%d", id);
                return ProcessSIPEvent_REQUEST_OTHER(group, event);
            default:
                CZVLogInterface::Log(1, "Unknown SIP request message (%d)...", method);
                return 0;
            }
        }
        case ZV_EVENT_SIP_MESSAGE_RESPONSE: {
            // The status sits in the low twelve bits: 0x191 gives 401. Higher bits are masked off
            // and do not disturb the switch.
            const int status = (int)(event.code & 0xFFF);
            switch (status) {
            case 100:
                CZVLogInterface::Log(4, "<< ------ SIP_TRYING_VALUE, Connection ID:%d", id);
                return ProcessSIPEvent_RESPONSE_TRYING(group, event);
            case 180:
                CZVLogInterface::Log(4, "<< ------ SIP_RINGING_VALUE, Connection ID:%d", id);
                return ProcessSIPEvent_RESPONSE_RINGING(group, event);
            case 183:
                CZVLogInterface::Log(4, "<< ------ SIP_SESSIONPROGRESS_VALUE, Connection ID:%d", id);
                return ProcessSIPEvent_RESPONSE_SESSIONPROGRESS(group, event);
            case 200:
            case 202:
                CZVLogInterface::Log(4, "<< ------ SIP_OK_VALUE, Connection ID:%d", id);
                return ProcessSIPEvent_RESPONSE_OK(group, event);
            case 300:
            case 301:
            case 302:
            case 305:
            case 380:
                return ProcessSIPEvent_RESPONSE_3xxFinalResponse(group, event);
            case 401:
                CZVLogInterface::Log(4, "<< ------ SIP_UNAUTHORIZED_VALUE, Connection ID:%d", id);
                return ProcessSIPEvent_RESPONSE_UNAUTHORIZED(group, event);
            case 407:
                CZVLogInterface::Log(4, "<< ------ 407(Proxy Authenication Required), Connection ID:%d", id);
                return ProcessSIPEvent_RESPONSE_ProxyAuthenicationRequired(group, event);
            default:
                CZVLogInterface::Log(1, "Unknown SIP response message (%d)...", status);
                // Only final answers go on from here: a 181 reaches no handler, while a 486 goes
                // to the one for non-2xx answers.
                if (status < 200)
                    return status;
                return ProcessSIPEvent_RESPONSE_Non2xxFinalResponse(group, event);
            }
        }
        case ZV_EVENT_SIP_EXTERNAL_MESSAGE:
            CZVLogInterface::Log(4, "<< ------ ZV_EVENT_SIP_EXTERNAL_MESSAGE, Connection ID:%d", id);
            return 0;
        case ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP:
            CZVLogInterface::Log(4, "<< ------ ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP, Connection ID:%d", id);
            return ProcessSIPEvent_NO_RESPONSE_FROM_APP(group, event);
        case ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_IE:
            // Kept apart from the errors below because its code names the rejected element, which
            // the log line adds; the handling is the same.
            CZVLogInterface::Log(4,
                                 "<< ------ ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_IE  Received. Connection ID:%d, "
                                 "BADIE:%d",
                                 id, (int)event.code);
            return ProcessSIPEvent_SIP_ERROR(group, event);
        case ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_UNREACHABLE_HOST:
        case ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_APP:
        case ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE:
        case ZV_EVENT_SIP_ERROR_INVITE_NO_ACK_FROM_REMOTE:
        case ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE:
        case ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE:
        case ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_CONNECTIONID:
            CZVLogInterface::Log(4, "<< ------ %s  Received. Connection ID:%d", sip_EventName(event.kind), id);
            return ProcessSIPEvent_SIP_ERROR(group, event);
        default:
            CZVLogInterface::Log(1, "Unknown SIP event (%d)...", (int)event.kind);
            return 0;
        }
    } catch (...) {
        CZVLogInterface::Log(1, "************CZVSIPEventHandler::ProcessSIPEvent Catched Exception**************");
        return 0;
    }
}

// --- proxy sessions ---

int ZVRelayProxyRequest(CZVSIPGroup* group, uint32_t connId, sip_msg* request)
{
    CZVSIPServer* server = ZVSIPEventServer();
    CZVSIPProxySession* session = server ? server->FindProxySession(connId) : nullptr;
    if (!session)
        return 0;
    // The session holds the id but cannot relay, so the result is 1 and the caller does not look
    // for a call. With a site the session is released with 400; without one there is nothing to
    // release it through.
    if (!request || !session->site) {
        if (session->site)
            session->site->ReleaseProxySession(session, 400,
                                               "Bad Request - CZVSIPEventHandler::ProcessProxySIP_Request#1");
        return 1;
    }
    // When the site declines the request the result is 0, and the caller's handler goes on as if
    // no session held the id.
    return session->site->OnSessionRequest(group, session, request, connId) ? 1 : 0;
}

int CZVSIPEventHandler::ProcessProxySIP_Request(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    CZVSIPServer* server = ZVSIPEventServer();
    // Checked before fetching, so events of ordinary calls do not cost an extra fetch here.
    if (!server || !server->FindProxySession(event.conn_id))
        return 0;
    CEventMessage message(group);
    // The result may be ignored: after a failed fetch Get yields null, which ZVRelayProxyRequest
    // turns into a release with 400.
    message.Fetch();
    return ZVRelayProxyRequest(group, event.conn_id, message.Get());
}

int CZVSIPEventHandler::ProcessProxySIP_Response(CZVSIPGroup* group, const ZVSIPEvent& event)
{
    CZVSIPServer* server = ZVSIPEventServer();
    CZVSIPProxySession* session = server ? server->FindProxySession(event.conn_id) : nullptr;
    if (!session)
        return 0;
    CEventMessage message(group);
    const bool fetched = message.Fetch();
    CZVSIPProxySite* site = session->site;
    if (!site)
        return 1;
    // Stack errors come through here as well as responses. They go to the site with their kind,
    // and with whatever message could be fetched, which may be null.
    if (event.kind != ZV_EVENT_SIP_MESSAGE_RESPONSE) {
        site->OnSessionError(group, session, event.kind, event.conn_id, message.Get());
        return 1;
    }
    // The response is lost, so the caller is answered 500 from the request kept in the session.
    // This is done before the release, because both the request and its connection id are read
    // from the session.
    if (!fetched) {
        if (session->callerRequest)
            group->SIP_SendResponse(session->callerRequest.get(), session->callerConnId, "500",
                                    "Server Internal Error");
        site->ReleaseProxySession(session, 500,
                                  "Server Internal Error - CZVSIPEventHandler::ProcessProxySIP_Response#1");
        return 1;
    }
    site->OnSessionResponse(group, session, message.Get(), event.conn_id);
    return 1;
}

// --- shared steps ---

bool CZVSIPEventHandler::RefusedOutsideCall(sip_msg* request, uint32_t connId)
{
    CZVSIPServer* server = ZVSIPEventServer();
    // Without a SIP server no check is made and the request counts as accepted.
    return server && server->CheckMaxForwards(request, connId) != 0;
}

// Ownership passes to the caller, who must delete the INVITE or file it again. The slot is
// emptied, so a second call with the same id finds nothing.
sip_msg* CZVSIPEventHandler::TakeCancelled(uint32_t connId)
{
    for (CancelledCall& c : m_cancelled) {
        if (c.invite && c.connId == connId) {
            sip_msg* invite = c.invite;
            c = {0, nullptr};
            return invite;
        }
    }
    return nullptr;
}

bool CZVSIPEventHandler::EndAbandonedCall(CZVSIPGroup* group, const ZVSIPEvent& event, sip_msg* response)
{
    const int status = response ? response->GetStatusCode() : 0;
    // Answers below 180, such as 100, are turned away before any lookup. The lookups take the
    // stored INVITE out, so a 100 would otherwise use up the record needed for the later answers.
    // A null response has status 0 and ends here too.
    if (status < 180 || !ZVAnswersMethod(response, "INVITE"))
        return false;
    // The id is either that of a CANCEL sent here earlier or that of a call hung up and not yet
    // cancelled; the flag keeps the two apart for the 18x case below.
    sip_msg* taken = TakeCancelled(event.conn_id);
    const bool cancelled = taken != nullptr;
    if (!taken && !CZVSIPAPICC::TakeAbandoned(event.conn_id, &taken))
        return false;
    // Owns the INVITE from here on: every path that does not release it into the table deletes it
    // on return.
    std::unique_ptr<sip_msg> invite(taken);
    if (status < 200) {
        uint32_t newConnId = 0;
        if (!cancelled && group->NextConnectionId(&newConnId) == 0 &&
            group->SIP_SendCANCEL(invite.get(), event.conn_id, newConnId)) {
            CZVLogInterface::Log(3, "Late %d for the hung-up call of connection %u: cancelled", status, event.conn_id);
            // Kept for the INVITE's final answer, which comes with the CANCEL's connection id.
            CancelledCall& slot = m_cancelled[m_cancelledNext];
            // Slots are reused in turn, so a seventeenth entry drops the INVITE in the first slot
            // if its final answer has not come by then.
            delete slot.invite;
            slot = {newConnId, invite.release()};
            m_cancelledNext = (m_cancelledNext + 1) % kCancelledCalls;
        } else if (cancelled) {
            // A further 18x after the CANCEL: TakeCancelled has removed the INVITE, so it is filed
            // again under the same id to be there for the final answer. No second CANCEL is sent.
            CancelledCall& slot = m_cancelled[m_cancelledNext];
            delete slot.invite;
            slot = {event.conn_id, invite.release()};
            m_cancelledNext = (m_cancelledNext + 1) % kCancelledCalls;
        } else {
            CZVLogInterface::Log(1, "Late %d for the hung-up call of connection %u: no CANCEL sent", status,
                                 event.conn_id);
        }
        return true;
    }
    // The INVITE was built before the peer had chosen its tag. ACK and BYE must carry the tag of
    // the answer, or the peer cannot match them to its dialog.
    if (const char* tag = response->FindIEValue(ZV_IE_SIP_TO_TAG))
        invite->PutIE(ZV_IE_SIP_TO_TAG, 0, tag);
    const int acked = group->SIP_SendACK(invite.get(), event.conn_id);
    int ended = 0;
    // Only a 2xx has set up a call that needs ending: a late 200 gets ACK and then BYE, a 487 gets
    // the ACK alone.
    if (status < 300)
        ended = group->SIP_SendBye(invite.get(), 1, event.conn_id, nullptr, 0);
    CZVLogInterface::Log(3, "Late %d for the hung-up call of connection %u: ACK %s%s", status, event.conn_id,
                         acked ? "sent" : "not sent", status < 300 ? (ended ? ", BYE sent" : ", no BYE sent") : "");
    return true;
}

}  // namespace ZVSIPAPI
