// The configuration server's client against a peer the test drives byte by byte: framing of what
// arrives (split, joined, cut, oversized), the send timer's one write, refused and repeated
// attempts on a manual clock, and ports above the 16-bit signed range.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "OndrelClient.h"
#include "frontend_test_util.h"

namespace {

// A listening socket on loopback and the one connection it accepted.
class CPeer {
public:
    explicit CPeer(uint16_t port = 0, bool listening = true, int backlog = 4)
    {
        m_listen = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        socklen_t len = sizeof(addr);
        if (bind(m_listen, (sockaddr*)&addr, sizeof(addr)) != 0 ||
            getsockname(m_listen, (sockaddr*)&addr, &len) != 0 || (listening && listen(m_listen, backlog) != 0)) {
            close(m_listen);
            m_listen = -1;
            return;
        }
        m_port = ntohs(addr.sin_port);
    }
    ~CPeer()
    {
        CloseConnection();
        if (m_listen >= 0)
            close(m_listen);
    }
    bool Ok() const { return m_listen >= 0; }
    uint16_t Port() const { return m_port; }
    bool Accept()
    {
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            return false;
        m_fd = accept(m_listen, nullptr, nullptr);
        return m_fd >= 0;
    }
    void Send(const std::string& data) { ASSERT_EQ(send(m_fd, data.data(), data.size(), MSG_NOSIGNAL), (ssize_t)data.size()); }
    // What arrived within ms, in one read.
    std::string Read(int ms = 0)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return std::string();
        char buf[65536];
        ssize_t n = recv(m_fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : std::string();
    }
    void CloseConnection()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_listen = -1;
    int m_fd = -1;
    uint16_t m_port = 0;
};

class CRecorder final : public CClientEvents {
public:
    void Message(const std::string& msg, const std::string&) override { events.push_back("M:" + msg); }
    void Notify(const std::string& str, const std::string&) override { events.push_back("N:" + str); }
    void HandleClientData(std::string data, const std::string&) override
    {
        events.push_back("D:" + data);
        data_.push_back(data);
    }
    std::vector<std::string> events;
    std::vector<std::string> data_;
};

class Client : public ::testing::Test {
protected:
    // Polls (real time, bounded) until done holds, the manual clock standing still.
    template <class F> bool PumpUntil(F done, int ms = 3000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            client.Poll(5);
        }
        return true;
    }
    void Advance(int64_t ms)
    {
        now += ms;
        client.Poll(0);
    }
    bool Has(const std::string& event) const
    {
        for (const std::string& e : rec.events)
            if (e == event)
                return true;
        return false;
    }
    // Connects to the peer and takes the first write (the name), with the send timer's tick.
    void ConnectTo(CPeer& peer)
    {
        ASSERT_TRUE(peer.Ok());
        ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), "Trelvane"));
        ASSERT_TRUE(peer.Accept());
        ASSERT_TRUE(PumpUntil([&] { return client.IsConnected(); }));
        Advance(CClient::SEND_INTERVAL_MS);
        ASSERT_EQ(peer.Read(2000), "RemoteName " + CClient::LocalHostName() + "||");
        rec.events.clear();
    }

    int64_t now = 1000;
    CRecorder rec;
    CClient client{rec, [this] { return now; }};
};

TEST_F(Client, ConnectsAndSendsQueuedMessagesInOneWriteAfterTheTick)
{
    CPeer peer;
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), "Trelvane"));
    ASSERT_TRUE(peer.Accept());
    ASSERT_TRUE(PumpUntil([&] { return client.IsConnected(); }));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"N:Initialize", "M:connected Server ", "N:Connected"}));
    EXPECT_EQ(client.GetHostName(), "127.0.0.1");
    EXPECT_EQ(client.GetHostPort(), peer.Port());
    EXPECT_EQ(client.State(), ZV_CLIENT_CONNECTED);

    EXPECT_TRUE(client.SendData("A"));
    now += 60;
    EXPECT_TRUE(client.SendData("B"));
    client.Poll(20);
    EXPECT_EQ(peer.Read(50), "");
    Advance(40);
    EXPECT_EQ(peer.Read(2000), "RemoteName " + CClient::LocalHostName() + "||A|B|");

    // Connecting again while connected keeps the connection but takes the new names.
    EXPECT_FALSE(client.Connect("127.0.0.2", 1234, "Other"));
    EXPECT_TRUE(client.IsConnected());
    EXPECT_EQ(client.GetHostName(), "127.0.0.2");
    EXPECT_EQ(client.GetHostPort(), 1234);
    EXPECT_EQ(client.ServerName(), "Other");
}

