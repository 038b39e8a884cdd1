// A configuration server for tests and for trying the front-end by hand: it listens on
// 127.0.0.1, checks what a client says, answers "registered|" and "configuration <text>|", and
// can misbehave in the ways a broken or hostile server does. It runs on a thread of its own.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

enum ZVFakeCfgMode {
    ZV_FAKECFG_NORMAL,
    ZV_FAKECFG_HALF,      // closes after half of the configuration
    ZV_FAKECFG_FLOOD,     // 10 MB without a "|"
    ZV_FAKECFG_SLOW,      // the configuration one byte at a time, 20 ms apart
    ZV_FAKECFG_JOINED,    // "registered|configuration ...|" in one write, after "Register"
    ZV_FAKECFG_REPEAT,    // the configuration again and again, 100 times a second
    ZV_FAKECFG_CLOSE,     // accepts and closes at once
    ZV_FAKECFG_SILENT,    // accepts and never answers
    ZV_FAKECFG_REFUSE,    // nothing listens on the port
    // A configuration holding "|" sent up to its first inner "|" and the rest 300 ms later, or
    // cut there by closing the connection:
    ZV_FAKECFG_SPLIT_PAUSE,
    ZV_FAKECFG_SPLIT_CLOSE,
    // Configurations of its own in place of the one given:
    ZV_FAKECFG_DOORS500,  // an account and 500 doors
    ZV_FAKECFG_BADNUMBERS,  // ports, door numbers and DTMF codes that are no numbers or too large
    ZV_FAKECFG_MISSING,   // doors without the account block, then a camera block cut to its name
};

// The configuration a mode serves in place of the given one; the given one for the other modes.
std::string ZVFakeCfgConfiguration(ZVFakeCfgMode mode, const std::string& given);

// The mode's name as the tool takes it ("normal", "half", ...); false for an unknown name.
bool ZVFakeCfgModeByName(const std::string& name, ZVFakeCfgMode* mode);

class CFakeConfigServer {
public:
    // port 0: a free one. The configuration text goes after "configuration ".
    CFakeConfigServer(ZVFakeCfgMode mode, std::string configuration, uint16_t port = 0);
    ~CFakeConfigServer();
    // false when the port cannot be had.
    bool Start();
    void Stop();
    uint16_t Port() const { return m_port; }

    // Each message received, without its "|", in order over all connections.
    std::vector<std::string> Messages() const;
    int Connections() const { return m_connections; }
    int ConfigurationsSent() const { return m_configurations; }
    // Wire faults found: the first write not "RemoteName <host>||Register PC<GUID> <host>|", a
    // request with another identifier or host.
    std::vector<std::string> Faults() const;
    // Called with each message (the tool prints them).
    void OnMessage(std::function<void(const std::string&)> print) { m_print = std::move(print); }

private:
    void Run();
    void Serve(int fd);
    bool SendAll(int fd, const std::string& data);
    void Record(const std::string& message);
    void Fault(const std::string& text);

    ZVFakeCfgMode m_mode;
    std::string m_configuration;
    uint16_t m_port;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_configurations{0};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages;
    std::vector<std::string> m_faults;
    std::function<void(const std::string&)> m_print;
};
