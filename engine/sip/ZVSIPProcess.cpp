/*
 * Produces one event per pull, in a fixed order: send failures are queued first, queued error
 * events are handed out next, then received records are parsed, and the dialog check runs only
 * when none of that gave an event. The event's message lives in m_current, which later pulls
 * overwrite, so the free functions at the end must copy or take it before the next pull. A record
 * can hold several messages, and m_held keeps its unread part between calls. Queue and stack point
 * at each other: Attach sets both links and Detach clears them.
 */
#include "ZVSIPProcess.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPBufferPool.h"
#include "ZVSIPDialogTable.h"
#include "ZVSIPGroup.h"
#include "ZVSIPIdent.h"
#include "ZVSIPMessageUtil.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace {
struct EventName {
    uint32_t kind;
    const char* name;
};
// Searched in order by sip_EventName. A number missing here still prints, as the unknown text.
const EventName kEventNames[] = {
    {ZV_EVENT_QUEUE_SHUTDOWN, "ZV_EVENT_QUEUE_SHUTDOWN"},
    {ZV_EVENT_QUEUE_TIMEOUT, "ZV_EVENT_QUEUE_TIMEOUT"},
    {ZV_EVENT_SIP_MESSAGE_REQUEST, "ZV_EVENT_SIP_MESSAGE_REQUEST"},
    {ZV_EVENT_SIP_MESSAGE_RESPONSE, "ZV_EVENT_SIP_MESSAGE_RESPONSE"},
    {ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_UNREACHABLE_HOST, "ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_UNREACHABLE_HOST"},
    {ZV_EVENT_SIP_EXTERNAL_MESSAGE, "ZV_EVENT_SIP_EXTERNAL_MESSAGE"},
    {ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP, "ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP"},
    {ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_APP, "ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_APP"},
    {ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE, "ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE"},
    {ZV_EVENT_SIP_ERROR_INVITE_NO_ACK_FROM_REMOTE, "ZV_EVENT_SIP_ERROR_INVITE_NO_ACK_FROM_REMOTE"},
    {ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE, "ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE"},
    {ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE, "ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE"},
    {ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_CONNECTIONID,
     "ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_CONNECTIONID"},
    {ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_IE, "ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_IE"},
};

// An empty range counts as blank, and so do NUL bytes. ProcessEvent relies on this twice: to pass
// over keep-alives without a log line, and to decide whether the rest of a record is worth another
// parse.
bool IsBlank(const char* p, const char* end)
{
    for (; p < end; p++)
        if (*p != ' ' && *p != '\r' && *p != '\n' && *p != '\t' && *p != '\0')
            return false;
    return true;
}

std::string Trimmed(const std::string& s)
{
    // Text of blanks only must return here: substr throws when its start is npos.
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// What can be read of a response our parser refused (more Vias than a message holds, a value
// beyond its element's size): its status line, the first entry of its first Via, and its From,
// To, Call-ID and CSeq, read again as a response of their own, so that the transaction it
// answers still learns that an answer came and could not be taken. False when even those do
// not read.
bool ReadRefusedResponse(const char* text, const char* end, sip_msg& out, ZVSIPEvent* event)
{
    // A longer status line fails the whole read. A longer header line is only passed over, which
    // still fails the read at the end if it was the sole copy of a needed header.
    constexpr size_t kLineMax = 1024;
    const char* p = text;
    // A line ends at a newline, a NUL or the end of the text, and one trailing CR is dropped. The
    // result is false only when nothing is left, so a blank line inside the text gives true with
    // an empty line, and a last line without a newline is still delivered once.
    auto nextLine = [&](std::string* line) {
        const char* e = p;
        while (e < end && *e && *e != '\n')
            e++;
        line->assign(p, (size_t)(e - p));
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        const bool more = e < end && *e == '\n';
        p = more ? e + 1 : e;
        return more || !line->empty();
    };
    std::string line;
    // Passes over blank lines in front of the status line.
    while (nextLine(&line) && line.empty()) {
    }
    if (line.size() > kLineMax || line.compare(0, 8, "SIP/2.0 ") != 0)
        return false;
    std::string kept = line + "\r\n";
    struct Wanted {
        const char* name;
        const char* compact;
        bool seen;
    } wanted[] = {{"Via", "v", false}, {"From", "f", false}, {"To", "t", false}, {"Call-ID", "i", false},
                  {"CSeq", nullptr, false}};
    // The first blank line ends the headers, so the body is never searched for names.
    while (nextLine(&line) && !line.empty()) {
        const size_t colon = line.find(':');
        // A line that starts with a blank continues the header above it and is not read as one of
        // its own.
        if (line.size() > kLineMax || line[0] == ' ' || line[0] == '\t' || colon == std::string::npos)
            continue;
        const std::string name = Trimmed(line.substr(0, colon));
        std::string value = Trimmed(line.substr(colon + 1));
        for (Wanted& w : wanted) {
            if (w.seen || (strcasecmp(name.c_str(), w.name) != 0 && (!w.compact || strcasecmp(name.c_str(), w.compact) != 0)))
                continue;
            // The first occurrence wins; later Via lines find seen set and are skipped. A Via list
            // is cut at its first comma: "a;branch=1, b;branch=2" keeps "a;branch=1", and without
            // a comma find gives npos and the whole value stays.
            w.seen = true;
            if (strcmp(w.name, "Via") == 0)
                value = value.substr(0, value.find(','));
            // Written under the long name even when it came in compact form, so "v: x" becomes
            // "Via: x".
            kept += std::string(w.name) + ": " + value + "\r\n";
        }
    }
    for (const Wanted& w : wanted)
        if (!w.seen)
            return false;
    // The body was left behind, so the length has to be 0 whatever the response announced.
    kept += "Content-Length: 0\r\n\r\n";
    out.Parse(kept.c_str(), event);
    return event->kind == ZV_EVENT_SIP_MESSAGE_RESPONSE;
}
}  // namespace

