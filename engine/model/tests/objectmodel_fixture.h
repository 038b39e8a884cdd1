// A small object tree made through a test factory: boards, spans and channels of the base classes
// with a few hooks that record what the engine does to them, and a receiver that captures the
// event lines.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ZVBoard.h"
#include "ZVCallControl.h"
#include "ZVChannel.h"
#include "ZVChannelControls.h"
#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVObjectFactory.h"
#include "ZVServer.h"
#include "ZVSpan.h"

namespace omtest {

// Shape of the tree: channels per span, by board and span; the board type; where creation fails.
struct Shape {
    int boards = 2;
    // The outer index is the board and the inner one the span. By default global channels 0 to 2
    // are on board 0 span 0, 3 and 4 on its span 1, and 5 to 8 on board 1 span 1.
    std::vector<std::vector<int>> channels = {{3, 2}, {0, 4}};
    int boardType = 10;
    // Here and in the two fields below, -1 matches no object and so turns the failure off.
    int failSpanCreate = -1;     // the n-th span made by the factory (from 0) comes back null
    int failChannelInit = -1;    // the n-th channel made by the factory fails its Init
    int failChannelStart = -1;   // the channel of this global index fails its Start
    bool fullControls = false;   // channels also make audio, DTMF, fax and tone controls
};
// Read by the hooks while the tree is built and started, so a test has to change it before Build.
// Being inline, it is one object for all sources that include this header.
inline Shape g_shape;

// What the engine did to the tree, in order.
struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void Add(std::string entry)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Returns the entries and empties the journal under one lock, so an entry added meanwhile is
    // neither lost nor returned twice.
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(entries);
        return out;
    }
};
inline Journal g_journal;

// Objects alive, by factory kind (1..5), and how many spans and channels the factory made.
inline std::atomic<int> g_live[6];
inline std::atomic<int> g_spansMade{0};
inline std::atomic<int> g_channelsMade{0};

// Stands in for a real call control: the operations return values the test sets or count their
// calls, and nothing goes to a network. The live count rises in the constructor and falls in the
// destructor, so a leak leaves it above 0 and a double delete below.
class TestCallControl : public CZVCallControl {
public:
    TestCallControl() { g_live[ZV_OBJ_CALLCONTROL]++; }
    ~TestCallControl() override { g_live[ZV_OBJ_CALLCONTROL]--; }
    int disconnectResult = 1;
    int acceptResult = 1;
    int trying = 0, ringing = 0;
    int started = 0, stopped = 0;
    int Disconnect() override { return disconnectResult; }
    int AcceptCall() override { return acceptResult; }
    int SendTrying() override { return ++trying; }
    int SendRinging() override { return ++ringing; }
    // Serves as the start hook. The call is counted before the failure is decided, so the channel
    // that fails also has started at 1.
    int SetLocalAddress() override
    {
        started++;
        return g_shape.failChannelStart < 0 || GetChannelIndex() != g_shape.failChannelStart;
    }
    // Serves as the stop hook; stopped counts how often the channel was told to release.
    int ReleaseResources() override { return ++stopped; }
    bool mediaFailing = false;
    bool IsMediaFailing() override { return mediaFailing; }
    // Puts an idle stamp in place without going through a status change.
    void StampIdle(DWORD tick) { m_idleSince = tick; }
};

class TestAudioControl : public CZVAudioControl {
public:
    // Writes the protected states directly, so a test can begin in the middle of a recording or
    // playback without running one.
    void SetStates(int record, int play, int aux)
    {
        m_recordState = record;
        m_playState = play;
        m_auxState = aux;
    }
    // Notes the call and then lets the base do its work, unlike the DTMF and tone controls below,
    // which only note it and return 1.
    int StopAll(const char* description) override
    {
        g_journal.Add("audio StopAll");
        return CZVAudioControl::StopAll(description);
    }
};

class TestFaxControl : public CZVFaxControl {
public:
    void SetState(int state) { m_state = state; }
    int Stop() override
    {
        g_journal.Add("fax Stop");
        return CZVFaxControl::Stop();
    }
};

