// An RTP session (RFC 3550) on one even UDP port with RTCP on the next: destinations, packets
// built and sent with a repeat count, received packets checked and queued with their sender, an
// on-arrival hook, RTCP sender/receiver reports with SDES CNAME on the 6.3 interval, BYE at stop.
// Receiving runs on an optional poll thread of the session, else inside Poll().
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ZVRTCPPacket.h"
#include "ZVRTCPScheduler.h"
#include "ZVRTPClock.h"
#include "ZVRTPDefs.h"
#include "ZVRTPReceived.h"
#include "ZVRTPSocket.h"
#include "ZVRTPSource.h"
#include "zvsync.h"
#include "zvthread.h"

namespace ZVRTP {

struct CRTPSessionParams {
    uint32_t bindIp = 0;         // 0: every local address
    uint16_t port = 0;           // even RTP port; 0 finds a free pair
    uint32_t ssrc = 0;           // 0: a random one
    bool usePollThread = true;
    bool acceptOwnPackets = false;
    uint8_t payloadType = 0;
    bool marker = false;
    uint32_t timestampIncrement = 160;
    uint32_t timestampRate = 8000;  // Hz, the inverse of the timestamp unit
    const char* cname = nullptr;    // null: one made from the SSRC and address
    size_t receiveQueueLimit = 256;
    size_t maxSources = 32;
    double sessionBandwidth = 10000;  // octets per second; RTCP takes 5 % of it
    uint32_t sourceTimeoutMs = 30000;
    IRTPClock* clock = nullptr;  // null: the system clock
};

struct CRTPSessionStats {
    uint64_t rtpReceived = 0;  // accepted and queued
    uint64_t rtpDropped[ZV_RTP_CHECK_COUNT] = {};
    uint64_t rtcpReceived = 0;
    uint64_t rtcpDropped[ZV_RTCP_CHECK_COUNT] = {};
    uint64_t oversize = 0;
    uint64_t loops = 0;            // our own packets come back from our own address
    uint64_t queueOverflow = 0;    // oldest queued packets given up for new ones
    uint64_t sourcesRefused = 0;   // SSRCs not tracked because the table was full
    uint64_t byeReceived = 0;
    uint64_t socketErrors = 0;
    uint64_t rtpSent = 0;
    uint64_t rtpOctetsSent = 0;
    uint64_t rtcpSent = 0;
    uint64_t srSent = 0;
    uint64_t rrSent = 0;
};

class CRTPSession {
public:
    CRTPSession();
    virtual ~CRTPSession();
    CRTPSession(const CRTPSession&) = delete;
    CRTPSession& operator=(const CRTPSession&) = delete;

    int Create(const CRTPSessionParams& params);
    bool IsCreated() const { return m_created.load(std::memory_order_acquire); }
    // Sends a BYE (reason may be null), joins the poll thread and closes the sockets. No hook
    // runs once it has returned (called from inside a hook, after that hook returns).
    int Stop(const char* reason = nullptr);
    // The same without the BYE.
    int Destroy();
    // Brings a stopped session back to its state as constructed, so that it can serve another
    // stream: no SSRC, port, CNAME, destinations, sources or statistics, sequence and timestamp
    // at 0, the default send settings and parameters. The packet records and buffers it made are
    // kept for the next Create. Refused (false) while created; a poll thread still ending (after a
    // Stop from inside a hook) is joined first.
    bool ResetStopped();
    // A session that serves stream after stream on the same address can keep its bound sockets
    // when it stops: the next Create on that address and port takes them back (dropping what
    // reached them meanwhile) instead of opening new ones; a Create elsewhere closes them.
    void KeepSocketsWhenStopped(bool on) { m_keepSockets = on; }
    // The port of the sockets kept from the last stream, 0 when none are kept.
    uint16_t KeptPort() const { return m_keptPort.load(std::memory_order_acquire); }

    int AddDestination(const CRTPAddress& rtpAddress);  // RTCP goes to port + 1
    int DeleteDestination(const CRTPAddress& rtpAddress);
    void ClearDestinations();
    int DestinationCount();

    void SetDefaultPayloadType(uint8_t payloadType);
    void SetDefaultMark(bool marker);
    void SetDefaultTimestampIncrement(uint32_t increment);

    // One packet carrying the current sequence number and timestamp, sent repeat times to every
    // destination (repeats share both); then the sequence number moves on by one and the
    // timestamp by the increment. ZV_RTP_OK, or the first failure. nowUs, when not 0, is a
    // reading of the session's clock taken just before (a media tick's receive pass) that stands
    // for the time of sending in our sender reports, in place of a reading of its own.
    int SendPacket(const void* payload, size_t length);
    int SendPacket(const void* payload, size_t length, uint8_t payloadType, bool marker, uint32_t timestampIncrement,
                   int repeat = 1, uint64_t nowUs = 0);
    void IncrementTimestamp(uint32_t increment);

