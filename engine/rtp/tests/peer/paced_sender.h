// Sends 16-bit audio as 20 ms PCMU packets on absolute 20 ms deadlines, as a phone would, and a
// telephone event on request in place of the audio frames it covers (RFC 4733: one timestamp for
// the event, the end packet three times, the timestamp moved on by the event's length after it).
#pragma once
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "ZVRTPCore.h"
#include "ZVRTPEvent.h"
#include "peer_util.h"

namespace ZVPeer {

// Turns linear samples into paced RTP traffic on a thread of its own, and collects such traffic on
// the receiving side for checking. Start launches Run, which takes audio 160 samples at a time and
// picks up an event request between frames through atomics. Stop raises a flag and joins, and the
// destructor calls it, so the session must outlive the sender. The receiving struct has no lock:
// Drain pulls packets from a session and passes each to Add, which keeps running counts.
class CPacedSender {
public:
    CPacedSender(ZVRTP::CRTPSession& session, std::vector<int16_t> samples)
        : m_session(session), m_samples(std::move(samples))
    {
    }
    ~CPacedSender() { Stop(); }
    void Start() { m_thread = std::thread([this] { Run(); }); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // The event goes out over the next `packets` frames.
    void QueueEvent(uint8_t event, int packets)
    {
        m_eventPackets = packets;
        m_event = event;
    }
    // Also turns true when Stop cuts the audio short.
    bool Finished() const { return m_finished.load(); }
    // Counts audio packets; event packets are left out.
    int PacketsSent() const { return m_sent.load(); }

private:
    void Run()
    {
        struct timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        size_t pos = 0;
        // A tail shorter than 160 samples is not sent: 400 samples give two packets.
        while (!m_stop.load() && pos + 160 <= m_samples.size()) {
            // Taking the count and zeroing it in one step makes each request play once.
            int eventPackets = m_eventPackets.exchange(0);
            if (eventPackets > 0) {
                uint8_t event = (uint8_t)m_event.load();
                for (int i = 0; i < eventPackets && !m_stop.load(); ++i) {
                    bool last = i == eventPackets - 1;
                    // The duration grows from the event's start: three packets carry 160, 320 and
                    // 480.
                    ZVRTP::CRTPEventPayload e{event, last, 10, (uint16_t)((i + 1) * 160)};
                    uint8_t payload[4];
                    ZVRTP::ZVRTPBuildEvent(e, payload, sizeof(payload));
                    // The increment stays 0 until the last packet, which adds the whole length,
                    // 480 for three packets.
                    m_session.SendPacket(payload, 4, 101, i == 0, last ? 160u * eventPackets : 0,
                                         (i == 0 || last) ? 3 : 1);
                    // Skips the audio the event covers, so speech resumes where it would have
                    // been.
                    pos += 160;
                    Sleep(next);
                }
                continue;
            }
            uint8_t payload[160];
            for (int i = 0; i < 160; ++i)
                payload[i] = LinearToUlaw(m_samples[pos + i]);
            m_session.SendPacket(payload, sizeof(payload), 0, m_sent.load() == 0, 160);
            ++m_sent;
            pos += 160;
            Sleep(next);
        }
        m_finished = true;
    }
    static void Sleep(struct timespec& next)
    {
        next.tv_nsec += 20000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        // The deadline is absolute, so an interrupted sleep resumes without lengthening the frame.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }

    ZVRTP::CRTPSession& m_session;
    std::vector<int16_t> m_samples;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::atomic<int> m_sent{0};
    std::atomic<int> m_eventPackets{0};
    std::atomic<int> m_event{0};
};

// Received PCMU of one SSRC in arrival order, decoded, with the sequence gaps counted.
struct CReceivedAudio {
    std::vector<int16_t> samples;
    int packets = 0;
    // Counts breaks in sequence, not lost packets: 5 followed by 9 adds one.
    int gaps = 0;
    int badSize = 0;
    int badStep = 0;
    uint32_t ssrc = 0;
    bool started = false;
    uint16_t lastSeq = 0;
    uint32_t lastTs = 0;

    void Add(const ZVRTP::CRTPPacket& p)
    {
        if (p.PayloadType() != 0)
            return;
        if (started) {
            // The first PCMU packet fixes the SSRC; other streams are ignored.
            if (p.SSRC() != ssrc)
                return;
            // The cast lets 65535 be followed by 0 without a gap.
            if (p.SequenceNumber() != (uint16_t)(lastSeq + 1))
                ++gaps;
            if (p.Timestamp() - lastTs != 160)
                ++badStep;
        }
        started = true;
        ssrc = p.SSRC();
        lastSeq = p.SequenceNumber();
        lastTs = p.Timestamp();
        if (p.PayloadLength() != 160)
            ++badSize;
        for (size_t i = 0; i < p.PayloadLength(); ++i)
            samples.push_back(UlawToLinear(p.PayloadData()[i]));
        ++packets;
    }
    void Drain(ZVRTP::CRTPSession& s)
    {
        s.BeginDataAccess();
        while (ZVRTP::CRTPPacket* p = s.GetNextPacket()) {
            Add(*p);
            // Add has already copied the decoded samples, so the packet can go.
            s.DeletePacket(p);
        }
        s.EndDataAccess();
    }
};

}  // namespace ZVPeer