struct FramingCase {
    const char* name;
    std::vector<std::string> writes;  // each sent and received before the next
    std::vector<std::string> expected;
};

class Framing : public Client, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, MessagesAsTheServerMeantThem)
{
    CPeer peer;
    ConnectTo(peer);
    for (const std::string& write : GetParam().writes) {
        peer.Send(write);
        // Each write is read before the next is sent, so a split stays split on the way.
        PumpUntil([&] { return false; }, 60);
    }
    Advance(CClient::CONFIG_QUIET_MS);
    EXPECT_EQ(rec.data_, GetParam().expected);
    EXPECT_TRUE(client.IsConnected());
}

INSTANTIATE_TEST_SUITE_P(
    Client, Framing,
    ::testing::Values(FramingCase{"one", {"registered|"}, {"registered"}},
                      FramingCase{"two", {"a|b|"}, {"a", "b"}},
                      FramingCase{"empty_between", {"a||b|"}, {"a", "", "b"}},
                      FramingCase{"unended_waits", {"a||b"}, {"a", ""}},
                      FramingCase{"unended_ended_later", {"a||b", "|"}, {"a", "", "b"}},
                      FramingCase{"split_is_joined", {"regis", "tered|"}, {"registered"}},
                      FramingCase{"configuration_keeps_bars", {"configuration x|y|"}, {"configuration x|y"}},
                      FramingCase{"upper_case", {"CONFIGURATION x|y|"}, {"CONFIGURATION x|y"}},
                      FramingCase{"configuration_in_pieces", {"conf", "iguration a|", "b|"}, {"configuration a|b"}},
                      FramingCase{"joined_with_registered", {"registered|configuration t|"}, {"registered", "configuration t"}},
                      FramingCase{"short_not_config", {"co|n|"}, {"co", "n"}}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST_F(Client, ConfigurationWaitsForQuietAndACutOneIsDropped)
{
    CPeer peer;
    ConnectTo(peer);
    peer.Send("configuration a|");
    PumpUntil([&] { return false; }, 60);
    Advance(CClient::CONFIG_QUIET_MS - 1);
    EXPECT_TRUE(rec.data_.empty());
    // More arrives: the "|" was inside.
    peer.Send("b|");
    PumpUntil([&] { return false; }, 60);
    Advance(CClient::CONFIG_QUIET_MS - 1);
    EXPECT_TRUE(rec.data_.empty());
    Advance(1);
    EXPECT_EQ(rec.data_, (std::vector<std::string>{"configuration a|b"}));

    rec.events.clear();
    rec.data_.clear();
    peer.Send("configuration cut sho");
    PumpUntil([&] { return false; }, 60);
    peer.CloseConnection();
    ASSERT_TRUE(PumpUntil([&] { return Has("N:Closed"); }));
    EXPECT_TRUE(rec.data_.empty());
    EXPECT_TRUE(Has("M:connection closed by server"));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_FALSE(client.SendData("late"));
}

TEST_F(Client, ConfigurationEndedThenClosedIsWhole)
{
    CPeer peer;
    ConnectTo(peer);
    peer.Send("registered|configuration whole|");
    peer.CloseConnection();
    ASSERT_TRUE(PumpUntil([&] { return Has("N:Closed"); }));
    EXPECT_EQ(rec.data_, (std::vector<std::string>{"registered", "configuration whole"}));
}

// A configuration raised after its quiet time is continued by data that begins with no word of
// the server's messages: the joined text is raised again, as often as the server pauses.
TEST_F(Client, DataAfterAConfigurationContinuesItUnlessItBeginsAMessage)
{
    CPeer peer;
    ConnectTo(peer);
    auto send = [&](const std::string& data) {
        peer.Send(data);
        PumpUntil([&] { return false; }, 60);
    };
    send("configuration a|");
    Advance(CClient::CONFIG_QUIET_MS);
    send("b|c|");
    Advance(CClient::CONFIG_QUIET_MS);
    // Too short to tell at first: "re" may begin "registered".
    send("re");
    send("x|");
    Advance(CClient::CONFIG_QUIET_MS);
    send(" Registered|");
    send("d|");
    Advance(CClient::CONFIG_QUIET_MS);
    send("CONFIG e|");
    Advance(CClient::CONFIG_QUIET_MS);
    send("configuration f|");
    Advance(CClient::CONFIG_QUIET_MS);
    EXPECT_EQ(rec.data_, (std::vector<std::string>{"configuration a", "configuration a|b|c", "configuration a|b|c|rex",
                                                   " Registered", "d", "CONFIG e", "configuration f"}));
    EXPECT_TRUE(Has("M:configuration continued by 4 more bytes"));

    // Cut by the server's close: the continuation never comes, the piece stays raised once.
    rec.data_.clear();
    send("configuration g|");
    peer.CloseConnection();
    ASSERT_TRUE(PumpUntil([&] { return Has("N:Closed"); }));
    EXPECT_EQ(rec.data_, (std::vector<std::string>{"configuration g"}));
}

TEST_F(Client, OversizedMessageIsRefusedAndTheConnectionClosed)
{
    CPeer peer;
    ConnectTo(peer);
    const std::string block(1 << 16, 'x');
    size_t sent = 0;
    // The peer writes until the client gives up; nothing raised, one line.
    while (!Has("N:Closed") && sent < (4u << 20)) {
        peer.Send(block);
        sent += block.size();
        client.Poll(5);
    }
    ASSERT_TRUE(PumpUntil([&] { return Has("N:Closed"); }));
    EXPECT_TRUE(rec.data_.empty());
    size_t refusals = 0;
    for (const std::string& e : rec.events)
        refusals += e.find("refused") != std::string::npos;
    EXPECT_EQ(refusals, 1u);
    // The next attempt comes from the reconnect timer.
    EXPECT_EQ(client.State(), ZV_CLIENT_CLOSED);
}

TEST_F(Client, RefusedAttemptsRepeatFiveSecondsApartNeverTwoAtOnce)
{
    CPeer peer(0, false);
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(client.Connect("127.0.0.1", peer.Port(), "Trelvane"));
    ASSERT_TRUE(PumpUntil([&] { return Has("N:Closed"); }));
    EXPECT_EQ(rec.events, (std::vector<std::string>{"N:Initialize", "M:Connection refused (10061)", "N:Closed"}));

    // Ten minutes in steps of a second: one attempt every 5 s, each ended before the next.
    std::vector<int64_t> closedAt;
    const int64_t start = now;
    for (int step = 0; step < 600; step++) {
        const size_t seen = rec.events.size();
        Advance(1000);
        PumpUntil([&] { return client.State() != ZV_CLIENT_CONNECTING; }, 1000);
        for (size_t i = seen; i < rec.events.size(); i++)
            if (rec.events[i] == "N:Closed")
                closedAt.push_back(now);
    }
    ASSERT_EQ(closedAt.size(), 120u);
    for (size_t i = 0; i < closedAt.size(); i++)
        EXPECT_EQ(closedAt[i], start + 5000 * (int64_t)(i + 1));
}

TEST_F(Client, UnansweredAttemptTimesOutAndAPendingOneIsLeftAlone)
{
    // A listener whose queue is full leaves further attempts unanswered.
    CPeer full(0, true, 0);
    ASSERT_TRUE(full.Ok());
    std::vector<int> fillers;
    bool pending = false;
    for (int i = 0; i < 8 && !pending; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(full.Port());
        connect(fd, (sockaddr*)&addr, sizeof(addr));
        pollfd p{fd, POLLOUT, 0};
        pending = poll(&p, 1, 100) == 0;
    }
    if (!pending) {
        for (int fd : fillers)
            close(fd);
        GTEST_SKIP() << "the system answers every attempt";
    }
    ASSERT_TRUE(client.Connect("127.0.0.1", full.Port(), "Trelvane"));
    client.Poll(50);
    ASSERT_EQ(client.State(), ZV_CLIENT_CONNECTING);
    const SOCKET attempt = client.Socket();
    // Asked again while pending: the same attempt goes on.
    EXPECT_TRUE(client.Reconnect());
    EXPECT_EQ(client.Socket(), attempt);
    Advance(CClient::TIMEOUT_MS - 1);
    EXPECT_EQ(client.State(), ZV_CLIENT_CONNECTING);
    EXPECT_FALSE(Has("M:connection timeout"));
    Advance(1);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"N:Initialize", "M:connection timeout", "N:Closed"}));
    EXPECT_EQ(client.State(), ZV_CLIENT_CLOSED);
    Advance(CClient::RECONNECT_MS);
    EXPECT_EQ(client.State(), ZV_CLIENT_CONNECTING);
    for (int fd : fillers)
        close(fd);
}