    // One receive pass: every datagram waiting on both sockets, then RTCP when it is due.
    int Poll();
    // One receive pass of a media tick. RTP: in the steady state (the one datagram a tick expects
    // found on each tick) one plain read, which does not pay for a second try that finds nothing;
    // every RTP datagram waiting, in batches, after a tick that found none or more than one, on a
    // tick that comes more than kLateTickUs after the one before, and every kTicksPerBatchRead-th
    // tick, so that a backlog drains within a few ticks, in arrival order. The RTCP socket only every kTicksPerRTCPRead-th pass (a second of 20 ms ticks) and
    // whenever our report falls due. A peer's compounds are few (one in seconds) and carry the
    // kernel's arrival stamp, so a later read changes neither their timing in our reports nor the
    // report's content; it saves a read that finds nothing on almost every tick.
    int PollTick();
    static constexpr int kTicksPerRTCPRead = 50;
    static constexpr int kTicksPerBatchRead = 8;
    static constexpr uint64_t kLateTickUs = 30000;

    // Hands every queued packet to take, oldest first, and gives each back once take returns;
    // with pollFirst, a tick's receive pass (PollTick) runs first. The whole pass holds the poll
    // lock (with pollFirst) and the data lock once, instead of a lock pair per packet and per
    // step. take runs inside the data bracket, under the same rules. The packets taken. passUs,
    // when given, gets the clock reading of the pass (0 when none ran).
    using PacketTaker = void (*)(void* context, const CRTPPacket& packet);
    size_t TakePackets(bool pollFirst, PacketTaker take, void* context, uint64_t* passUs = nullptr);

    // The queue of received packets: take packets inside Begin/EndDataAccess and give each back
    // with DeletePacket. Do not call Poll inside the bracket.
    void BeginDataAccess() { m_dataLock.Lock(); }
    void EndDataAccess() { m_dataLock.Unlock(); }
    CRTPPacket* GetNextPacket();
    void DeletePacket(CRTPPacket* packet);
    size_t QueuedPacketCount();

    uint32_t GetSSRC() const { return m_ssrc; }
    uint16_t GetLocalPort() const { return m_rtpPort; }
    uint16_t GetNextSequenceNumber();
    uint32_t GetNextTimestamp();
    const char* GetCname() const { return m_cname; }
    bool GetSourceInfo(uint32_t ssrc, CRTPSourceInfo& info);
    size_t GetSourceCount();
    CRTPSessionStats GetStats();
    // One line per source (SSRC, address, packets, loss, jitter, RTCP seen, age) into text;
    // returns the length written.
    size_t DescribeSources(char* text, size_t size);
    uint64_t RTCPDueUs();

protected:
    // Each accepted packet as it arrives, on the poll thread when it runs, else inside Poll().
    // The packet is queued after the hook returns.
    virtual void OnRTPPacket(const CRTPPacket& /*packet*/) {}
    // Each accepted RTCP compound, after the source table has taken it in.
    virtual void OnRTCPCompound(const CRTCPCompound& /*compound*/, const CRTPAddress& /*sender*/) {}

private:
    void ThreadMain();
    // The lock a receive pass holds (see Create), locked; it cannot change while held.
    ZVPlatformMutex* LockPass();
    // One receive pass under the pass lock, when the session is created.
    void RunPass(int rtpReads, int rtcpReads, bool rtcpEveryPass);
    // rtcpEveryPass false: RTCP only on the tick passes that read it (PollTick).
    void PollLocked(int rtpReads, int rtcpReads, bool rtcpEveryPass = true);
    // Up to rtpReads RTP datagrams in batches, until a batch comes back short: how many were read.
    int ReadRTPBatches(int rtpReads, uint64_t arrivalUs);
    // A tick's RTP reads: one plain read of the datagram a tick expects, or batches (see
    // kTicksPerBatchRead).
    void ReadRTPTick(int rtpReads, uint64_t arrivalUs);
    void HandleRTP(size_t length, const CRTPAddress& from, uint64_t arrivalUs);
    void HandleRTCP(size_t length, const CRTPAddress& from, uint64_t arrivalUs);
    void Enqueue();
    bool LockDataUnlessStopping();
    // The data lock for a step of a receive pass: nothing to take when the pass holds it already
    // (inside TakePackets, or a pass of a session without a poll thread).
    bool LockDataForPass() { return m_passHoldsData || LockDataUnlessStopping(); }
    void UnlockDataForPass()
    {
        if (!m_passHoldsData)
            m_dataLock.Unlock();
    }
    bool IsOwnAddress(const CRTPAddress& from, uint16_t port) const;
    uint32_t ArrivalUnits(uint64_t us) const;
    void MaybeSendRTCP(uint64_t nowUs);
    size_t BuildReport(uint8_t* buffer, size_t capacity, uint64_t nowUs, bool bye, const char* reason);
    void SendRTCP(const uint8_t* data, size_t length);
    void Shutdown(bool sendBye, const char* reason);
    void ReleaseQueue();
    void Wake();
    void CountDrop(const char* what, const char* reason, const CRTPAddress& from, uint64_t count);

