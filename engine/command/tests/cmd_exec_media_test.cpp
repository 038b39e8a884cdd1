// The audio, music-on-hold, sound-device, fax, link and tone commands against recording
// channels, and the audio commands of a conference room.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ZVConfig.h"
#include "cmd_exec_fixture.h"

using namespace exectest;

namespace {

using Strings = std::vector<std::string>;

// Adds a real file on disk for the commands that check that their file exists, and a shortcut to
// put channel 2's audio into a chosen state.
class MediaCommands : public Executors {
protected:
    void SetUp() override
    {
        Executors::SetUp();
        // The process id in the name keeps test processes that run at the same time from deleting
        // each other's file.
        m_file = ZVGetTempFolder() + "zvcmdexec." + std::to_string(getpid()) + ".wav";
        // The stream is a temporary that closes at the end of the statement, so the file is
        // complete before a command looks for it. Four bytes are enough, since nothing here
        // decodes it.
        std::ofstream(m_file) << "RIFF";
    }
    void TearDown() override
    {
        unlink(m_file.c_str());
        Executors::TearDown();
    }
    // Channel 2 with its audio control in a duplex mode and states (record, play, aux).
    RecAudio* AudioIn(int mode, int record, int play, int aux)
    {
        // Needs Make first. The states stay until the next call, because the recording control
        // does not change them when it is told to play, record or stop.
        RecAudio* a = Audio(2);
        a->SetDuplexMode(mode);
        a->SetStates(record, play, aux);
        return a;
    }
    std::string m_file;
};

// One command with the state it meets and what it must cause. fail names an operation that answers
// 0, or is null when all succeed; ops and lines are compared in full and in order, so an empty
// list means that nothing may happen.
struct AudioCase {
    std::string line;
    int mode, record, play, aux;
    int callStatus;
    const char* fail;
    Strings ops;
    Strings lines;
};

// Busy means the aux state in mode 0 and the state of the direction itself in mode 1.
TEST_F(MediaCommands, PlayAndRecordByDuplexModeAndState)
{
    Make();
    const std::string f = m_file;
    // 300 characters, which is more than the play list can hold for one name.
    const std::string longName(300, 'x');
    // In the first row BeginByte 44 goes to AddAudioFile, while MaxDigit, TermStr and MaxTime
    // become "2|#|900". Items left out turn into 0 or an empty text, giving "0||0". PlayAudio
    // takes a.wav although the test never creates it; AddAudio needs the real file f. The play and
    // record rows pass in CONNECTED, DIALING, RINGING and OFFERED, and answer 100012 in IDLE and
    // DISCONNECTING.
    const std::vector<AudioCase> cases = {
        {"PlayAudio CH 2|File " + f + "|MaxDigit 2|TermStr #|MaxTime 900|BeginByte 44", 0, 0, 0, 0, ZV_CALL_CONNECTED,
         nullptr, {"ClearAudioFiles", "AddAudioFile " + f + "|44", "PlayWithDTMFStop 2|#|900"}, {}},
        {"PlayAudio CH 2|File a.wav", 0, 0, 0, ZV_AUDIO_RECORDING, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100018)}},
        {"PlayAudio CH 2|File a.wav", 1, ZV_AUDIO_RECORDING, 0, 0, ZV_CALL_CONNECTED, nullptr,
         {"ClearAudioFiles", "AddAudioFile a.wav|0", "PlayWithDTMFStop 0||0"}, {}},
        {"PlayAudio CH 2|File a.wav", 1, 0, ZV_AUDIO_PLAYING, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100018)}},
        {"PlayAudio CH 2", 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100036)}},
        {"PlayAudio CH 2|File a.wav", 0, 0, 0, 0, ZV_CALL_DIALING, nullptr,
         {"ClearAudioFiles", "AddAudioFile a.wav|0", "PlayWithDTMFStop 0||0"}, {}},
        {"PlayAudio CH 2|File a.wav", 0, 0, 0, 0, ZV_CALL_IDLE, nullptr, {}, {Err(2, 100012)}},
        {"PlayAudio CH 2|File a.wav", 0, 0, 0, 0, ZV_CALL_DISCONNECTING, nullptr, {}, {Err(2, 100012)}},
        {"PlayAudio CH 2|File a.wav", 0, 0, 0, 0, ZV_CALL_CONNECTED, "PlayWithDTMFStop",
         {"ClearAudioFiles", "AddAudioFile a.wav|0", "PlayWithDTMFStop 0||0"}, {Err(2, 100037)}},
        // A name the play list would cut is refused; the list stays as it was.
        {"PlayAudio CH 2|File " + longName, 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100003)}},
        {"RecordAudio CH 2|File r.wav|MaxDigit 1|TermStr *|MaxTime 60000|BeginByte 8", 0, 0, 0, 0, ZV_CALL_CONNECTED,
         nullptr, {"RecordWithDTMFStop r.wav|1|*|60000|8"}, {}},
        {"RecordAudio2 CH 2|File r.wav", 0, 0, 0, 0, ZV_CALL_RINGING, nullptr, {"RecordWithDTMFStop2 r.wav|0||0|0"},
         {}},
        {"RecordAudio CH 2", 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100036)}},
        {"RecordAudio CH 2|File r.wav", 0, 0, 0, ZV_AUDIO_PLAYING, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100018)}},
        {"RecordAudio CH 2|File r.wav", 1, 0, ZV_AUDIO_PLAYING, 0, ZV_CALL_CONNECTED, nullptr,
         {"RecordWithDTMFStop r.wav|0||0|0"}, {}},
        {"RecordAudio CH 2|File r.wav", 1, ZV_AUDIO_RECORDING, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100018)}},
        {"RecordAudio CH 2|File r.wav", 0, 0, 0, 0, ZV_CALL_OFFERED, "RecordWithDTMFStop",
         {"RecordWithDTMFStop r.wav|0||0|0"}, {Err(2, 100038)}},
        {"RecordAudio2 CH 2|File r.wav", 0, 0, 0, 0, ZV_CALL_IDLE, nullptr, {}, {Err(2, 100012)}},
        // AddAudio and ClearAudio look at the play state only.
        {"AddAudio CH 2|File " + f + "|BeginByte 12", 0, 0, 0, 0, ZV_CALL_IDLE, nullptr, {"AddAudioFile " + f + "|12"},
         {}},
        {"AddAudio CH 2|File " + f, 0, 0, 0, ZV_AUDIO_PLAYING, ZV_CALL_IDLE, nullptr, {}, {Err(2, 100018)}},
        {"AddAudio CH 2|File " + f, 1, ZV_AUDIO_RECORDING, 0, 0, ZV_CALL_IDLE, nullptr, {"AddAudioFile " + f + "|0"},
         {}},
        {"AddAudio CH 2", 0, 0, 0, 0, ZV_CALL_IDLE, nullptr, {}, {Err(2, 100036)}},
        {"AddAudio CH 2|File " + f + "/" + longName, 0, 0, 0, 0, ZV_CALL_IDLE, nullptr, {}, {Err(2, 100003)}},
        {"ClearAudio CH 2", 1, 0, 0, 0, ZV_CALL_IDLE, nullptr, {"ClearAudioFiles"}, {}},
        {"ClearAudio CH 2", 1, 0, ZV_AUDIO_PLAYING, 0, ZV_CALL_IDLE, nullptr, {}, {Err(2, 100018)}},
        {"ClearAudio CH 2", 0, 0, 0, ZV_AUDIO_RECORDING, ZV_CALL_IDLE, nullptr, {}, {Err(2, 100018)}},
        {"SetAudioFormat CH 2|CODE 4|SAMPLE 8000|BIT 8", 0, 0, 0, 0, ZV_CALL_IDLE, nullptr, {"SetAudioFormat 4|8000|8"},
         {}},
        // Music on hold on the channel's audio control.
        {"StartMusicOnHold CH 2|File /music|Random 1|MaxTime 30", 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr,
         {"StartMusicOnHold /music|1|30"}, {}},
        {"StartMusicOnHold CH 2|File /music", 0, 0, 0, 0, ZV_CALL_CONNECTED, "StartMusicOnHold",
         {"StartMusicOnHold /music|0|0"}, {Err(2, 100042)}},
        {"StartMusicOnHold CH 2|File " + longName, 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(2, 100042)}},
        {"StopMusicOnHold CH 2", 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {"StopMusicOnHold"}, {}},
        {"StopMusicOnHold CH 2", 0, 0, 0, 0, ZV_CALL_CONNECTED, "StopMusicOnHold", {"StopMusicOnHold"},
         {Err(2, 100043)}},
        // No such channel.
        {"PlayAudio CH 40|File a.wav", 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(40, 100001)}},
        {"AddAudio CH -1|File a.wav", 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(-1, 100001)}},
        {"StopMusicOnHold CH 9", 0, 0, 0, 0, ZV_CALL_CONNECTED, nullptr, {}, {Err(9, 100001)}},
    };
    for (const AudioCase& c : cases) {
        // Cut to 80 characters because some lines carry the 300-character name.
        SCOPED_TRACE(c.line.substr(0, 80) + " mode " + std::to_string(c.mode));
        Put(2, c.callStatus);
        // Rows that add a file leave it in the real play list. Emptying the list here keeps rows
        // independent: "PlayAudio CH 2" is refused with 100036 only while the list is empty.
        AudioIn(c.mode, c.record, c.play, c.aux)->ClearAudioFiles();
        // The clearing just above is journaled too; left in, it would appear as an extra first
        // operation in the row's result.
        Ops();
        g_results.clear();
        // The audio operations answer nonzero for success, so 0 makes the named one fail. The
        // operation is still journaled, and the Error line follows from its answer.
        if (c.fail)
            g_results[c.fail] = 0;
        Send(c.line);
        // Rows refused for state, file name or channel expect no operations, which shows that the
        // check comes before the control is touched.
        EXPECT_EQ(Ops(), c.ops);
        EXPECT_EQ(Lines(), c.lines);
    }
}

