// Around the command server in tests: a blocking loopback client that sends bytes and reads
// lines with generous limits, an executor table that records what ran, and a server object with
// a chosen number of channels.
#pragma once
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZVEventLines.h"
#include "ZVNetCmdTable.h"
#include "ZVServer.h"
#include "zvtick.h"

namespace ZVCmdTest {

// Waits for a condition that another thread brings about; the limit only keeps a broken build
// from hanging.
inline bool WaitUntil(const std::function<bool()>& done, uint64_t limitMs = 20000)
{
    uint64_t end = ZVMonotonicMs() + limitMs;
    while (!done()) {
        if (ZVMonotonicMs() > end)
            return false;
        ZVSleep(2);
    }
    return true;
}

class CClient {
public:
    CClient() = default;
    // receiveBuffer: the kernel's receive buffer of the connection (0: the system's own).
    explicit CClient(uint16_t port, int receiveBuffer = 0) { Connect(port, receiveBuffer); }
    ~CClient() { Close(); }
    CClient(const CClient&) = delete;
    CClient& operator=(const CClient&) = delete;

    bool Connect(uint16_t port, int receiveBuffer = 0)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Before connect, so that the window offered is the small one.
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(m_fd, (sockaddr*)&a, sizeof(a)) == 0;
    }
    // Takes over a connected socket (one a test listener accepted).
    void Adopt(int fd)
    {
        Close();
        m_fd = fd;
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    int Fd() const { return m_fd; }
    bool Send(const std::string& s) { return Send(s.data(), s.size()); }
    bool Send(const char* p, size_t n)
    {
        while (n > 0) {
            ssize_t k = send(m_fd, p, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            p += k;
            n -= (size_t)k;
        }
        return true;
    }
    void ShutdownWrite() { shutdown(m_fd, SHUT_WR); }
    // Reads what arrives within ms; returns the bytes read, 0 at the end of the stream, -1 on
    // error or time-out.
    int ReadSome(int ms)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return -1;
        char buf[65536];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        if (n > 0)
            m_in.append(buf, (size_t)n);
        if (n == 0)
            m_eof = true;
        return (int)n;
    }
    // The next whole line (with its line feed), or "" when none came within ms.
    std::string ReadLine(int ms = 20000)
    {
        uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        for (;;) {
            size_t lf = m_in.find('\n');
            if (lf != std::string::npos) {
                std::string line = m_in.substr(0, lf + 1);
                m_in.erase(0, lf + 1);
                return line;
            }
            uint64_t now = ZVMonotonicMs();
            if (now >= end || m_eof)
                return "";
            if (ReadSome((int)(end - now)) <= 0 && !m_eof)
                continue;
        }
    }
    // Lines until one equal to want arrives; false when it does not within ms.
    bool WaitForLine(const std::string& want, int ms = 20000)
    {
        uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (ZVMonotonicMs() < end) {
            std::string line = ReadLine((int)(end - ZVMonotonicMs()));
            if (line == want)
                return true;
            if (line.empty() && m_eof)
                return false;
        }
        return false;
    }
    // true when the server closed the connection within ms (data before the end is kept).
    bool WaitForEnd(int ms = 20000)
    {
        uint64_t end = ZVMonotonicMs() + (uint64_t)ms;
        while (!m_eof && ZVMonotonicMs() < end) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char buf[65536];
            ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
            if (n > 0)
                m_in.append(buf, (size_t)n);
            else
                m_eof = true;  // the end, or a reset
        }
        return m_eof;
    }
    std::string& Input() { return m_in; }

private:
    int m_fd = -1;
    std::string m_in;
    bool m_eof = false;
};

// Records "Keyword arg arg ..." for every executor that ran; GetChanStatus answers as the
// engine does, with a Status line for its channel.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;

    static Recorder& The()
    {
        static Recorder r;
        return r;
    }
    void Add(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(s);
    }
    std::vector<std::string> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.clear();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
};

inline std::string Join(std::initializer_list<std::string> parts)
{
    std::string s;
    for (const std::string& p : parts) {
        if (!s.empty())
            s += '|';
        s += p;
    }
    return s;
}

inline std::string I(long v) { return std::to_string(v); }
inline std::string S(const char* v) { return v ? std::string(v) : std::string("(null)"); }