// Known numbers give a string literal. The text for an unknown one sits in a buffer of the calling
// thread and is overwritten by that thread's next unknown number, so log or copy it before asking
// again. The longest, for 4294967295, is 33 characters and fits.
const char* sip_EventName(uint32_t kind)
{
    for (const EventName& e : kEventNames)
        if (e.kind == kind)
            return e.name;
    thread_local char unknown[48];
    snprintf(unknown, sizeof(unknown), "Unknown SIP event (%u)...", kind);
    return unknown;
}

CSIPProcessThread::CSIPProcessThread(uintptr_t startArgument)
    : m_startArgument(startArgument), m_events(kEventCapacity, false, false)
{
}

// The stack's link goes first, so that it no longer points at a queue being torn down. The queue
// owns the buffer of a partly read record and the messages of events nobody pulled, and frees
// both.
CSIPProcessThread::~CSIPProcessThread()
{
    Detach();
    if (m_hasHeld)
        ZVSIPBufferFree(m_held.buffer);
    ZVSIPEvent e;
    while (m_events.Pop(&e, 0))
        delete e.msg;
}

void CSIPProcessThread::Attach(sip_group* stack, uintptr_t user)
{
    m_stack = stack;
    m_user = user;
    if (stack) {
        stack->event_queue = this;
        // Counts the current second as checked: attached at 12300 ms this stores 12, and the first
        // check can run from 13000 ms on.
        m_lastCheck = stack->NowMs() / 1000;
    }
}

void CSIPProcessThread::Detach()
{
    // Another queue may have been attached to the stack since; its link must stay.
    if (m_stack && m_stack->event_queue == this)
        m_stack->event_queue = nullptr;
    m_stack = nullptr;
    m_user = 0;
}

void CSIPProcessThread::Fill(ZVSIPEvent* event) const
{
    event->stack = reinterpret_cast<uintptr_t>(m_stack);
    event->user = m_user;
    event->reserved = 0;
}

