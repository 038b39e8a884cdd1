// A small HTTP/1.1 server for tests: loopback, a port chosen by the system, one connection at a
// time, canned answers by path.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class CTestHttpServer {
public:
    enum Mode {
        kNormal,      // status line, Content-Length, the whole body
        kCloseEarly,  // announces the body, sends a tenth of it, closes
        kStall,       // reads the request and never answers (until the server stops)
        kNoLength,    // no Content-Length: the body ends when the connection closes
    };
    struct Answer {
        int status = 200;
        std::string body;
        Mode mode = kNormal;
    };

    ~CTestHttpServer() { Stop(); }

    bool Start()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_listen < 0)
            return false;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        if (bind(m_listen, (sockaddr*)&sa, sizeof(sa)) != 0 || listen(m_listen, 8) != 0 ||
            getsockname(m_listen, (sockaddr*)&sa, &len) != 0)
            return false;
        m_port = ntohs(sa.sin_port);
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_listen >= 0)
            close(m_listen);
        m_listen = -1;
    }

    void Set(const std::string& path, const Answer& a)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_answers[path] = a;
    }

    uint16_t Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    int Requests() const { return m_requests.load(); }

private:
    static const char* Reason(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

    bool WaitReadable(int fd)
    {
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            int rc = poll(&p, 1, 20);
            if (rc > 0)
                return true;
            if (rc < 0)
                return false;
        }
        return false;
    }

    static void SendAll(int fd, const std::string& data)
    {
        size_t off = 0;
        while (off < data.size()) {
            ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            off += (size_t)n;
        }
    }

    void Serve(int fd)
    {
        std::string request;
        char buf[2048];
        while (request.find("\r\n\r\n") == std::string::npos) {
            if (!WaitReadable(fd))
                return;
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n <= 0)
                return;
            request.append(buf, (size_t)n);
        }
        m_requests++;
        size_t sp1 = request.find(' ');
        size_t sp2 = request.find(' ', sp1 + 1);
        std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
        Answer a;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto it = m_answers.find(path);
            if (it == m_answers.end())
                a = Answer{404, "no such page", kNormal};
            else
                a = it->second;
        }
        if (a.mode == kStall) {
            while (!m_stop)
                usleep(10000);
            return;
        }
        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
        if (a.mode != kNoLength)
            head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        SendAll(fd, head);
        if (a.mode == kCloseEarly)
            SendAll(fd, a.body.substr(0, a.body.size() / 10));
        else
            SendAll(fd, a.body);
    }

    void Run()
    {
        while (!m_stop) {
            if (!WaitReadable(m_listen))
                return;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            Serve(fd);
            close(fd);
        }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, Answer> m_answers;
};
