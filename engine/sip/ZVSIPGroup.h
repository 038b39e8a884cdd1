// The SIP stack instance: its transport settings and threads, the raw queues between the threads
// and the stack, the connection-id counter, the dialog table with its mutex, and the send
// primitive every outgoing message goes through.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TCQueue.h"
#include "ZVMutex.h"
#include "ZVSIPTransport.h"
#include "ZVString.h"
#include "zvwaker.h"

class sip_msg;
class ZVWaker;
class CSIPDialogTable;
class CSIPProcessThread;
struct ZVSIPEvent;

// Copy of every raw message for the environment: direction 0 received, 1 sent; addresses as
// dotted text (empty and 0 for the source of a sent message).
typedef void (*ZVSIPRawMessageHook)(int direction, const char* srcAddress, uint16_t srcPort, const char* dstAddress,
                                    uint16_t dstPort, const char* data, int length);
// The environment installs its hook; null (the default) passes nothing.
void ZVSIPSetRawMessageHook(ZVSIPRawMessageHook hook);

class sip_group {
public:
    static constexpr int32_t kQueueCapacity = 200;
    // The incoming queue holds at most this many records and this many bytes; a flood beyond
    // either is dropped and counted.
    static constexpr int32_t kIncomingMaxRecords = 4096;
    static constexpr uint64_t kIncomingMaxBytes = 16u * 1024 * 1024;
    static constexpr uint32_t kResendIntervalSec = 3;
    // Largest write buffer a sending thread keeps between messages; a longer message's goes.
    static constexpr size_t kKeptWriteBuffer = 16384;

    // Defaults (all interfaces, port 5060, UDP) and the raw-copy flag from zvsrv.sip.on.msg.
    sip_group();
    // Stops every transport still running, then frees the queued buffers and the dialogs.
    ~sip_group();
    sip_group(const sip_group&) = delete;
    sip_group& operator=(const sip_group&) = delete;

    // Starts the transports the settings name. 0, or -1 when none could be opened (logged).
    int Start();
    // Stops every transport that Start made. 0.
    int Stop();
    void GetConfig(zv_sip_transport_cfg* cfg) const;
    void SetConfig(const zv_sip_transport_cfg* cfg);
    // The port the UDP socket (else the TCP listener) is bound to; 0 when none is open.
    uint16_t GetBoundPort();

    // Next connection id under the dialog mutex: 1, 2, ... and never 0.
    uint32_t NextConnectionId();
    void SetConnectionCounter(uint32_t value);

    // Incoming records: a transport pushes one it owns; false (the buffer freed, the drop
    // counted) when the queue is full.
    bool PushIncoming(const sip_cmd& cmd);
    // Pops the oldest incoming record (and gives back its bytes to the bound); false when empty.
    bool PopIncoming(sip_cmd* cmd);
    TCQueue<sip_cmd>& GetIncomingQueue() { return m_incoming; }
    // Called by the consumer after it popped a record under the queue's own lock.
    void OnIncomingPopped(const sip_cmd& cmd);
    uint64_t GetIncomingDropped() const { return m_incomingDropped.load(); }
    int32_t GetIncomingCount() const { return m_incomingCount.load(); }
    // The line of the thread that pulls the stack's events: every record pushed and every failed
    // send ring it, so that the puller may wait for its work instead of polling. Null (the
    // default): none. The owner of the line sets null before the line goes away.
    void SetIncomingLine(ZVWaker* waker) { m_incomingLine.store(waker, std::memory_order_release); }
    // Datagrams the system dropped at the UDP socket for want of room in its buffer, and the
    // buffer it granted; 0 without a UDP transport.
    uint64_t GetSocketDrops() const;
    int GetRecvBufferBytes() const;

    // Outgoing datagrams: while no record waits, the send paths send at once from their own
    // thread (the UDP thread is not woken); otherwise, or when the socket cannot take it now, they
    // push a copy (each rings the UDP thread's line), which the UDP thread pops. Either way a
    // thread's datagrams leave in the order it sent them.
    bool PushOutgoing(const char* data, uint32_t length, uint32_t ip, uint16_t port);
    // The calling thread's datagrams are held from HoldSends and leave together at ReleaseSends
    // (or once kHeldSends are held), one system call for the lot: the thread that pulls the
    // stack's events answers a batch of them in a pass. One thread holds at a time (a second
    // HoldSends releases the first thread's hold). A datagram any other thread sends meanwhile
    // first sends those held: every thread's datagrams still leave in the order they were sent.
    void HoldSends();
    void ReleaseSends();
    static constexpr size_t kHeldSends = CSIPUDPServerThread::kSendBatch;
    // The record stays counted as outgoing until OnOutgoingDone (sent, or dropped for good).
    bool PopOutgoing(sip_cmd* cmd);
    void OnOutgoingDone() { m_outgoingCount.fetch_sub(1); }
    bool HasOutgoing() const { return m_outgoingCount.load() > 0; }