// Events returned here carry stack and user from Fill. A received message that the dialogs absorb
// gives no event, and the loop goes on to the next one.
int CSIPProcessThread::GetEvent(ZVSIPEvent* event)
{
    if (!m_stack || !event)
        return -1;
    // Done before the queue is read, so a send refused since the last pull is reported by this
    // one.
    QueueSendFailures();
    // Error events come before anything newly received.
    ZVSIPEvent queued;
    while (m_events.Pop(&queued, 0)) {
        if (!queued.msg)
            continue;
        // The queued message is copied into m_current and then deleted, so the event leaves with a
        // null msg and the caller fetches the message through the queue. An event whose message
        // cannot be copied is dropped and the next one is tried.
        if (m_current.Copy(*queued.msg) != ZV_SIP_OK) {
            delete queued.msg;
            continue;
        }
        delete queued.msg;
        queued.msg = nullptr;
        *event = queued;
        Fill(event);
        return 0;
    }
    // One round reads one message, not a whole record, so a record holding three messages can use
    // up three rounds.
    for (int i = 0; i < kRecordsPerPull; i++) {
        *event = ZVSIPEvent();
        bool consumed = false;
        if (!ProcessEvent(event, &consumed)) {
            if (!consumed)
                break;  // nothing received
            // Something was read but gave no message, such as a keep-alive; the next record may
            // still give one.
            continue;
        }
        Fill(event);
        uint32_t connId = 0;
        CSIPDialogTable& dialogs = m_stack->GetDialogs();
        // Asked before SaveDialog: a response that ends a repeated challenge reaches the puller as
        // an error of its connection, not as a response.
        if (event->kind == ZV_EVENT_SIP_MESSAGE_RESPONSE && dialogs.EndRepeatedChallenge(m_current, &connId)) {
            event->kind = ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE;
            event->conn_id = connId;
            return 0;
        }
        if (dialogs.SaveDialog(&m_current, &connId)) {
            event->conn_id = connId;
            if (m_salvaged) {
                // Not an answer to act on: its elements could not all be held.
                event->kind = ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_IE;
                event->code = 0;
            }
            return 0;
        }
    }
    *event = ZVSIPEvent();
    // Reached when nothing was handed out, including after a full round of absorbed messages.
    // Events the check raises are only queued: this call still returns -1, and the next pull
    // delivers them.
    const int64_t second = m_stack->NowMs() / 1000;
    if (second != m_lastCheck) {
        m_lastCheck = second;
        QueueCheckEvents();
    }
    return -1;
}

bool CSIPProcessThread::HasPendingWork() const
{
    if (!m_stack)
        return false;
    // A held record has left the incoming queue and is not in its count, so it is asked for
    // separately.
    return m_hasHeld || m_events.GetCount() > 0 || m_stack->GetIncomingCount() > 0 || m_stack->HasSendFailures();
}

int64_t CSIPProcessThread::MsUntilCheck() const
{
    if (!m_stack)
        return -1;
    // The check falls due when the second changes, not a full second after the last one: with
    // m_lastCheck 12 and the clock at 12300 ms this gives 700. A time already past gives 0.
    const int64_t left = (m_lastCheck + 1) * 1000 - m_stack->NowMs();
    return left > 0 ? left : 0;
}

bool CSIPProcessThread::HasNothingToCheck() const { return !m_stack || m_stack->GetDialogs().IsEmpty(); }

void CSIPProcessThread::QueueSendFailures()
{
    std::vector<sip_group::SendFailure> failures;
    if (!m_stack->TakeSendFailures(&failures))
        return;
    std::vector<ZVSIPEvent> out;
    // One refused address may concern several connections; the dialog table appends the events for
    // each failure to out.
    for (const sip_group::SendFailure& f : failures)
        m_stack->GetDialogs().ReportSendFailure(f.ip, f.port, f.error, out);
    QueueEvents(out);
}

void CSIPProcessThread::QueueCheckEvents()
{
    std::vector<ZVSIPEvent> out;
    m_stack->GetDialogs().CheckDialogs(out);
    QueueEvents(out);
}

// Takes over the message of each event: a successful push leaves it to the queue, and a failed one
// deletes it here. The pointers left in out must not be used afterwards.
void CSIPProcessThread::QueueEvents(std::vector<ZVSIPEvent>& out)
{
    for (ZVSIPEvent& e : out) {
        if (!m_events.Push(&e, 0)) {
            CZVLogInterface::Log(1, "SIP stack: no room for the event %s of connection %u; it is lost.",
                                 sip_EventName(e.kind), e.conn_id);
            delete e.msg;
        }
    }
}

