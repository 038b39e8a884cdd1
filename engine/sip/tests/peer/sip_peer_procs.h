// sipp and kamailio as peers of the SIP tests: sipp always with its own address, SIP, media and
// control ports and inside the test's temporary folder, its messages and errors traced; kamailio
// from one of our configurations with its loopback port and control socket filled in, read back
// with kamcmd. Both are stopped when their holder goes.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ZVSocketUtil.h"
#include "peer_util.h"
#include "zvtick.h"

namespace ZVPeer {

// The sipp runs of one test, numbered in start order.
class CSippRuns {
public:
    static constexpr const char* kSipp = "/usr/bin/sipp";

    explicit CSippRuns(const CTempDir& dir) : m_dir(dir) {}
    ~CSippRuns() { StopAll(); }

    // sipp running scenario (a path) on SIP port port and media port mediaPort (0: a free even run);
    // extra goes after the fixed arguments (keys, the remote address, -rtp_echo). Returns once sipp
    // has bound its control port, the last it binds; null when sipp could not start. Ports found
    // free may be taken by another process before sipp binds them: such a start is made again
    // with other media and control ports.
    CPeerProcess* Start(const std::string& scenario, uint16_t port, const std::vector<std::string>& extra,
                        uint16_t mediaPort = 0)
    {
        return Run({"-sf", scenario}, port, extra, mediaPort);
    }
    // The same with one of sipp's built-in scenarios ("uas", "uac").
    CPeerProcess* StartBuiltIn(const std::string& name, uint16_t port, const std::vector<std::string>& extra,
                               uint16_t mediaPort = 0)
    {
        return Run({"-sn", name}, port, extra, mediaPort);
    }

private:
    CPeerProcess* Run(const std::vector<std::string>& scenario, uint16_t port, const std::vector<std::string>& extra,
                      uint16_t mediaPort)
    {
        const std::string tag = std::to_string(m_runs.size());
        const bool ownMedia = mediaPort == 0;
        const std::string errors = m_dir.File("sipp_errors" + tag + ".log");
        m_runs.push_back(std::make_unique<CPeerProcess>());
        for (int attempt = 0; attempt < 3; attempt++) {
            if (ownMedia)
                mediaPort = FreeEvenUdpRun(4);
            const uint16_t control = FreeUdpPort();
            std::vector<std::string> argv = {kSipp,
                                             scenario[0],
                                             scenario[1],
                                             "-i",
                                             "127.0.0.1",
                                             "-mi",
                                             "127.0.0.1",
                                             "-p",
                                             std::to_string(port),
                                             "-mp",
                                             std::to_string(mediaPort),
                                             "-cp",
                                             std::to_string(control),
                                             "-m",
                                             "1",
                                             "-nostdin",
                                             "-timeout",
                                             "90s",
                                             "-trace_err",
                                             "-error_file",
                                             errors,
                                             "-trace_msg",
                                             "-message_file",
                                             m_dir.File("sipp_msg" + tag + ".log")};
            argv.insert(argv.end(), extra.begin(), extra.end());
            CPeerProcess& run = *m_runs.back();
            WriteFile(errors, "");
            if (!run.Start(argv, m_dir.File("sipp" + tag + ".out"), m_dir.Path()))
                return nullptr;
            // sipp binds its SIP port, its media ports and then its control port before it reads
            // anything; a port it cannot bind ends it with an error.
            const uint64_t begin = ZVMonotonicMs();
            bool failed = false;
            while (ZVIsUdpPortFree(control, "127.0.0.1") && ZVMonotonicMs() - begin < 10000) {
                if (ReadFile(errors).find("Unable to bind") != std::string::npos) {
                    failed = true;
                    break;
                }
                ZVSleep(20);
            }
            if (!failed)
                return &run;
            run.Stop(500);
        }
        return m_runs.back().get();
    }

public:
    // The messages sipp n exchanged so far.
    std::string Messages(size_t n) const { return ReadFile(m_dir.File("sipp_msg" + std::to_string(n) + ".log")); }
    size_t Count() const { return m_runs.size(); }
    void StopAll(int graceMs = 500)
    {
        for (auto& p : m_runs)
            p->Stop(graceMs);
    }
    // What every run printed, its errors and its messages.
    std::string Logs() const
    {
        std::string out;
        for (size_t i = 0; i < m_runs.size(); i++) {
            const std::string n = std::to_string(i);
            out += "\nsipp " + n + ":\n" + ReadFile(m_dir.File("sipp" + n + ".out")) +
                   ReadFile(m_dir.File("sipp_errors" + n + ".log")) + Messages(i);
        }
        return out;
    }

private:
    const CTempDir& m_dir;
    std::vector<std::unique_ptr<CPeerProcess>> m_runs;
};

// kamailio on a loopback port, its location table read with kamcmd through the ctl socket.
class CKamailio {
public:
    static constexpr const char* kKamailio = "/usr/sbin/kamailio";
    static constexpr const char* kKamcmd = "/usr/sbin/kamcmd";