// An empty File plays the list as it stands; an empty list is refused.
TEST_F(MediaCommands, EmptyFilePlaysTheListAsItStands)
{
    Make();
    Put(2, ZV_CALL_CONNECTED);
    AudioIn(0, 0, 0, 0);
    Send("AddAudio CH 2|File " + m_file);
    // The same file is added twice on purpose: the list keeps duplicates, so the count below is 2.
    Send("AddAudio CH 2|File " + m_file + "|BeginByte 100");
    // Drops the two AddAudioFile entries, leaving only what PlayAudio does.
    Ops();
    Send("PlayAudio CH 2|MaxDigit 1");
    // No ClearAudioFiles comes before the play, unlike a PlayAudio that names a file and so
    // replaces the list.
    EXPECT_EQ(Ops(), Strings{"PlayWithDTMFStop 1||0"});
    EXPECT_EQ(Lines(), Strings{});
    EXPECT_EQ(Audio(2)->GetPlayList().GetCount(), 2);
    Send("ClearAudio CH 2");
    Send("PlayAudio CH 2");
    // This read covers both commands since the last one, so it also shows that ClearAudio answered
    // nothing.
    EXPECT_EQ(Lines(), Strings{Err(2, 100036)});
}

// The file is looked for before the control is asked, so there is no AddAudioFile entry, only a
// log line and reason 100003.
TEST_F(MediaCommands, MissingAudioFileIsLoggedAndRefused)
{
    Make();
    // Opened after Make, so lines logged while the server starts are not in it.
    LogCapture log;
    Send("AddAudio CH 2|File /nonexistent/zv/hello.wav");
    EXPECT_EQ(Ops(), Strings{});
    EXPECT_EQ(Lines(), Strings{Err(2, 100003)});
    // Comes last because Count closes the log.
    EXPECT_EQ(log.Count("Audio file(/nonexistent/zv/hello.wav) doesn't exist!"), 1);
}

