// The executors against the object-model test factory: channels whose call control, media
// controls, links and server operations write what they were asked into the journal and answer
// with results a test chooses, and the event lines the executors write.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../../model/tests/objectmodel_fixture.h"
#include "../../sip/tests/temp_log.h"
#include "ZVLog.h"
#include "ZVNetCmd.h"
#include "ZVNetCmdTable.h"
#include "ZVNetServer.h"
#include "ZVNetCmdExec.h"
#include "zvpath.h"
#include "zvtick.h"

namespace exectest {

using omtest::g_journal;

// Results the recording objects answer with, by operation name; 1 when not set.
inline std::map<std::string, int> g_results;
// Answers for the operation name exactly as a recorder spells it. A test makes an operation fail
// by storing 0 under that name before it sends the command, for example g_results["MakeCall"] = 0.
inline int Result(const std::string& op)
{
    // Uses find because operator[] would insert a 0 for a name no test had set, and the next call
    // of that operation would then read as a failure.
    auto it = g_results.find(op);
    return it == g_results.end() ? 1 : it->second;
}
// Building a std::string from a null pointer is undefined, so null is spelled out. The journal can
// then tell a null argument from an empty one.
inline std::string T(const char* s) { return s ? s : "(null)"; }

// Each overridden operation writes its name, a space and its arguments joined by "|". The call's
// status stays where the test put it unless one of the three flags below is set, so a test decides
// what the far end does.
class RecCall : public omtest::TestCallControl {
public:
    // With dialOnMake, a successful make moves the call to DIALING as the SIP call control does.
    bool dialOnMake = false;
    // With releaseOnAccept, the far end's release arrives while the call is being answered.
    bool releaseOnAccept = false;
    // With idleOnDisconnect, a successful Disconnect ends the call at once.
    bool idleOnDisconnect = false;
    int MakeCall(const char* caller, const char* callee) override
    {
        g_journal.Add("MakeCall " + T(caller) + "|" + T(callee));
        // Result is looked up by the bare name, because numbers in the entry would make a
        // different key for each call.
        return Made(Result("MakeCall"), caller, callee);
    }
    int MakeCallEx(const char* caller, const char* callee, const char* uri, const char* contact, const char* authName,
                   const char* authPassword, const char* destIP, int destPort) override
    {
        g_journal.Add("MakeCallEx " + T(caller) + "|" + T(callee) + "|" + T(uri) + "|" + T(contact) + "|" +
                      T(authName) + "|" + T(authPassword) + "|" + T(destIP) + "|" + std::to_string(destPort));
        return Made(Result("MakeCallEx"), caller, callee);
    }
    int SendSessionProgress(const char* file) override { return Note("SendSessionProgress " + T(file)); }
    int SendRinging() override { return Note("SendRinging"); }
    int SendTrying() override { return Note("SendTrying"); }
    // The status moves before the answer is returned, so the executor can get a successful 1 for a
    // call that is already in RELEASING.
    int AcceptCall() override
    {
        if (releaseOnAccept)
            SetCallStatus(ZV_CALL_RELEASING);
        return Note("AcceptCall");
    }
    int WaitForCall() override { return Note("WaitForCall"); }
    int Hold() override { return Note("Hold"); }
    int TransferTo(const char* callee, int ch) override
    {
        return Note("TransferTo " + T(callee) + "|" + std::to_string(ch));
    }
    int RedirectTo(const char* callee, const char* code, const char* text) override
    {
        return Note("RedirectTo " + T(callee) + "|" + T(code) + "|" + T(text));
    }
    int Disconnect() override
    {
        // The result is taken before the status changes. A test that sets "Disconnect" to 0
        // therefore keeps the call in its old status even with idleOnDisconnect on.
        const int result = Note("Disconnect");
        if (result && idleOnDisconnect)
            SetCallStatus(ZV_CALL_IDLE);
        return result;
    }
    void ResetCallInfo() override
    {
        g_journal.Add("ResetCallInfo");
        // The base class still does the reset, so call data a test reads afterwards is really
        // cleared and not just reported as cleared.
        CZVCallControl::ResetCallInfo();
    }
    int PlayAndRecordVideo(const char* in, const char* out) override
    {
        return Note("PlayAndRecordVideo " + T(in) + "|" + T(out));
    }
    int StopVideo(int flag) override { return Note("StopVideo " + std::to_string(flag)); }

private:
    int Note(const std::string& entry)
    {
        g_journal.Add(entry);
        // The key is the text before the first space: "TransferTo 200|3" looks up "TransferTo". An
        // entry without a space, such as "Hold", makes find return npos, and substr then takes the
        // whole text.
        return Result(entry.substr(0, entry.find(' ')));
    }
    // Shared end of both make operations. A zero result or dialOnMake left off changes nothing on
    // the call.
    int Made(int result, const char* caller, const char* callee)
    {
        if (result && dialOnMake) {
            // The numbers go in before the status, so whatever reacts to DIALING already finds the
            // caller and callee of this call.
            SetCaller(caller);
            SetCallee(callee);
            SetCallStatus(ZV_CALL_DIALING);
        }
        return result;
    }
};

// Play, record and stop are only written down, so they never change the control's states; a test
// sets those itself. The play list operations do run in the base class, which keeps the list's
// real count.
class RecAudio : public omtest::TestAudioControl {
public:
    // Writes the base class's field directly. The tests use 0 for one shared activity state and 1
    // for separate record and play states.
    void SetDuplexMode(int mode) { m_stateEnabled = mode; }
    void SetBytes(int recorded, int played)
    {
        m_recordedBytes = recorded;
        m_playedBytes = played;
    }
    // The entry is written before the base class decides, so an add that the base refuses still
    // shows up. No entry at all means the executor turned the file down first.
    int AddAudioFile(const char* file, int begin) override
    {
        g_journal.Add("AddAudioFile " + T(file) + "|" + std::to_string(begin));
        return CZVAudioControl::AddAudioFile(file, begin);
    }
    void ClearAudioFiles() override
    {
        g_journal.Add("ClearAudioFiles");
        CZVAudioControl::ClearAudioFiles();
    }
    int PlayWithDTMFStop(int maxDigits, const char* term, int maxTime) override
    {
        return Note("PlayWithDTMFStop " + std::to_string(maxDigits) + "|" + T(term) + "|" + std::to_string(maxTime));
    }
    int RecordWithDTMFStop(const char* file, int maxDigits, const char* term, int maxTime, int begin) override
    {
        return Note("RecordWithDTMFStop " + T(file) + "|" + std::to_string(maxDigits) + "|" + T(term) + "|" +
                    std::to_string(maxTime) + "|" + std::to_string(begin));
    }
    int RecordWithDTMFStop2(const char* file, int maxDigits, const char* term, int maxTime, int begin) override
    {
        return Note("RecordWithDTMFStop2 " + T(file) + "|" + std::to_string(maxDigits) + "|" + T(term) + "|" +
                    std::to_string(maxTime) + "|" + std::to_string(begin));
    }
    // A null description is recorded as "(null)", which is how a test tells a stop without a
    // description from one with an empty text.
    int StopAll(const char* desc) override { return Note("StopAll " + T(desc)); }
    int StopPlay(const char* desc) override { return Note("StopPlay " + T(desc)); }
    int StopRecord(const char* desc) override { return Note("StopRecord " + T(desc)); }
    // Reads three consecutive ints, so the caller's array must hold at least three.
    void SetAudioFormat(const int* f) override
    {
        g_journal.Add("SetAudioFormat " + std::to_string(f[0]) + "|" + std::to_string(f[1]) + "|" +
                      std::to_string(f[2]));
    }
    int StartMusicOnHold(const char* dir, int random, int maxTime) override
    {
        return Note("StartMusicOnHold " + T(dir) + "|" + std::to_string(random) + "|" + std::to_string(maxTime));
    }
    int StopMusicOnHold() override { return Note("StopMusicOnHold"); }

private:
    int Note(const std::string& entry)
    {
        g_journal.Add(entry);
        return Result(entry.substr(0, entry.find(' ')));
    }
};

class RecDTMF : public CZVDTMFControl {
public:
    int SendDTMF(const char* digits) override { return Note("SendDTMF " + T(digits)); }
    int StartCollect(int maxDigits, const char* term, int maxTime) override
    {
        return Note("StartCollect " + std::to_string(maxDigits) + "|" + T(term) + "|" + std::to_string(maxTime));
    }
    int StopCollect() override { return Note("StopCollect"); }

private:
    int Note(const std::string& entry)
    {
        g_journal.Add(entry);
        return Result(entry.substr(0, entry.find(' ')));
    }
};

// File list changes reach the base class as well as the journal, while sending and receiving are
// only recorded. The fax state does not move by itself.
class RecFax : public omtest::TestFaxControl {
public:
    int SendFaxFile(const char* file, const char* header, const char* footer) override
    {
        return Note("SendFaxFile " + T(file) + "|" + T(header) + "|" + T(footer));
    }
    int SendFaxFiles(const char* header, const char* footer) override
    {
        return Note("SendFaxFiles " + T(header) + "|" + T(footer));
    }
    int ReceiveFaxFile(const char* file, const char* header, const char* footer) override
    {
        return Note("ReceiveFaxFile " + T(file) + "|" + T(header) + "|" + T(footer));
    }
    int AddFile(const char* file) override
    {
        g_journal.Add("AddFile " + T(file));
        return CZVFaxControl::AddFile(file);
    }
    void ClearFiles() override
    {
        g_journal.Add("ClearFiles");
        CZVFaxControl::ClearFiles();
    }

private:
    // The fax operations answer 0 for success.
    int Note(const std::string& entry)
    {
        g_journal.Add(entry);
        // Has its own lookup because Result falls back to 1, which would be a failure here. A test
        // makes a fax operation fail by storing 1.
        auto it = g_results.find(entry.substr(0, entry.find(' ')));
        return it == g_results.end() ? 0 : it->second;
    }
};

// Supplies the recording controls that the typed accessors of Executors rely on. Link operations
// are only recorded and join nothing, so one command leaves no link behind for the next.
class RecChannel : public omtest::TestChannel {
public:
    CZVAudioControl* CreateAudioControl() override { return Own(new RecAudio()); }
    CZVDTMFControl* CreateDTMFControl() override { return Own(new RecDTMF()); }
    CZVFaxControl* CreateFaxControl() override { return Own(new RecFax()); }
    // The tone control is the real class, so tests check its tone count and detecting flag instead
    // of journal entries.
    CZVToneControl* CreateToneControl() override { return Own(new CZVToneControl()); }
    int JoinChannel(CZVChannel* peer) override { return Link("JoinChannel", peer); }
    int ListenToChannel(CZVChannel* peer) override { return Link("ListenToChannel", peer); }
    int SwitchWithChannel(CZVChannel* peer) override { return Link("SwitchWithChannel", peer); }
    int LeaveJoin() override { return Link("LeaveJoin", nullptr); }
    int StopListen() override { return Link("StopListen", nullptr); }
    int StopSwitch() override { return Link("StopSwitch", nullptr); }

private:
    // A template, so that each caller keeps its concrete pointer type until the return converts
    // it. The owner is set before the control is handed out.
    template <class C>
    C* Own(C* control)
    {
        control->SetOwnerChannel(this);
        return control;
    }
    // The links answer 0 for success.
    int Link(const char* what, CZVChannel* peer)
    {
        // The channel number comes first, as in "ch1 JoinChannel ch4", so a test sees which side
        // was asked. That is why the result is looked up by the operation name alone and not by
        // the entry's first word.
        std::string entry = "ch" + std::to_string(GetGlobalIndex()) + " " + what;
        // The leave and stop operations pass no peer, and their entry ends after the name.
        if (peer)
            entry += " ch" + std::to_string(peer->GetGlobalIndex());
        g_journal.Add(entry);
        auto it = g_results.find(what);
        return it == g_results.end() ? 0 : it->second;
    }
};

class RecServer : public omtest::TestServer {
public:
    int accounts = 0;
    int StartDXAudio(int ch) override { return Note("StartDXAudio " + std::to_string(ch)); }
    int StopDXAudio(int ch) override { return Note("StopDXAudio " + std::to_string(ch)); }
    int RestartDxSound() override { return Note("RestartDxSound"); }
    // Answers 0 whatever g_results holds, and its entry carries no "server" prefix, unlike the
    // sound-device operations.
    int SendMessageText(int id, const char* from, const char* to, const char* body) override
    {
        g_journal.Add("SendMessageText " + std::to_string(id) + "|" + T(from) + "|" + T(to) + "|" + T(body));
        return 0;
    }
    int GetAccountCount() override { return accounts; }
    // Account 0 reports status 1 with a time of 3600; any other index reports 0 for both.
    void GetRegStatus(int index, int* status, int* regTime) override
    {
        *status = index == 0 ? 1 : 0;
        *regTime = index == 0 ? 3600 : 0;
    }

private:
    int Note(const std::string& entry)
    {
        // The prefix is for the journal only. The lookup uses the entry without it, so tests store
        // "StartDXAudio" and not "server StartDXAudio".
        g_journal.Add("server " + entry);
        return Result(entry.substr(0, entry.find(' ')));
    }
};

// The result travels as void*, so each object is first cast to the base type its user expects.
// Without the cast, a base that is not at the start of the object would be read at the wrong
// address.
inline void* Create(int type)
{
    switch (type) {
    case ZV_OBJ_CHANNEL: return static_cast<CZVChannel*>(new RecChannel());
    case ZV_OBJ_CALLCONTROL: return static_cast<CZVCallControl*>(new RecCall());
    default: return omtest::Create(type);
    }
}

inline const ZVObjectFactory kFactory = {Create, omtest::Destroy};

// The engine log of one test (TempLog): Count closes it and counts the lines written since it
// was opened that hold a text.
class LogCapture : public TempLog {
public:
    LogCapture() : TempLog("zvcmdexec") {}
};

// Channels 0..8 with every control (two boards: spans of 3 and 2, then 0 and 4), all in
// service; the tick held still by the test.
class Executors : public omtest::ObjectModel {
protected:
    // The results, the kept hang-ups and the call reference counter outlive a test, so they are
    // put back to a known start here. The base class goes first, so that this factory is the one
    // in force when Make builds the server.
    void SetUp() override
    {
        ObjectModel::SetUp();
        omtest::g_shape.fullControls = true;
        ZVSetObjectFactory(&kFactory);
        g_results.clear();
        ZV_CMD_ClearKeptHangUps();
        ZV_CMD_SetCallRefCounter(0);
        // Remembered so that a test may move the clock freely; TearDown puts this offset back.
        m_offset = ZVGetTickOffset();
    }
    void TearDown() override
    {
        ZV_CMD_ClearKeptHangUps();
        ZVSetTickOffset(m_offset);
        g_results.clear();
        ObjectModel::TearDown();
    }
    // reporting: the call-state hooks write their lines too.
    void Make(bool reporting = false)
    {
        // Must come before Init, because Init reads the setting when it decides whether to start
        // the command server.
        if (reporting)
            ZVSetNetCmdServer("127.0.0.1", 0, 0);
        rec = new RecServer();
        server = rec;
        // A failed assertion returns from Make only; the test body that called it goes on.
        ASSERT_TRUE(server->Init());
        // With reporting on, Init starts the command server; here the test runs the lines and
        // the kept hang-ups itself, on its own held clock.
        ZV_NET_StopServer();
        AllInService();
        // Drops the lines and entries that start-up produced, so the first Lines or Ops of a test
        // holds only what its own commands caused.
        captured.Clear();
        g_journal.Take();
    }
    // Needs Make to have run and ch to be one of the model's channels. The cast holds because the
    // factory above builds a RecCall for each call control.
    RecCall* Call(int ch) { return static_cast<RecCall*>(server->GetChannelByIndex(ch)->GetCallControl()); }
    RecAudio* Audio(int ch) { return static_cast<RecAudio*>(server->GetChannelByIndex(ch)->GetAudioControl()); }
    RecFax* Fax(int ch) { return static_cast<RecFax*>(server->GetChannelByIndex(ch)->GetFaxControl()); }
    // Moves the call to status without lines or journal entries.
    void Put(int ch, int status)
    {
        RecCall* cc = Call(ch);
        // Reporting is switched off for the move and then restored to what it was, so a test that
        // made the server with reporting on keeps it.
        const int reporting = cc->GetReporting();
        cc->SetReporting(0);
        cc->SetCallStatus(status);
        cc->SetReporting(reporting);
        captured.Clear();
        g_journal.Take();
    }
    // Runs a command line through the parser and the full table.
    static void Send(const std::string& line)
    {
        // The line must be accepted by the parser even when the command is refused; a refusal
        // shows up as an Error line instead. The assertion ends only this helper, not the test.
        ASSERT_TRUE(ZVNetCmd::RunServerLine(line.c_str(), ZV_CMD_GetExecutors())) << line;
    }
    // Reading also empties the capture, so each call returns just the lines written since the last
    // one. Ops does the same for the journal.
    std::vector<std::string> Lines()
    {
        std::vector<std::string> out = captured.Texts();
        captured.Clear();
        return out;
    }
    std::vector<std::string> Ops() { return g_journal.Take(); }
    // Err(2, 100018) gives "Error CH 2|Reason 100018" and a newline. The channel is printed as the
    // command gave it, including -1 or a number that does not exist.
    static std::string Err(int ch, int reason)
    {
        return "Error CH " + std::to_string(ch) + "|Reason " + std::to_string(reason) + "\n";
    }

    RecServer* rec = nullptr;
    DWORD m_offset = 0;
};

}  // namespace exectest
