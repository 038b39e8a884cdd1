// The environment's start and stop on the test factory: the lines its client sends, the channel
// records, the refusals of Init (ports, a second call) and Shutdown's bounded wait for calls.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <ctime>

#include "ZVGlobals.h"
#include "ZVLogFile.h"
#include "ZVSIPEventHandler.h"
#include "ZVSIPMediaHooks.h"
#include "ZVSIPProxySite.h"
#include "ZVSocketUtil.h"
#include "apienv_fixture.h"

namespace envtest {
namespace {

// A socket of the given type bound on 127.0.0.1 at a free port (listening when TCP).
struct BoundSocket {
    // The port in the address is left at zero, so bind picks a free one and getsockname reads it
    // back. Holding the socket keeps that port taken until the destructor closes it.
    explicit BoundSocket(int type)
    {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr*)&a, sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        // Listening lets the kernel complete a connection without an accept, which is what
        // HasConnection can then see.
        if (type == SOCK_STREAM)
            listen(fd, 4);
    }
    ~BoundSocket() { close(fd); }
    bool HasConnection()
    {
        pollfd p{fd, POLLIN, 0};
        // A zero timeout makes this a look at the present state: a listening socket is readable
        // when a connection waits in its queue.
        return poll(&p, 1, 0) > 0;
    }
    int fd;
    uint16_t port;
};

// Follows one plain run: Init must bring up the server, the command port, the channel records and
// the receive hooks, and Shutdown must take each of them away again.
TEST_F(ApiEnv, StartsAndStopsWithChannelRecords)
{
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    EXPECT_EQ(env->GetInitError(), "");
    EXPECT_EQ(CZVAPIEnv::GetEnv(), env);
    ASSERT_NE(env->GetServer(), nullptr);
    EXPECT_NE(env->GetCommandPort(), 0);
    EXPECT_EQ(env->GetCommandPort(), ZV_NET_GetServerPort());
    EXPECT_EQ(std::string(env->GetLogPath()), logPath);
    // The last two numbers are the first and last channel: 0 and 1 for two channels. NoChannels
    // expects 0 and -1, an empty range.
    EXPECT_TRUE(Recorded("Handle|none|0|1"));
    EXPECT_TRUE(Recorded("GetRegStatus|0"));
    ASSERT_EQ(env->GetChannelCount(), 2);
    // -1 and 2 lie just outside the valid indexes 0 and 1; both give null rather than a
    // neighbouring record.
    EXPECT_EQ(env->GetChannel(-1), nullptr);
    EXPECT_EQ(env->GetChannel(2), nullptr);
    for (int i = 0; i < 2; i++) {
        ASSERT_NE(env->GetChannel(i), nullptr);
        EXPECT_EQ(env->GetChannel(i)->index, i);
        EXPECT_EQ(env->GetChannel(i)->environment, env);
    }
    EXPECT_NE(ZVSIPAPI::ZVSIPGetRecvHooks(), nullptr);

    EXPECT_TRUE(env->Shutdown());
    EXPECT_EQ(env->GetServer(), nullptr);
    EXPECT_EQ(env->GetChannel(0), nullptr);
    EXPECT_EQ(env->GetChannelCount(), 0);
    // Neither channel had a call, so Shutdown has nothing to hang up and sends no such line.
    EXPECT_EQ(CountRecorded("HangUp"), 0);
    EXPECT_EQ(ZVSIPAPI::ZVSIPGetRecvHooks(), nullptr);
    EXPECT_EQ(ZVGetObjectFactory(), nullptr);
}

TEST_F(ApiEnv, NoChannels)
{
    // The shape is read when the server is built, so it has to change before Init.
    omtest::g_shape.boards = 0;
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    EXPECT_TRUE(Recorded("Handle|none|0|-1"));
    EXPECT_EQ(env->GetChannelCount(), 0);
    EXPECT_EQ(env->GetChannel(0), nullptr);
    EXPECT_EQ(env->CountBusyChannels(), 0);
    const uint64_t start = ZVMonotonicMs();
    EXPECT_TRUE(env->Shutdown());
    // With no busy channel there is nothing to wait for; the 2000 ms bound leaves room for a slow
    // machine.
    EXPECT_LT(ZVMonotonicMs() - start, 2000u);
    EXPECT_EQ(CountRecorded("HangUp"), 0);
}

TEST_F(ApiEnv, RecordsFollowTheEventLines)
{
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    // Longer than the record can hold: of the 300 characters the first 254 are kept, and the rest
    // are cut without failing the call.
    const std::string longCaller(300, 'c');
    ZV_CLI_Make(1, "sip:bob@127.0.0.1", longCaller.c_str());
    // The command returns before its event line has been handled, so the test waits for the state
    // and reads the other fields after it.
    ASSERT_TRUE(WaitUntil([&] { return env->GetChannel(1)->state.load() == ZV_APICH_DIALING; }, 5000));
    ZVAPI_Channel* record = env->GetChannel(1);
    EXPECT_EQ(record->direction, 1);
    EXPECT_EQ(std::string(record->caller), std::string(254, 'c'));
    EXPECT_STREQ(record->callee, "sip:bob@127.0.0.1");
    EXPECT_GT(record->startTime, 0);
    EXPECT_EQ(env->CountBusyChannels(), 1);
    ZV_CLI_Answer(1);
    ASSERT_TRUE(WaitUntil([&] { return record->state.load() == ZV_APICH_CONNECTED; }, 5000));
    EXPECT_TRUE(record->wasConnected);
    // Not a call the engine's SIP classes made: no codec to tell.
    EXPECT_EQ(env->GetChannelCodec(1), -1);
    EXPECT_EQ(env->GetChannelCodec(0), -1);
    ZV_CLI_HangUp(1, 16, "done");
    ASSERT_TRUE(WaitUntil([&] { return record->state.load() == ZV_APICH_IDLE; }, 5000));
    // The idle event clears the call's fields, so anything wanted from a call must be read before
    // it ends.
    EXPECT_STREQ(record->caller, "");
    EXPECT_FALSE(record->wasConnected);
    EXPECT_EQ(env->CountBusyChannels(), 0);
}

// What another thread reads of a record: copies with the call of one event each, and an idle
// copy for an index without a record.
TEST_F(ApiEnv, ChannelCopiesHoldTheCallOfOneEvent)
{
    // Walks the copy through each stage: before Init, for bad arguments, through dialing,
    // connected and idle, and after Shutdown.
    Make();
    ZVAPIChannelCopy copy;
    // There are no records before Init, so the copy is refused.
    EXPECT_FALSE(env->GetChannelCopy(0, &copy));
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    EXPECT_FALSE(env->GetChannelCopy(0, nullptr));
    for (int index : {-1, 2, 1000}) {
        // The odd value 99 shows that a refused copy is still written: the state must come back
        // idle and the index -1, not what the caller left there.
        copy.state = 99;
        EXPECT_FALSE(env->GetChannelCopy(index, &copy)) << index;
        EXPECT_EQ(copy.state, ZV_APICH_IDLE);
        EXPECT_EQ(copy.index, -1);
    }
    ASSERT_TRUE(env->GetChannelCopy(1, &copy));
    EXPECT_EQ(copy.index, 1);
    EXPECT_EQ(copy.state, ZV_APICH_IDLE);

    const std::string longCaller(300, 'c');
    // Taken before the command is sent, so the start time cannot be earlier. Both are whole
    // seconds, hence the comparison allows them to be equal.
    const int64_t before = (int64_t)time(nullptr);
    ZV_CLI_Make(1, "sip:bob@127.0.0.1", longCaller.c_str());
    // The state is compared after a successful copy, so a refusal cannot pass for a match. Each
    // try takes a fresh copy, since an earlier one does not follow the channel.
    ASSERT_TRUE(WaitUntil([&] { return env->GetChannelCopy(1, &copy) && copy.state == ZV_APICH_DIALING; }, 5000));
    EXPECT_EQ(copy.direction, 1);
    EXPECT_EQ(std::string(copy.caller), std::string(254, 'c'));
    EXPECT_STREQ(copy.callee, "sip:bob@127.0.0.1");
    EXPECT_GE(copy.startTime, before);
    EXPECT_FALSE(copy.wasConnected);

    ZV_CLI_Answer(1);
    ASSERT_TRUE(WaitUntil([&] { return env->GetChannelCopy(1, &copy) && copy.state == ZV_APICH_CONNECTED; }, 5000));
    EXPECT_TRUE(copy.wasConnected);
    EXPECT_STREQ(copy.callee, "sip:bob@127.0.0.1");
    // Answering must keep the start time and callee of the dialing stage.
    EXPECT_GE(copy.startTime, before);
    EXPECT_LE(copy.startTime, (int64_t)time(nullptr));

    ZV_CLI_HangUp(1, 16, "done");
    ASSERT_TRUE(WaitUntil([&] { return env->GetChannelCopy(1, &copy) && copy.state == ZV_APICH_IDLE; }, 5000));
    EXPECT_STREQ(copy.caller, "");
    EXPECT_STREQ(copy.callee, "");
    EXPECT_EQ(copy.startTime, 0);
    EXPECT_FALSE(copy.wasConnected);

    EXPECT_TRUE(env->Shutdown());
    // Shutdown removes the records, so an index that was valid before is now refused like any bad
    // one.
    EXPECT_FALSE(env->GetChannelCopy(1, &copy));
    EXPECT_EQ(copy.index, -1);
}

TEST_F(ApiEnv, ShutdownHangsUpBusyChannelsAndWaitsForTheirEnd)
{
    Make();
    // The limit is set well above the 4000 ms checked below, so passing shows that the wait ended
    // with the call and not with the limit.
    env->SetShutdownWaitPerChannel(5000);
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    ZV_CLI_Make(0, "sip:bob@127.0.0.1", "alice");
    ASSERT_TRUE(WaitUntil([&] { return env->CountBusyChannels() == 1; }, 5000));
    const uint64_t start = ZVMonotonicMs();
    EXPECT_TRUE(env->Shutdown());
    // The call ended at the HangUp line: no need to wait out the limit.
    EXPECT_LT(ZVMonotonicMs() - start, 4000u);
    EXPECT_EQ(CountRecorded("HangUp|0|462|Ostrell SIP SDK Application Shutting Down"), 1);
    // Channel 1 had no call and must get no hang-up line.
    EXPECT_EQ(CountRecorded("HangUp|1"), 0);
}

// The counterpart of the test above: the hang-up is recorded but no Idle line comes, so both
// channels stay busy until the time runs out.
TEST_F(ApiEnv, CallThatNeverEndsIsWaitedForABoundedTime)
{
    g_hangUpEndsCall = false;
    Make();
    env->SetShutdownWaitPerChannel(300);
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    ZV_CLI_Make(0, "sip:bob@127.0.0.1", "alice");
    ZV_CLI_Make(1, "sip:carol@127.0.0.1", "alice");
    ASSERT_TRUE(WaitUntil([&] { return env->CountBusyChannels() == 2; }, 5000));
    const uint64_t start = ZVMonotonicMs();
    EXPECT_TRUE(env->Shutdown());
    const uint64_t spent = ZVMonotonicMs() - start;
    EXPECT_GE(spent, 600u);  // 2 channels x 300 ms
    EXPECT_LT(spent, 5000u);
    // One hang-up for each busy channel, and none repeated while Shutdown waits.
    EXPECT_EQ(CountRecorded("HangUp|"), 2);
}

TEST_F(ApiEnv, SecondInitIsRefused)
{
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    CZVServer* server = env->GetServer();
    // The refusal must leave the running engine alone: the server pointer and the command port
    // stay the same, while the error text tells the caller why.
    EXPECT_FALSE(env->Init());
    EXPECT_NE(env->GetInitError(), "");
    EXPECT_EQ(env->GetServer(), server);
    EXPECT_EQ(env->GetCommandPort(), ZV_NET_GetServerPort());
}

TEST_F(ApiEnv, CommandPortOutsideTheRangeFailsInit)
{
    struct Case {
        const char* port;
        const char* named;
    };
    // Each value would turn into a usable port if cut to 16 bits: 70000 becomes 4464, -1 becomes
    // 65535 and 65536 becomes 0, which asks for a free port. The range check therefore has to come
    // before any narrowing.
    for (const Case c : {Case{"70000", "70000"}, Case{"-1", "-1"}, Case{"65536", "65536"}}) {
        SCOPED_TRACE(c.port);
        Set("zvsrv.net.port", c.port);
        Make();
        EXPECT_FALSE(env->Init());
        ASSERT_TRUE(ZVGetLog() && ZVGetLog()->IsOpen());
        EXPECT_NE(env->GetInitError().find(c.named), std::string::npos) << env->GetInitError();
        EXPECT_EQ(ZV_NET_GetServerPort(), 0);
        EXPECT_FALSE(ZV_CLI_IsRunning());
        // Shutdown succeeds after a failed Init too, which lets an application clean up the same
        // way in both cases.
        EXPECT_TRUE(env->Shutdown());
        // The log Init opened is closed again, although the engine never ran.
        EXPECT_FALSE(ZVGetLog()->IsOpen());
        // Make overwrites env without freeing it, so each round has to delete its own environment.
        delete env;
        env = nullptr;
    }
}

TEST_F(ApiEnv, ShutdownAfterInitMadeNoServerClosesTheLog)
{
    Make();
    env->SetObjectMaker(omtest::Create, omtest::Destroy);  // makes no server
    EXPECT_FALSE(env->Init());
    EXPECT_EQ(env->GetServer(), nullptr);
    // The log is opened before the server is made, so this failure leaves it open for Shutdown to
    // close.
    ASSERT_TRUE(ZVGetLog() && ZVGetLog()->IsOpen());
    EXPECT_TRUE(env->Shutdown());
    EXPECT_FALSE(ZVGetLog()->IsOpen());
    EXPECT_EQ(ZVGetObjectFactory(), nullptr);
}

TEST_F(ApiEnv, LogNameTooLongForTheLogFailsInit)
{
    // The name alone has 300 characters, so it is too long whatever the temporary folder is. The
    // error must name the setting, as the user has to correct it there.
    const std::string name = ZVGetTempFolder() + std::string(300, 'l') + ".log";
    Set("zvsrv.log.filename", name.c_str());
    Make();
    EXPECT_FALSE(env->Init());
    EXPECT_NE(env->GetInitError().find("zvsrv.log.filename"), std::string::npos) << env->GetInitError();
    // Init stops at the log, before a server has been made.
    EXPECT_EQ(env->GetServer(), nullptr);
    EXPECT_TRUE(env->Shutdown());
}

TEST_F(ApiEnv, CommandPortInUseFailsInitWithoutTalkingToItsHolder)
{
    // A listening TCP socket plays the other program; it stays in scope to the end, so the port is
    // held all through Init.
    BoundSocket other(SOCK_STREAM);
    Set("zvsrv.net.port", std::to_string(other.port).c_str());
    Make();
    EXPECT_FALSE(env->Init());
    EXPECT_NE(env->GetInitError().find("127.0.0.1:" + std::to_string(other.port)), std::string::npos)
        << env->GetInitError();
    EXPECT_EQ(env->GetCommandPort(), 0);
    // An empty queue shows that the client did not connect to the foreign listener and so sent it
    // no commands.
    EXPECT_FALSE(other.HasConnection());
    EXPECT_FALSE(ZV_CLI_IsRunning());
}

TEST_F(ApiEnv, DestructionWithoutShutdownStopsTheClient)
{
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    ASSERT_TRUE(ZV_CLI_IsRunning());
    // The destructor must stop the client and withdraw the environment pointer and the receive
    // hooks, since they would otherwise lead to a deleted object.
    delete env;
    env = nullptr;
    EXPECT_FALSE(ZV_CLI_IsRunning());
    EXPECT_EQ(CZVAPIEnv::GetEnv(), nullptr);
    EXPECT_EQ(ZV_CLI_GetEnvironment(), nullptr);
    EXPECT_EQ(ZVSIPAPI::ZVSIPGetRecvHooks(), nullptr);
    // The engine itself was left running, as the application asked: stop it here.
    CZVServer* server = ZVGetServer();
    ASSERT_NE(server, nullptr);
    // TearDown skips an environment that is null, so the engine is taken down by hand. The order
    // matters: stop, destroy the objects, hand back the server while the factory is still set,
    // then clear the factory and the maker. The log closes last, so that the earlier steps can
    // still write to it.
    server->StopAll();
    server->DestroyAll();
    ZVFactoryDestroy(ZV_OBJ_SERVER, server);
    ZVSetObjectFactory(nullptr);
    ZVBindObjectMaker(nullptr, nullptr);
    ZVClearNetCmdServer();
    ZVLogClose();
}

TEST_F(ApiEnv, EngineHooksReachTheEnvironmentUntilShutdown)
{
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    ZVSIPPostNoAudio(1, nullptr);
    ZVSIPPostVoiceActivity(0, 1, 2, 0, nullptr);
    // The hooks queue their events and return, so the test waits until both have been delivered.
    ASSERT_TRUE(WaitUntil([&] { return env->Other().size() == 2; }, 5000));
    EXPECT_EQ(env->Other(), (std::vector<std::string>{"NoAudio|1|null", "Voice|0|1|2|0"}));
    EXPECT_TRUE(env->Shutdown());
    // Posted after Shutdown, this event must be dropped and not queued: ProcessEvents finds
    // nothing to deliver.
    ZVSIPPostNoAudio(1, nullptr);
    EXPECT_EQ(env->ProcessEvents(), 0);
}

TEST_F(ApiEnv, ProxySitesReachTheEnvironmentOnlyWhileItRuns)
{
    // Checks that no hooks remain from an earlier test, so those found after Init are this
    // environment's own.
    EXPECT_EQ(ZVSIPAPI::ZVSIPGetProxyHooks(), nullptr);
    Make();
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    const ZVSIPAPI::ZVSIPProxyHooks* hooks = ZVSIPAPI::ZVSIPGetProxyHooks();
    ASSERT_NE(hooks, nullptr);
    // The old text shows that the hook replaces the answer and does not append to it.
    std::string answer = "left over";
    // The environment's default sends every proxied call to a local channel.
    hooks->newCallSession(1, 7, nullptr, "alice", "sip:alice@a", 0, 0, 0, "10.0.0.1", 5062, 1, &answer);
    EXPECT_EQ(answer, "channel");
    env->routing = "sip:bob@10.0.0.2";
    hooks->newCallSession(1, 8, nullptr, "", "", 0, 0, 0, "", 0, 0, &answer);
    EXPECT_EQ(answer, "sip:bob@10.0.0.2");
    env->nullAnswer = true;
    hooks->newCallSession(1, 9, nullptr, "", "", 0, 0, 0, "", 0, 0, &answer);
    // A null answer becomes an empty string; the address from the call before must not remain, or
    // the call would be routed by a stale answer.
    EXPECT_EQ(answer, "");
    // Times travel as two 32-bit words.
    hooks->callOffered(2, 11, "f", "t", "u", "v", "", 0x100000005LL, 6, 3, 408, "Request Timeout");
    auto other = env->Other();
    // Three new calls and one offered call, the null-answered one included. There is no wait here
    // because these hooks call the environment directly and return when it has answered.
    ASSERT_EQ(other.size(), 4u);
    EXPECT_EQ(other[0], "NewCall|1|7|alice|sip:alice@a|10.0.0.1:5062|1");
    EXPECT_EQ(other[3], "Offered|2|11|f|t|u|v||5,1|6,0|3|408|Request Timeout");

    EXPECT_TRUE(env->Shutdown());
    EXPECT_EQ(ZVSIPAPI::ZVSIPGetProxyHooks(), nullptr);
}

// The engine's own SIP server, small, on the loopback address.
class ApiEnvSip : public ApiEnv {
protected:
    // Takes the place of Make: no object maker and no recording executors are set, so the engine
    // uses its own objects. One channel in one span on one board keeps it small. The caller still
    // has to run Init.
    void SetUpSip(const std::string& port)
    {
        const char* keys[][2] = {
            {"zvsrv.sip.ip.address", "127.0.0.1"},
            {"zvsrv.sip.public.ip.in.rtp", "127.0.0.1"},
            {"zvsrv.sip.channum.per.span", "1"},
            {"zvsrv.sip.spannum.per.board", "1"},
            {"zvsrv.sip.reg.client.num", "0"},
            {"zvsrv.sip.keep.alive.msg", "0"},
            {"zvsrv.sip.udp.switch.group", "0"},
        };
        for (auto& k : keys)
            Set(k[0], k[1]);
        Set("zvsrv.sip.ip.port", port.c_str());
        env = new TestEnv();
    }
    void TearDown() override
    {
        // The environment is ended first; then the port setting, which is shared by the whole
        // process, is put back so that a later test does not ask for this one.
        ApiEnv::TearDown();
        Set("zvsrv.sip.ip.port", "0");
    }
};

// On a port another program holds, Init names the port and how to choose another.
TEST_F(ApiEnvSip, PortInUseIsNamed)
{
    // The holder is a UDP socket, because a TCP socket on the same number would not stand in the
    // way of a UDP bind.
    BoundSocket other(SOCK_DGRAM);
    const std::string port = std::to_string(other.port);
    SetUpSip(port);
    EXPECT_FALSE(env->Init());
    EXPECT_EQ(env->GetInitError(),
              "SIP port 127.0.0.1:" + port + " is in use; choose another with --set zvsrv.sip.ip.port=N");
    EXPECT_TRUE(env->Shutdown());
}

// With the stack's message copies on, what arrives reaches On_SIPMessage through the queue.
TEST_F(ApiEnvSip, ReceivedMessagesReachTheEnvironment)
{
    // Must be set before Init. The result of Init is kept in a variable so that the setting can be
    // put back before ASSERT_TRUE, which leaves the test at once on failure.
    Set("zvsrv.sip.on.msg", "1");
    SetUpSip("0");
    const bool started = env->Init();
    Set("zvsrv.sip.on.msg", "0");
    ASSERT_TRUE(started) << env->GetInitError();
    BoundSocket peer(SOCK_DGRAM);
    const std::string p = std::to_string(peer.port);
    const std::string options = "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\n"
                                "Via: SIP/2.0/UDP 127.0.0.1:" + p + ";branch=z9hG4bK-env1\r\n"
                                "From: <sip:t@127.0.0.1>;tag=1\r\n"
                                "To: <sip:x@127.0.0.1>\r\n"
                                "Call-ID: env1@127.0.0.1\r\n"
                                "CSeq: 1 OPTIONS\r\n"
                                "Max-Forwards: 70\r\n"
                                "Content-Length: 0\r\n\r\n";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(env->GetSIPPort());
    // Sent from the bound peer, so the source port is the one named in the Via line and expected
    // in the captured entry.
    ASSERT_EQ(sendto(peer.fd, options.data(), options.size(), 0, (sockaddr*)&to, sizeof to), (ssize_t)options.size());
    // Direction 0 is a received message: the sender's address comes first, then the engine's own.
    // The length and text must be those of the datagram, unchanged.
    const std::string expected = "0|127.0.0.1:" + p + "|127.0.0.1:" + std::to_string(env->GetSIPPort()) + "|" +
                                 std::to_string(options.size()) + "|" + options;
    EXPECT_TRUE(WaitUntil([&] {
        // messages has no copying accessor, so the lock is held during the search. The list is
        // searched for a match because the engine may capture other messages too, such as its
        // reply.
        std::lock_guard<std::mutex> lock(env->mutex);
        for (const std::string& m : env->messages)
            if (m == expected)
                return true;
        return false;
    }, 5000));
    EXPECT_TRUE(env->Shutdown());
}

TEST_F(ApiEnvSip, PortZeroTakesAFreePortAndTellsIt)
{
    SetUpSip("0");
    ASSERT_TRUE(env->Init()) << env->GetInitError();
    // Kept in a variable because GetSIPPort() gives 0 after Shutdown, while the last check needs
    // the old number.
    const uint16_t port = env->GetSIPPort();
    ASSERT_NE(port, 0);
    EXPECT_FALSE(ZVIsUdpPortFree(port, "127.0.0.1"));
    EXPECT_EQ(env->GetChannelCount(), 1);
    EXPECT_TRUE(env->Shutdown());
    EXPECT_EQ(env->GetSIPPort(), 0);
    // Free again on the same address, so Shutdown has closed the socket as well as forgotten the
    // port.
    EXPECT_TRUE(ZVIsUdpPortFree(port, "127.0.0.1"));
}

}  // namespace
}  // namespace envtest