// Holds no call status because the stop commands are tested on activity alone, and no expected
// lines because no row may answer.
struct StopCase {
    int mode, record, play, aux;
    const char* code;  // the CODE item, or null for none
    Strings ops;
};

// Code 0 stops all that runs, 1 only playing and 2 only recording; other codes stop nothing. Mode
// 0 judges by the aux state, so code 1 during a recording does nothing. Mode 1 judges by the
// record and play states and ignores aux, as the last row shows.
TEST_F(MediaCommands, StopAudioExByCode)
{
    Make();
    const int R = ZV_AUDIO_RECORDING, P = ZV_AUDIO_PLAYING;
    const std::vector<StopCase> cases = {
        // Mode 0: one activity state.
        {0, 0, 0, P, "0", {"StopAll d"}},
        {0, 0, 0, R, "0", {"StopAll d"}},
        {0, 0, 0, P, "1", {"StopPlay d"}},
        {0, 0, 0, P, "2", {}},
        {0, 0, 0, R, "2", {"StopRecord d"}},
        {0, 0, 0, R, "1", {}},
        {0, 0, 0, 0, "0", {}},
        {0, 0, 0, P, nullptr, {}},  // the default 3 stops nothing
        {0, 0, 0, P, "7", {}},
        {0, 0, 0, P, "-1", {}},
        // Mode 1: separate states, playing first.
        {1, R, P, 0, "0", {"StopPlay d", "StopRecord d"}},
        {1, R, P, 0, "1", {"StopPlay d"}},
        {1, R, P, 0, "2", {"StopRecord d"}},
        {1, R, 0, 0, "1", {}},
        {1, 0, P, 0, "2", {}},
        {1, R, P, 0, nullptr, {}},
        {1, 0, 0, P, "0", {}},
    };
    for (const StopCase& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + " states " + std::to_string(c.record) + "/" +
                     std::to_string(c.play) + "/" + std::to_string(c.aux) + " code " + (c.code ? c.code : "none"));
        // Set again for each row, since a recorded stop leaves the states as they were.
        AudioIn(c.mode, c.record, c.play, c.aux);
        // CODE is added only when the row has one, so the null rows test the default. DESC must
        // reach the control as "d".
        Send(std::string("StopAudioEx CH 2|DESC d") + (c.code ? std::string("|CODE ") + c.code : ""));
        EXPECT_EQ(Ops(), c.ops);
        // Finding nothing to stop is not an error: even codes 7 and -1 get no answer.
        EXPECT_EQ(Lines(), Strings{});
    }
    // StopAudio: everything that runs, without a description.
    AudioIn(1, R, P, 0);
    Send("StopAudio CH 2");
    // Here recording stops before playing, the reverse of StopAudioEx with code 0.
    EXPECT_EQ(Ops(), (Strings{"StopRecord (null)", "StopPlay (null)"}));
    AudioIn(0, 0, 0, R);
    Send("StopAudio CH 2");
    EXPECT_EQ(Ops(), Strings{"StopAll (null)"});
    // In mode 0 the separate states do not count: with aux at 0 nothing is stopped, although
    // record and play are both set.
    AudioIn(0, R, P, 0);
    Send("StopAudio CH 2");
    EXPECT_EQ(Ops(), Strings{});
    // Silence is only for a channel that exists; a missing one is still reported.
    Send("StopAudioEx CH 31|CODE 0");
    EXPECT_EQ(Lines(), Strings{Err(31, 100001)});
}