    // Send primitive: resolves host, writes the message, queues it, stores the destination in the
    // message, logs and makes the raw copy. 0, or -1 (logged) when the host does not resolve or
    // the writer refuses the message. A host name is never waited for: one whose answer is not
    // known yet is looked up (ZVLookupName) and the message, written now, is sent when the answer
    // comes (its destination is then not stored in the message, which is not resent).
    int SendTo(sip_msg* msg, const char* host, uint16_t port, std::string* sentText = nullptr);
    // The same to an address already known (network order), with nothing to resolve.
    int SendToAddress(sip_msg* msg, uint32_t ip, uint16_t port, std::string* sentText = nullptr);
    // Queues a text written before to ip:port again. 0 or -1.
    int ResendText(const std::string& text, uint32_t ip, uint16_t port);
    // Writes the message again and queues it to the destination stored in it. 0 or -1.
    int Resend(sip_msg* msg);
    // Raw text to host:port (the keep-alive path); no dialog; dropped while host is looked up. 0.
    int SendText(const char* text, uint32_t length, const char* host, uint16_t port);

    // Test hook: a filter that may drop outgoing datagrams.
    void SetSendFilter(ZVSIPSendFilter filter, void* user);
    // true when the datagram must be dropped.
    bool FilterSend(const char* data, uint32_t length, uint32_t ip, uint16_t port);
    uint64_t GetSentCount() const { return m_sent.load(); }
    void OnSent() { m_sent.fetch_add(1); }
    // A datagram the socket refused (an error other than "try again"): kept for the event pump,
    // which reports it on the dialogs that sent there. At most kMaxSendFailures wait; more are
    // only counted.
    struct SendFailure {
        uint32_t ip;
        uint16_t port;
        int error;
    };
    static constexpr size_t kMaxSendFailures = 256;
    void OnSendFailed(uint32_t ip, uint16_t port, int error);
    // Takes the failures noted since the last call; false when there are none.
    bool TakeSendFailures(std::vector<SendFailure>* out);
    bool HasSendFailures() const { return m_hasFailures.load(); }

    // Raw copy for the environment when the flag is set and the text is 5 to 2047 bytes.
    void RawCopy(int direction, uint32_t srcIp, uint16_t srcPort, uint32_t dstIp, uint16_t dstPort, const char* data,
                 uint32_t length);
    bool GetRawCopyFlag() const { return m_onMsg; }
    void SetRawCopyFlag(bool on) { m_onMsg = on; }

    // Milliseconds of the stack clock: epoch time at open, moved on by the tick count (so tests
    // move it with the tick offset); never goes back. Called under the dialog mutex.
    int64_t NowMs();

    ZVAPI::CMutex& GetDialogMutex() { return m_dialogMutex; }
    CSIPDialogTable& GetDialogs() { return *m_dialogs; }

    // One integer of the stack that SetParam and GetParam store and read.
    int32_t m_param = 0;
    // The event queue attached to the stack (ZV_QUEUE_Attach), or null.
    CSIPProcessThread* event_queue = nullptr;

    // Messages that wait for the answer to their destination's name, at most this many.
    static constexpr size_t kMaxNameHeld = 256;

private:
    void FreeQueued(TCQueue<sip_cmd>& queue);
    // ZVLookupName with the answer brought to OnNameAnswered while this stack lives.
    int LookupName(const char* name, uint32_t* ip);
    // Sends (or drops, logged) the messages that waited for name. On the lookup's thread.
    void OnNameAnswered(const std::string& name, bool found, uint32_t ip);
    struct NameSink {
        std::mutex mutex;
        sip_group* group = nullptr;
    };
    struct NameHeld {
        std::string name;
        uint16_t port = 0;
        std::string text;
    };
    std::shared_ptr<NameSink> m_nameSink;
    ZVAPI::CMutex m_nameMutex;  // m_nameHeld; taken before the name cache's lock
    std::vector<NameHeld> m_nameHeld;
    // The message's text as it goes on the wire; false when the writer refuses it or it is empty.
    static bool EncodeForWire(sip_msg* msg, std::string& text);
    // SendTo's work once the address is known; shown names it in the log ("" for the address).
    int Send(sip_msg* msg, uint32_t ip, uint16_t port, const char* shown, std::string* sentText);