class TestDTMFControl : public CZVDTMFControl {
public:
    int StopCollect() override
    {
        g_journal.Add("dtmf StopCollect");
        return 1;
    }
};

class TestToneControl : public CZVToneControl {
public:
    int DisableDetect() override
    {
        g_journal.Add("tone DisableDetect");
        return 1;
    }
};

class TestChannel : public CZVChannel {
public:
    // Takes its number before the increment, so the first channel made is 0. This is the order of
    // creation, which Init compares with failChannelInit.
    TestChannel() : m_serial(g_channelsMade++) { g_live[ZV_OBJ_CHANNEL]++; }
    ~TestChannel() override { g_live[ZV_OBJ_CHANNEL]--; }
    int Init() override
    {
        CZVChannel::Init();
        // The controls are made before the result is decided, so a channel whose Init fails may
        // already hold them and still needs its Close.
        if (g_shape.fullControls) {
            m_audioControl = CreateAudioControl();
            m_dtmfControl = CreateDTMFControl();
            m_faxControl = CreateFaxControl();
            m_toneControl = CreateToneControl();
        }
        return m_serial != g_shape.failChannelInit;
    }
    int Close() override
    {
        ReleaseAudioControl(m_audioControl);
        ReleaseDTMFControl(m_dtmfControl);
        ReleaseFaxControl(m_faxControl);
        ReleaseToneControl(m_toneControl);
        // The pointers are cleared before the base Close runs, so it does not meet controls that
        // have been released.
        m_audioControl = nullptr;
        m_dtmfControl = nullptr;
        m_faxControl = nullptr;
        m_toneControl = nullptr;
        return CZVChannel::Close();
    }
    CZVAudioControl* CreateAudioControl() override { return Own(new TestAudioControl()); }
    CZVDTMFControl* CreateDTMFControl() override { return Own(new TestDTMFControl()); }
    CZVFaxControl* CreateFaxControl() override { return Own(new TestFaxControl()); }
    CZVToneControl* CreateToneControl() override { return Own(new TestToneControl()); }
    int StopSwitch() override { return Note("StopSwitch"); }
    int StopListen() override { return Note("StopListen"); }
    int LeaveJoin() override { return Note("LeaveJoin"); }

private:
    // Sets the owner before the control is handed out, because controls reach their channel
    // through it.
    template <class T>
    T* Own(T* control)
    {
        control->SetOwnerChannel(this);
        return control;
    }
    int Note(const char* what)
    {
        g_journal.Add(std::string("channel ") + what);
        return 0;
    }
    const int m_serial;
};

class TestSpan : public CZVSpan {
public:
    TestSpan() { g_live[ZV_OBJ_SPAN]++; }
    ~TestSpan() override { g_live[ZV_OBJ_SPAN]--; }
    // The modulo lets a short table serve many boards: with two rows, board 3 uses row 1.
    // TestBoard takes its span count from the same row, so the span index stays inside it. The
    // table must have at least one row.
    int GetChannelCountToCreate() override
    {
        const int b = GetBoard()->GetBoardIndex();
        return g_shape.channels[b % g_shape.channels.size()][GetIndexInBoard()];
    }
};

class TestBoard : public CZVBoard {
public:
    TestBoard() { g_live[ZV_OBJ_BOARD]++; }
    ~TestBoard() override { g_live[ZV_OBJ_BOARD]--; }
    int GetBoardType() override { return g_shape.boardType; }
    int GetSpanCountToCreate() override
    {
        return (int)g_shape.channels[GetBoardIndex() % g_shape.channels.size()].size();
    }
};

class TestServer : public CZVServer {
public:
    int GetPlainBoardCount() override { return g_shape.boards; }
    int StopDXAudio(int channel) override
    {
        g_journal.Add("server StopDXAudio " + std::to_string(channel));
        return 1;
    }
};

