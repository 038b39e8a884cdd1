// baresip as a test peer: its configuration for a call on loopback (a tone file as the source,
// what it plays written to "*-dec.wav" files, a control socket) and a listener that collects
// what the control socket says.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peer_util.h"
#include "zvtick.h"

namespace ZVPeer {

// A SIP port for baresip: besides UDP it listens on TCP at that port and for TLS on the next, and
// gives up at start when either is taken. The port is looked for below the kernel's ephemeral
// range, so no other process's bind to port 0 takes one of the three meanwhile.
inline uint16_t FreeBaresipSipPort()
{
    auto freeOn = [](int type, uint16_t port) {
        const int fd = socket(AF_INET, type, 0);
        if (fd < 0)
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        close(fd);
        return ok;
    };
    for (int attempt = 0; attempt < 200; attempt++) {
        const uint16_t run = FreeEvenUdpRun(2);
        if (run && freeOn(SOCK_STREAM, run) && freeOn(SOCK_STREAM, (uint16_t)(run + 1)))
            return run;
    }
    return 0;
}

// The config file's text: SIP on sipPort, RTP on rtpPort and the next, the source tone, decoded
// audio into sndDir, the control socket on controlPort; audio modules besides aufile, aubridge
// and sndfile (g711.so by default).
inline std::string BaresipConfig(uint16_t sipPort, uint16_t rtpPort, uint16_t controlPort, const std::string& toneWav,
                                 const std::string& sndDir,
                                 const std::vector<std::string>& codecModules = {"g711.so"})
{
    std::string config = "poll_method\t\tpoll\n"
                         "sip_listen\t\t127.0.0.1:" + std::to_string(sipPort) + "\n"
                         "audio_player\t\taubridge,zvtest\n"
                         "audio_source\t\taufile," + toneWav + "\n"
                         "audio_alert\t\taubridge,zvtest\n"
                         "ausrc_srate\t\t8000\nauplay_srate\t\t8000\n"
                         "ausrc_channels\t\t1\nauplay_channels\t\t1\n"
                         "rtp_ports\t\t" + std::to_string(rtpPort) + "-" + std::to_string(rtpPort + 1) + "\n"
                         "rtcp_mux\t\tno\n"
                         "module_path\t\t/usr/lib/baresip/modules\n";
    for (const std::string& m : codecModules)
        config += "module\t\t\t" + m + "\n";
    config += "module\t\t\taufile.so\nmodule\t\t\taubridge.so\n"
              "module\t\t\tsndfile.so\n"
              "snd_path\t\t" + sndDir + "\n"
              "module_app\t\taccount.so\nmodule_app\t\tmenu.so\nmodule_app\t\tctrl_tcp.so\n"
              "ctrl_tcp_listen\t\t127.0.0.1:" + std::to_string(controlPort) + "\n";
    return config;
}

// Collects everything baresip's control socket says (netstrings of JSON events).
class CControlListener {
public:
    ~CControlListener() { Stop(); }
    void Start(uint16_t port)
    {
        m_thread = std::thread([this, port] {
            int fd = -1;
            uint64_t end = ZVMonotonicMs() + 60000;
            while (!m_stop.load() && ZVMonotonicMs() < end) {
                fd = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                sa.sin_port = htons(port);
                if (connect(fd, (sockaddr*)&sa, sizeof(sa)) == 0)
                    break;
                close(fd);
                fd = -1;
                ZVSleep(50);
            }
            if (fd < 0)
                return;
            struct timeval tv{0, 100000};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
            m_fd = fd;
            char buf[4096];
            while (!m_stop.load()) {
                ssize_t n = recv(fd, buf, sizeof(buf), 0);
                if (n == 0)
                    break;
                if (n > 0) {
                    std::lock_guard<std::mutex> g(m_lock);
                    m_text.append(buf, (size_t)n);
                }
            }
            m_fd = -1;
            close(fd);
        });
    }
    // Sends a command with its parameters ("hangup", "accept", "dial sip:..."); false while the
    // socket is not connected.
    bool Send(const std::string& command, const std::string& params = "")
    {
        const uint64_t end = ZVMonotonicMs() + 8000;
        while (m_fd.load() < 0 && ZVMonotonicMs() < end && !m_stop.load())
            ZVSleep(20);
        const int fd = m_fd.load();
        if (fd < 0)
            return false;
        const std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"zv\"}";
        const std::string netstring = std::to_string(json.size()) + ":" + json + ",";
        return send(fd, netstring.data(), netstring.size(), MSG_NOSIGNAL) == (ssize_t)netstring.size();
    }
    // Waits until the socket is connected (true) or ms passed: what baresip reports from then on
    // is heard.
    bool WaitConnected(int ms)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (m_fd.load() < 0) {
            if (ZVMonotonicMs() > end || m_stop.load())
                return false;
            ZVSleep(20);
        }
        return true;
    }
    // Waits until the socket said text (true) or ms passed.
    bool WaitFor(const std::string& text, int ms)
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (Text().find(text) == std::string::npos) {
            if (ZVMonotonicMs() > end)
                return false;
            ZVSleep(20);
        }
        return true;
    }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_text;
    }

private:
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_fd{-1};
    std::mutex m_lock;
    std::string m_text;
};

}  // namespace ZVPeer