TEST_F(MediaCommands, AudioStatusLines)
{
    Make();
    // The byte counts are set to 100 and 200 to show that mode 0 does not use them: its single
    // line has RESOURCE 0 and BytesDone 0.
    AudioIn(0, 0, 0, ZV_AUDIO_PLAYING)->SetBytes(100, 200);
    Send("GetAudioStatus CH 2");
    EXPECT_EQ(Lines(), Strings{"AudioStatus DSP 0|CH 2|RESOURCE 0|Status 1|BytesDone 0\n"});
    // Mode 1 writes two lines. RESOURCE 1 carries the record state and 1600 recorded bytes,
    // RESOURCE 2 the play state and 3200 played bytes, although nothing is playing now.
    AudioIn(1, ZV_AUDIO_RECORDING, 0, 0)->SetBytes(1600, 3200);
    Send("GetAudioStatus CH 2");
    EXPECT_EQ(Lines(), (Strings{"AudioStatus DSP 0|CH 2|RESOURCE 1|Status 2|BytesDone 1600\n",
                                "AudioStatus DSP 0|CH 2|RESOURCE 2|Status 0|BytesDone 3200\n"}));
    Send("GetAudioStatus CH 12");
    EXPECT_EQ(Lines(), Strings{Err(12, 100001)});
}