// Each object is cast to its base class before it becomes a void pointer, because Destroy casts
// back to that same base; a pointer stored as the derived type need not have the same address.
inline void* Create(int type)
{
    switch (type) {
    case ZV_OBJ_BOARD: return static_cast<CZVBoard*>(new TestBoard());
    case ZV_OBJ_SPAN:
        // A refused span is counted too, so only one request fails: with a value of 2 the third
        // returns null and a fourth would succeed.
        if (g_spansMade++ == g_shape.failSpanCreate)
            return nullptr;
        return static_cast<CZVSpan*>(new TestSpan());
    case ZV_OBJ_CHANNEL: return static_cast<CZVChannel*>(new TestChannel());
    case ZV_OBJ_CALLCONTROL: return static_cast<CZVCallControl*>(new TestCallControl());
    default: return nullptr;
    }
}

// Deletes through the base pointer; the virtual destructors then run the test classes' own, which
// lower the live counts.
inline void Destroy(int type, void* object)
{
    switch (type) {
    case ZV_OBJ_BOARD: delete static_cast<CZVBoard*>(object); break;
    case ZV_OBJ_SPAN: delete static_cast<CZVSpan*>(object); break;
    case ZV_OBJ_CHANNEL: delete static_cast<CZVChannel*>(object); break;
    case ZV_OBJ_CALLCONTROL: delete static_cast<CZVCallControl*>(object); break;
    default: break;
    }
}

inline const ZVObjectFactory kFactory = {Create, Destroy};

// Keeps each event line with the channel number the receiver was given; the mutex allows lines
// from several threads.
struct Captured {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
    static void Receive(void* ctx, int ch, const char* line)
    {
        auto* c = static_cast<Captured*>(ctx);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->lines.emplace_back(ch, line);
    }
    std::vector<std::string> Texts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto& l : lines)
            out.push_back(l.second);
        return out;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
};

class ObjectModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Shape, journal and counters are globals that outlive a test. The counters must restart
        // at 0 because the failure settings are compared with them.
        g_shape = Shape();
        g_journal.Take();
        g_spansMade = 0;
        g_channelsMade = 0;
        ZVSetObjectFactory(&kFactory);
        ZV_EVT_SetReceiver(&Captured::Receive, &captured);
        CZVCfgInterface::SetString("zvsrv.set.process.priority", "0");
    }
    void TearDown() override
    {
        // The tree has to go while the factory is still installed, since its objects are freed
        // through it. A test that deletes the server itself must set the pointer to null, or it
        // would be deleted twice here.
        if (server) {
            server->DestroyAll();
            delete server;
        }
        for (int kind = 1; kind <= 5; kind++)
            EXPECT_EQ(g_live[kind].load(), 0) << "objects of kind " << kind << " left";
        ZV_EVT_SetReceiver(nullptr, nullptr);
        ZVSetObjectFactory(nullptr);
        ZVClearNetCmdServer();
    }
    // Pass true for reporting when the test compares event lines. The server is kept even when
    // Init fails, so the test can look at the partial tree and TearDown can free it.
    TestServer* Build(bool reporting, bool expectInit = true)
    {
        if (reporting)
            ZVSetNetCmdServer("127.0.0.1", 0, 0);
        server = new TestServer();
        // An ASSERT cannot be used here, because it returns without a value and this function
        // returns a pointer.
        EXPECT_EQ(server->Init(), expectInit);
        return server;
    }
    // The cast holds because the factory makes no other kind of call control. The index must
    // belong to an existing channel, as null is not checked.
    TestCallControl* CallOf(int index)
    {
        return static_cast<TestCallControl*>(server->GetChannelByIndex(index)->GetCallControl());
    }
    // New channels start as not available, and allocation would find none of them; going into
    // service also stamps the idle time, so set stamps after this call.
    void AllInService()
    {
        for (int i = 0; i < server->GetChannelCount(); i++)
            CallOf(i)->SetInService();
    }
    Captured captured;
    TestServer* server = nullptr;
};

}  // namespace omtest
