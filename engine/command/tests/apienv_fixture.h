// The environment on the object-model test factory: a server of plain boards with as many
// channels as a test asks for, command executors that record what ran (and can answer with event
// lines, as the engine does), and an environment that captures what it is handed.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "../../model/tests/objectmodel_fixture.h"
#include "ZVAPIEnv.h"
#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVNetClient.h"
#include "ZVNetServer.h"
#include "cmd_test_util.h"
#include "zvpath.h"
#include "zvtick.h"

namespace envtest {

using ZVCmdTest::Recorder;
using ZVCmdTest::WaitUntil;

// The server is handled here because omtest::Create makes none. The pointer becomes a CZVServer*
// before it turns into void*, and DestroyTestObject casts back to that same type; storing the
// derived pointer instead could give a wrong address once the void* is read back.
inline void* CreateTestObject(int type)
{
    if (type == ZV_OBJ_SERVER)
        return static_cast<CZVServer*>(new omtest::TestServer());
    return omtest::Create(type);
}

// Must be paired with CreateTestObject for the same type, since the type alone decides how the
// untyped pointer is read and which side frees it.
inline void DestroyTestObject(int type, void* object)
{
    if (type == ZV_OBJ_SERVER)
        delete static_cast<CZVServer*>(object);
    else
        omtest::Destroy(type, object);
}

// Whether a HangUp line ends its call (the engine answers with an Idle line).
inline std::atomic<bool> g_hangUpEndsCall{true};

// Starts from the plain recording table and replaces four entries. The lambdas capture nothing:
// they reach the test through Recorder::The() and g_hangUpEndsCall, so the table can outlive this
// call.
inline ZVNetCmdExecutors Executors()
{
    ZVNetCmdExecutors x = ZVCmdTest::RecordingExecutors();
    x.GetRegStatus = [](int ch) { Recorder::The().Add("GetRegStatus|" + std::to_string(ch)); };
    x.Make = [](int ch, const char* callee, const char* caller) {
        Recorder::The().Add("Make|" + std::to_string(ch));
        // The event line takes the caller before the callee, the reverse of this lambda's own
        // parameters. Swapping them would cross the two names in the channel record.
        ZV_EVT_Dialing(ch, caller, callee);
    };
    x.Answer = [](int ch) {
        Recorder::The().Add("Answer|" + std::to_string(ch));
        ZV_EVT_Connected(ch);
    };
    x.HangUp = [](int ch, int code, const char* desc) {
        // A null description is recorded as an empty string, because appending a null char pointer
        // to a std::string is undefined. Channel 0 with code 16 and "done" gives
        // "HangUp|0|16|done".
        Recorder::The().Add("HangUp|" + std::to_string(ch) + "|" + std::to_string(code) + "|" + (desc ? desc : ""));
        // With the flag off the request is still recorded but no Idle line follows, so the channel
        // stays busy and Shutdown has to run into its time limit.
        if (g_hangUpEndsCall)
            ZV_EVT_Idle(ch, code, desc);
    };
    return x;
}

// Callbacks may arrive on another thread than the test's, so the vectors are filled under the
// mutex. Tests read them through HumanResults() and Other(), or lock the mutex themselves for
// messages. routing and nullAnswer are read without the lock, so set them before the call that
// should see them.
class TestEnv : public CZVAPIEnv {
public:
    std::mutex mutex;
    std::vector<std::string> messages;  // "direction|a1:p1|a2:p2|length|text"
    std::vector<std::pair<int, int>> humanResults;
    std::vector<std::string> other;