// The Conf keywords reach the audio of a conference room's DSP: separate states, DSP 1, the room
// number as CH; a room that does not exist is 100001.
TEST_F(MediaCommands, ConferenceRoomTargets)
{
    // Set before Make because the rooms are built along with the server. The value 2 gives rooms 0
    // and 1.
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "2");
    Make();
    // The setting outlives the test, so it goes back at once, and later tests build no rooms. It
    // runs even if an assertion in Make fails, since that only leaves Make.
    CZVCfgInterface::SetString("zvsrv.sip.conference.room", "0");
    Send("GetConfAudioStatus CH 1");
    EXPECT_EQ(Lines(), (Strings{"AudioStatus DSP 1|CH 1|RESOURCE 1|Status 0|BytesDone 0\n",
                                "AudioStatus DSP 1|CH 1|RESOURCE 2|Status 0|BytesDone 0\n"}));
    // A room needs no call: the empty list is the first thing refused.
    Send("ConfPlayAudio CH 1");
    EXPECT_EQ(Lines(), Strings{Err(1, 100036)});
    // Recording without a File gets the same 100036 as on a channel.
    Send("ConfRecordAudio CH 0");
    EXPECT_EQ(Lines(), Strings{Err(0, 100036)});
    // Uses the real file, as a missing one would be refused. The four commands from here on must
    // all stay silent, the stops included, since nothing is running in the room.
    Send("ConfAddAudio CH 0|File " + m_file);
    Send("ConfClearAudio CH 0");
    Send("ConfStopAudio CH 0");
    Send("ConfStopAudioEx CH 0|CODE 0");
    EXPECT_EQ(Lines(), Strings{});
    // Room 2 is the first number past the end, and -1 lies below the range. Channels 2 and 5 do
    // exist, so an error here shows that the number was taken as a room and not as a channel.
    for (const char* line : {"ConfPlayAudio CH 2|File a.wav", "ConfAddAudio CH 5|File a.wav", "ConfStopAudio CH -1",
                             "GetConfAudioStatus CH 2", "ConfSetAudioFormat CH 9|CODE 3"}) {
        SCOPED_TRACE(line);
        Send(line);
        // Reads CH back with the same parser the command went through, so the expected error
        // follows the line's own number.
        const std::string ch = ZVNetCmd::Item([&] {
            ZVNetCmd::ItemMap m;
            ZVNetCmd::ParseLine(line, m);
            return m;
        }(), "CH");
        EXPECT_EQ(Lines(), Strings{Err(atoi(ch.c_str()), 100001)});
    }
    // Channel audio of the same number is untouched.
    EXPECT_EQ(Ops(), Strings{});
}

// As in AudioCase, fail names an operation that answers 0.
struct ServerCase {
    std::string line;
    const char* fail;
    Strings ops;
    Strings lines;
};

// The first loop has to run before Make, while there is no server to ask.
TEST_F(MediaCommands, SoundDeviceCommands)
{
    // Without a server object every one is 100001.
    for (const char* line : {"StartDXAudio CH 0", "StopDXAudio CH -1", "ResetDXAudio CH 3"}) {
        Send(line);
        ZVNetCmd::ItemMap m;
        ZVNetCmd::ParseLine(line, m);
        // The channel in the error comes from the command line, so it is right even without a
        // server to look it up in.
        EXPECT_EQ(Lines(), Strings{Err(atoi(m["CH"].c_str()), 100001)}) << line;
    }
    Make();
    // CH goes to the server unchecked, so -1 reaches StartDXAudio as it is instead of being
    // refused as an unknown channel. ResetDXAudio passes no number on and uses CH only in its
    // error line.
    const std::vector<ServerCase> cases = {
        {"StartDXAudio CH 3", nullptr, {"server StartDXAudio 3"}, {}},
        {"StartDXAudio CH -1", "StartDXAudio", {"server StartDXAudio -1"}, {Err(-1, 100034)}},
        {"StopDXAudio CH 1", nullptr, {"server StopDXAudio 1"}, {}},
        {"StopDXAudio CH 1", "StopDXAudio", {"server StopDXAudio 1"}, {Err(1, 100035)}},
        {"ResetDXAudio CH 0", nullptr, {"server RestartDxSound"}, {}},
        {"ResetDXAudio CH 0", "RestartDxSound", {"server RestartDxSound"}, {Err(0, 100041)}},
    };
    for (const ServerCase& c : cases) {
        SCOPED_TRACE(c.line);
        g_results.clear();
        if (c.fail)
            g_results[c.fail] = 0;
        Send(c.line);
        EXPECT_EQ(Ops(), c.ops);
        EXPECT_EQ(Lines(), c.lines);
    }
}

struct FaxCase {
    std::string line;
    int callStatus;
    int faxState;
    const char* fail;  // an operation answering 1 (failure)
    Strings ops;
    Strings lines;
};

