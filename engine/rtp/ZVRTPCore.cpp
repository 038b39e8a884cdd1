#include "ZVRTPCore.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "ZVRTPLocalAddresses.h"
#include "zvplatformlog.h"
#include "zvmediapath.h"

namespace ZVRTP {

namespace {
constexpr int kMaxDatagramsPerPass = 256;
constexpr size_t kPreparedPackets = 4;
constexpr int kLongestWaitMs = 100;

// The ring's next index: a compare instead of a division per packet.
inline size_t RingNext(size_t index, size_t size) { return index + 1 < size ? index + 1 : 0; }

// Words drawn from the system's generator ahead, a batch per system call, each handed out once.
// Per thread, so that no lock is needed. A session takes six words to open: a kilobyte serves
// forty sessions, so a thread that opens a session per call makes a system call every forty calls.
struct RandomStock {
    static constexpr size_t kWords = 256;
    uint32_t words[kWords];
    size_t left = 0;
};
thread_local RandomStock t_random;

// Fills count random words from the system's generator (a system call for each batch of words).
void RandomWords(uint32_t* words, size_t count)
{
    RandomStock& stock = t_random;
    size_t filled = 0;
    while (filled < count) {
        if (stock.left == 0) {
            if (getrandom(stock.words, sizeof(stock.words), 0) != (ssize_t)sizeof(stock.words))
                break;
            stock.left = RandomStock::kWords;
        }
        const size_t take = std::min(count - filled, stock.left);
        // From the end of what is left, each word wiped once handed out.
        stock.left -= take;
        memcpy(words + filled, stock.words + stock.left, take * sizeof(uint32_t));
        memset(stock.words + stock.left, 0, take * sizeof(uint32_t));
        filled += take;
    }
    if (filled == count)
        return;
    // Without the system generator, mix the clock and an address: still unpredictable enough
    // to keep two sessions apart.
    for (size_t i = 0; i < count; ++i)
        words[i] = (uint32_t)CRTPSystemClock::Instance().MonotonicUs() ^ (uint32_t)(uintptr_t)&words[i] ^
                   (uint32_t)(i * 0x9E3779B9u);
}
}  // namespace

uint32_t ZVRTPRandom32()
{
    uint32_t v = 0;
    RandomWords(&v, 1);
    return v;
}

void CRTPPacket::CopyFrom(const CRTPPacket& o)
{
    m_header = o.m_header;
    m_sender = o.m_sender;
    m_arrivalUs = o.m_arrivalUs;
    m_extendedSequence = o.m_extendedSequence;
    m_length = o.m_length;
    memcpy(m_data, o.m_data, o.m_length);
}

CRTPSession::CRTPSession() = default;

CRTPSession::~CRTPSession()
{
    Destroy();
    if (m_thread.Exists())
        m_thread.Join();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
    for (CRTPPacket* p : m_allPackets)
        delete p;
}

int CRTPSession::Create(const CRTPSessionParams& params)
{
    std::lock_guard<std::mutex> life(m_lifeLock);
    if (IsCreated())
        return ZV_RTP_ERR_ALREADY_CREATED;
    if (params.port & 1)
        return ZV_RTP_ERR_ODD_PORT;
    if (params.timestampRate == 0 || params.payloadType > 127)
        return ZV_RTP_ERR_INVALID_PARAM;
    // A poll thread that ended after a Stop from inside a hook is joined here.
    if (m_thread.Exists())
        m_thread.Join();

    m_params = params;
    m_params.cname = nullptr;
    if (m_params.receiveQueueLimit == 0)
        m_params.receiveQueueLimit = 1;
    m_clock = params.clock ? params.clock : &CRTPSystemClock::Instance();

    int r = ZV_RTP_OK;
    bool reused = false;
    if (params.port != 0 && m_keptRtp.IsOpen() && m_keptRtcp.IsOpen() && m_keptIp == params.bindIp &&
        m_keptRtp.LocalPort() == params.port) {
        // The pair the last stream left on this address serves again; whatever reached it since
        // belongs to no stream of this one.
        m_rtp.Swap(m_keptRtp);
        m_rtcp.Swap(m_keptRtcp);
        CRTPUdpSocket::DropPendingPair(m_rtp, m_rtcp);
        reused = true;
    } else {
        m_keptRtp.Close();
        m_keptRtcp.Close();
        r = ZVRTPOpenPair(params.bindIp, params.port, m_rtp, m_rtcp);
    }
    m_keptPort.store(0, std::memory_order_release);
    if (r != ZV_RTP_OK)
        return r;
    // Only a poll thread waits on the wake-up descriptor; a session read by its owner's ticks
    // does without it (two system calls fewer to open and close, one to stop).
    if (params.usePollThread && m_wakeFd < 0)
        m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (params.usePollThread && m_wakeFd < 0) {
        m_rtp.Close();
        m_rtcp.Close();
        return ZV_RTP_ERR_SOCKET;
    }
    m_rtpPort = m_rtp.LocalPort();
    // Without stamps a compound counts as arriving when it is read, as before. A socket kept from
    // the last stream still stamps.
    if (!reused)
        m_rtcp.EnableArrivalStamps();

    // SSRC, first sequence number, first timestamp and the RTCP schedule's seed: one draw.
    uint32_t random[5];
    RandomWords(random, 5);
    m_ssrc = params.ssrc ? params.ssrc : random[0];
    while (m_ssrc == 0)
        m_ssrc = ZVRTPRandom32();
    if (params.cname && params.cname[0]) {
        snprintf(m_cname, sizeof(m_cname), "%s", params.cname);
    } else {
        char ip[16];
        ZVRTPFormatAddress(params.bindIp ? params.bindIp : 0x7F000001u, ip, sizeof(ip));
        snprintf(m_cname, sizeof(m_cname), "zvrtp-%08x@%s", m_ssrc, ip);
    }

    uint64_t now = m_clock->MonotonicUs();
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        m_sequence = (uint16_t)random[1];
        m_timestamp = random[2];
        m_lastSentTimestamp = m_timestamp;
        m_lastSentUs = now;
        m_packetsSent = m_octetsSent = 0;
        m_sentSinceReport = m_sentBeforeLastReport = false;
        m_defaultPayloadType = params.payloadType;
        m_defaultMarker = params.marker;
        m_defaultIncrement = params.timestampIncrement;
        m_destinationCount = 0;
    }
    m_rtpSent = 0;
    m_rtpOctetsSent = 0;
    {
        m_dataLock.Lock();
        m_sources.Reset(params.maxSources);
        m_ring.assign(m_params.receiveQueueLimit, nullptr);
        m_ringHead = m_ringCount = 0;
        // One record more than the queue holds: the one the next datagram is read into.
        m_free.reserve(m_params.receiveQueueLimit + 1);
        m_allPackets.reserve(m_params.receiveQueueLimit + 1);
        if (!m_arrival) {
            m_arrival = new CRTPPacket;
            m_allPackets.push_back(m_arrival);
        }
        // A few packets ready besides the arrival record, so that the first bursts allocate
        // nothing on the receive path.
        const size_t prepared = std::min(m_params.receiveQueueLimit, kPreparedPackets) + 1;
        while (m_allPackets.size() < prepared) {
            CRTPPacket* packet = new (std::nothrow) CRTPPacket;
            if (!packet)
                break;
            m_allPackets.push_back(packet);
            m_free.push_back(packet);
        }
        m_stats = CRTPSessionStats();
        m_dataLock.Unlock();
    }
    m_pollLock.Lock();
    m_dataLock.Lock();
    // The lock of a receive pass: with a poll thread its own, so that the owner's takes of the
    // queue (data lock) never wait on a read; without one the data lock, so that the tick's pass,
    // which takes packets out as well, locks once. Changed only with both held, so that a pass
    // holding either sees it stay.
    m_passLock.store(params.usePollThread ? &m_pollLock : &m_dataLock, std::memory_order_release);
    // First compound: SR or RR with one block, and the CNAME, plus UDP and IP headers.
    m_scheduler.Start(now, params.sessionBandwidth * 0.05, 28.0 + 52.0 + 12.0 + strlen(m_cname),
                      ((uint64_t)random[3] << 32) | random[4]);
    m_rtcpDueUs = m_scheduler.DueUs();
    m_ticksSinceRTCPRead = 0;
    m_batchNextTick = true;
    m_ticksSinceBatchRead = 0;
    m_lastTickUs = 0;
    m_dataLock.Unlock();
    m_pollLock.Unlock();