TEST_F(Client, SilentServerKeepsTheConnection)
{
    CPeer silent;
    ASSERT_TRUE(silent.Ok());
    ASSERT_TRUE(client.Connect("127.0.0.1", silent.Port(), "Trelvane"));
    ASSERT_TRUE(PumpUntil([&] { return client.IsConnected(); }));
    // Connected and silent: ten minutes without a reconnect or a time-out.
    for (int step = 0; step < 120; step++)
        Advance(5000);
    EXPECT_TRUE(client.IsConnected());
    EXPECT_FALSE(Has("N:Closed"));
    EXPECT_FALSE(Has("M:connection timeout"));
}

TEST_F(Client, PortsOutsideTheRangeStartNothingAndHighPortsConnect)
{
    EXPECT_FALSE(client.Connect("127.0.0.1", 0, "x"));
    EXPECT_FALSE(client.Connect("127.0.0.1", 65536, "x"));
    EXPECT_FALSE(client.Connect("", 4500, "x"));
    EXPECT_EQ(client.State(), ZV_CLIENT_CLOSED);
    EXPECT_EQ(client.NextDue(), -1);

    // A port above 32767 (40000 when free).
    std::unique_ptr<CPeer> peer;
    for (uint16_t port = 40000; port < 40100 && !(peer && peer->Ok()); port++)
        peer = std::make_unique<CPeer>(port);
    ASSERT_TRUE(peer && peer->Ok());
    ASSERT_TRUE(client.Connect("127.0.0.1", peer->Port(), "x"));
    ASSERT_TRUE(peer->Accept());
    ASSERT_TRUE(PumpUntil([&] { return client.IsConnected(); }));
    EXPECT_EQ(client.GetHostPort(), peer->Port());
}

