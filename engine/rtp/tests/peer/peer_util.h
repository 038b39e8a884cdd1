// What the peer tests need around a real program: start and stop it with a bounded life, free
// loopback ports found at run time, a temporary folder, G.711, WAV files and tone measurement.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZVPeer {

bool HaveProgram(const char* path);

// A child process with standard input from /dev/null (or from the file or FIFO stdinPath names)
// and its output into a log file.
class CPeerProcess {
public:
    ~CPeerProcess() { Stop(); }
    bool Start(const std::vector<std::string>& argv, const std::string& logPath, const std::string& cwd = "",
               const std::string& stdinPath = "");
    // Exit status when it ended within ms, -1 when it still runs.
    int Wait(int ms);
    // SIGTERM, then SIGKILL after graceMs; always reaps.
    void Stop(int graceMs = 2000);
    // Sends sig to the running process (Wait then reaps it); false when none runs.
    bool Signal(int sig);
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// A fresh folder under the temporary folder, removed with its files at destruction.
class CTempDir {
public:
    CTempDir();
    ~CTempDir();
    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A UDP port on loopback that was free a moment ago, outside the kernel's ephemeral range where it can.
uint16_t FreeUdpPort();
// First of count consecutive free UDP ports, the first even, outside the kernel's ephemeral range
// where it can.
uint16_t FreeEvenUdpRun(int count);
// A TCP port on loopback that was free a moment ago.
uint16_t FreeTcpPort();
// Waits up to ms for some process (a peer starting) to bind the UDP port, as the kernel's socket
// tables show it; nothing is bound here, so the peer's own bind is never raced.
bool WaitUdpPortBound(uint16_t port, int ms);

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text);
// Files in dir whose names end with suffix.
std::vector<std::string> FindFiles(const std::string& dir, const std::string& suffix);

uint8_t LinearToUlaw(int16_t sample);
int16_t UlawToLinear(uint8_t code);
int16_t AlawToLinear(uint8_t code);

// A sine of frequency at rmsDbfs (full scale = 32768, so a full-scale sine reads -3.01 dB).
std::vector<int16_t> MakeTone(double frequency, double rmsDbfs, double seconds, int rate = 8000);
bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate = 8000);
// 16-bit PCM or 8-bit G.711 (A-law, u-law) as 16-bit samples, the first channel of more; false
// for anything else.
bool ReadWav(const std::string& path, std::vector<int16_t>& samples, int& rate);

struct CToneMeasure {
    bool ok = false;
    double frequency = 0;  // Hz, from interpolated zero crossings
    double rmsDbfs = -200;
    size_t samples = 0;    // length of the steady part measured
};
// Measures the longest run of 20 ms blocks within 3 dB of the loudest, less two blocks at each
// end (fade-in, jitter-buffer start, packet-loss concealment).
CToneMeasure MeasureTone(const std::vector<int16_t>& samples, int rate = 8000);

// A thread of a process with the name top -H, ps -L and a debugger show for it.
struct CThreadName {
    pid_t tid = 0;
    std::string name;
};
// The threads of process pid (0: this process), read from /proc; empty when it is gone.
std::vector<CThreadName> ListThreads(pid_t pid = 0);
// The threads of pid, besides its main thread, that carry no name of their own: an empty name,
// or the main thread's (a thread inherits its creator's name until it is given one). Each as
// "tid name"; empty when every thread is named.
std::vector<std::string> UnnamedThreads(pid_t pid = 0);

// "RMS lev dB" of sox's stats for a file, or NaN.
double SoxRmsDb(const std::string& path);

}  // namespace ZVPeer