    zv_sip_transport_cfg m_cfg;
    std::unique_ptr<CSIPUDPServerThread> m_udp;
    // The port found when the transports started: the dialog layer asks it for every route entry
    // it learns, and need not take the transport's socket list lock for it.
    std::atomic<uint16_t> m_boundPort{0};
    uint16_t ReadBoundPort();
    std::unique_ptr<CSIPTCPServerThread> m_tcp;
    TCQueue<sip_cmd> m_incoming;
    TCQueue<sip_cmd> m_outgoing;
    // The running UDP thread's line, rung for every outgoing record, and the thread itself for the
    // sends made at once; both null while it is stopped.
    ZVAPI::CMutex m_sendLineMutex;
    ZVWaker* m_sendLine = nullptr;
    CSIPUDPServerThread* m_sendThread = nullptr;
    std::atomic<int32_t> m_incomingCount{0};
    std::atomic<uint64_t> m_incomingBytes{0};
    std::atomic<uint64_t> m_incomingDropped{0};
    std::atomic<ZVWaker*> m_incomingLine{nullptr};
    void RingIncoming();
    std::atomic<int32_t> m_outgoingCount{0};
    // The copy-and-queue half of PushOutgoing.
    bool QueueOutgoing(const char* data, uint32_t length, uint32_t ip, uint16_t port);
    // Sends (or queues) what is held, in order, and empties the hold. Under m_holdMutex.
    void FlushHeld();
    // Held datagrams: their bytes one after another in m_heldText, each at its offset.
    struct HeldDatagram {
        size_t offset;
        uint32_t length;
        uint32_t ip;
        uint16_t port;
    };
    ZVAPI::CMutex m_holdMutex;
    std::atomic<bool> m_holding{false};
    pthread_t m_holder{};
    std::string m_heldText;
    std::vector<HeldDatagram> m_held;
    std::vector<sip_out_datagram> m_heldOut;
    std::atomic<uint64_t> m_sent{0};

    ZVAPI::CMutex m_dialogMutex;  // dialogs, connection ids and the clock
    uint32_t m_connId = 0;
    int64_t m_clockMs = 0;
    uint32_t m_clockTick = 0;
    std::unique_ptr<CSIPDialogTable> m_dialogs;

    bool m_onMsg = false;
    ZVAPI::CMutex m_failureMutex;
    std::vector<SendFailure> m_failures;
    std::atomic<bool> m_hasFailures{false};
    uint64_t m_failuresLost = 0;
    ZVAPI::CMutex m_filterMutex;
    ZVSIPSendFilter m_filter = nullptr;
    void* m_filterUser = nullptr;
};

// Holds the calling thread's sends for its lifetime (see sip_group::HoldSends).
class sip_send_hold {
public:
    explicit sip_send_hold(sip_group* stack) : m_stack(stack)
    {
        if (m_stack)
            m_stack->HoldSends();
    }
    ~sip_send_hold()
    {
        if (m_stack)
            m_stack->ReleaseSends();
    }
    sip_send_hold(const sip_send_hold&) = delete;
    sip_send_hold& operator=(const sip_send_hold&) = delete;

private:
    sip_group* m_stack;
};

// The stack's entries on the instance (a null stack gives ZV_SIP_ERR_NULL_HANDLE).
int ZV_SIP_Open(sip_group** out);
int ZV_SIP_Close(sip_group* stack);
int ZV_SIP_Start(sip_group* stack);
int ZV_SIP_Stop(sip_group* stack);
int ZV_SIP_GetConfig(sip_group* stack, zv_sip_transport_cfg* cfg);
int ZV_SIP_SetConfig(sip_group* stack, const zv_sip_transport_cfg* cfg);
int ZV_SIP_NextConnectionId(sip_group* stack, uint32_t* out);
int ZV_SIP_Unsupported(void* object);
int ZV_SIP_Unsupported2(void* object, void* other);
int ZV_SIP_SetParam(sip_group* stack, int32_t value);
int ZV_SIP_GetParam(sip_group* stack, int32_t* value);
// Sending through the dialogs: 0 sent, -1 refused, ZV_SIP_REFUSED_CANCELLED_ANSWER for an answer
// with SDP to a CANCEL.
int ZV_SIP_SendMessage(sip_group* stack, sip_msg* msg, const char* host, uint16_t port, uint32_t connId);
int ZV_SIP_SendInDialog(sip_group* stack, sip_msg* msg, const char* host, uint16_t port, uint32_t newConnId,
                        uint32_t connId);
int ZV_SIP_SendText(sip_group* stack, const char* text, uint32_t length, const char* host, uint16_t port);

constexpr int ZV_SIP_REFUSED_CANCELLED_ANSWER = -22284;