    m_stopRequested = false;
    m_created.store(true, std::memory_order_release);
    if (params.usePollThread) {
        char name[ZV_THREAD_NAME_MAX + 1];
        snprintf(name, sizeof name, "zv-rtp:%u", (unsigned)m_rtpPort);
        if (!m_thread.Start([this] { ThreadMain(); }, name)) {
            m_created = false;
            m_rtp.Close();
            m_rtcp.Close();
            return ZV_RTP_ERR_THREAD;
        }
    }
    return ZV_RTP_OK;
}

int CRTPSession::Stop(const char* reason)
{
    if (!IsCreated())
        return ZV_RTP_ERR_NOT_CREATED;
    Shutdown(true, reason);
    return ZV_RTP_OK;
}

int CRTPSession::Destroy()
{
    if (!IsCreated())
        return ZV_RTP_ERR_NOT_CREATED;
    Shutdown(false, nullptr);
    return ZV_RTP_OK;
}

void CRTPSession::Shutdown(bool sendBye, const char* reason)
{
    bool onPollThread = m_pollThreadId.load() == std::this_thread::get_id();
    std::unique_lock<std::mutex> life(m_lifeLock, std::defer_lock);
    if (!onPollThread) {
        // From inside a hook on the poll thread the thread cannot join itself; it ends when the
        // hook returns, and the next Create or the destructor joins it.
        life.lock();
        m_stopRequested = true;
        Wake();
        if (m_thread.Exists())
            m_thread.Join();
    } else {
        m_stopRequested = true;
    }
    ZVPlatformMutex* const pass = LockPass();
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        if (!m_created.exchange(false)) {
            pass->Unlock();
            return;
        }
    }
    // A participant that never sent an RTP or RTCP packet leaves without a BYE (RFC 3550 6.3.7):
    // nobody holds state for it, and a call that ended before its first frame costs no packet.
    m_dataLock.Lock();
    const bool sentAny = m_rtpSent.load(std::memory_order_relaxed) != 0 || m_stats.rtcpSent != 0;
    m_dataLock.Unlock();
    if (sendBye && sentAny) {
        size_t n = BuildReport(m_rtcpBuffer, sizeof(m_rtcpBuffer), m_clock->MonotonicUs(), true, reason);
        SendRTCP(m_rtcpBuffer, n);
    }
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        if (m_keepSockets && m_rtp.IsOpen() && m_rtcp.IsOpen()) {
            m_keptRtp.Close();
            m_keptRtcp.Close();
            m_keptRtp.Swap(m_rtp);
            m_keptRtcp.Swap(m_rtcp);
            m_keptIp = m_params.bindIp;
            m_keptPort.store(m_keptRtp.LocalPort(), std::memory_order_release);
        }
        m_rtp.Close();
        m_rtcp.Close();
        m_destinationCount = 0;
    }
    m_dataLock.Lock();
    ReleaseQueue();
    m_sources.Reset(m_sources.Capacity());
    m_dataLock.Unlock();
    pass->Unlock();
}