// Works on the top Via only. When its parameter element is present the Via is accepted without a
// look at its address; otherwise the address must parse and name a host.
bool CSIPProcessThread::RepairVia(sip_msg& msg)
{
    const char* rport = msg.FindIEValue(ZV_IE_SIP_VIA_PARAM, 0);
    if (rport) {
        // Only a bare "rport" is filled in, with the source the record came from: port 5062 gives
        // "rport=5062", and received takes the source address. A parameter that already has a
        // value is left alone.
        if (strcmp(rport, "rport") == 0) {
            char text[64];
            snprintf(text, sizeof(text), "rport=%d", msg.src_port);
            msg.PutIE(ZV_IE_SIP_VIA_PARAM, 0, text);
            snprintf(text, sizeof(text), "received=%s", ZVInetNtoa(msg.src_ip));
            msg.PutIE(ZV_IE_SIP_VIA_RECEIVED, 0, text);
        }
        return true;
    }
    const char* top = msg.FindIEValue(ZV_IE_SIP_VIA_ADDRESS, 0);
    if (!top)
        return false;
    // sip_ParseURI gets a writable copy, so the message's own element is not touched.
    char address[512];
    ZVStrCopyN(address, sizeof(address), top);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    return sip_ParseURI(address, &user, &host, &port) == 1 && host && *host;
}

// Reads the refused request from m_current, so its source address must be set and the message not
// yet cleared when this is called.
void CSIPProcessThread::AnswerTooLong(const char* header)
{
    const sip_msg& request = m_current;
    const char* method = request.FindIEValue(ZV_IE_SIP_CSEQ_METHOD, 0);
    const char* shownMethod = method ? method : "request";
    // A sender told nothing retransmits its request for half a minute: one whose answer can be
    // addressed (Via, From, To, Call-ID and CSeq read; a Via refused for size is read when the top
    // entry's branch is) learns why. An ACK is never answered.
    if (!method || strcmp(method, "ACK") == 0 || !request.FindIEValue(ZV_IE_SIP_VIA_ADDRESS, 0) ||
        !request.FindIEValue(ZV_IE_SIP_FROM, 0) || !request.FindIEValue(ZV_IE_SIP_TO, 0) ||
        !request.FindIEValue(ZV_IE_SIP_CALLID, 0) || !request.FindIEValue(ZV_IE_SIP_CSEQ_NUMBER, 0) ||
        request.src_ip == 0 || (strcmp(header, "Via") == 0 && !request.FindIEValue(ZV_IE_SIP_VIA_BRANCH, 0))) {
        CZVLogInterface::Log(2, "SIP stack: a %s from %s:%d too long in its %s cannot be answered; dropped.", shownMethod,
                             ZVInetNtoa(request.src_ip), request.src_port, header);
        return;
    }
    char reason[64];
    snprintf(reason, sizeof(reason), "Bad Request (%s too long)", header);
    sip_msg response;
    response.AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, "400");
    response.AddIE(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0, reason);
    if (sip_FillResponseHeaders(&request, &response, nullptr) != 0)
        return;
    response.CopyIEFrom(request, ZV_IE_SIP_FROM_TAG, 0);
    // A To tag the request carried is repeated so that the sender can match its dialog; without
    // one a new tag is made.
    if (const char* toTag = request.FindIEValue(ZV_IE_SIP_TO_TAG, 0))
        response.PutIE(ZV_IE_SIP_TO_TAG, 0, toTag);
    else
        response.PutIE(ZV_IE_SIP_TO_TAG, 0, sip_MakeTag().c_str());
    response.CopyIEFrom(request, ZV_IE_SIP_CALLID, 0);
    response.CopyIEFrom(request, ZV_IE_SIP_CSEQ_NUMBER, 0);
    response.CopyIEFrom(request, ZV_IE_SIP_CSEQ_METHOD, 0);
    CZVLogInterface::Log(2, "SIP stack: a %s from %s:%d is refused with 400: its %s is too long.", shownMethod,
                         ZVInetNtoa(request.src_ip), request.src_port, header);
    // Back where it came from: the Via as read may be the part that did not fit.
    m_stack->SendToAddress(&response, request.src_ip, request.src_port);
}