// SendFax with a File sends that file; without one it sends the list through SendFaxFiles. Both
// directions need a CONNECTED call and a fax state of 0, and otherwise answer 100012 before the
// control is asked.
TEST_F(MediaCommands, FaxCommands)
{
    Make();
    const std::vector<FaxCase> cases = {
        {"SendFax CH 3|File f.tif|Header h|Footer t", ZV_CALL_CONNECTED, 0, nullptr, {"SendFaxFile f.tif|h|t"}, {}},
        {"SendFax CH 3|Header h", ZV_CALL_CONNECTED, 0, nullptr, {"SendFaxFiles h|"}, {}},
        {"SendFax CH 3|File f.tif", ZV_CALL_CONNECTED, 0, "SendFaxFile", {"SendFaxFile f.tif||"}, {Err(3, 100039)}},
        {"SendFax CH 3", ZV_CALL_CONNECTED, 0, "SendFaxFiles", {"SendFaxFiles |"}, {Err(3, 100039)}},
        {"SendFax CH 3|File f.tif", ZV_CALL_OFFERED, 0, nullptr, {}, {Err(3, 100012)}},
        {"SendFax CH 3|File f.tif", ZV_CALL_CONNECTED, 2, nullptr, {}, {Err(3, 100012)}},
        {"ReceiveFax CH 3|File in.tif|Header h|Footer t", ZV_CALL_CONNECTED, 0, nullptr,
         {"ReceiveFaxFile in.tif|h|t"}, {}},
        {"ReceiveFax CH 3|File in.tif", ZV_CALL_CONNECTED, 0, "ReceiveFaxFile", {"ReceiveFaxFile in.tif||"},
         {Err(3, 100040)}},
        {"ReceiveFax CH 3", ZV_CALL_RINGING, 0, nullptr, {}, {Err(3, 100012)}},
        {"SendFax CH 30|File f.tif", ZV_CALL_CONNECTED, 0, nullptr, {}, {Err(30, 100001)}},
        {"ReceiveFax CH -1", ZV_CALL_CONNECTED, 0, nullptr, {}, {Err(-1, 100001)}},
        // The list commands act on an idle fax only and never answer.
        {"AddFax CH 3|File p1.tif", ZV_CALL_IDLE, 0, nullptr, {"AddFile p1.tif"}, {}},
        {"AddFax CH 3|File p1.tif", ZV_CALL_IDLE, 1, nullptr, {}, {}},
        {"ClearFax CH 3", ZV_CALL_IDLE, 0, nullptr, {"ClearFiles"}, {}},
        {"ClearFax CH 3", ZV_CALL_IDLE, 1, nullptr, {}, {}},
        {"AddFax CH 30|File p1.tif", ZV_CALL_IDLE, 0, nullptr, {}, {}},
        {"GetFaxStatus CH 3", ZV_CALL_IDLE, 4, nullptr, {}, {"FaxStatus CH 3|Status 4\n"}},
        {"GetFaxStatus CH 30", ZV_CALL_IDLE, 0, nullptr, {}, {}},
    };
    for (const FaxCase& c : cases) {
        SCOPED_TRACE(c.line + " on status " + std::to_string(c.callStatus));
        // Status and fax state are both set for each row, because the recorder never moves them
        // and the row before may have left other values.
        Put(3, c.callStatus);
        Fax(3)->SetState(c.faxState);
        g_results.clear();
        // The value is 1 and not 0, as fax operations report failure with a nonzero answer.
        if (c.fail)
            g_results[c.fail] = 1;
        Send(c.line);
        // AddFax on channel 30 expects neither operation nor line, while SendFax on the same
        // channel answers 100001.
        EXPECT_EQ(Ops(), c.ops);
        EXPECT_EQ(Lines(), c.lines);
    }
}

struct LinkCase {
    std::string line;
    const char* fail;  // a link operation answering 1 (failure)
    Strings ops;
    Strings lines;
};