    // The state a packet's receive and send use comes first, close together, and the large
    // buffers and what only opening and closing use last: a tick's pass then touches a few
    // cache lines of the session instead of lines spread over its 16 KB.
    std::atomic<bool> m_created{false};
    std::atomic<bool> m_stopRequested{false};
    uint16_t m_rtpPort = 0;
    uint32_t m_ssrc = 0;
    IRTPClock* m_clock = nullptr;
    CRTPSessionParams m_params;

    // Sending: sockets' send side, header state, counts, destinations.
    std::mutex m_sendLock;
    CRTPUdpSocket m_rtp;
    CRTPUdpSocket m_rtcp;
    // Sockets kept by a stop (see KeepSocketsWhenStopped) and the address they are bound to.
    bool m_keepSockets = false;
    CRTPUdpSocket m_keptRtp;
    CRTPUdpSocket m_keptRtcp;
    uint32_t m_keptIp = 0;
    std::atomic<uint16_t> m_keptPort{0};
    uint16_t m_sequence = 0;
    uint8_t m_defaultPayloadType = 0;
    bool m_defaultMarker = false;
    bool m_sentSinceReport = false;
    bool m_sentBeforeLastReport = false;
    uint32_t m_timestamp = 0;
    uint32_t m_lastSentTimestamp = 0;
    uint32_t m_packetsSent = 0;
    uint32_t m_octetsSent = 0;
    uint32_t m_defaultIncrement = 160;
    uint64_t m_lastSentUs = 0;
    size_t m_destinationCount = 0;
    CRTPAddress m_destinations[ZV_RTP_MAX_DESTINATIONS];
    std::atomic<uint64_t> m_rtpSent{0};
    std::atomic<uint64_t> m_rtpOctetsSent{0};

    // Receiving and RTCP: one pass at a time, under the pass lock (m_pollLock with a poll thread,
    // else m_dataLock).
    std::atomic<ZVPlatformMutex*> m_passLock{&m_pollLock};
    ZVPlatformMutex m_pollLock;
    // The record the next RTP datagram is read into and handled in; queued as it is (the queue
    // hands back a free record in its place), so an accepted packet is never copied.
    CRTPPacket* m_arrival = nullptr;
    // The pass holds the data lock (TakePackets, or the pass lock is the data lock).
    bool m_passHoldsData = false;
    int m_ticksSinceRTCPRead = 0;
    // The clock reading of the latest receive pass (written under the pass lock).
    uint64_t m_passUs = 0;
    // A tick reads its RTP socket in batches after a tick that found nothing or more than one
    // datagram (a burst after a gap, or a peer sending faster than the ticks), and every
    // kTicksPerBatchRead-th tick, which finds a slowly grown backlog, and on a late tick (the
    // datagrams of the ticks missed wait); else with one plain read.
    bool m_batchNextTick = true;
    int m_ticksSinceBatchRead = 0;
    uint64_t m_lastTickUs = 0;
    // RTP datagrams read in one call, each then handled through the arrival record.
    static constexpr int kReadBatch = 4;
    CRTPDatagram m_batch[kReadBatch];
    CRTCPScheduler m_scheduler;
    std::atomic<uint64_t> m_rtcpDueUs{0};

    // The received queue, the source table and the statistics.
    ZVPlatformMutex m_dataLock;
    CRTPSourceTable m_sources{1};  // sized to the parameters by Create
    std::vector<CRTPPacket*> m_ring;
    size_t m_ringHead = 0;
    size_t m_ringCount = 0;
    std::vector<CRTPPacket*> m_free;
    std::vector<CRTPPacket*> m_allPackets;
    CRTPSessionStats m_stats;

    // Opening, closing and the poll thread.
    std::mutex m_lifeLock;  // Create and Stop from outside the poll thread
    ZVThread m_thread;
    std::atomic<std::thread::id> m_pollThreadId{};
    int m_wakeFd = -1;
    char m_cname[ZV_RTP_CNAME_SIZE] = "";

    // The large buffers last and side by side, none written at construction: RTCP in and out
    // (our reports are built here: written from its start), the packet being sent (written from its
    // start, a few hundred bytes for a voice frame; its first lines are the hot ones), the batch's
    // further datagrams (written only when several wait at once) and the parsed form of a peer's
    // RTCP (its CNAME and BYE lists first, filled only by a peer's reports). The buffers written
    // only at their start come first, so that a session that sends voice and receives little
    // leaves one long stretch of pages untouched, which takes no resident memory.
    uint8_t m_rtcpBuffer[ZV_RTP_MAX_PACKET];
    uint8_t m_sendBuffer[ZV_RTP_MAX_PACKET];
    uint8_t m_batchData[kReadBatch - 1][ZV_RTP_MAX_PACKET];  // the first goes into m_arrival
    CRTCPCompound m_compound;
};

// How long a source that said BYE stays readable before it is removed.
constexpr uint64_t kByeKeepUs = 2000000;

// A random 32-bit value from the system's generator.
uint32_t ZVRTPRandom32();

}  // namespace ZVRTP
