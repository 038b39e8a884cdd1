// A SIP user agent written by hand for the server's tests: one UDP socket on loopback, messages
// as text, and readers of the texts that come back.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "zvtick.h"

namespace sipserver_test {

// A SIP user agent written by hand: one UDP socket on loopback, requests as text.
class RawUA {
public:
    explicit RawUA(const char* address = "127.0.0.1") : host(address)
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        socklen_t len = sizeof(sa);
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        timeval tv{0, 20000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~RawUA() { close(fd); }
    RawUA(const RawUA&) = delete;
    RawUA& operator=(const RawUA&) = delete;

    std::string Addr() const { return host + ":" + std::to_string(port); }
    void SendTo(uint16_t to, const std::string& text)
    {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(to);
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    // The next datagram whose first line begins with prefix (others are dropped); "" after ms.
    std::string Wait(const std::string& prefix, int ms = 5000)
    {
        const uint64_t begin = ZVMonotonicMs();
        while (ZVMonotonicMs() - begin < (uint64_t)ms) {
            char buffer[8192];
            sockaddr_in from{};
            socklen_t len = sizeof(from);
            ssize_t got = recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (got <= 0)
                continue;
            std::string text(buffer, (size_t)got);
            lastSourcePort = ntohs(from.sin_port);
            if (text.compare(0, prefix.size(), prefix) == 0)
                return text;
        }
        return "";
    }
    std::string host;
    int fd = -1;
    uint16_t port = 0;
    uint16_t lastSourcePort = 0;
};

// The value of a header (first one, name without regard to case); "" when absent.
inline std::string Header(const std::string& message, const std::string& name)
{
    size_t pos = 0;
    while ((pos = message.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(message.c_str() + pos, (name + ":").c_str(), name.size() + 1) == 0) {
            size_t start = pos + name.size() + 1;
            while (message[start] == ' ')
                start++;
            return message.substr(start, message.find("\r\n", start) - start);
        }
    }
    return "";
}

// A parameter of a challenge header, quoted or not.
inline std::string Param(const std::string& header, const std::string& name)
{
    size_t at = header.find(name + "=");
    if (at == std::string::npos)
        return "";
    at += name.size() + 1;
    if (header[at] == '"')
        return header.substr(at + 1, header.find('"', at + 1) - at - 1);
    size_t end = header.find_first_of(", ", at);
    return header.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

inline int StatusOf(const std::string& response) { return response.size() > 12 ? atoi(response.c_str() + 8) : 0; }

inline std::string Body(const std::string& message)
{
    size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? "" : message.substr(at + 4);
}

}  // namespace sipserver_test