// DuplexConnect is an error only when neither channel exists; with one of them it does nothing.
// DuplexDisconnect acts on the first channel that exists, so CH1 70 with CH2 4 gives "ch4
// LeaveJoin". The Half and RTP commands need both channels, even to disconnect, and name CH1 in
// the error when CH2 is the missing one.
TEST_F(MediaCommands, LinksBetweenChannels)
{
    Make();
    const std::vector<LinkCase> cases = {
        {"DuplexConnect CH1 1|CH2 4", nullptr, {"ch1 JoinChannel ch4"}, {}},
        {"DuplexConnect CH1 1|CH2 4", "JoinChannel", {"ch1 JoinChannel ch4"}, {Err(1, 100050)}},
        // One channel alone: nothing to connect, no answer.
        {"DuplexConnect CH1 1|CH2 -1", nullptr, {}, {}},
        {"DuplexConnect CH1 -1|CH2 4", nullptr, {}, {}},
        {"DuplexConnect CH1 1|CH2 50", nullptr, {}, {}},
        {"DuplexConnect CH1 60|CH2 50", nullptr, {}, {Err(60, 100001)}},
        {"DuplexConnect CH1 -1|CH2 -1", nullptr, {}, {Err(-1, 100001)}},
        {"DuplexDisconnect CH1 1|CH2 4", nullptr, {"ch1 LeaveJoin"}, {}},
        {"DuplexDisconnect CH1 -1|CH2 4", nullptr, {"ch4 LeaveJoin"}, {}},
        {"DuplexDisconnect CH1 70|CH2 4", nullptr, {"ch4 LeaveJoin"}, {}},
        {"DuplexDisconnect CH1 70|CH2 -1", nullptr, {}, {Err(70, 100001)}},
        {"DuplexDisconnect CH1 1", "LeaveJoin", {"ch1 LeaveJoin"}, {Err(1, 100051)}},
        {"HalfConnect CH1 2|CH2 3", nullptr, {"ch2 ListenToChannel ch3"}, {}},
        {"HalfConnect CH1 2|CH2 3", "ListenToChannel", {"ch2 ListenToChannel ch3"}, {Err(2, 100052)}},
        {"HalfConnect CH1 2|CH2 -1", nullptr, {}, {Err(2, 100001)}},
        {"HalfDisconnect CH1 2|CH2 3", nullptr, {"ch2 StopListen"}, {}},
        {"HalfDisconnect CH1 2|CH2 3", "StopListen", {"ch2 StopListen"}, {Err(2, 100053)}},
        {"HalfDisconnect CH1 2", nullptr, {}, {Err(2, 100001)}},
        {"RTPDuplexConnect CH1 5|CH2 6", nullptr, {"ch5 SwitchWithChannel ch6"}, {}},
        {"RTPDuplexConnect CH1 5|CH2 6", "SwitchWithChannel", {"ch5 SwitchWithChannel ch6"}, {Err(5, 100054)}},
        {"RTPDuplexConnect CH1 5|CH2 99", nullptr, {}, {Err(5, 100001)}},
        {"RTPDuplexDisconnect CH1 5|CH2 6", nullptr, {"ch5 StopSwitch"}, {}},
        {"RTPDuplexDisconnect CH1 5|CH2 6", "StopSwitch", {"ch5 StopSwitch"}, {Err(5, 100055)}},
        {"RTPDuplexDisconnect CH1 5|CH2 -1", nullptr, {}, {Err(5, 100001)}},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.line);
        g_results.clear();
        // Link operations answer 0 for success, so a stored 1 makes the named one fail.
        if (c.fail)
            g_results[c.fail] = 1;
        Send(c.line);
        // Disconnect rows need no connect before them, because the recorder answers without
        // keeping any link.
        EXPECT_EQ(Ops(), c.ops);
        EXPECT_EQ(Lines(), c.lines);
    }
}

TEST_F(MediaCommands, ToneCommands)
{
    Make();
    // This is the real tone control, so the checks read its state directly and the journal plays
    // no part.
    CZVToneControl* tone = server->GetChannelByIndex(4)->GetToneControl();
    Send("AddTone CH 4|Freq 1000|MaxTime 300");
    Send("AddTone CH 4|Freq 2100|MaxTime 500");
    Send("AddTone CH 4|Freq 0|MaxTime 500");  // no such frequency: refused by the control, logged
    // Two and not three: the refused tone leaves the earlier ones in place.
    EXPECT_EQ(tone->GetToneCount(), 2);
    Send("StartToneDetection CH 4");
    EXPECT_EQ(tone->IsDetecting(), 1);
    Send("StopToneDetection CH 4");
    EXPECT_EQ(tone->IsDetecting(), 0);
    // Sent after detection has stopped, and must empty the list of both tones.
    Send("ClearToneList CH 4");
    EXPECT_EQ(tone->GetToneCount(), 0);
    // Without a tone control nothing happens and nothing is answered.
    for (const char* line : {"AddTone CH 40|Freq 1000", "StartToneDetection CH -1", "StopToneDetection CH 9",
                             "ClearToneList CH 100"})
        Send(line);
    // Nothing was read since Make, so this also proves that the refused frequency and the
    // successful commands on channel 4 wrote no line.
    EXPECT_EQ(Lines(), Strings{});
}

}  // namespace
