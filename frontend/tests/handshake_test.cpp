// The main window's side of the conversation with the configuration server: the words it
// understands, the identifier made once, the call buttons, and the steps of a configuration;
// then the whole exchange with our own configuration server, well-behaved and hostile.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "FakeConfigServer.h"
#include "OndrelClient.h"
#include "OndrelHandshake.h"
#include "OndrelMain.h"
#include "OndrelSettings.h"
#include "config_text_builder.h"
#include "frontend_test_util.h"

namespace {

class CHandshakeView final : public CQuietMainView {
public:
    void EnableCallButtons(bool enable) override { buttons.push_back(enable); }
    void RefreshButtons() override { steps.push_back("RefreshButtons"); }
    void RedrawCameraArea() override { steps.push_back("RedrawCameraArea"); }
    std::vector<bool> buttons;
    std::vector<std::string> steps;
};

class CSendingClient final : public CServerClient {
public:
    bool Connect(const std::string&, int, const std::string&) override { return true; }
    bool SendData(const std::string& data) override
    {
        sent.push_back(data);
        return true;
    }
    std::vector<std::string> sent;
};

TEST(ServerCommand, SplitTrimmedAndLowered)
{
    const struct {
        const char* data;
        const char* command;
        const char* rest;
    } cases[] = {
        {"registered", "registered", ""},
        {"REGISTERED", "registered", ""},
        {" registered ", "registered", ""},
        {"  configuration  t ", "configuration", "t"},
        {"registered\r\n", "registered", ""},
        {"registered\n", "registered\n", ""},
        {"configuration", "configuration", ""},
        {"Configuration  a b ", "configuration", "a b"},
        {"re\r\ngistered x", "registered", "x"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const ZVServerCommand m = ParseServerCommand(c.data);
        EXPECT_EQ(m.command, c.command) << c.data;
        EXPECT_EQ(m.rest, c.rest) << c.data;
    }
}

TEST(ServerCommand, PasswordsAreMaskedInTheLog)
{
    EXPECT_EQ(MaskForLog("configuration SIPServerURL=pbx;SIPPassword=s3cret;SIPUsername=1\x06"
                         "CameraName=a;CameraPassword=pw\x03"
                         "CameraName=b;camerapassword=\x06"),
              "configuration SIPServerURL=pbx;SIPPassword=***;SIPUsername=1\x06"
              "CameraName=a;CameraPassword=***\x03"
              "CameraName=b;camerapassword=\x06");
    EXPECT_EQ(MaskForLog("registered"), "registered");
    EXPECT_EQ(MaskForLog("configuration SIPPassword=se|cr|et;SIPServerURL=pbx"),
              "configuration SIPPassword=***;SIPServerURL=pbx");
}

class Handshake : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        auto owned = std::make_unique<CSendingClient>();
        client = owned.get();
        main = std::make_unique<CMainPresenter>(view, std::move(owned));
        main->SetPhone(&phone);
    }
    void TearDown() override
    {
        main.reset();
        ZVFrontendTemp::TearDown();
    }
    CHandshakeView view;
    CRecordingDispatch phone;
    CSendingClient* client = nullptr;
    std::unique_ptr<CMainPresenter> main;
};