TEST_F(Client, NameIsLookedUpAndAnUnknownNameGivesAnErrorAndReconnects)
{
    CPeer peer;
    ASSERT_TRUE(peer.Ok());
    ASSERT_TRUE(client.Connect("localhost", peer.Port(), "x"));
    // The look-up's answer is taken by the loop, which then connects.
    ASSERT_TRUE(PumpUntil([&] { return client.IsConnected(); }));
    ASSERT_TRUE(peer.Accept());

    CRecorder rec2;
    int64_t t = 0;
    CClient other(rec2, [&] { return t; });
    ASSERT_TRUE(other.Connect("no-such-host.invalid", 4500, "x"));
    // A second Connect while the look-up runs starts no second attempt.
    ASSERT_TRUE(other.Reconnect());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (other.State() == ZV_CLIENT_CONNECTING && std::chrono::steady_clock::now() < end)
        other.Poll(5);
    EXPECT_EQ(other.State(), ZV_CLIENT_CLOSED);
    ASSERT_GE(rec2.events.size(), 3u);
    EXPECT_NE(rec2.events[1].find("(1100"), std::string::npos) << rec2.events[1];
    EXPECT_EQ(rec2.events.back(), "N:Closed");
}

// A write the system cannot take for want of buffers leaves the connection up ("Connected" again)
// and the bytes waiting; a reset connection is lost and tried again.
TEST_F(Client, ErrorWhileStillConnectedKeepsTheConnectionAndTheData)
{
    CPeer peer;
    ConnectTo(peer);
    ASSERT_TRUE(client.SendData("kept"));
    ZVSockFailNextSends(1, WSAENOBUFS);
    Advance(CClient::SEND_INTERVAL_MS);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"M:" + ZVClientErrorText(WSAENOBUFS) + " (10055)", "N:Connected"}));
    EXPECT_TRUE(client.IsConnected());
    std::string got;
    ASSERT_TRUE(PumpUntil([&] { return (got += peer.Read(5)) == "kept|"; })) << got;

    rec.events.clear();
    ASSERT_TRUE(client.SendData("lost"));
    ZVSockFailNextSends(1, WSAECONNRESET);
    Advance(CClient::SEND_INTERVAL_MS);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"M:" + ZVClientErrorText(WSAECONNRESET) + " (10054)", "N:Closed"}));
    EXPECT_FALSE(client.IsConnected());
    Advance(CClient::RECONNECT_MS);
    EXPECT_EQ(client.State(), ZV_CLIENT_CONNECTING);
}

