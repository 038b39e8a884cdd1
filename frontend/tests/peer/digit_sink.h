// The peer tests' digit sink: a UDP port on loopback where a door station's audio arrives, read
// for the RFC 4733 events it carries.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZVRTPEvent.h"
#include "ZVRTPHeader.h"
#include "peer_util.h"
#include "zvtick.h"

namespace ZVPeer {

// RFC 4733 events arriving on a UDP port: each event once, with its first packet's arrival.
class CDigitSink {
public:
    struct Digit {
        char key;
        uint64_t at;  // ms, ZVMonotonicMs
    };
    CDigitSink()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // An even port, as RTP wants; its neighbour is left for RTCP.
        for (int i = 0; i < 50; i++) {
            a.sin_port = htons(ZVPeer::FreeEvenUdpRun(2));
            if (bind(m_fd, (sockaddr*)&a, sizeof a) == 0) {
                m_port = ntohs(a.sin_port);
                break;
            }
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~CDigitSink()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    uint16_t Port() const { return m_port; }
    std::vector<Digit> Digits() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_digits;
    }
    std::string Keys() const
    {
        std::string out;
        for (const Digit& d : Digits())
            out += d.key;
        return out;
    }

private:
    void Run()
    {
        static const char keys[] = "0123456789*#ABCD";
        bool seen = false;
        uint32_t lastTimestamp = 0;
        uint8_t buf[2048];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                continue;
            uint64_t now = ZVMonotonicMs();
            ZVRTP::CRTPHeader h;
            if (ZVRTP::ZVRTPParseHeader(buf, (size_t)n, h) != ZVRTP::ZV_RTP_CHECK_OK || h.payloadType != 101)
                continue;
            ZVRTP::CRTPEventPayload e;
            if (!ZVRTP::ZVRTPParseEvent(buf + h.payloadOffset, h.payloadLength, e) || e.event > 15)
                continue;
            // The packets of one event share its timestamp.
            if (seen && h.timestamp == lastTimestamp)
                continue;
            seen = true;
            lastTimestamp = h.timestamp;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_digits.push_back({keys[e.event], now});
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<Digit> m_digits;
    std::thread m_thread;
};

}  // namespace ZVPeer