TEST_F(Handshake, ConnectedRegistersWithOneIdentifierMadeOnce)
{
    ASSERT_EQ(GetSetting(ZV_GUID_APP, ZV_GUID_SECTION, ZV_GUID_KEY), "");
    main->StdClient_Notify("Initialize", "Trelvane");
    main->StdClient_Notify("connected", "Trelvane");
    EXPECT_TRUE(client->sent.empty());
    main->StdClient_Notify("Connected", "Trelvane");
    main->StdClient_HandleClientData("REGISTERED", "Trelvane");
    main->StdClient_HandleClientData(" registered ", "Trelvane");
    main->StdClient_HandleClientData("registered\r\n", "Trelvane");
    main->StdClient_HandleClientData("registered\n", "Trelvane");
    main->StdClient_Notify("Closed", "Trelvane");
    EXPECT_EQ(view.buttons, (std::vector<bool>{false, true, false}));

    const std::string guid = GetSetting(ZV_GUID_APP, ZV_GUID_SECTION, ZV_GUID_KEY);
    ASSERT_EQ(guid.size(), 36u);
    const std::string host = ZVComputerName();
    EXPECT_EQ(client->sent, (std::vector<std::string>{"Register PC" + guid + " " + host,
                                                      "configurationa PC" + guid + " " + host,
                                                      "configurationa PC" + guid + " " + host,
                                                      "configurationa PC" + guid + " " + host}));
    EXPECT_NE(main->Info().messages.Text().find("Ondrelfon: Connected\r\n"), std::string::npos);
    EXPECT_NE(main->Info().messages.Text().find("Ondrelfon Data: registered\\x0A\r\n"), std::string::npos);
}

TEST_F(Handshake, ConfigurationRunsItsStepsInOrderEvenWhenBare)
{
    main->StdClient_HandleClientData("configuration", "Trelvane");
    EXPECT_EQ(view.steps, (std::vector<std::string>{"RefreshButtons", "RedrawCameraArea"}));

    view.steps.clear();
    const std::string text = CConfigTextBuilder()
                                 .Sip({"SIPServerURL=pbx", "SIPUsername=100", "SIPPassword=topsecret"})
                                 .Block({{"DoorName=Gate", "MSN=17", "AnswerDoorDTMF=1"}})
                                 .Text();
    main->StdClient_HandleClientData("Configuration " + text, "Trelvane");
    EXPECT_EQ(view.steps, (std::vector<std::string>{"RefreshButtons", "RedrawCameraArea"}));
    EXPECT_EQ(main->Configuration().Doors()[1].MSN, "17");
    EXPECT_FALSE(phone.calls.empty());
    const std::string log = main->Info().messages.Text();
    EXPECT_EQ(log.find("topsecret"), std::string::npos);
    EXPECT_NE(log.find("Name=Gate"), std::string::npos);

    // Anything else is only logged.
    view.steps.clear();
    main->StdClient_HandleClientData("observe x", "Trelvane");
    EXPECT_TRUE(view.steps.empty());
}

// The presenter with the real client against the fake server, on a clock that runs with real time
// plus what the test adds.
class Exchange : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        main = std::make_unique<CMainPresenter>(view);
        main->SetPhone(&phone);
        auto owned = std::make_unique<CClient>(*main, [this] { return ZVClientSteadyMs() + offset; });
        client = owned.get();
        main->SetClient(std::move(owned));
    }
    void TearDown() override
    {
        main.reset();
        ZVFrontendTemp::TearDown();
    }
    // Runs the loop for ms of real time; the longest stretch between two turns of the loop, as a
    // 100 ms timer on the same loop would see it.
    // Turns the loop for ms; returns its longest turn, less the time this thread spent ready to run
    // while the machine's cores were busy with others: what the turn itself waited on or worked at.
    int64_t Run(int ms)
    {
        int64_t longest = 0;
        int64_t last = ZVClientSteadyMs();
        int64_t lastQueued = QueuedMs();
        const int64_t end = last + ms;
        while (ZVClientSteadyMs() < end) {
            client->Poll(20);
            const int64_t t = ZVClientSteadyMs(), queued = QueuedMs();
            longest = std::max(longest, (t - last) - (queued - lastQueued));
            last = t;
            lastQueued = queued;
        }
        return longest;
    }
    // The time this thread has spent runnable but waiting for a core (the scheduler's own count);
    // 0 where the system does not keep it.
    static int64_t QueuedMs()
    {
        std::ifstream stat("/proc/thread-self/schedstat");
        unsigned long long onCpuNs = 0, queuedNs = 0;
        if (!(stat >> onCpuNs >> queuedNs))
            return 0;
        return (int64_t)(queuedNs / 1000000);
    }
    size_t Applied() const
    {
        size_t n = 0;
        for (const std::string& s : view.steps)
            n += s == "RedrawCameraArea";
        return n;
    }
    static long ResidentKiB()
    {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stol(line.substr(6));
        return 0;
    }
    static std::string Text()
    {
        return CConfigTextBuilder()
            .Sip({"SIPServerURL=pbx", "SIPUsername=100", "SIPPassword=a"})
            .Block({{"DoorName=Gate", "MSN=17", "AnswerDoorDTMF=1"}})
            .Text();
    }

    int64_t offset = 0;
    CHandshakeView view;
    CRecordingDispatch phone;
    CClient* client = nullptr;
    std::unique_ptr<CMainPresenter> main;
};