// Connecting by name: the list's path comes from the start-up tool's setting, the name matches in
// any case; without a readable list one line says so, once, and nothing connects.
class ClientByName : public ZVFrontendTemp {
protected:
    CRecorder rec;
};

TEST_F(ClientByName, ListFromTheStartupSettingAndTheLineWhenItIsMissing)
{
    CPeer peer;
    ASSERT_TRUE(peer.Ok());
    const std::string list = folder + "/servers.txt";
    std::ofstream(list) << "' servers\nother\t10.0.0.9 4000\noffice\t\t127.0.0.1  " << peer.Port() << " start now\n";
    ASSERT_TRUE(SaveSetting("Pelkoast", "Startup", "ConfigurationFile", list));
    {
        CClient client(rec);
        EXPECT_FALSE(client.ConnectToServer("nowhere"));
        EXPECT_TRUE(client.ConnectToServer("OFFICE"));
        EXPECT_EQ(client.ServerName(), "office");
        ASSERT_TRUE(peer.Accept());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!client.IsConnected() && std::chrono::steady_clock::now() < end)
            client.Poll(5);
        EXPECT_EQ(client.GetHostPort(), peer.Port());
        EXPECT_EQ(client.GetHostName(), "127.0.0.1");
    }
    for (const std::string& e : rec.events)
        EXPECT_EQ(e.find("Kestrin"), std::string::npos) << e;

    rec.events.clear();
    ASSERT_TRUE(SaveSetting("Pelkoast", "Startup", "ConfigurationFile", folder + "/none.txt"));
    CClient client(rec);
    EXPECT_FALSE(client.ConnectToServer("office"));
    EXPECT_FALSE(client.ConnectToServer("office"));
    EXPECT_EQ(rec.events,
              (std::vector<std::string>{"M:'Kestrin' may not have been started or configuration file is invalid."}));
    EXPECT_EQ(client.State(), ZV_CLIENT_CLOSED);
}

TEST_F(Client, CloseConnectionAndErrorText)
{
    EXPECT_TRUE(client.CloseConnection());
    CPeer peer;
    ConnectTo(peer);
    EXPECT_TRUE(client.CloseConnection());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"N:Closed"}));
    EXPECT_FALSE(client.IsConnected());
    EXPECT_EQ(client.GetHostName(), "");
    EXPECT_EQ(client.GetHostPort(), 0);
    EXPECT_EQ(ZVClientErrorText(WSAECONNREFUSED), "Connection refused");
}

}  // namespace
