/*
 * Checks the command client in both directions: event lines become operations on an environment,
 * and writer calls become command lines on a local connection. The first tests hand lines straight
 * to the parser and the client thread's handler; the later ones connect to a CListener and read
 * what arrives at the accepted end. A CRecordingEnv keeps each operation as text, and a CEnvScope
 * makes it the one the client calls. The ZV_CLI functions share one client per process, so tests
 * that connect disconnect again before they end. The last test puts the engine's own command
 * server at the other end.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ZVEventLines.h"
#include "ZVNetClient.h"
#include "ZVNetCmdClientLine.h"
#include "ZVNetServer.h"
#include "ZVNetTCPClientThread.h"
#include "cmd_client_util.h"

using namespace ZVCmdTest;

namespace {

// Each event line reaches its operation with its items converted as the client reads them.
TEST(CommandClient, EventLinesCallTheirOperations)
{
    // A received line and the operation it must cause, written as the operation's name and its
    // arguments with bars between them.
    struct Case {
        const char* line;
        const char* call;  // null: nothing is called
    };
    // A missing number reads as 0, a missing text as empty and a missing channel as -1, and a
    // channel too large for an int stops at 2147483647. DSP 0 means a channel, DSP 1 a conference,
    // and 2 calls nothing. A key arrives as its character code, so 53 is the digit 5. In Status,
    // CH fills both ends of the range and wins over Begin. Names match in any case of letters.
    const Case cases[] = {
        {"Connected CH 3", "Connected|3"},
        {"Offered CH 1|Caller Ann Lee|Callee 200|DestAddr sip:200@h|ViaAddr 10.0.0.9:5060|IP 10.0.0.9|Port 5062",
         "Offered|1|Ann Lee|200|sip:200@h|10.0.0.9:5060|10.0.0.9|5062"},
        {"Offered CH 1|Caller a|Callee b", "Offered|1|a|b||||0"},
        {"Idle CH 2|CODE 486|DESC Busy Here", "Idle|2|486|Busy Here"},
        {"Idle CH 2", "Idle|2|0|"},
        {"Dialing CH 0|Caller 100|Callee 200", "Dialing|0|100|200"},
        {"Ringing CH 4", "Ringing|4"},
        {"SessionProgress CH 4", "SessionProgress|4"},
        {"Holding CH 1|Status 1", "Holding|1|1"},
        {"Transfering CH 1|Callee 300|CallID abc@h|From <sip:a@h>|To <sip:b@h>",
         "Transfering|1|300|abc@h|<sip:a@h>|<sip:b@h>"},
        {"AudioPlayDone DSP 0|CH 2|Reason 3|DTMF 12#", "AudioPlayDone|2|3|12#"},
        {"AudioPlayDone DSP 1|CH 5|Reason 1", "ConfAudioPlayDone|5|1|"},
        {"AudioPlayDone DSP 2|CH 5|Reason 1", nullptr},
        {"AudioRecordDone DSP 0|CH 2|Reason 4", "AudioRecordDone|2|4|"},
        {"AudioRecordDone DSP 1|CH 6|Reason 4|DTMF *", "ConfAudioRecordDone|6|4|*"},
        {"AudioRecordDone DSP 2|CH 6|Reason 4", nullptr},
        {"AudioStatus DSP 0|CH 1|RESOURCE 2|Status 1|BytesDone 4294967295", "AudioStatus|1|2|1|4294967295"},
        {"AudioStatus DSP 1|CH 7|RESOURCE 1|Status 0|BytesDone 16000", "ConfAudioStatus|7|1|0|16000"},
        {"AudioStatus DSP 2|CH 7|RESOURCE 1|Status 0|BytesDone 16000", nullptr},
        {"AudioPlayDone CH 2|Reason 3", "AudioPlayDone|2|3|"},  // no DSP item reads 0
        {"DTMFDone CH 1|Reason 2|DTMF 1234", "DTMFDone|1|2|1234"},
        {"DTMFDone CH 1|Reason 2", "DTMFDone|1|2|"},
        {"FaxDone CH 1|Pages 3|Error 0|RemoteFax 1|FaxID x", "FaxDone|1"},
        {"FaxStatus CH 1|Status 5", "FaxStatus|1|5"},
        {"DTMFKeyDown CH 1|Key 53|Ticks 4294967295", "DTMFKeyDown|1|5|4294967295"},
        {"DTMFKeyUp CH 1|Key 35|Ticks 1000", "DTMFKeyUp|1|#|1000"},
        {"ToneDetected CH 1|Freq 2100", "ToneDetected|1|2100"},
        {"RegStatus CH 3|Status 1|RegTime 3600", "RegStatus|3|1|3600"},
        {"SubscribeStatus CH 0|Status 2|RegTime 60", "SubscribeStatus|0|2|60"},
        {"Status Begin 0|End 7|Status 1", "Status|0|7|1"},
        {"Status CH 3|In 2", "Status|3|3|2"},
        {"Status Begin 0|CH 3|In 2", "Status|3|3|2"},
        {"Error CH 1|Reason 100012", "Error|1|100012"},
        {"NotifyPresence CH 0|MsgWaiting yes|MsgAccount sip:1@h|VoiceMsg 2/8", "NotifyPresence|0|yes|sip:1@h|2/8"},
        {"NotifySMS MsgWaiting yes|MsgAccount sip:1@h|VoiceMsg 2/8", "NotifySMS|yes|sip:1@h|2/8"},
        {"DXAudioStatus CH 0|Status 1|File --", "DXAudioStatus|0|1|"},
        {"MessageText CH 0|Caller a|Callee b|DestAddr d|ViaAddr v|Content hi there",
         "MessageText|0|a|b|d|v|hi there"},
        {"MessageTextDelivered CH 0|Code 200|Txt OK", "MessageTextDelivered|0|200|OK"},
        {"ringing CH 9", "Ringing|9"},
        {"Connected", "Connected|-1"},
        {"Connected CH 99999999999", "Connected|2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        CRecordingEnv env;
        // True means that the line's name is known, not that an operation ran: the DSP 2 lines
        // return true and call nothing.
        EXPECT_TRUE(ZVNetCmd::RunClientLine(c.line, env));
        std::vector<std::string> want;
        if (c.call)
            want.push_back(c.call);
        EXPECT_EQ(env.Calls(), want);
    }
    CRecordingEnv env;
    EXPECT_FALSE(ZVNetCmd::RunClientLine("Bogus CH 1", env));
    // The whole name has to match; a known name at the start of a longer word is not enough.
    EXPECT_FALSE(ZVNetCmd::RunClientLine("ConnectedX CH 1", env));
    EXPECT_FALSE(ZVNetCmd::RunClientLine("", env));
    EXPECT_EQ(env.Count(), 0u);
}

// An environment whose Ringing takes as many ticks as the channel says, and whose Error throws.
class CSlowEnv : public CRecordingEnv {
public:
    // Moves the thread's held clock forward by the channel number, so that an operation takes an
    // exact time without any real waiting.
    void On_RecvRinging(int ch) override
    {
        ZVHoldThreadTicks(GetTickCount() + (DWORD)ch);
        CRecordingEnv::On_RecvRinging(ch);
    }
    // Throws before anything is recorded, so a failed call leaves no entry in the list of calls.
    void On_RecvError(int, int) override { throw std::runtime_error("environment failed"); }
};

TEST(CommandClient, SlowAndFailingOperationsAreLoggedAndTheNextLineRuns)
{
    // Never connected: the test calls the handler directly, on its own thread, which is the thread
    // whose ticks it holds.
    CZVNetTCPClientThread client;
    {
        CLogCapture log;
        EXPECT_FALSE(client.handleClientCmd("Ringing CH 1"));  // no environment: dropped
        CSlowEnv env;
        CEnvScope scope(&env);
        // The clock starts 8 ticks before it wraps. Ringing CH 10 ends at tick 2, and only an
        // unsigned difference gives 10 there; the next call runs from 2 to 14, which is 12.
        ZVHoldThreadTicks(0xFFFFFFF8u);  // across the wrap
        EXPECT_TRUE(client.handleClientCmd("Ringing CH 10"));
        EXPECT_TRUE(client.handleClientCmd("Ringing CH 12"));
        // The exception must stop inside the handler. The line still counts as handled, and the
        // Connected line after it runs.
        EXPECT_TRUE(client.handleClientCmd("Error CH 1|Reason 5"));
        EXPECT_TRUE(client.handleClientCmd("Connected CH 2"));
        EXPECT_FALSE(client.handleClientCmd(""));
        ZVReleaseThreadTicks();
        EXPECT_EQ(env.Calls(), (std::vector<std::string>{"Ringing|10", "Ringing|12", "Connected|2"}));
        std::vector<std::string> lines = log.Lines();
        int slow = 0, slow10 = 0, failed = 0;
        for (const std::string& l : lines) {
            slow += l.find("handleClientCmd takes 12 ms to run[Ringing CH 12]") != std::string::npos;
            slow10 += l.find("handleClientCmd takes 10 ms") != std::string::npos;
            failed += l.find("********handleClientCmd reached exception") != std::string::npos;
        }
        // The limit for the slow log lies between the two calls: 12 ms is reported with its line,
        // 10 ms is not.
        EXPECT_EQ(slow, 1);
        EXPECT_EQ(slow10, 0);
        EXPECT_EQ(failed, 1);
    }
}

// Each writer's line on the wire, with values that try to forge items or lines.
TEST(CommandClient, WritersSendTheirExactLines)
{
    CClientScope client;
    CListener server;
    ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", server.Port()));
    std::unique_ptr<CClient> link = server.Accept();
    ASSERT_TRUE(link);
    CRecordingEnv env;
    CEnvScope scope(&env);
    // A bar would start a new item, and CR LF a new command. Each of the three characters must go
    // out as a space, which is why two spaces stand before HangUp in the expected lines.
    const char* hostile = "a|CH 9\r\nHangUp CH 0";
    struct Case {
        std::function<void()> write;
        const char* line;
    };
    // An empty or null caller leaves its item out, while Callee and DESC are written even when
    // empty. SendLine's channel argument does not appear in the line, and a line break is added
    // only where the text has none.
    const Case cases[] = {
        {[] { ZV_CLI_Make(1, "200", "100"); }, "Make CH 1|Caller 100|Callee 200\n"},
        {[] { ZV_CLI_Make(1, "200", ""); }, "Make CH 1|Callee 200\n"},
        {[] { ZV_CLI_Make(1, nullptr, nullptr); }, "Make CH 1|Callee \n"},
        {[&] { ZV_CLI_Make(2, hostile, hostile); }, "Make CH 2|Caller a CH 9  HangUp CH 0|Callee a CH 9  HangUp CH 0\n"},
        {[] { ZV_CLI_Answer(3); }, "Answer CH 3\n"},
        {[&] { ZV_CLI_HangUp(3, 486, hostile); }, "HangUp CH 3|CODE 486|DESC a CH 9  HangUp CH 0\n"},
        {[] { ZV_CLI_HangUp(3, -1, nullptr); }, "HangUp CH 3|CODE -1|DESC \n"},
        {[] { ZV_CLI_Hold(4); }, "Hold CH 4\n"},
        {[] { ZV_CLI_Transfer(4, "300"); }, "Transfer CH 4|Callee 300\n"},
        {[] { ZV_CLI_TransferEx(4, "300", 5); }, "TransferEx CH 4|Callee 300|CH1 5\n"},
        {[] { ZV_CLI_Redirect(4, "300", "302", "Moved Temporarily"); },
         "Redirect CH 4|Callee 300|RespCode 302|RespText Moved Temporarily\n"},
        {[] { ZV_CLI_StartDXAudio(0); }, "StartDXAudio CH 0\n"},
        {[] { ZV_CLI_StopDXAudio(0); }, "StopDXAudio CH 0\n"},
        {[] { ZV_CLI_StartMusicOnHold(1, "/tmp/moh.wav", 1, 30000); },
         "StartMusicOnHold CH 1|File /tmp/moh.wav|Random 1|MaxTime 30000\n"},
        {[] { ZV_CLI_StopMusicOnHold(1); }, "StopMusicOnHold CH 1\n"},
        {[] { ZV_CLI_PlayDTMF(1, "12*#"); }, "PlayDTMF CH 1|Str 12*#\n"},
        {[] { ZV_CLI_GetRegStatus(0); }, "GetRegStatus CH 0\n"},
        {[] { ZV_CLI_Handle(0, -1); }, "Handle Begin 0|End -1\n"},
        {[] { ZV_CLI_StartConference(2); }, "StartConference Conf 2\n"},
        {[] { ZV_CLI_StopConference(2); }, "StopConference Conf 2\n"},
        {[] { ZV_CLI_SetChanInConference(2, 1, 0); }, "SetChanInConference Conf 2|CH 1|Add 0\n"},
        {[] { ZV_CLI_SendLine(7, "GetStatus CH -1"); }, "GetStatus CH -1\n"},
        {[] { ZV_CLI_SendLine(7, "GetStatus CH 1\n"); }, "GetStatus CH 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        c.write();
        // Reading each line back before the next write means that an extra line from one writer
        // shows up as a mismatch in the following case.
        EXPECT_EQ(link->ReadLine(), c.line);
    }
    EXPECT_EQ(env.Count(), 0u);

    // Too long or holding a line break: refused whole and logged, so the next line comes next.
    CLogCapture log;
    std::string longCallee(2000, '9');
    ZV_CLI_Make(1, longCallee.c_str(), "100");
    // The fixed part is 24 characters, so with 1000 more and the line break this is 1025, one over
    // the limit of 1024.
    ZV_CLI_HangUp(1, 3, std::string(1000, 'x').c_str());
    ZV_CLI_SendLine(1, "Answer CH 1\nHangUp CH 1\n");
    ZV_CLI_SendLine(1, std::string(1024, 'A').c_str());
    // The start is 12 characters long; 1011 more and the line break make exactly 1024, the longest
    // line that is still sent. The 1024 letters above fail because their line break comes on top.
    std::string fits = "Hold CH 1|X " + std::string(1024 - 13, 'x') + "\n";
    ZV_CLI_SendLine(1, fits.c_str());
    ZV_CLI_Answer(8);
    EXPECT_EQ(link->ReadLine(), fits);
    EXPECT_EQ(link->ReadLine(), "Answer CH 8\n");
    EXPECT_EQ(log.Count("refused"), 4);

    // The reset reopens both mixers, in this order, whatever the engine answers.
    ZV_CLI_ResetDXAudio(0);
    EXPECT_EQ(link->ReadLine(), "ResetDXAudio CH 0\n");
    EXPECT_EQ(env.Calls(), (std::vector<std::string>{"ClosePlaybackMixer", "CloseCaptureMixer", "OpenPlaybackMixer",
                                                      "OpenCaptureMixer"}));
    EXPECT_TRUE(ZV_CLI_Disconnect(1000));
    EXPECT_FALSE(ZV_CLI_IsRunning());
    // The far end sees the connection close, so disconnecting ends the socket as well as the
    // thread.
    EXPECT_TRUE(link->WaitForEnd());
}

TEST(CommandClient, WritersWithoutAClientDoNothing)
{
    EXPECT_FALSE(ZV_CLI_IsRunning());
    ZV_CLI_Make(0, "200", "100");
    ZV_CLI_SendLine(0, "Answer CH 0");
    EXPECT_EQ(ZV_CLI_GetLinkCount(), 0);
    // Nothing to stop counts as stopped.
    EXPECT_TRUE(ZV_CLI_Disconnect(100));
    // Without a client the reset still reopens the mixers of the environment.
    CRecordingEnv env;
    CEnvScope scope(&env);
    ZV_CLI_ResetDXAudio(0);
    EXPECT_EQ(env.Count(), 4u);
}

// Connect is true only once the connection is made; a refused port leaves the thread for a later
// connect; a second connection to a live host and port is refused; two servers get every line.
TEST(CommandClient, ConnectionsToTwoServersAndRefusals)
{
    CClientScope client;
    CLogCapture log;
    uint16_t closedPort = 0;
    {
        CListener gone;
        // The listener closes at the end of this block, which leaves a port number that was valid
        // a moment ago and now refuses connections.
        closedPort = gone.Port();
    }
    EXPECT_FALSE(ZV_CLI_Connect("127.0.0.1", closedPort));
    EXPECT_TRUE(ZV_CLI_IsRunning());
    // Above the highest port, 65535. Cut to 16 bits it would become 4464 and might reach some
    // other server.
    EXPECT_FALSE(ZV_CLI_Connect("127.0.0.1", 70000));
    EXPECT_FALSE(ZV_CLI_Connect("no.such.host.invalid", 1));
    EXPECT_FALSE(ZV_CLI_Connect(nullptr, 1));
    EXPECT_EQ(ZV_CLI_GetLinkCount(), 0);

    CListener a, b;
    ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", a.Port()));
    ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", b.Port()));
    EXPECT_FALSE(ZV_CLI_Connect("127.0.0.1", a.Port()));
    // The same server under another name. Comparing only the host text would let this one through.
    EXPECT_FALSE(ZV_CLI_Connect("localhost", a.Port()));
    std::unique_ptr<CClient> la = a.Accept(), lb = b.Accept();
    ASSERT_TRUE(la && lb);
    EXPECT_EQ(ZV_CLI_GetLinkCount(), 2);
    ZV_CLI_Answer(1);
    ZV_CLI_HangUp(1, 3, "");
    // Both ends must get both lines in the order they were written.
    for (CClient* l : {la.get(), lb.get()}) {
        EXPECT_EQ(l->ReadLine(), "Answer CH 1\n");
        EXPECT_EQ(l->ReadLine(), "HangUp CH 1|CODE 3|DESC \n");
    }
    EXPECT_FALSE(a.Accept(50)) << "the refused second connection was made";
    EXPECT_EQ(ZV_CLI_GetDroppedLineCount(), 0u);
    ZV_CLI_Disconnect(1000);
    // One refusal for the repeated address and one for localhost.
    EXPECT_EQ(log.Count("a second connection would run every command twice"), 2);
}

// Event lines come back on the client thread, after which the environment's queued events run;
// an overlong line (more than the framing keeps) is dropped and the lines after it still run.
TEST(CommandClient, EventLinesAndQueuedEventsRunOnTheClientThread)
{
    CClientScope client;
    CRecordingEnv env;
    ASSERT_TRUE(env.CreateQueue(8));
    CEnvScope scope(&env);
    CListener server;
    ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", server.Port()));
    std::unique_ptr<CClient> link = server.Accept();
    ASSERT_TRUE(link);
    // The first two values come back in the recorded call: 0x10001 is 65537, followed by 4.
    TZVEvent queued{0x10001, 4, 0, nullptr, 0, 0, 0};
    ASSERT_EQ(env.PostEvent(queued), 1);
    // Waiting here fixes the order of the expected list: the queued event has run before any line
    // is sent.
    ASSERT_TRUE(WaitUntil([&] { return env.Count() == 1; }));
    // One line of over 20000 characters. Had it run, even cut short, a Ringing entry would stand
    // between Idle and Dialing.
    std::string flood = "Ringing CH 1|Junk " + std::string(20000, 'j') + "\n";
    // The second line stops in the middle of the item name DESC, so the client has to keep the
    // piece until the rest and the line break arrive.
    ASSERT_TRUE(link->Send("Connected CH 2\nIdle CH 2|CODE 3|DE"));
    // Once Connected has run, the first piece has been read, so the rest really does come in a
    // later read.
    ASSERT_TRUE(WaitUntil([&] { return env.Has("Connected|2"); }));
    ASSERT_TRUE(link->Send("SC Bye\n" + flood + "Dialing CH 1|Caller x|Callee y\n"));
    ASSERT_TRUE(WaitUntil([&] { return env.Has("Dialing|1|x|y"); }));
    EXPECT_EQ(env.Calls(),
              (std::vector<std::string>{"OnEvent|65537|4", "Connected|2", "Idle|2|3|Bye", "Dialing|1|x|y"}));
    std::vector<std::thread::id> threads = env.Threads();
    for (const auto& id : threads) {
        EXPECT_EQ(id, threads.front());
        // Operations must not run on the thread that posts events or calls the writers.
        EXPECT_NE(id, std::this_thread::get_id());
    }
    ZV_CLI_Disconnect(1000);
}

// A server that reads nothing: the client keeps at most 1 MiB for it and drops (and counts) the
// lines beyond, the link stays, and what it sends once the server reads is whole lines.
TEST(CommandClient, AServerThatDoesNotReadCostsAtMostItsOutputLimit)
{
    CClientScope client;
    CListener server;
    ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", server.Port()));
    std::unique_ptr<CClient> link = server.Accept();
    ASSERT_TRUE(link);
    std::string line = "PlayDTMF CH 1|Str " + std::string(1000, '1');
    long written = 0;
    // Stops at the first dropped line; the upper bound only ends the loop if nothing is ever
    // dropped.
    for (; written < 200000 && ZV_CLI_GetDroppedLineCount() == 0; written++)
        ZV_CLI_SendLine(1, line.c_str());
    ASSERT_EQ(ZV_CLI_GetDroppedLineCount(), 1u);
    EXPECT_EQ(ZV_CLI_GetLinkCount(), 1);
    // What was kept fits the limit, and all of it arrives once the server reads.
    long kept = written - 1;
    // On top of the client's own 1 MiB, 8 MiB are allowed for what the sockets' buffers may take.
    // At 1019 bytes a line that is at most 9261 lines.
    EXPECT_LE(kept * (long)(line.size() + 1), 1024L * 1024 + 8L * 1024 * 1024);
    for (long i = 0; i < kept; i++)
        ASSERT_EQ(link->ReadLine(), line + "\n") << i;
    // After the backlog is read the link carries new lines again, and the count of dropped lines
    // stays where it was.
    ZV_CLI_SendLine(1, "Answer CH 1");
    EXPECT_EQ(link->ReadLine(), "Answer CH 1\n");
    EXPECT_EQ(ZV_CLI_GetDroppedLineCount(), 1u);
    ZV_CLI_Disconnect(1000);
}

// The command server goes away and comes back on its port: the loss is logged at level 1, lines
// meanwhile are dropped and counted, and the link is made again, at most once a second.
TEST(CommandClient, ARestartedServerGetsTheLinkBack)
{
    CClientScope client;
    CLogCapture log;
    auto server = std::make_unique<CListener>();
    uint16_t port = server->Port();
    ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", port));
    std::unique_ptr<CClient> link = server->Accept();
    ASSERT_TRUE(link);
    // The listener goes before the accepted link, so that a quick new attempt by the client finds
    // nobody to accept it.
    server.reset();
    link.reset();
    // The two commands below count as dropped only once the client has noticed the loss; written
    // earlier, they could still go into the dying connection.
    ASSERT_TRUE(WaitUntil([] { return ZV_CLI_GetLinkCount() == 0; }));
    ZV_CLI_Answer(1);
    ZV_CLI_Answer(2);
    EXPECT_EQ(ZV_CLI_GetDroppedLineCount(), 2u);

    // The same port again, because the client keeps trying the address it was first given.
    server = std::make_unique<CListener>(port);
    ASSERT_EQ(server->Port(), port);
    ASSERT_TRUE(WaitUntil([] {
        // Each poll moves the clock one second on, so the limit on new attempts passes without
        // real waiting.
        ZVAdvanceTicks(1000);
        return ZV_CLI_GetLinkCount() == 1;
    }));
    link = server->Accept();
    ASSERT_TRUE(link);
    ZV_CLI_Answer(3);
    EXPECT_EQ(link->ReadLine(), "Answer CH 3\n");
    ZV_CLI_Disconnect(1000);
    EXPECT_EQ(log.Count("Command link to 127.0.0.1:" + std::to_string(port) + " is lost"), 1);
    EXPECT_EQ(log.Count("2 command lines were dropped while it was lost"), 1);
    // The offset is shared by the whole process; later tests need the plain clock.
    ZVSetTickOffset(0);
}

// The client against the engine's own command server: commands reach the executors once, event
// lines come back as operations.
TEST(CommandClient, TalksToTheCommandServer)
{
    CClientScope client;
    // The recorder is one shared object and may still hold the calls of an earlier test.
    Recorder::The().Clear();
    ZVNetCmdExecutors x = RecordingExecutors();
    ZV_NET_SetExecutors(&x);
    CCountServer server(8);
    // Port 0 lets the system choose a free port, which the client then gets from
    // ZV_NET_GetServerPort.
    ASSERT_TRUE(ZV_NET_StartServer("127.0.0.1", 0, 0));
    CRecordingEnv env;
    CEnvScope scope(&env);
    ASSERT_TRUE(ZV_CLI_Connect("127.0.0.1", ZV_NET_GetServerPort()));
    ZV_CLI_Handle(0, 7);
    ZV_CLI_HangUp(2, 486, "Busy Here");
    ZV_CLI_SendLine(-1, "GetStatus CH -1");
    ASSERT_TRUE(WaitUntil([&] { return env.Has("Status|0|7|0"); }));
    EXPECT_EQ(Recorder::The().Calls(),
              (std::vector<std::string>{"Handle|none|0|7", "HangUp|2|486|Busy Here", "GetStatus|-1"}));
    // The way back: an event raised on the engine's side crosses the connection and ends as an
    // operation of the environment.
    ZV_EVT_Idle(2, 486, "Busy Here");
    ASSERT_TRUE(WaitUntil([&] { return env.Has("Idle|2|486|Busy Here"); }));
    // Taken down from the outside in: the client, then the server, and only then the executors,
    // which the server may call for as long as it runs.
    ZV_CLI_Disconnect(1000);
    ZV_NET_StopServer();
    ZV_NET_SetExecutors(nullptr);
}

}  // namespace