TEST_F(Exchange, RegistersAppliesAndReconnectsAfterARestart)
{
    uint16_t port = 0;
    {
        CFakeConfigServer server(ZV_FAKECFG_NORMAL, Text());
        ASSERT_TRUE(server.Start());
        port = server.Port();
        ASSERT_TRUE(client->Connect("127.0.0.1", port, "Trelvane"));
        Run(600);
        EXPECT_EQ(Applied(), 1u);
        EXPECT_TRUE(server.Faults().empty()) << server.Faults()[0];
        const std::vector<std::string> got = server.Messages();
        ASSERT_EQ(got.size(), 4u);
        EXPECT_EQ(got[1], "");
        EXPECT_EQ(got[3].rfind("configurationa PC", 0), 0u);
        EXPECT_EQ(main->Configuration().Doors()[1].MSN, "17");
    }
    ASSERT_TRUE(client->State() == ZV_CLIENT_CLOSED || client->State() == ZV_CLIENT_CONNECTED);
    Run(100);
    EXPECT_FALSE(client->IsConnected());
    CFakeConfigServer again(ZV_FAKECFG_NORMAL, Text(), port);
    if (!again.Start())
        GTEST_SKIP() << "port taken meanwhile";
    offset += CClient::RECONNECT_MS;
    Run(600);
    EXPECT_TRUE(client->IsConnected());
    EXPECT_EQ(Applied(), 2u);
    EXPECT_EQ(again.Connections(), 1);
}

// A server that repeats its configuration faster than the quiet time is never heard out: the
// stream is one message until it is refused for its size.
struct HostileCase {
    const char* name;
    ZVFakeCfgMode mode;
    int runMs;
    size_t minApplied, maxApplied;
    const char* firstMSN;  // the first door's number once applied
};