// False with consumed false means the incoming queue was empty; false with consumed true means
// something was read and dropped, and the caller may go on. Whenever the result is false after a
// record was taken, the event is left blank.
bool CSIPProcessThread::ProcessEvent(ZVSIPEvent* event, bool* consumed)
{
    // The record being read is taken off the queue at once, so that the transport thread never
    // waits for a parse; what is left of it is read first at the next call.
    if (!m_hasHeld) {
        if (!m_stack->PopIncoming(&m_held))
            return false;
        m_hasHeld = true;
    }
    *consumed = true;
    sip_cmd* cmd = &m_held;
    bool produced = false;
    // Ends the held record: its buffer goes back to the pool, and the cleared flag lets the next
    // call pop a new one. Pointers into the record are dead after this.
    auto done = [&]() {
        ZVSIPBufferFree(m_held.buffer);
        m_held = sip_cmd();
        m_hasHeld = false;
    };
    try {
        if (cmd->position >= cmd->length) {
            CZVLogInterface::Log(1, "ProcessEvent cmd_pos(%d) > cmd_len(%d)", cmd->position, cmd->length);
            done();
            return false;
        }
        const char* text = cmd->buffer + cmd->position;
        const char* end = cmd->buffer + cmd->length;
        const uint32_t remaining = cmd->length - cmd->position;
        if (ZVLogGetLevel() >= 4) {
            char peer[16], local[16];
            ZVStrCopyN(peer, sizeof(peer), ZVInetNtoa(cmd->src_ip));
            ZVStrCopyN(local, sizeof(local), ZVInetNtoa(cmd->dst_ip));
            CZVLogInterface::LogText(4, text, remaining, "]", "%s:%d -> %s:%d \n%d Bytes Data:\n[", peer,
                                     cmd->src_port, local, cmd->dst_port, (int)remaining);
        }
        m_stack->RawCopy(0, cmd->src_ip, cmd->src_port, cmd->dst_ip, cmd->dst_port, text, remaining);
        const char* tooLong = nullptr;
        // Returns where the next message would start, which lets one record be read message by
        // message.
        const char* next = m_current.Parse(text, event, ZV_SIP_FRAMING_DATAGRAM, &tooLong);
        m_salvaged = false;
        // The second reading stops where this message ends, so headers of a following message in
        // the same record cannot be mixed into it. It replaces the contents of m_current.
        if (event->kind == 0 && ReadRefusedResponse(text, next < end ? next : end, m_current, event)) {
            CZVLogInterface::Log(2, "SIP stack: a %s from %s:%d could not be read whole; its transaction hears so.",
                                 m_current.GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE), ZVInetNtoa(cmd->src_ip),
                                 cmd->src_port);
            m_salvaged = true;
            tooLong = nullptr;
        }
        // Must come before AnswerTooLong and RepairVia, which take the source from the message and
        // not from the record.
        m_current.SetAddresses(cmd->src_ip, cmd->src_port, cmd->dst_ip, cmd->dst_port);
        const bool sip = event->kind == ZV_EVENT_SIP_MESSAGE_REQUEST || event->kind == ZV_EVENT_SIP_MESSAGE_RESPONSE;
        if (tooLong && m_current.IsRequest()) {
            AnswerTooLong(tooLong);
            m_current.Clear();
        }
        if (!sip) {
            // A keep-alive is blank; anything else that is not SIP is reported once for the whole
            // record, whose rest is not read.
            if (!IsBlank(text, end))
                CZVLogInterface::Log(2, "SIP stack: %u bytes from %s:%d are not a SIP message; dropped.", remaining,
                                     ZVInetNtoa(cmd->src_ip), cmd->src_port);
            done();
            *event = ZVSIPEvent();
            return false;
        }
        produced = true;
        // A request without a usable Via is dropped alone; the messages behind it in the record
        // are still read.
        if (m_current.IsRequest() && !RepairVia(m_current)) {
            CZVLogInterface::Log(2, "SIP stack: a %s from %s:%d has no usable Via; dropped.",
                                 m_current.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), ZVInetNtoa(cmd->src_ip),
                                 cmd->src_port);
            produced = false;
        }
        // The record is kept only if the parser moved on and something other than blanks follows.
        // With 900 bytes and a first message of 500, position becomes 500 and the next call reads
        // the other 400. Without the test for progress the same bytes would be parsed again and
        // again.
        if (next > text && next < end && !IsBlank(next, end))
            cmd->position = (uint32_t)(next - cmd->buffer);
        else
            done();
    } catch (...) {
        // An exception gives up the whole record, since reading it again from the same position
        // could throw again.
        CZVLogInterface::Log(1, "*********************CSIPProcessThread::ProcessEvent got an exception. *************");
        done();
        produced = false;
    }
    if (!produced)
        *event = ZVSIPEvent();
    return produced;
}

