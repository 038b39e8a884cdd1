// linphone's console phone (linphonec) as a test peer: its configuration and home in a folder of
// the test's own (its data folder made first, as it does not make it), SIP and RTP on loopback
// ports of its own, its sound from a WAV file and into another ("soundcard use files"), its
// commands written to a FIFO that is its standard input, and what it prints in a log file.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "peer_util.h"
#include "zvtick.h"

namespace ZVPeer {

constexpr const char* kLinphonec = "/usr/bin/linphonec";

// Its configuration: SIP over UDP only on sipPort, audio RTP on rtpPort, no video, digits as
// RFC 4733 telephone events.
inline std::string LinphoneConfig(uint16_t sipPort, uint16_t rtpPort)
{
    return "[sip]\nsip_port=" + std::to_string(sipPort) +
           "\nsip_tcp_port=-1\nsip_tls_port=-1\nuse_ipv6=0\nuse_rfc2833=1\nuse_info=0\n"
           "[rtp]\naudio_rtp_port=" + std::to_string(rtpPort) + "\nvideo_rtp_port=" + std::to_string(rtpPort + 2) +
           "\n[sound]\necho_cancellation=0\n[video]\nenabled=0\ncapture=0\ndisplay=0\n";
}

class CLinphonePeer {
public:
    ~CLinphonePeer() { Stop(); }

    // Starts linphonec in dir (auto-answering when asked) with its sound from playWav and into
    // recordWav; false when it cannot start.
    bool Start(const CTempDir& dir, uint16_t sipPort, uint16_t rtpPort, const std::string& playWav,
               const std::string& recordWav, bool autoAnswer)
    {
        m_log = dir.File("linphonec.log");
        const std::string home = dir.File("home");
        for (const std::string& d : {home, home + "/.local", home + "/.local/share", home + "/.local/share/linphone"})
            if (mkdir(d.c_str(), 0755) != 0 && errno != EEXIST)
                return false;
        if (!WriteFile(dir.File("linphonerc"), LinphoneConfig(sipPort, rtpPort)))
            return false;
        const std::string fifo = dir.File("linphonec.in");
        if (mkfifo(fifo.c_str(), 0600) != 0)
            return false;
        // Open for both ways: no wait for a reader, and the FIFO never reads as ended meanwhile.
        m_in = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
        if (m_in < 0)
            return false;
        std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home, kLinphonec, "-c", dir.File("linphonerc")};
        if (autoAnswer)
            argv.push_back("-a");
        if (!m_process.Start(argv, m_log, dir.Path(), fifo))
            return false;
        // Without "ipv6 disable" it writes an IPv6 address into its Contact and SDP whatever its
        // configuration says, and our engine takes IPv4 media addresses only.
        return Command("ipv6 disable") && Command("soundcard use files") && Command("play " + playWav) &&
               Command("record " + recordWav) && WaitFor("Using wav files instead of soundcard", 10000);
    }
    // One command line ("call sip:...", "terminate", a digit to send as a telephone event).
    bool Command(const std::string& line)
    {
        const std::string text = line + "\n";
        return m_in >= 0 && write(m_in, text.data(), text.size()) == (ssize_t)text.size();
    }
    std::string Output() const { return m_log.empty() ? "" : ReadFile(m_log); }
    // Waits until it printed text (true) or ms passed.
    bool WaitFor(const std::string& text, int ms, size_t from = 0) const
    {
        const uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (Output().find(text, from) == std::string::npos) {
            if (ZVMonotonicMs() > end)
                return false;
            ZVSleep(20);
        }
        return true;
    }
    // Asks it to quit (it closes its files), then stops it.
    void Stop()
    {
        if (m_process.Running()) {
            Command("quit");
            if (m_process.Wait(5000) < 0)
                m_process.Stop();
        }
        if (m_in >= 0)
            close(m_in);
        m_in = -1;
    }

private:
    CPeerProcess m_process;
    int m_in = -1;
    std::string m_log;
};

}  // namespace ZVPeer