bool CRTPSession::ResetStopped()
{
    std::lock_guard<std::mutex> life(m_lifeLock);
    // A poll thread that ended after a Stop from inside a hook is joined here; one still running
    // belongs to a created session.
    if (IsCreated())
        return false;
    if (m_thread.Exists())
        m_thread.Join();
    m_pollLock.Lock();
    m_dataLock.Lock();
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        m_rtpPort = 0;
        m_ssrc = 0;
        m_clock = nullptr;
        m_params = CRTPSessionParams();
        m_sequence = 0;
        m_defaultPayloadType = 0;
        m_defaultMarker = false;
        m_sentSinceReport = m_sentBeforeLastReport = false;
        m_timestamp = m_lastSentTimestamp = 0;
        m_packetsSent = m_octetsSent = 0;
        m_defaultIncrement = 160;
        m_lastSentUs = 0;
        m_destinationCount = 0;
        for (CRTPAddress& d : m_destinations)
            d = CRTPAddress();
        m_rtpSent = 0;
        m_rtpOctetsSent = 0;
    }
    m_passLock.store(&m_pollLock, std::memory_order_release);
    m_passHoldsData = false;
    m_ticksSinceRTCPRead = 0;
    m_passUs = 0;
    m_batchNextTick = true;
    m_ticksSinceBatchRead = 0;
    m_lastTickUs = 0;
    m_scheduler = CRTCPScheduler();
    m_rtcpDueUs = 0;
    ReleaseQueue();
    m_sources.Reset(m_sources.Capacity());
    m_stats = CRTPSessionStats();
    m_cname[0] = '\0';
    m_stopRequested = false;
    m_dataLock.Unlock();
    m_pollLock.Unlock();
    return true;
}

ZV_MEDIA_PATH ZVPlatformMutex* CRTPSession::LockPass()
{
    for (;;) {
        ZVPlatformMutex* lock = m_passLock.load(std::memory_order_acquire);
        lock->Lock();
        // Create changes it only holding both locks: once it is seen again under the lock, it stays.
        if (lock == m_passLock.load(std::memory_order_acquire))
            return lock;
        lock->Unlock();
    }
}