inline ZVNetCmdExecutors RecordingExecutors()
{
    ZVNetCmdExecutors x{};
    x.Make = [](int ch, const char* callee, const char* caller) { Recorder::The().Add(Join({"Make", I(ch), S(callee), S(caller)})); };
    x.MakeEx = [](int ch, const char* callee, const char* caller, const char* uri, const char* contact,
                  const char* authName, const char* authPassword, const char* destIp, int destPort) {
        Recorder::The().Add(Join({"MakeEx", I(ch), S(callee), S(caller), S(uri), S(contact), S(authName),
                                  S(authPassword), S(destIp), I(destPort)}));
    };
    x.Answer = [](int ch) { Recorder::The().Add(Join({"Answer", I(ch)})); };
    x.PlayAudio = [](int target, int ch, const char* file, int maxDigit, const char* termStr, int maxTime,
                     int beginByte) {
        Recorder::The().Add(Join({"PlayAudio", I(target), I(ch), S(file), I(maxDigit), S(termStr), I(maxTime), I(beginByte)}));
    };
    x.StopAudioEx = [](int target, int ch, int code, const char* desc) {
        Recorder::The().Add(Join({"StopAudioEx", I(target), I(ch), I(code), S(desc)}));
    };
    x.SetAudioFormat = [](int target, int ch, int code, int sample, int bit) {
        Recorder::The().Add(Join({"SetAudioFormat", I(target), I(ch), I(code), I(sample), I(bit)}));
    };
    x.GetAudioStatus = [](int target, int ch) { Recorder::The().Add(Join({"GetAudioStatus", I(target), I(ch)})); };
    x.HangUp = [](int ch, int code, const char* desc) { Recorder::The().Add(Join({"HangUp", I(ch), I(code), S(desc)})); };
    x.TransferEx = [](int ch, const char* callee, int ch1) { Recorder::The().Add(Join({"TransferEx", I(ch), S(callee), I(ch1)})); };
    x.DuplexConnect = [](int ch1, int ch2) { Recorder::The().Add(Join({"DuplexConnect", I(ch1), I(ch2)})); };
    x.RTPDuplexDisconnect = [](int ch1, int ch2) { Recorder::The().Add(Join({"RTPDuplexDisconnect", I(ch1), I(ch2)})); };
    x.EnableDTMF = [](int ch, int maxDigit, const char* termStr, int maxTime) {
        Recorder::The().Add(Join({"EnableDTMF", I(ch), I(maxDigit), S(termStr), I(maxTime)}));
    };
    x.GetChanStatus = [](int ch) {
        Recorder::The().Add(Join({"GetChanStatus", I(ch)}));
        char line[64];
        snprintf(line, sizeof(line), "Status CH %d|In 0\n", ch);
        ZV_EVT_Broadcast(ch, line);
    };
    x.GetStatus = [](int ch) {
        Recorder::The().Add(Join({"GetStatus", I(ch)}));
        ZV_EVT_Broadcast(-1, "Status Begin 0|End 7\n");
    };
    x.Handle = [](void* connection, int begin, int end) {
        Recorder::The().Add(Join({"Handle", connection ? "conn" : "none", I(begin), I(end)}));
    };
    x.StartMusicOnHold = [](int ch, const char* file, int random, int maxTime) {
        Recorder::The().Add(Join({"StartMusicOnHold", I(ch), S(file), I(random), I(maxTime)}));
    };
    x.SetChanInConference = [](int room, int ch, int add) {
        Recorder::The().Add(Join({"SetChanInConference", I(room), I(ch), I(add)}));
    };
    x.Redirect = [](int ch, const char* callee, const char* code, const char* text) {
        Recorder::The().Add(Join({"Redirect", I(ch), S(callee), S(code), S(text)}));
    };
    x.AddTone = [](int ch, int freq, int duration) { Recorder::The().Add(Join({"AddTone", I(ch), I(freq), I(duration)})); };
    x.StopVideo = [](int ch, int flag) { Recorder::The().Add(Join({"StopVideo", I(ch), I(flag)})); };
    return x;
}

// A server object that only tells how many channels there are.
class CCountServer : public CZVServer {
public:
    explicit CCountServer(int channels) : m_channels(channels) {}
    int GetChannelCount() override { return m_channels; }

private:
    int m_channels;
};

}  // namespace ZVCmdTest
