// Helpers shared by the session and peer tests: a plain UDP endpoint and bounded waits.
#pragma once
#include <poll.h>

#include <cstdint>
#include <functional>

#include "ZVRTPCore.h"
#include "ZVRTPSocket.h"
#include "zvtick.h"

namespace ZVRTPTest {

constexpr uint32_t kLoopback = 0x7F000001u;

// Runs step until done() holds or ms pass; returns done().
inline bool WaitFor(const std::function<bool()>& done, const std::function<void()>& step = nullptr,
                    uint32_t ms = 3000)
{
    uint64_t end = ZVMonotonicMs() + ms;
    while (!done()) {
        if (ZVMonotonicMs() >= end)
            return done();
        if (step)
            step();
        ZVSleep(1);
    }
    return true;
}

// Polls the session until pred holds (bounded).
inline bool PollUntil(ZVRTP::CRTPSession& s, const std::function<bool()>& pred, uint32_t ms = 3000)
{
    return WaitFor(pred, [&] { s.Poll(); }, ms);
}

// A plain socket for sending hand-made datagrams and catching what a session sends.
struct RawPeer {
    ZVRTP::CRTPUdpSocket sock;
    RawPeer() { sock.Open(kLoopback, 0); }
    uint16_t Port() const { return sock.LocalPort(); }
    void Send(const void* data, size_t n, uint16_t port)
    {
        sock.SendTo((const uint8_t*)data, n, ZVRTP::CRTPAddress{kLoopback, port});
    }
    // Waits up to ms for one datagram; its length, or -1.
    long Receive(uint8_t* buf, size_t cap, ZVRTP::CRTPAddress& from, int ms = 2000)
    {
        struct pollfd p{sock.Fd(), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        return sock.ReceiveFrom(buf, cap, from);
    }
};

}  // namespace ZVRTPTest