class Hostile : public Exchange, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, NothingCutIsAppliedMemoryStaysBoundedAndTheLoopTurns)
{
    const HostileCase& c = GetParam();
    CFakeConfigServer server(c.mode, Text());
    ASSERT_TRUE(server.Start());
    const long before = ResidentKiB();
    ASSERT_TRUE(client->Connect("127.0.0.1", server.Port(), "Trelvane"));
    int64_t longest = Run(c.runMs);
    // A server that trickles its configuration is heard out once its last byte came: on a loaded
    // machine that can take longer than the run, so the loop goes on turning until then.
    for (const int64_t end = ZVClientSteadyMs() + 30000; Applied() < c.minApplied && ZVClientSteadyMs() < end;)
        longest = std::max(longest, Run(100));
    EXPECT_LT(longest, 300);
    EXPECT_GE(Applied(), c.minApplied);
    EXPECT_LE(Applied(), c.maxApplied);
    EXPECT_EQ(main->Configuration().Doors()[1].MSN, Applied() == 0 ? "" : c.firstMSN);
    EXPECT_LT(ResidentKiB() - before, 8 * 1024);
    server.Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, Hostile,
    ::testing::Values(HostileCase{"half", ZV_FAKECFG_HALF, 600, 0, 0, ""},
                      HostileCase{"flood", ZV_FAKECFG_FLOOD, 1500, 0, 0, ""},
                      HostileCase{"slow", ZV_FAKECFG_SLOW, 3500, 1, 1, "17"},
                      HostileCase{"joined", ZV_FAKECFG_JOINED, 600, 1, 1, "17"},
                      HostileCase{"repeat", ZV_FAKECFG_REPEAT, 1000, 0, 0, ""},
                      HostileCase{"close", ZV_FAKECFG_CLOSE, 400, 0, 0, ""},
                      HostileCase{"silent", ZV_FAKECFG_SILENT, 400, 0, 0, ""},
                      HostileCase{"refuse", ZV_FAKECFG_REFUSE, 400, 0, 0, ""},
                      HostileCase{"doors500", ZV_FAKECFG_DOORS500, 600, 1, 1, "1001"},
                      // A port out of range refuses the whole configuration: no door is taken.
                      HostileCase{"badnumbers", ZV_FAKECFG_BADNUMBERS, 600, 1, 1, ""},
                      HostileCase{"missing", ZV_FAKECFG_MISSING, 600, 1, 1, "17"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A password holding "|" in front of the server's name: the text cut at that "|" is an account
// without its server.
std::string SplitText(const std::string& password)
{
    return CConfigTextBuilder()
        .Sip({"SIPUsername=100", "SIPPassword=" + password, "SIPServerURL=pbx", "SIPServerPort=5070"})
        .Block({{"DoorName=Back", "MSN=19"}})
        .Text();
}

struct SplitCase {
    const char* name;
    ZVFakeCfgMode mode;
    std::vector<std::string> passwords;  // given to the control after the first configuration
    size_t restarts;
    const char* door;  // the first door's number afterwards
};

class Split : public Exchange, public ::testing::WithParamInterface<SplitCase> {};

// The control runs with a first account; the server then sends one whose password holds "|", cut
// at it by a pause longer than the quiet time or by its close. The pause's rest continues the
// configuration, which is applied whole; the cut one alone is refused and changes nothing.
TEST_P(Split, ACutConfigurationIsNeverAppliedAndItsContinuationIsJoined)
{
    const SplitCase& c = GetParam();
    main->StdClient_HandleClientData("configuration " + Text(), "Trelvane");
    main->OnPhoneReady(1);
    ASSERT_EQ(main->Configuration().Doors()[1].MSN, "17");
    phone.calls.clear();

    CFakeConfigServer server(c.mode, SplitText("se|cr|et"));
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(client->Connect("127.0.0.1", server.Port(), "Trelvane"));
    // Bounded by the real time the server takes: its pause and the quiet time after the rest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end && Applied() < (c.mode == ZV_FAKECFG_SPLIT_PAUSE ? 3u : 2u))
        Run(20);
    Run(300);

    std::vector<std::string> passwords;
    size_t restarts = 0;
    for (const ZVRecordedCall& call : phone.calls) {
        if (call.dispid == ZV_DISPID_SETCONFIGVALUE && call.args[0] == "\"zvsrv.sip.reg1.password\"")
            passwords.push_back(call.args[1]);
        restarts += call.dispid == ZV_DISPID_RESTART;
        EXPECT_NE(call.dispid, ZV_DISPID_START);
    }
    EXPECT_EQ(passwords, c.passwords);
    EXPECT_EQ(restarts, c.restarts);
    EXPECT_EQ(main->Configuration().Doors()[1].MSN, c.door);
    const std::string log = main->Info().messages.Text();
    EXPECT_NE(log.find("Configuration refused: the SIP block names no SIPServerURL"), std::string::npos) << log;
    // Neither piece of the password reaches the log.
    EXPECT_EQ(log.find("cr|et"), std::string::npos) << log;
    EXPECT_EQ(log.find("se|"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Exchange, Split,
    ::testing::Values(SplitCase{"pause", ZV_FAKECFG_SPLIT_PAUSE, {"\"se|cr|et\""}, 1, "19"},
                      SplitCase{"close", ZV_FAKECFG_SPLIT_CLOSE, {}, 0, "17"}),
    [](const ::testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

}  // namespace
