// One baresip user of a proxy site (domain 127.0.0.1) for the peer tests: it registers and calls
// through an outbound proxy (our SIP port, or a proxy in front of us), answers calls by itself,
// plays a tone file into its calls and writes what it hears under its "snd" folder; its control
// socket tells what it does and takes "dial", "hangup" and "quit".
#pragma once
#include <sys/stat.h>

#include <string>
#include <vector>

#include "baresip_peer.h"
#include "peer_util.h"

namespace ZVPeer {

struct BaresipUser {
    static constexpr const char* kBaresip = "/usr/bin/baresip";

    std::string name;
    CTempDir dir;
    CPeerProcess process;
    CControlListener events;
    uint16_t sipPort = 0;
    uint16_t rtpPort = 0;

    // tone: the sound it sends in calls (none: a missing file, so silence). host: the loopback
    // address it listens on (its SIP and media).
    bool Start(const std::string& user, const std::string& password, uint16_t outboundPort, int regint,
               const std::vector<int16_t>& tone = {}, const std::string& host = "127.0.0.1")
    {
        name = user;
        sipPort = FreeBaresipSipPort();
        rtpPort = FreeEvenUdpRun(2);
        const uint16_t control = FreeTcpPort();
        if (!sipPort || !rtpPort || !control || mkdir(dir.File("snd").c_str(), 0755) != 0)
            return false;
        const std::string source = dir.File(tone.empty() ? "none.wav" : "tone.wav");
        if (!tone.empty() && !WriteWav(source, tone))
            return false;
        const std::string account = "<sip:" + user + "@127.0.0.1>;auth_pass=" + password +
                                    ";outbound=\"sip:127.0.0.1:" + std::to_string(outboundPort) +
                                    "\";answermode=auto;regint=" + std::to_string(regint) + "\n";
        std::string config = BaresipConfig(sipPort, rtpPort, control, source, dir.File("snd"));
        const std::string listen = "sip_listen\t\t127.0.0.1:";
        const size_t at = config.find(listen);
        if (at == std::string::npos)
            return false;
        config.replace(at, listen.size(), "sip_listen\t\t" + host + ":");
        if (!WriteFile(dir.File("config"), config) ||
            !WriteFile(dir.File("accounts"), account))
            return false;
        if (!process.Start({kBaresip, "-f", dir.Path()}, dir.File("baresip.log"), dir.Path()))
            return false;
        events.Start(control);
        return true;
    }
    // What it decoded in its calls, one file a call.
    std::vector<std::string> Heard() const { return FindFiles(dir.File("snd"), "-dec.wav"); }
    std::string Log() { return "\n" + name + ":\n" + ReadFile(dir.File("baresip.log")) + events.Text(); }
    // Asks it to leave (unregistering) and waits a little for it to go.
    void Quit()
    {
        events.Send("quit");
        process.Wait(3000);
        events.Stop();
        process.Stop();
    }
};

}  // namespace ZVPeer
