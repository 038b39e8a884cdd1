/*
 * Plays the server side on a loopback socket: Start binds the port and starts one thread, Run
 * accepts connections there and hands them one after another to Serve, and Serve cuts the incoming
 * bytes at "|" into messages, checks them and answers as the mode says. Answers go out through
 * SendAll; when sending fails or a mode wants the connection cut, Serve returns and Run closes the
 * socket. The recorded messages and faults are shared with the test's thread under m_mutex, while
 * the counters and m_stop are atomic. OnMessage belongs before Start, because the thread reads
 * m_print without the lock.
 */
#include "FakeConfigServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "config_text_builder.h"

// The comparison is exact, capitals included; an unknown name leaves *mode as it was.
bool ZVFakeCfgModeByName(const std::string& name, ZVFakeCfgMode* mode)
{
    static const struct {
        const char* name;
        ZVFakeCfgMode mode;
    } modes[] = {{"normal", ZV_FAKECFG_NORMAL}, {"half", ZV_FAKECFG_HALF},     {"flood", ZV_FAKECFG_FLOOD},
                 {"slow", ZV_FAKECFG_SLOW},     {"joined", ZV_FAKECFG_JOINED}, {"repeat", ZV_FAKECFG_REPEAT},
                 {"close", ZV_FAKECFG_CLOSE},   {"silent", ZV_FAKECFG_SILENT}, {"refuse", ZV_FAKECFG_REFUSE},
                 {"splitpause", ZV_FAKECFG_SPLIT_PAUSE}, {"splitclose", ZV_FAKECFG_SPLIT_CLOSE},
                 {"doors500", ZV_FAKECFG_DOORS500}, {"badnumbers", ZV_FAKECFG_BADNUMBERS},
                 {"missing", ZV_FAKECFG_MISSING}};
    for (const auto& m : modes)
        if (name == m.name) {
            *mode = m.mode;
            return true;
        }
    return false;
}

std::string ZVFakeCfgConfiguration(ZVFakeCfgMode mode, const std::string& given)
{
    const CConfigTextBuilder::Entry account{"SIPServerURL=pbx", "SIPServerPort=5070", "SIPUsername=100",
                                            "SIPPassword=pw"};
    switch (mode) {
    case ZV_FAKECFG_DOORS500: {
        std::vector<CConfigTextBuilder::Entry> doors;
        // Door 1 gets MSN 1001 and code 1, door 10 gets 1010 and 0, door 500 gets 1500 and 0: the
        // numbers are unique, the codes repeat every ten doors.
        for (int i = 1; i <= 500; i++)
            doors.push_back({"DoorName=Door " + std::to_string(i), "MSN=" + std::to_string(1000 + i),
                             "OpenDoorDTMF=" + std::to_string(i % 10)});
        return CConfigTextBuilder().Sip(account).Block(doors).Text();
    }
    case ZV_FAKECFG_BADNUMBERS:
        // Twenty nines exceed even an unsigned 64-bit integer (about 1.8e19); the other values are
        // a negative number, a digit followed by a letter, a "#" and an empty text.
        return CConfigTextBuilder()
            .Sip({"SIPServerURL=pbx", "SIPServerPort=99999999999999999999", "SIPUsername=100"})
            .Block({{"DoorName=Gate", "MSN=-17", "AnswerDoorDTMF=1x"},
                    {"DoorName=Big", "MSN=99999999999999999999", "OpenDoorDTMF=#"},
                    {"DoorName=Empty", "MSN="}})
            .Text();
    case ZV_FAKECFG_MISSING:
        return CConfigTextBuilder().Block({{"DoorName=Gate", "MSN=17"}}).Raw("CameraName=Front").Text();
    default:
        return given;
    }
}

CFakeConfigServer::CFakeConfigServer(ZVFakeCfgMode mode, std::string configuration, uint16_t port)
    : m_mode(mode), m_configuration(ZVFakeCfgConfiguration(mode, configuration)), m_port(port)
{
}

CFakeConfigServer::~CFakeConfigServer() { Stop(); }

bool CFakeConfigServer::Start()
{
    m_listen = socket(AF_INET, SOCK_STREAM, 0);
    if (m_listen < 0)
        return false;
    int on = 1;
    // Lets a fixed port be bound again while connections of an earlier run still linger in
    // TIME_WAIT.
    setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_port);
    socklen_t len = sizeof(addr);
    // With port 0 the system picks a free port at bind; getsockname reads it back into addr, so
    // that Port() gives the real one once Start has returned.
    if (bind(m_listen, (sockaddr*)&addr, sizeof(addr)) != 0 || getsockname(m_listen, (sockaddr*)&addr, &len) != 0) {
        close(m_listen);
        m_listen = -1;
        return false;
    }
    m_port = ntohs(addr.sin_port);
    // Bound but not listening: a connection attempt is refused, and the port stays ours.
    if (m_mode != ZV_FAKECFG_REFUSE && listen(m_listen, 8) != 0) {
        close(m_listen);
        m_listen = -1;
        return false;
    }
    // Started last, when m_listen and m_port are final: the thread reads m_listen without a lock.
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The thread is joined before the socket is closed, since Run polls that descriptor. A second
// call, such as the destructor's after an explicit Stop, finds nothing to join or close. m_stop
// stays set, so one object serves one run.
void CFakeConfigServer::Stop()
{
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
}

std::vector<std::string> CFakeConfigServer::Messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<std::string> CFakeConfigServer::Faults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

