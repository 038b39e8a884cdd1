#include "ZVSIPEventPump.h"

#include <cstring>

#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVSIPEvent.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProcess.h"
#include "ZVSIPServer.h"

namespace ZVSIPAPI {

namespace {
constexpr int kMaxEventsPerPass = 1000;
constexpr int32_t kFirstWaitMs = 50;

bool EqualsNoCase(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }
}  // namespace

int CZVSIPEventPump::PollSIPEvents(CZVSIPGroup* group)
{
    if (!group || !group->GetQueue())
        return 0;
    int handled = 0;
    while (handled <= kMaxEventsPerPass) {
        ZVSIPEvent event;
        if (group->GetEvent(handled == 0 ? kFirstWaitMs : 0, &event) != 0 || event.kind == 0)
            break;
        handled++;
        if (event.kind == ZV_EVENT_QUEUE_SHUTDOWN || event.kind == ZV_EVENT_QUEUE_TIMEOUT)
            continue;
        sip_msg* message = nullptr;
        char address[64];
        int size = sizeof(address);
        uint16_t port = 0;
        if (group->GetEventMessage(&message, address, &size, &port) != 0)
            message = nullptr;
        DispatchSIPEvent(group, event, message);
        if (message)
            group->FreeMessage(message);
    }
    return handled;
}

void CZVSIPAccountEventHandler::DispatchSIPEvent(CZVSIPGroup* group, const ZVSIPEvent& event, sip_msg* message)
{
    auto* server = dynamic_cast<CZVSIPServer*>(ZVGetServer());
    if (event.kind == ZV_EVENT_SIP_MESSAGE_RESPONSE) {
        if (!message || !server)
            return;
        int status = message->GetStatusCode();
        if (status >= 200 && status < 300)
            server->OnRegisterResponse(event.conn_id, message);
        else if (status == 401 || status == 407)
            server->OnAuthChallenge(event.conn_id, message);
        else if (status >= 300)
            server->OnRequestError(event.conn_id, message, event.kind);
        return;
    }
    if (event.kind != ZV_EVENT_SIP_MESSAGE_REQUEST) {
        CZVLogInterface::Log(4, "<< ------ %s  Received. Connection ID:%d", sip_EventName(event.kind),
                             (int)event.conn_id);
        if (server)
            server->OnRequestError(event.conn_id, nullptr, event.kind);
        return;
    }
    if (!message)
        return;
    if (message->GetMethod() != ZV_SIP_METHOD_ACK && server && server->CheckMaxForwards(message, event.conn_id) != 0)
        return;
    switch (message->GetMethod()) {
    case ZV_SIP_METHOD_NOTIFY: {
        const char* ev = message->GetIEValue(ZV_IE_SIP_EVENT);
        if (!EqualsNoCase(ev, "presence") && !EqualsNoCase(ev, "dialog") &&
            EqualsNoCase(message->GetIEValue(ZV_IE_SIP_CONTENT_TYPE), "application/simple-message-summary"))
            ZV_EVT_NotifySMS(message->GetIEValue(ZV_IE_SIMPLE_MSG_SUM_MSG_WAITING),
                             message->GetIEValue(ZV_IE_SIMPLE_MSG_SUM_MSG_ACCOUNT),
                             message->GetIEValue(ZV_IE_SIMPLE_MSG_SUM_VOICE_MSG));
        group->SIP_Send200OK(message, event.conn_id, 0, nullptr, -1);
        break;
    }
    case ZV_SIP_METHOD_OPTIONS:
    case ZV_SIP_METHOD_MESSAGE:
        group->SIP_Send200OK(message, event.conn_id, 1, nullptr, -1);
        break;
    case ZV_SIP_METHOD_INVITE:
        group->SIP_SendResponse(message, event.conn_id, "486", "Busy Here");
        break;
    case ZV_SIP_METHOD_ACK:
        break;
    default:
        group->SIP_SendResponse(message, event.conn_id, "501", "Not Implemented");
        break;
    }
}

}  // namespace ZVSIPAPI
