// The control's event side: records queued from any thread, fired on the host's thread.
#include <cstdio>
#include <cstring>

#include "QuorvelCtrl.h"

namespace {

// Zeroing the whole record leaves the text fields a queue method doesn't fill as empty strings.
// The channel slot isn't always a channel: QueueSIPRegStatus puts the account there and
// QueuePhoneReady the status, and FireOne sends it on as the event's first argument.
ZVEvent_Cmd NewEvent(int type, int channel)
{
    ZVEvent_Cmd cmd;
    memset(&cmd, 0, sizeof(cmd));
    cmd.type = type;
    cmd.channel = channel;
    return cmd;
}

// Numbers travel in the record's text fields as decimal text, and FireOne reads them back with
// QuorvelParseInt. The longest 64-bit value takes 20 characters, so 256 never cuts one short.
void Number(char (&dest)[256], long long value) { snprintf(dest, sizeof(dest), "%lld", value); }

VARIANT Long(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT Short(SHORT value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

VARIANT String(const char (&text)[256])
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    // strnlen stops at the field's 256 bytes, so a field filled to the end without a terminator is
    // not read past. The BSTR is a fresh allocation that FireOne hands to Fire inside the VARIANT.
    v.bstrVal = SysAllocStringLen(text, (UINT)strnlen(text, sizeof(text)));
    return v;
}

}  // namespace

bool CQuorvelCtrl::PushEvent(const ZVEvent_Cmd& cmd) { return m_eventQueue.Push(cmd); }

bool CQuorvelCtrl::QueueCallConnected(int channel) { return PushEvent(NewEvent(QUORVEL_EVT_CONNECTED, channel)); }

bool CQuorvelCtrl::QueueCallOffered(int channel, const char* caller, const char* callee, const char* destAddr,
                                    const char* viaAddr, const char* srcIP, int srcPort)
{
    ZVEvent_Cmd cmd = NewEvent(QUORVEL_EVT_OFFERED, channel);
    QuorvelCopyText(cmd.s1, sizeof(cmd.s1), caller);
    QuorvelCopyText(cmd.s2, sizeof(cmd.s2), callee);
    QuorvelCopyText(cmd.s3, sizeof(cmd.s3), destAddr);
    QuorvelCopyText(cmd.s4, sizeof(cmd.s4), viaAddr);
    QuorvelCopyText(cmd.s5, sizeof(cmd.s5), srcIP);
    // Only the low 16 bits are kept, so a port that arrives sign-extended is put right: -5536 is
    // queued as "60000".
    Number(cmd.s6, (uint16_t)srcPort);
    return PushEvent(cmd);
}

bool CQuorvelCtrl::QueueCallDialing(int channel, const char* caller, const char* callee)
{
    ZVEvent_Cmd cmd = NewEvent(QUORVEL_EVT_DIALING, channel);
    QuorvelCopyText(cmd.s1, sizeof(cmd.s1), caller);
    QuorvelCopyText(cmd.s2, sizeof(cmd.s2), callee);
    return PushEvent(cmd);
}

// One idle record serves two events: FireOne raises OnCallIdle from the channel alone and
// OnCallIdleEx with this code and description.
bool CQuorvelCtrl::QueueCallIdle(int channel, int code, const char* description)
{
    ZVEvent_Cmd cmd = NewEvent(QUORVEL_EVT_IDLE, channel);
    Number(cmd.s1, code);
    QuorvelCopyText(cmd.s2, sizeof(cmd.s2), description);
    return PushEvent(cmd);
}

bool CQuorvelCtrl::QueueCallRinging(int channel) { return PushEvent(NewEvent(QUORVEL_EVT_RINGING, channel)); }

bool CQuorvelCtrl::QueueSIPRegStatus(int account, int status, int expires)
{
    ZVEvent_Cmd cmd = NewEvent(QUORVEL_EVT_REGSTATUS, account);
    Number(cmd.s1, status);
    Number(cmd.s2, expires);
    return PushEvent(cmd);
}

bool CQuorvelCtrl::QueueCallHolding(int channel, int on)
{
    ZVEvent_Cmd cmd = NewEvent(QUORVEL_EVT_HOLDING, channel);
    Number(cmd.s1, on);
    return PushEvent(cmd);
}

bool CQuorvelCtrl::QueueCallTransfering(int channel, const char* t1, const char* t2, const char* t3, const char* t4)
{
    ZVEvent_Cmd cmd = NewEvent(QUORVEL_EVT_TRANSFERING, channel);
    QuorvelCopyText(cmd.s1, sizeof(cmd.s1), t1);
    QuorvelCopyText(cmd.s2, sizeof(cmd.s2), t2);
    QuorvelCopyText(cmd.s3, sizeof(cmd.s3), t3);
    QuorvelCopyText(cmd.s4, sizeof(cmd.s4), t4);
    return PushEvent(cmd);
}

bool CQuorvelCtrl::QueuePhoneReady(int status) { return PushEvent(NewEvent(QUORVEL_EVT_PHONEREADY, status)); }

bool CQuorvelCtrl::QueueSimpleMsgSummary(const char* waiting, const char* account, const char* voiceMessages)
{
    // The summary belongs to no channel; 0 only fills the slot, and FireOne does not read it for
    // this type.
    ZVEvent_Cmd cmd = NewEvent(QUORVEL_EVT_MSGSUMMARY, 0);
    QuorvelCopyText(cmd.s1, sizeof(cmd.s1), waiting);
    QuorvelCopyText(cmd.s2, sizeof(cmd.s2), account);
    QuorvelCopyText(cmd.s3, sizeof(cmd.s3), voiceMessages);
    return PushEvent(cmd);
}

bool CQuorvelCtrl::QueueCallSessionProgress(int channel)
{
    return PushEvent(NewEvent(QUORVEL_EVT_SESSIONPROGRESS, channel));
}

// Returns the records taken, not the events fired: an idle record counts once but raises two
// events. Zero also means the pass was refused. m_pumping refuses a nested pass, which can come
// when a handler runs its own message loop and the timer ticks in it; the outer loop then goes on
// with the remaining records in order.
int CQuorvelCtrl::FireQueuedEvents()
{
    if (m_pumping || !OnCreatorThread("firing events"))
        return 0;
    // A handler may drop the host's last reference; this one keeps the control (its queue, its
    // connection point) until the pass is over.
    AddRef();
    m_pumping = true;
    int popped = 0;
    ZVEvent_Cmd cmd;
    // The loop ends only when Pop returns false, so records queued while handlers run, even by the
    // handlers themselves, are fired in this same pass.
    while (m_eventQueue.Pop(&cmd)) {
        popped++;
        FireOne(cmd);
    }
    // The flag has to be cleared before Release, which may destroy the control. After it only the
    // local count is used.
    m_pumping = false;
    Release();
    return popped;
}

// In each case the arguments have the order, number and types of that event's parameter list in
// kEvents. A change to one side needs the same change to the other, and the count passed to Fire
// must match the array.
void CQuorvelCtrl::FireOne(const ZVEvent_Cmd& cmd)
{
    const int ch = cmd.channel;
    switch (cmd.type) {
    case QUORVEL_EVT_CONNECTED: {
        VARIANT a[] = {Long(ch)};
        m_events->Fire(QUORVEL_EVENT_ONCALLCONNECTED, a, 1);
        break;
    }
    case QUORVEL_EVT_OFFERED: {
        // The port goes out as a signed 16-bit value because the event declares VT_I2: 5060
        // arrives unchanged, 60000 arrives as -5536, and the host gets it back by masking with
        // 0xFFFF.
        VARIANT a[] = {Long(ch),         String(cmd.s1), String(cmd.s2), String(cmd.s3), String(cmd.s4),
                       String(cmd.s5), Short((SHORT)(uint16_t)QuorvelParseInt(cmd.s6))};
        m_events->Fire(QUORVEL_EVENT_ONCALLOFFERED, a, 7);
        break;
    }
    case QUORVEL_EVT_DIALING: {
        VARIANT a[] = {Long(ch), String(cmd.s1), String(cmd.s2)};
        m_events->Fire(QUORVEL_EVENT_ONCALLDIALING, a, 3);
        break;
    }
    case QUORVEL_EVT_IDLE: {
        VARIANT a[] = {Long(ch)};
        m_events->Fire(QUORVEL_EVENT_ONCALLIDLE, a, 1);
        // A second array with its own VARIANTs is built for the longer event, which follows the
        // plain one. A handler of the first may release the control, but the reference held by
        // FireQueuedEvents keeps m_events usable here.
        VARIANT b[] = {Long(ch), Long(QuorvelParseInt(cmd.s1)), String(cmd.s2)};
        m_events->Fire(QUORVEL_EVENT_ONCALLIDLEEX, b, 3);
        break;
    }
    case QUORVEL_EVT_RINGING: {
        VARIANT a[] = {Long(ch)};
        m_events->Fire(QUORVEL_EVENT_ONCALLRINGING, a, 1);
        break;
    }
    case QUORVEL_EVT_REGSTATUS: {
        VARIANT a[] = {Long(ch), Long(QuorvelParseInt(cmd.s1)), Long(QuorvelParseInt(cmd.s2))};
        m_events->Fire(QUORVEL_EVENT_ONSIPREGSTATUS, a, 3);
        break;
    }
    case QUORVEL_EVT_HOLDING: {
        VARIANT a[] = {Long(ch), Long(QuorvelParseInt(cmd.s1))};
        m_events->Fire(QUORVEL_EVENT_ONCALLHOLDING, a, 2);
        break;
    }
    case QUORVEL_EVT_TRANSFERING: {
        VARIANT a[] = {Long(ch), String(cmd.s1)};
        m_events->Fire(QUORVEL_EVENT_ONCALLTRANSFERING, a, 2);
        break;
    }
    case QUORVEL_EVT_PHONEREADY: {
        VARIANT a[] = {Long(ch)};
        m_events->Fire(QUORVEL_EVENT_ONPHONEREADY, a, 1);
        break;
    }
    case QUORVEL_EVT_MSGSUMMARY: {
        VARIANT a[] = {String(cmd.s1), String(cmd.s2), String(cmd.s3)};
        m_events->Fire(QUORVEL_EVENT_ONNOTIFYSIMPLEMSGSUMMARY, a, 3);
        break;
    }
    case QUORVEL_EVT_SESSIONPROGRESS: {
        VARIANT a[] = {Long(ch)};
        m_events->Fire(QUORVEL_EVENT_ONCALLSESSIONPROGRESS, a, 1);
        break;
    }
    // A record of an unknown type raises no event, yet FireQueuedEvents still counts it.
    default:
        break;
    }
}