void CFakeConfigServer::Record(const std::string& message)
{
    {
        // The lock ends before m_print is called, so the callback may itself call Messages() or
        // Faults() without a deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(message);
    }
    if (m_print)
        m_print(message);
}

void CFakeConfigServer::Fault(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults.push_back(text);
}

void CFakeConfigServer::Run()
{
    while (!m_stop) {
        // The 20 ms limit lets the loop look at m_stop even when no client comes. In the refuse
        // mode the socket does not listen, so the thread only sleeps until it is stopped.
        pollfd p{m_listen, POLLIN, 0};
        if (m_mode == ZV_FAKECFG_REFUSE || poll(&p, 1, 20) <= 0) {
            if (m_mode == ZV_FAKECFG_REFUSE)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        int fd = accept(m_listen, nullptr, nullptr);
        if (fd < 0)
            continue;
        m_connections++;
        if (m_mode != ZV_FAKECFG_CLOSE)
            Serve(fd);
        close(fd);
    }
}

// Repeats send until all the data is out, as one call may take only a part of it. False means a
// failed connection or a stop before the last byte.
bool CFakeConfigServer::SendAll(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size() && !m_stop) {
        // MSG_NOSIGNAL turns a write to a connection the client has closed into an error; without
        // it SIGPIPE would end the whole test process.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 20);
            continue;
        }
        return false;
    }
    return done == data.size();
}

static void Pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void CFakeConfigServer::Serve(int fd)
{
    std::string in;
    bool first = true;
    std::string guid, host;
    const std::string configuration = "configuration " + m_configuration + "|";
    auto sendConfiguration = [&]() -> bool {
        // Counted before anything is sent, so configurations that are cut short count too.
        m_configurations++;
        switch (m_mode) {
        case ZV_FAKECFG_HALF:
            // The false makes Serve return and the connection close; the pause gives the client
            // time to read the half first.
            SendAll(fd, configuration.substr(0, configuration.size() / 2));
            Pause(50);
            return false;
        case ZV_FAKECFG_FLOOD: {
            const std::string block(1 << 16, 'x');
            SendAll(fd, "configuration ");
            // 160 blocks of 65536 bytes make 10485760 bytes after the opening word.
            for (int i = 0; i < 160 && !m_stop; i++)
                if (!SendAll(fd, block))
                    return false;
            return true;
        }
        case ZV_FAKECFG_SPLIT_PAUSE:
        case ZV_FAKECFG_SPLIT_CLOSE: {
            // The last "|" is the terminator. For "configuration a|b|" the first part is
            // "configuration a|" and the rest "b|"; for "configuration a|" the first "|" is
            // already the end, so the text goes out whole in both split modes.
            const size_t bar = configuration.find('|');
            if (bar + 1 >= configuration.size())
                return SendAll(fd, configuration);
            if (!SendAll(fd, configuration.substr(0, bar + 1)))
                return false;
            if (m_mode == ZV_FAKECFG_SPLIT_CLOSE)
                return false;
            Pause(300);
            return SendAll(fd, configuration.substr(bar + 1));
        }
        case ZV_FAKECFG_SLOW:
            for (char c : configuration) {
                if (m_stop || !SendAll(fd, std::string(1, c)))
                    return false;
                Pause(20);
            }
            return true;
        default:
            return SendAll(fd, configuration);
        }
    };
    while (!m_stop) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, m_mode == ZV_FAKECFG_REPEAT ? 10 : 20);
        if (ready == 0) {
            // A quiet 10 ms is the signal to send again, but only after a first configuration has
            // gone out.
            if (m_mode == ZV_FAKECFG_REPEAT && m_configurations > 0 && !sendConfiguration())
                return;
            continue;
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n <= 0)
            return;
        std::string chunk(buf, (size_t)n);
        if (first) {
            first = false;
            // The client's first write holds its name and its registration together.
            const size_t a = chunk.find("||Register PC");
            const size_t space = a == std::string::npos ? a : chunk.find(' ', a + 13);
            if (chunk.rfind("RemoteName ", 0) != 0 || a == std::string::npos || space == std::string::npos ||
                chunk.back() != '|') {
                Fault("first write: " + chunk);
            } else {
                host = chunk.substr(11, a - 11);
                guid = chunk.substr(a + 13, space - a - 13);
                if (chunk.substr(space + 1) != host + "|" || guid.size() != 36)
                    Fault("first write: " + chunk);
            }
        }
        in += chunk;
        // One read may hold several messages or a part of one; the unfinished tail stays in the
        // buffer for the next read. The first write gives three messages, the middle one empty
        // because of its "||".
        for (size_t bar; (bar = in.find('|')) != std::string::npos;) {
            const std::string message = in.substr(0, bar);
            in.erase(0, bar + 1);
            Record(message);
            if (message.rfind("Register PC", 0) == 0) {
                if (m_mode == ZV_FAKECFG_SILENT)
                    continue;
                if (m_mode == ZV_FAKECFG_JOINED) {
                    // The configuration has gone out with the registration here, so the later
                    // request is still checked but gets no second answer.
                    m_configurations++;
                    if (!SendAll(fd, "registered|" + configuration))
                        return;
                } else if (!SendAll(fd, "registered|")) {
                    return;
                }
            } else if (message.rfind("configurationa PC", 0) == 0) {
                if (message != "configurationa PC" + guid + " " + host)
                    Fault("request: " + message);
                if (m_mode == ZV_FAKECFG_JOINED)
                    continue;
                if (!sendConfiguration())
                    return;
            }
        }
    }
}