ZV_MEDIA_PATH void CRTPSession::RunPass(int rtpReads, int rtcpReads, bool rtcpEveryPass)
{
    ZVPlatformMutex* const pass = LockPass();
    if (IsCreated()) {
        // A pass under the data lock queues its packets without taking it again.
        m_passHoldsData = pass == &m_dataLock;
        PollLocked(rtpReads, rtcpReads, rtcpEveryPass);
        m_passHoldsData = false;
    }
    pass->Unlock();
}

void CRTPSession::ReleaseQueue()
{
    while (m_ringCount) {
        m_free.push_back(m_ring[m_ringHead]);
        m_ring[m_ringHead] = nullptr;
        m_ringHead = RingNext(m_ringHead, m_ring.size());
        --m_ringCount;
    }
    m_ringHead = 0;
}

void CRTPSession::Wake()
{
    if (m_wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = write(m_wakeFd, &one, sizeof(one));
        (void)n;
    }
}

int CRTPSession::AddDestination(const CRTPAddress& a)
{
    if (a.ip == 0 || a.ip == 0xFFFFFFFFu || a.port == 0 || a.port == 0xFFFF)
        return ZV_RTP_ERR_BAD_ADDRESS;
    std::lock_guard<std::mutex> g(m_sendLock);
    if (!IsCreated())
        return ZV_RTP_ERR_NOT_CREATED;
    for (size_t i = 0; i < m_destinationCount; ++i)
        if (m_destinations[i] == a)
            return ZV_RTP_ERR_DEST_EXISTS;
    if (m_destinationCount >= ZV_RTP_MAX_DESTINATIONS)
        return ZV_RTP_ERR_DEST_FULL;
    m_destinations[m_destinationCount++] = a;
    return ZV_RTP_OK;
}

int CRTPSession::DeleteDestination(const CRTPAddress& a)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    if (!IsCreated())
        return ZV_RTP_ERR_NOT_CREATED;
    for (size_t i = 0; i < m_destinationCount; ++i) {
        if (m_destinations[i] == a) {
            m_destinations[i] = m_destinations[--m_destinationCount];
            return ZV_RTP_OK;
        }
    }
    return ZV_RTP_ERR_DEST_NOT_FOUND;
}

void CRTPSession::ClearDestinations()
{
    std::lock_guard<std::mutex> g(m_sendLock);
    m_destinationCount = 0;
}

int CRTPSession::DestinationCount()
{
    std::lock_guard<std::mutex> g(m_sendLock);
    return (int)m_destinationCount;
}

void CRTPSession::SetDefaultPayloadType(uint8_t payloadType)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    m_defaultPayloadType = payloadType & 0x7F;
}

void CRTPSession::SetDefaultMark(bool marker)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    m_defaultMarker = marker;
}

void CRTPSession::SetDefaultTimestampIncrement(uint32_t increment)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    m_defaultIncrement = increment;
}

ZV_MEDIA_PATH int CRTPSession::SendPacket(const void* payload, size_t length)
{
    uint8_t pt;
    bool marker;
    uint32_t inc;
    {
        std::lock_guard<std::mutex> g(m_sendLock);
        pt = m_defaultPayloadType;
        marker = m_defaultMarker;
        inc = m_defaultIncrement;
    }
    return SendPacket(payload, length, pt, marker, inc, 1);
}