    void On_SIPMessage(int direction, const char* address1, uint16_t port1, const char* address2, uint16_t port2,
                       const char* text, int length) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back(std::to_string(direction) + "|" + address1 + ":" + std::to_string(port1) + "|" +
                           address2 + ":" + std::to_string(port2) + "|" + std::to_string(length) + "|" + text);
    }
    void On_HumanDetectionResult(int ch, int result) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        humanResults.emplace_back(ch, result);
    }
    void On_RecvNoAudio(int ch, void* object) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        other.push_back("NoAudio|" + std::to_string(ch) + "|" + (object ? "object" : "null"));
    }
    void On_RecvVoiceActivity(int ch, int direction, int activity, int spare, void* object) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            other.push_back("Voice|" + std::to_string(ch) + "|" + std::to_string(direction) + "|" +
                            std::to_string(activity) + "|" + std::to_string(spare));
        }
        // The base runs after the inner block has released the mutex. std::mutex is not recursive,
        // so an override reached from the base would otherwise lock up on it.
        CZVAPIEnv::On_RecvVoiceActivity(ch, direction, activity, spare, object);
    }
    // The routing answer of new proxied calls: the base's default while unset, null when nullAnswer.
    std::string routing;
    bool nullAnswer = false;
    const char* On_ProxyNewCallSession(int site, DWORD connId, sip_msg* request, const char* authUser,
                                       const char* caller, int value1, int value2, int value3, const char* srcAddress,
                                       int srcPort, int authenticated) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            other.push_back("NewCall|" + std::to_string(site) + "|" + std::to_string(connId) + "|" + authUser + "|" +
                            caller + "|" + srcAddress + ":" + std::to_string(srcPort) + "|" +
                            std::to_string(authenticated));
        }
        // The null answer is tested first and so wins over a routing that is still set. The call
        // has been recorded by then, whichever answer follows.
        if (nullAnswer)
            return nullptr;
        if (routing.empty())
            return CZVAPIEnv::On_ProxyNewCallSession(site, connId, request, authUser, caller, value1, value2, value3,
                                                     srcAddress, srcPort, authenticated);
        // The pointer belongs to routing and is good until that string changes or the environment
        // goes.
        return routing.c_str();
    }
    void On_ProxyCallOffered(int site, DWORD connId, const char* from, const char* to, const char* uri,
                             const char* via, const char* target, DWORD createdLow, DWORD createdHigh, DWORD reportLow,
                             DWORD reportHigh, int state, int code, const char* reason) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        other.push_back("Offered|" + std::to_string(site) + "|" + std::to_string(connId) + "|" + from + "|" + to +
                        "|" + uri + "|" + via + "|" + target + "|" + std::to_string(createdLow) + "," +
                        std::to_string(createdHigh) + "|" + std::to_string(reportLow) + "," +
                        std::to_string(reportHigh) + "|" + std::to_string(state) + "|" + std::to_string(code) + "|" +
                        reason);
    }
    void On_ChannelTimer(int ch) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        other.push_back("Timer|" + std::to_string(ch));
    }
    std::vector<std::pair<int, int>> HumanResults()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return humanResults;
    }
    // Returns a copy made under the lock, so a test can compare it while further events are
    // appended.
    std::vector<std::string> Other()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return other;
    }
};

// A test changes settings or the shape after SetUp, calls Make and then Init itself. TearDown ends
// whatever env still points to, so a test that deletes the environment must also set env to null.
class ApiEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The shape, the counters and the flag are globals that outlive a test, so each test
        // starts by putting them back.
        omtest::g_shape = omtest::Shape();
        omtest::g_shape.boards = 1;
        omtest::g_shape.channels = {{2}};
        omtest::g_spansMade = 0;
        omtest::g_channelsMade = 0;
        g_hangUpEndsCall = true;
        Recorder::The().Clear();
        ZVLogSetConsoleEcho(false);
        // The process id keeps test runs going on at the same time from writing to one log.
        logPath = ZVGetTempFolder() + "zvapienv." + std::to_string(getpid()) + ".log";
        Set("zvsrv.config.filename", "/nonexistent/zvapienv_test.ini");
        // Port 0 lets the system pick a free port; tests learn the real one from GetCommandPort().
        Set("zvsrv.net.port", "0");
        Set("zvsrv.set.process.priority", "0");
        Set("zvsrv.log.filename", logPath.c_str());
        Set("zvsrv.log.level", "4");
        Set("zvsrv.human.detect.enabled", "0");
        Set("zvsrv.human.detect.duration", "4000");
    }
    void TearDown() override
    {
        if (env) {
            // Many tests have already called Shutdown, so this is often a second call, which must
            // do no harm.
            env->Shutdown();
            delete env;
            env = nullptr;
        }
        // These checks run even when env is null: a test that cleans up by hand must also leave no
        // live objects, client or command port.
        for (int kind = 1; kind <= 5; kind++)
            EXPECT_EQ(omtest::g_live[kind].load(), 0) << "objects of kind " << kind << " left";
        EXPECT_FALSE(ZV_CLI_IsRunning());
        EXPECT_EQ(ZV_NET_GetServerPort(), 0);
        unlink(logPath.c_str());
    }
    static void Set(const char* key, const char* value) { CZVCfgInterface::SetString(key, value); }
    TestEnv* Make()
    {
        env = new TestEnv();
        env->SetObjectMaker(CreateTestObject, DestroyTestObject);
        // The table is a local that ends with this function, so this relies on SetCommandExecutors
        // taking a copy.
        const ZVNetCmdExecutors x = Executors();
        env->SetCommandExecutors(&x);
        return env;
    }
    static bool Recorded(const std::string& entry)
    {
        // Commands run some time after they are sent, so the whole entry is looked for repeatedly,
        // for up to 5000 ms.
        return WaitUntil([&] {
            for (const std::string& c : Recorder::The().Calls())
                if (c == entry)
                    return true;
            return false;
        }, 5000);
    }
    static int CountRecorded(const std::string& prefix)
    {
        int n = 0;
        // Counts without waiting, so call it once the commands have settled, for instance after
        // Shutdown. rfind from position 0 matches at the start alone, and a true comparison adds
        // 1.
        for (const std::string& c : Recorder::The().Calls())
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
    TestEnv* env = nullptr;
    std::string logPath;
};

}  // namespace envtest
