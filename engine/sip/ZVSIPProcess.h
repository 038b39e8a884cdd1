// The stack's event queue: the stack has no thread of its own for SIP logic, so every pull of an
// event does the stack's work on the puller's thread. A pull hands out an event the dialog check
// queued, or parses one message out of the oldest received record, repairs the top Via of a
// request, matches the message to its dialog and hands it out; with nothing to parse it runs the
// dialog check once a second.
#pragma once
#include <cstdint>
#include <vector>

#include "TCQueue.h"
#include "ZVSIPEvent.h"
#include "ZVSIPMessage.h"
#include "ZVSIPTransport.h"

class sip_group;

class CSIPProcessThread {
public:
    static constexpr int32_t kEventCapacity = 1024;
    // Received records one pull may go through when the dialogs refuse what they hold (absorbed
    // retransmissions, stray responses), before it gives up for this call.
    static constexpr int kRecordsPerPull = 64;

    // startArgument 1 would run a thread of its own; the engine always passes 0.
    explicit CSIPProcessThread(uintptr_t startArgument = 0);
    ~CSIPProcessThread();
    CSIPProcessThread(const CSIPProcessThread&) = delete;
    CSIPProcessThread& operator=(const CSIPProcessThread&) = delete;

    void Attach(sip_group* stack, uintptr_t user);
    void Detach();
    sip_group* GetStack() const { return m_stack; }

    // 0 with *event written, -1 when there is none. Never waits beyond the incoming queue's lock.
    int GetEvent(ZVSIPEvent* event);
    // The message of the last event handed out.
    const sip_msg& GetCurrentMessage() const { return m_current; }
    // Hands the message of the last event over to out whole, leaving out's earlier contents (an
    // empty message's) in its place: nothing is read from it until the next event.
    void HandOverCurrentMessage(sip_msg& out) { m_current.Swap(out); }
    // Events the dialog check raised and no pull has handed out yet.
    int32_t GetQueuedEventCount() const { return m_events.GetCount(); }
    // Work a pull would find now: queued events, a record partly read, received records or send
    // failures. The puller's thread: a pull that returned -1 may leave some (it reads a bounded
    // number of records), and the puller then pulls again instead of waiting.
    bool HasPendingWork() const;
    // Milliseconds of the stack clock until the dialog check falls due (0: due now); -1 without
    // a stack. A puller that waits for work wakes then, so that checks keep their second.
    int64_t MsUntilCheck() const;
    // The dialog check has nothing to look at (no dialog, transaction or sent ACK): a puller need
    // not wake for it. Whatever fills the table first acts no sooner than seconds later (a resend,
    // a time-out), so a check that comes at the puller's next wake-up within a second is in time.
    bool HasNothingToCheck() const;

private:
    // Parses one message of the oldest received record into the current message; true with the
    // event's kind and code set when it yields a message for the dialogs.
    bool ProcessEvent(ZVSIPEvent* event, bool* consumed);
    // Top Via repair of a received request (RFC 3581 rport and received); false when the request
    // has no usable Via and is dropped.
    bool RepairVia(sip_msg& msg);
    // Answers the request just read, refused because header held more than its elements can,
    // with 400 naming the header, when what the answer needs was read; logs it either way.
    void AnswerTooLong(const char* header);
    void QueueCheckEvents();
    // Error events for the sends the socket refused since the last pull.
    void QueueSendFailures();
    void QueueEvents(std::vector<ZVSIPEvent>& out);
    void Fill(ZVSIPEvent* event) const;

    sip_group* m_stack = nullptr;
    uintptr_t m_user = 0;
    uintptr_t m_startArgument = 0;
    sip_msg m_current;
    int64_t m_lastCheck = 0;  // second of the stack clock the dialog check last ran in
    TCQueue<ZVSIPEvent> m_events;
    // The received record being read: popped, with the part not yet parsed behind its position.
    sip_cmd m_held{};
    bool m_hasHeld = false;
    // The current message is what could be read of a response our parser refused.
    bool m_salvaged = false;
};

// Name of an event number, or "Unknown SIP event (%d)..." with the number.
const char* sip_EventName(uint32_t kind);

// The stack's entries on its event queue (a null handle gives ZV_SIP_ERR_NULL_HANDLE).
int ZV_QUEUE_Create(uintptr_t startArgument, CSIPProcessThread** out);
int ZV_QUEUE_Destroy(CSIPProcessThread* queue);
int ZV_QUEUE_Attach(CSIPProcessThread* queue, sip_group* stack, uintptr_t user);
int ZV_SIP_Detach(CSIPProcessThread* queue, sip_group* stack);
int ZV_QUEUE_GetEvent(CSIPProcessThread* queue, int32_t wait, ZVSIPEvent* event);
// A new message that copies the message of the event last handed out, with its source address as
// dotted text (bounded by *addressSize) and its source port. The two trailing arguments are not
// read. -1 when the message cannot be made.
int ZV_SIP_GetEventMessage(sip_group* stack, sip_msg** out, char* address, int* addressSize, uint16_t* port,
                           void* unused1, void* unused2);
// The same, but the new message takes the event's message over rather than copying it: the event
// has no message left for a later call (for a puller that fetches each event's message once).
int ZV_SIP_TakeEventMessage(sip_group* stack, sip_msg** out, char* address, int* addressSize, uint16_t* port);
// The non-SIP text of the event last handed out, with its source. -1 when there is none.
int ZV_SIP_GetEventText(sip_group* stack, char* text, int* textSize, char* address, int* addressSize,
                        uint16_t* port, void* unused1, void* unused2);