ZV_MEDIA_PATH int CRTPSession::SendPacket(const void* payload, size_t length, uint8_t payloadType, bool marker,
                            uint32_t timestampIncrement, int repeat, uint64_t nowUs)
{
    if (repeat < 1 || payloadType > 127 || (!payload && length))
        return ZV_RTP_ERR_INVALID_PARAM;
    if (length > ZV_RTP_MAX_PACKET - ZV_RTP_HEADER_SIZE)
        return ZV_RTP_ERR_TOO_LONG;
    std::lock_guard<std::mutex> g(m_sendLock);
    if (!IsCreated())
        return ZV_RTP_ERR_NOT_CREATED;
    int n = ZVRTPBuildPacket(m_sendBuffer, sizeof(m_sendBuffer), payloadType, marker, m_sequence, m_timestamp,
                             m_ssrc, (const uint8_t*)payload, length);
    if (n < 0)
        return n;
    // The state moves on before the datagrams go out (a failed send moves it on all the same):
    // the send's way through the kernel leaves little of this object in the cache.
    ++m_sequence;
    m_lastSentTimestamp = m_timestamp;
    m_lastSentUs = nowUs != 0 ? nowUs : m_clock->MonotonicUs();
    m_timestamp += timestampIncrement;
    ++m_packetsSent;
    m_octetsSent += (uint32_t)length;
    m_sentSinceReport = true;
    // Written only here, under the send lock: a plain store, no locked add.
    m_rtpSent.store(m_rtpSent.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    m_rtpOctetsSent.store(m_rtpOctetsSent.load(std::memory_order_relaxed) + length, std::memory_order_relaxed);
    const size_t destinations = m_destinationCount;
    int result = ZV_RTP_OK;
    for (int r = 0; r < repeat; ++r) {
        for (size_t d = 0; d < destinations; ++d) {
            int s = m_rtp.SendTo(m_sendBuffer, (size_t)n, m_destinations[d]);
            if (s != ZV_RTP_OK && result == ZV_RTP_OK)
                result = s;
        }
    }
    return result;
}

void CRTPSession::IncrementTimestamp(uint32_t increment)
{
    std::lock_guard<std::mutex> g(m_sendLock);
    m_timestamp += increment;
}

uint16_t CRTPSession::GetNextSequenceNumber()
{
    std::lock_guard<std::mutex> g(m_sendLock);
    return m_sequence;
}

uint32_t CRTPSession::GetNextTimestamp()
{
    std::lock_guard<std::mutex> g(m_sendLock);
    return m_timestamp;
}

int CRTPSession::Poll()
{
    if (!IsCreated())
        return ZV_RTP_ERR_NOT_CREATED;
    RunPass(kMaxDatagramsPerPass, kMaxDatagramsPerPass, true);
    return ZV_RTP_OK;
}

ZV_MEDIA_PATH int CRTPSession::PollTick()
{
    if (!IsCreated())
        return ZV_RTP_ERR_NOT_CREATED;
    RunPass(kMaxDatagramsPerPass, kMaxDatagramsPerPass, false);
    return ZV_RTP_OK;
}

ZV_MEDIA_PATH size_t CRTPSession::TakePackets(bool pollFirst, PacketTaker take, void* context, uint64_t* passUs)
{
    if (passUs)
        *passUs = 0;
    if (!take || !IsCreated())
        return 0;
    // The order of the locks is Poll's: pass, then data (one lock without a poll thread). The
    // pass's own takes of the data lock (each packet queued, the report's look at the sources)
    // are then re-entries by the holder.
    ZVPlatformMutex* const pass = pollFirst ? LockPass() : nullptr;
    if (pass != &m_dataLock)
        m_dataLock.Lock();
    if (pollFirst && IsCreated()) {
        m_passHoldsData = true;
        PollLocked(kMaxDatagramsPerPass, kMaxDatagramsPerPass, false);
        m_passHoldsData = false;
        if (passUs)
            *passUs = m_passUs;
    }
    size_t taken = 0;
    // A Stop (from the thread of a poll-thread session) empties the queue and ends the pass.
    while (m_ringCount && IsCreated()) {
        CRTPPacket* p = m_ring[m_ringHead];
        m_ring[m_ringHead] = nullptr;
        m_ringHead = RingNext(m_ringHead, m_ring.size());
        --m_ringCount;
        take(context, *p);
        if (pass) {
            // The pass owns the arrival record: the record just handed over becomes it, so that
            // a call receiving a packet a tick reads and hands over the same memory every tick.
            m_free.push_back(m_arrival);
            m_arrival = p;
        } else {
            m_free.push_back(p);
        }
        ++taken;
    }
    if (pass != &m_dataLock)
        m_dataLock.Unlock();
    if (pass)
        pass->Unlock();
    return taken;
}

void CRTPSession::ThreadMain()
{
    m_pollThreadId = std::this_thread::get_id();
    struct pollfd fds[3];
    fds[0].fd = m_rtp.Fd();
    fds[1].fd = m_rtcp.Fd();
    fds[2].fd = m_wakeFd;
    for (auto& f : fds)
        f.events = POLLIN;
    while (!m_stopRequested.load(std::memory_order_acquire)) {
        uint64_t now = m_clock->MonotonicUs();
        uint64_t due = m_rtcpDueUs.load(std::memory_order_relaxed);
        int waitMs = due > now ? (int)((due - now) / 1000) : 0;
        if (waitMs > kLongestWaitMs)
            waitMs = kLongestWaitMs;
        int r = poll(fds, 3, waitMs);
        if (m_stopRequested.load(std::memory_order_acquire))
            break;
        if (r > 0 && (fds[2].revents & POLLIN)) {
            uint64_t v;
            ssize_t n = read(m_wakeFd, &v, sizeof(v));
            (void)n;
        }
        ZVPlatformMutex* const pass = LockPass();
        // Only the sockets poll found readable: at 50 wake-ups a second per session a read that
        // finds nothing is a wasted call.
        if (!m_stopRequested.load(std::memory_order_acquire) && IsCreated())
            PollLocked(r > 0 && (fds[0].revents & (POLLIN | POLLERR)) ? kMaxDatagramsPerPass : 0,
                       r > 0 && (fds[1].revents & (POLLIN | POLLERR)) ? kMaxDatagramsPerPass : 0);
        pass->Unlock();
    }
    m_pollThreadId = std::thread::id();
}

ZV_MEDIA_PATH void CRTPSession::PollLocked(int rtpReads, int rtcpReads, bool rtcpEveryPass)
{
    // One reading of the clock for the whole pass: the arrival of its RTP packets, the due time
    // of our report and the latest a stamped compound may have arrived.
    const uint64_t now = m_clock->MonotonicUs();
    m_passUs = now;
    if (!rtcpEveryPass) {
        if (++m_ticksSinceRTCPRead >= kTicksPerRTCPRead || now >= m_scheduler.DueUs())
            m_ticksSinceRTCPRead = 0;
        else
            rtcpReads = 0;
    }
    if (rtcpEveryPass)
        ReadRTPBatches(rtpReads, now);
    else
        ReadRTPTick(rtpReads, now);
    for (int i = 0; i < rtcpReads && !m_stopRequested.load(std::memory_order_relaxed); ++i) {
        CRTPAddress from;
        int64_t stampNs;
        long n = m_rtcp.ReceiveStamped(m_rtcpBuffer, sizeof(m_rtcpBuffer), from, stampNs);
        if (n == 0)
            break;
        if (n < 0) {
            CountDrop("RTCP", "socket error", from, ++m_stats.socketErrors);
            break;
        }
        // One that came while this pass ran counts as arriving at the pass's time, which keeps
        // the delays our report derives from it from going negative.
        HandleRTCP((size_t)n, from, std::min(m_clock->ArrivalUs(stampNs), now));
    }
    if (!m_stopRequested.load(std::memory_order_relaxed))
        MaybeSendRTCP(now);
}

ZV_MEDIA_PATH int CRTPSession::ReadRTPBatches(int rtpReads, uint64_t arrivalUs)
{
    int done = 0;
    // In batches: a batch that comes back short has emptied the socket, and no read is spent
    // finding nothing.
    for (; done < rtpReads && !m_stopRequested.load(std::memory_order_relaxed);) {
        const int want = std::min(kReadBatch, rtpReads - done);
        // The first datagram lands where it is handled; the others are copied there in turn,
        // each after the one before has been handled (and queued: the record is then another).
        m_batch[0].buffer = m_arrival->m_data;
        m_batch[0].capacity = sizeof(m_arrival->m_data);
        for (int i = 1; i < want; ++i) {
            m_batch[i].buffer = m_batchData[i - 1];
            m_batch[i].capacity = sizeof(m_batchData[i - 1]);
        }
        const int got = m_rtp.ReceiveMany(m_batch, want);
        if (got == 0)
            break;
        if (got < 0) {
            CountDrop("RTP", "socket error", CRTPAddress{}, ++m_stats.socketErrors);
            break;
        }
        for (int i = 0; i < got && !m_stopRequested.load(std::memory_order_relaxed); ++i) {
            const CRTPDatagram& d = m_batch[i];
            if (i > 0)
                memcpy(m_arrival->m_data, d.buffer, std::min(d.length, sizeof(m_arrival->m_data)));
            HandleRTP(d.length, d.from, arrivalUs);
        }
        done += got;
        if (got < want)
            break;
    }
    return done;
}

ZV_MEDIA_PATH void CRTPSession::ReadRTPTick(int rtpReads, uint64_t arrivalUs)
{
    if (rtpReads <= 0)
        return;
    // Unsigned: a clock set back counts as late.
    const bool late = arrivalUs - m_lastTickUs > kLateTickUs;
    m_lastTickUs = arrivalUs;
    int read;
    if (m_batchNextTick || late || ++m_ticksSinceBatchRead >= kTicksPerBatchRead) {
        m_ticksSinceBatchRead = 0;
        read = ReadRTPBatches(rtpReads, arrivalUs);
    } else {
        // The steady state: the one datagram the tick expects, read where it is handled. A batch
        // read would try the socket a second time and find nothing, at a cost of its own.
        CRTPDatagram& d = m_batch[0];
        d.buffer = m_arrival->m_data;
        d.capacity = sizeof(m_arrival->m_data);
        read = m_rtp.ReceiveOne(d);
        if (read > 0)
            HandleRTP(d.length, d.from, arrivalUs);
        else if (read < 0)
            CountDrop("RTP", "socket error", CRTPAddress{}, ++m_stats.socketErrors);
    }
    // Nothing (or an error), and a burst may follow a gap; more than one, and the peer may send
    // faster than the ticks run: the next tick reads in batches until the socket is empty.
    m_batchNextTick = read != 1;
}

ZV_MEDIA_PATH bool CRTPSession::IsOwnAddress(const CRTPAddress& from, uint16_t port) const
{
    if (from.port != port)
        return false;
    if (m_params.bindIp)
        return from.ip == m_params.bindIp;
    if ((from.ip >> 24) == 127)
        return true;
    // Bound to every address: the host's own addresses, from the list the process keeps (read
    // only here, when a packet carries our SSRC, never per session).
    return CRTPLocalAddresses::Process().Contains(from.ip, CRTPSystemClock::Instance().MonotonicUs());
}

ZV_MEDIA_PATH uint32_t CRTPSession::ArrivalUnits(uint64_t us) const
{
    uint64_t rate = m_params.timestampRate;
    return (uint32_t)((us / 1000000u) * rate + (us % 1000000u) * rate / 1000000u);
}

void CRTPSession::CountDrop(const char* what, const char* reason, const CRTPAddress& from, uint64_t count)
{
    // The first of a kind and then every power of two: a hostile stream cannot flood the log.
    if (count & (count - 1))
        return;
    char ip[16];
    ZVPlatformLog(2, "RTP session port %u: %s datagram from %s:%u dropped (%s), %llu so far", m_rtpPort, what,
                  ZVRTPFormatAddress(from.ip, ip, sizeof(ip)), from.port, reason, (unsigned long long)count);
}

ZV_MEDIA_PATH bool CRTPSession::LockDataUnlessStopping()
{
    // Timed, so that a Stop from a thread holding the data bracket never waits on us.
    while (!m_dataLock.Lock(5))
        if (m_stopRequested.load(std::memory_order_acquire))
            return false;
    return true;
}

ZV_MEDIA_PATH void CRTPSession::HandleRTP(size_t length, const CRTPAddress& from, uint64_t arrivalUs)
{
    CRTPPacket& packet = *m_arrival;
    if (length > sizeof(packet.m_data)) {
        if (LockDataForPass()) {
            CountDrop("RTP", "oversize", from, ++m_stats.oversize);
            UnlockDataForPass();
        }
        return;
    }
    int check = ZVRTPParseHeader(packet.m_data, length, packet.m_header);
    if (check != ZV_RTP_CHECK_OK) {
        if (LockDataForPass()) {
            CountDrop("RTP", ZVRTPCheckName(check), from, ++m_stats.rtpDropped[check]);
            UnlockDataForPass();
        }
        return;
    }
    if (packet.m_header.ssrc == m_ssrc && !m_params.acceptOwnPackets && IsOwnAddress(from, m_rtpPort)) {
        if (LockDataForPass()) {
            ++m_stats.loops;
            UnlockDataForPass();
        }
        return;
    }
    packet.m_length = length;
    packet.m_sender = from;
    packet.m_arrivalUs = arrivalUs;
    packet.m_extendedSequence = packet.m_header.sequenceNumber;
    OnRTPPacket(packet);
    if (m_stopRequested.load(std::memory_order_acquire) && !IsCreated())
        return;
    Enqueue();
}

ZV_MEDIA_PATH void CRTPSession::Enqueue()
{
    if (!LockDataForPass())
        return;
    CRTPPacket& packet = *m_arrival;
    const CRTPHeader& h = packet.m_header;
    uint32_t extended = h.sequenceNumber;
    CRTPSourceInfo* src = m_sources.FindOrAdd(h.ssrc, packet.m_arrivalUs);
    if (!src) {
        CountDrop("RTP", "source table full, not tracked", packet.m_sender, ++m_stats.sourcesRefused);
    } else {
        if (src->packetsReceived == 0) {
            src->sequence.Init(h.sequenceNumber);
            src->sequence.maxSeq = (uint16_t)(h.sequenceNumber - 1);
            src->sequence.probation = CRTPSequenceState::kMinSequential;
        }
        src->sequence.Update(h.sequenceNumber);
        src->jitter.Update(ArrivalUnits(packet.m_arrivalUs), h.timestamp);
        src->rtpAddress = packet.m_sender;
        src->isSender = true;
        src->lastHeardUs = packet.m_arrivalUs;
        ++src->packetsReceived;
        uint16_t delta = (uint16_t)(h.sequenceNumber - src->sequence.maxSeq);
        extended = src->sequence.cycles + h.sequenceNumber;
        // A late packet from before the last wrap belongs to the previous cycle.
        if (delta > 0x8000 && h.sequenceNumber > src->sequence.maxSeq && src->sequence.cycles)
            extended -= CRTPSequenceState::kSeqMod;
    }
    // The arrival record goes into the queue as it is; the next datagram is read into a free
    // record, or into the oldest queued one when the queue is full.
    CRTPPacket* next;
    if (m_ringCount == m_ring.size()) {
        next = m_ring[m_ringHead];
        m_ring[m_ringHead] = nullptr;
        m_ringHead = RingNext(m_ringHead, m_ring.size());
        --m_ringCount;
        CountDrop("RTP", "receive queue full, oldest given up", packet.m_sender, ++m_stats.queueOverflow);
    } else if (!m_free.empty()) {
        next = m_free.back();
        m_free.pop_back();
    } else {
        next = new CRTPPacket;
        m_allPackets.push_back(next);
    }
    packet.m_extendedSequence = extended;
    size_t tail = m_ringHead + m_ringCount;
    if (tail >= m_ring.size())
        tail -= m_ring.size();
    m_ring[tail] = m_arrival;
    m_arrival = next;
    ++m_ringCount;
    ++m_stats.rtpReceived;
    UnlockDataForPass();
}

CRTPPacket* CRTPSession::GetNextPacket()
{
    m_dataLock.Lock();
    CRTPPacket* p = nullptr;
    if (m_ringCount) {
        p = m_ring[m_ringHead];
        m_ring[m_ringHead] = nullptr;
        m_ringHead = RingNext(m_ringHead, m_ring.size());
        --m_ringCount;
    }
    m_dataLock.Unlock();
    return p;
}

void CRTPSession::DeletePacket(CRTPPacket* packet)
{
    if (!packet)
        return;
    m_dataLock.Lock();
    m_free.push_back(packet);
    m_dataLock.Unlock();
}

size_t CRTPSession::QueuedPacketCount()
{
    m_dataLock.Lock();
    size_t n = m_ringCount;
    m_dataLock.Unlock();
    return n;
}

bool CRTPSession::GetSourceInfo(uint32_t ssrc, CRTPSourceInfo& info)
{
    m_dataLock.Lock();
    CRTPSourceInfo* s = m_sources.Find(ssrc);
    if (s)
        info = *s;
    m_dataLock.Unlock();
    return s != nullptr;
}

size_t CRTPSession::GetSourceCount()
{
    m_dataLock.Lock();
    size_t n = m_sources.Count();
    m_dataLock.Unlock();
    return n;
}

CRTPSessionStats CRTPSession::GetStats()
{
    m_dataLock.Lock();
    CRTPSessionStats s = m_stats;
    m_dataLock.Unlock();
    s.rtpSent = m_rtpSent.load();
    s.rtpOctetsSent = m_rtpOctetsSent.load();
    return s;
}

size_t CRTPSession::DescribeSources(char* text, size_t size)
{
    if (!text || size == 0)
        return 0;
    text[0] = '\0';
    size_t used = 0;
    uint64_t now = m_clock ? m_clock->MonotonicUs() : 0;
    m_dataLock.Lock();
    for (size_t i = 0; i < m_sources.Count() && used + 1 < size; ++i) {
        const CRTPSourceInfo& s = m_sources.At(i);
        char rtp[16], rtcp[16];
        int n = snprintf(text + used, size - used,
                         "ssrc %08x rtp %s:%u rtcp %s:%u packets %llu lost %d jitter %u sr %d rr %d bye %d "
                         "cname [%s] silent %llu ms\n",
                         s.ssrc, ZVRTPFormatAddress(s.rtpAddress.ip, rtp, sizeof(rtp)), s.rtpAddress.port,
                         ZVRTPFormatAddress(s.rtcpAddress.ip, rtcp, sizeof(rtcp)), s.rtcpAddress.port,
                         (unsigned long long)s.packetsReceived,
                         (int)((int64_t)s.sequence.Expected() - (int64_t)s.sequence.received), s.jitter.Jitter(),
                         s.hasSenderReport, s.hasReportAboutUs, s.byeReceived, s.cname,
                         (unsigned long long)(now > s.lastHeardUs ? (now - s.lastHeardUs) / 1000 : 0));
        if (n < 0)
            break;
        used += std::min((size_t)n, size - used - 1);
    }
    m_dataLock.Unlock();
    return used;
}

uint64_t CRTPSession::RTCPDueUs() { return m_rtcpDueUs.load(); }

}  // namespace ZVRTP