int ZV_QUEUE_Create(uintptr_t startArgument, CSIPProcessThread** out)
{
    if (!out)
        return ZV_SIP_ERR_NULL_HANDLE;
    *out = new (std::nothrow) CSIPProcessThread(startArgument);
    return *out ? 0 : ZV_SIP_ERR_NO_MEMORY;
}

// Deleting the queue also detaches it from its stack and frees what it still holds.
int ZV_QUEUE_Destroy(CSIPProcessThread* queue)
{
    if (!queue)
        return ZV_SIP_ERR_NULL_HANDLE;
    delete queue;
    return 0;
}

int ZV_QUEUE_Attach(CSIPProcessThread* queue, sip_group* stack, uintptr_t user)
{
    if (!queue || !stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    queue->Attach(stack, user);
    return 0;
}

// The queue drops whatever stack it had; the second step also clears the link of the stack named
// here, should it differ.
int ZV_SIP_Detach(CSIPProcessThread* queue, sip_group* stack)
{
    if (!queue || !stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    queue->Detach();
    if (stack->event_queue == queue)
        stack->event_queue = nullptr;
    return 0;
}

// Returns at once whatever wait says; a puller that wants to wait has to do so itself.
int ZV_QUEUE_GetEvent(CSIPProcessThread* queue, int32_t wait, ZVSIPEvent* event)
{
    (void)wait;
    if (!queue || !event)
        return ZV_SIP_ERR_NULL_HANDLE;
    return queue->GetEvent(event);
}

namespace {
// The caller owns the message in *out and frees it; on failure *out is null if the copy failed. A
// stack without a queue still gives 0, with the message as it was allocated.
int EventMessage(sip_group* stack, sip_msg** out, char* address, int* addressSize, uint16_t* port, bool take)
{
    if (!stack || !out)
        return ZV_SIP_ERR_NULL_HANDLE;
    *out = nullptr;
    if (ZV_SIP_AllocMessage(out) != 0 || !*out)
        return -1;
    CSIPProcessThread* queue = stack->event_queue;
    if (queue && take) {
        (*out)->Clear();
        // The handover is a swap, so the new message is cleared first: its contents become the
        // queue's current message.
        queue->HandOverCurrentMessage(**out);
    } else if (queue && ZV_SIP_CopyMessage(*out, &queue->GetCurrentMessage()) != 0) {
        ZV_SIP_FreeMessage(*out);
        *out = nullptr;
        return -1;
    }
    if (address && addressSize && *addressSize > 0)
        ZVStrCopyN(address, (size_t)*addressSize, ZVInetNtoa((*out)->src_ip));
    if (port)
        *port = (*out)->src_port;
    return 0;
}
}  // namespace

int ZV_SIP_GetEventMessage(sip_group* stack, sip_msg** out, char* address, int* addressSize, uint16_t* port, void*,
                           void*)
{
    return EventMessage(stack, out, address, addressSize, port, false);
}

int ZV_SIP_TakeEventMessage(sip_group* stack, sip_msg** out, char* address, int* addressSize, uint16_t* port)
{
    return EventMessage(stack, out, address, addressSize, port, true);
}

// Both sizes are read as bounds and never written back, so a longer text is cut without notice.
// Text and source come from the current message, which is left in place.
int ZV_SIP_GetEventText(sip_group* stack, char* text, int* textSize, char* address, int* addressSize, uint16_t* port,
                        void*, void*)
{
    if (!stack)
        return ZV_SIP_ERR_NULL_HANDLE;
    const CSIPProcessThread* queue = stack->event_queue;
    if (!queue)
        return -1;
    const sip_msg& m = queue->GetCurrentMessage();
    const char* value = m.FindIEValue(ZV_IE_SIP_EXTERNAL_TEXT, 0);
    if (!value || !text || !textSize || *textSize <= 0)
        return -1;
    ZVStrCopyN(text, (size_t)*textSize, value);
    if (address && addressSize && *addressSize > 0)
        ZVStrCopyN(address, (size_t)*addressSize, ZVInetNtoa(m.src_ip));
    if (port)
        *port = m.src_port;
    return 0;
}
