// The engine program (zvapisrv) as a peer process: started with its settings on the command line,
// its log and output in the caller's temporary folder, its command and SIP ports read from the
// ready line it prints once the engine runs.
#pragma once
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "peer_util.h"
#include "zvtick.h"

namespace ZVPeer {

// The engine program the build made, where the build names it (empty otherwise: callers skip).
#ifdef ZV_ZVAPISRV_PATH
inline const char* const kEngineProgramPath = ZV_ZVAPISRV_PATH;
#else
inline const char* const kEngineProgramPath = "";
#endif

class CEngineProgram {
public:
    // name tells apart the files of several programs in one folder.
    CEngineProgram(const CTempDir& dir, std::string name) : m_dir(dir), m_name(std::move(name)) {}
    ~CEngineProgram() { Stop(); }

    // Starts path with "--set KEY=VALUE" for each setting (after the ones every test wants: both
    // ports chosen by the system, the log in the folder) and waits up to ms for its ready line;
    // false when the program ended or stayed silent.
    bool Start(const std::string& path, const std::vector<std::pair<std::string, std::string>>& settings,
               int ms = 30000)
    {
        std::vector<std::string> argv = {path};
        std::vector<std::pair<std::string, std::string>> all = {
            {"zvsrv.net.port", "0"}, {"zvsrv.sip.ip.port", "0"}, {"zvsrv.log.filename", LogPath()},
            {"zvsrv.log.level", "4"}};
        all.insert(all.end(), settings.begin(), settings.end());
        for (const auto& [key, value] : all) {
            argv.push_back("--set");
            argv.push_back(key + "=" + value);
        }
        if (!m_process.Start(argv, OutputPath(), m_dir.Path()))
            return false;
        const uint64_t begin = ZVMonotonicMs();
        for (;;) {
            if (ParseReadyLine(Output()))
                return true;
            if (m_process.Wait(20) >= 0 || ZVMonotonicMs() - begin > (uint64_t)ms)
                return false;
        }
    }
    uint16_t CommandPort() const { return m_commandPort; }
    uint16_t SipPort() const { return m_sipPort; }
    int Channels() const { return m_channels; }
    pid_t Pid() const { return m_process.Pid(); }

    // SIGTERM and its exit status within ms; -1 when it still ran (then it is killed).
    int Terminate(int ms)
    {
        if (!m_process.Signal(SIGTERM))
            return -1;
        const int status = m_process.Wait(ms);
        if (status < 0)
            m_process.Stop(0);
        return status;
    }
    void Stop() { m_process.Stop(5000); }

    std::string Output() const { return ReadFile(OutputPath()); }
    std::string Log() const { return ReadFile(LogPath()); }
    std::string OutputPath() const { return m_dir.File(m_name + ".out"); }
    std::string LogPath() const { return m_dir.File(m_name + ".log"); }

private:
    // "zvapisrv ready: commands 127.0.0.1:P, SIP 127.0.0.1:S, channels N, log PATH"
    bool ParseReadyLine(const std::string& out)
    {
        const size_t at = out.find("zvapisrv ready: ");
        if (at == std::string::npos || out.find('\n', at) == std::string::npos)
            return false;
        unsigned command = 0, sip = 0;
        int channels = 0;
        if (sscanf(out.c_str() + at, "zvapisrv ready: commands 127.0.0.1:%u, SIP 127.0.0.1:%u, channels %d", &command,
                   &sip, &channels) != 3 ||
            command == 0 || command > 65535 || sip == 0 || sip > 65535)
            return false;
        m_commandPort = (uint16_t)command;
        m_sipPort = (uint16_t)sip;
        m_channels = channels;
        return true;
    }

    const CTempDir& m_dir;
    std::string m_name;
    CPeerProcess m_process;
    uint16_t m_commandPort = 0;
    uint16_t m_sipPort = 0;
    int m_channels = 0;
};

}  // namespace ZVPeer