    static bool Installed() { return HaveProgram(kKamailio) && HaveProgram(kKamcmd); }

    explicit CKamailio(const CTempDir& dir) : m_dir(dir) {}
    ~CKamailio() { Stop(); }

    // Writes the configuration at configPath with @PORT@, @CTL@ and each of fill replaced, starts
    // kamailio and waits until its control socket answers: with its location table, or when
    // withLocation is false (a configuration without a registrar), with its uptime. A port found
    // free can be taken by another test before kamailio binds it: kamailio then ends at once, and
    // it starts again on another port.
    bool Start(const std::string& configPath, const std::vector<std::pair<std::string, std::string>>& fill = {},
               bool withLocation = true)
    {
        for (int attempt = 0; attempt < 3; attempt++) {
            bool ended = false;
            if (StartOnce(configPath, fill, withLocation, &ended))
                return true;
            if (!ended)
                return false;
        }
        return false;
    }
    bool StartOnce(const std::string& configPath, const std::vector<std::pair<std::string, std::string>>& fill,
                   bool withLocation, bool* ended)
    {
        m_port = FreeUdpPort();
        m_ctl = m_dir.File("kamailio_ctl");
        std::string cfg = ReadFile(configPath);
        if (cfg.empty())
            return false;
        std::vector<std::pair<std::string, std::string>> all = {{"@PORT@", std::to_string(m_port)}, {"@CTL@", m_ctl}};
        all.insert(all.end(), fill.begin(), fill.end());
        for (const auto& [mark, value] : all)
            for (size_t at; (at = cfg.find(mark)) != std::string::npos;)
                cfg.replace(at, mark.size(), value);
        const std::string name = configPath.substr(configPath.rfind('/') + 1);
        if (!WriteFile(m_dir.File(name), cfg))
            return false;
        if (!m_process.Start({kKamailio, "-f", m_dir.File(name), "-DD", "-E", "-Y", m_dir.Path(), "-w", m_dir.Path()},
                             m_dir.File("kamailio.out"), m_dir.Path()))
            return false;
        const uint64_t begin = ZVMonotonicMs();
        while (withLocation ? Dump().find("Domain: location") == std::string::npos
                            : Command("core.uptime").find("uptime") == std::string::npos) {
            if (m_process.Wait(0) >= 0) {
                *ended = true;
                return false;
            }
            if (ZVMonotonicMs() - begin > 20000)
                return false;
            ZVSleep(100);
        }
        return true;
    }
    // kamcmd's ul.dump; empty when it failed.
    std::string Dump() const { return Command("ul.dump"); }
    // What kamcmd printed for command; empty when it failed.
    std::string Command(const std::string& command) const
    {
        CPeerProcess cmd;
        const std::string out = m_dir.File("kamcmd.txt");
        if (!cmd.Start({kKamcmd, "-s", "unix:" + m_ctl, command}, out, m_dir.Path()))
            return "";
        if (cmd.Wait(10000) != 0)
            return "";
        return ReadFile(out);
    }
    // Waits until the location table holds text (true) or ms passed.
    bool WaitForContact(const std::string& text, int ms = 20000) const
    {
        const uint64_t begin = ZVMonotonicMs();
        while (Dump().find(text) == std::string::npos) {
            if (ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
            ZVSleep(100);
        }
        return true;
    }
    std::string Log() const { return ReadFile(m_dir.File("kamailio.out")); }
    void Stop(int graceMs = 5000) { m_process.Stop(graceMs); }
    uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_process.Pid(); }
    const std::string& ControlSocket() const { return m_ctl; }

private:
    const CTempDir& m_dir;
    CPeerProcess m_process;
    uint16_t m_port = 0;
    std::string m_ctl;
};

}  // namespace ZVPeer
