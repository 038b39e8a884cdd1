// The control's environment against a temporary registry store and the engine's test factory:
// a command server whose executors record what ran (a HangUp answers with its Idle line, as the
// engine does), the command client connected to it, and a sound player that records which of the
// built-in sounds was asked for.
#pragma once
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../engine/command/tests/apienv_fixture.h"
#include "QuorvelEnv.h"
#include "Registry.h"
#include "ZVAPISounds.h"
#include "ZVAudioFile.h"
#include "control_test_util.h"

namespace qenvtest {

using envtest::Recorder;
using envtest::WaitUntil;

// Which built-in sound each play was, by image; "stop" for a stop.
struct SoundLog {
    std::mutex mutex;
    std::vector<std::string> plays;

    static bool Play(void* context, const BYTE* image, size_t size, DWORD flags)
    {
        (void)size;
        auto* self = static_cast<SoundLog*>(context);
        std::string name = "stop";
        if (image == ZVAPIGetRingSound().image)
            name = "ring";
        else if (image == ZVAPIGetRingBackSound().image)
            name = "ringback";
        else if (image == ZVAPIGetBusySound().image)
            name = "busy";
        else if (image) {
            name = "key?";
            for (char k : std::string("0123456789*#"))
                if (image == ZVAPIGetKeySound(k).image)
                    name = std::string("key") + k;
        }
        if (image && (flags & ZV_SND_LOOP))
            name += "(loop)";
        std::lock_guard<std::mutex> lock(self->mutex);
        self->plays.push_back(name);
        return true;
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(plays);
        return out;
    }
};

// The settings and keys a test may look at, emptied before each test: the store is the
// process's, and the mapping only fills keys that hold no text.
inline const char* const kMappedKeys[] = {
    "zvsrv.sip.reg.client.num",     "zvsrv.sip.reg1.displayname",   "zvsrv.sip.reg1.username",
    "zvsrv.sip.reg1.domain",        "zvsrv.sip.reg1.proxy",         "zvsrv.sip.reg1.authorization",
    "zvsrv.sip.reg1.password",      "zvsrv.sip.reg1.register",      "zvsrv.sip.reg1.expire",
    "zvsrv.sip.udp.switch.group",   "zvsrv.sip.echo.can.enabled",   "zvsrv.sip.vad.enabled",
    "zvsrv.sip.denoise.enabled",    "zvsrv.sip.agc.enabled",        "zvsrv.sip.dtmf.method",
    "zvsrv.sip.use.nat.addr",       "zvsrv.sip.outbound.via.type",  "zvsrv.sip.outbound.via.proxy",
    "zvsrv.sip.ip.port",            "zvsrv.sip.rtpstartrange",      "zvsrv.sip.rtpendrange",
    "zvsrv.sip.stun.server",        "zvsrv.sip.prefered.codec",     "zvsrv.sip.channum.per.span",
    "zvsrv.sip.dxsound.device.playback", "zvsrv.sip.dxsound.device.capture", "zvsrv.sip.conference.room",
    "zvsrv.sip.g729a.channum",      "zvsrv.sip.boardnum.per.server", "zvsrv.sip.spannum.per.board",
    "zvsrv.sip.server.model",       "zvsrv.app.version",            "zvsrv.sip.audio.driver",
    "zvsrv.sip.ip.address",         "zvsrv.log.filename",           "zvphone.cleanup",
    "zvsrv.sip.callcontrol.auto.answercall", "zvsrv.sip.callcontrol.dnd",
};

// The local sounds' switches, as a host that never set them has them (their default, 1).
inline const char* const kSoundKeys[] = {"zvphone.play.local.ring.sound", "zvphone.play.remote.ring.sound",
                                         "zvphone.play.busy.sound"};

inline std::string Cfg(const char* key) { return CZVCfgInterface::GetString(key, "(none)"); }
inline void SetCfg(const char* key, const char* value) { CZVCfgInterface::SetString(key, value); }

inline std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline ZVNetCmdExecutors Executors()
{
    ZVNetCmdExecutors x = envtest::Executors();
    x.StartDXAudio = [](int ch) { Recorder::The().Add("StartDXAudio|" + std::to_string(ch)); };
    x.StopDXAudio = [](int ch) { Recorder::The().Add("StopDXAudio|" + std::to_string(ch)); };
    x.PlayDTMF = [](int ch, const char* digits) {
        Recorder::The().Add("PlayDTMF|" + std::to_string(ch) + "|" + (digits ? digits : "(null)"));
    };
    return x;
}

class QuorvelEnvTest : public ZVTempRegistry {
protected:
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        omtest::g_shape = omtest::Shape();
        omtest::g_shape.boards = 1;
        omtest::g_shape.channels = {{2}};
        envtest::g_hangUpEndsCall = true;
        Recorder::The().Clear();
        ZVLogSetConsoleEcho(false);
        for (const char* key : kMappedKeys)
            SetCfg(key, "");
        for (const char* key : kSoundKeys)
            SetCfg(key, "1");
        SetCfg("zvsrv.config.filename", "/nonexistent/quorvel_env_test.ini");
        SetCfg("zvsrv.set.process.priority", "0");
        SetCfg("zvsrv.log.level", "4");
        SetCfg("zvsrv.human.detect.enabled", "0");
        SetAppRegistryZone("");
        QuorvelSetConferenceMode(0);
        QuorvelSetCallForwarding(false, nullptr);
        ZVSetSoundPlayer(&SoundLog::Play, &sounds);
    }
    void TearDown() override
    {
        StopEnv();
        ZVSetSoundPlayer(nullptr, nullptr);
        QuorvelSetConferenceMode(0);
        QuorvelSetCallForwarding(false, nullptr);
        SetAppRegistryZone("");
        for (int kind = 1; kind <= 5; kind++)
            EXPECT_EQ(omtest::g_live[kind].load(), 0) << "objects of kind " << kind << " left";
        ZVTempRegistry::TearDown();
    }
    // Writes string values under the control's key (or a sub-key of it).
    void Put(const std::string& name, const std::string& text, const std::string& subKey = "")
    {
        CZVRegStore store;
        ASSERT_TRUE(store.Open(path));
        ASSERT_TRUE(store.SetString(AppRegistryKeyPath(subKey.c_str()), name, text));
    }
    // The host's values for this start: a free command port and the loopback SIP address, and
    // the log in the test's folder.
    CQuorvelEnv* Make(bool hostKeys = true)
    {
        StopEnv();
        env = new CQuorvelEnv();
        env->SetObjectMaker(envtest::CreateTestObject, envtest::DestroyTestObject);
        const ZVNetCmdExecutors x = Executors();
        env->SetCommandExecutors(&x);
        env->SetConferencePause(1);
        if (hostKeys) {
            SetCfg("zvsrv.net.port", "0");
            SetCfg("zvsrv.sip.ip.address", "127.0.0.1");
            env->SetHostConfigKeys({"zvsrv.net.port", "zvsrv.sip.ip.address"});
        }
        Put("LogPath", folder);
        return env;
    }
    CQuorvelEnv* Start()
    {
        Make();
        EXPECT_TRUE(env->Init()) << env->GetInitError();
        return env;
    }
    void StopEnv()
    {
        if (!env)
            return;
        env->ClearCallbacks();
        env->Shutdown();
        delete env;
        env = nullptr;
    }
    // Every line sent before it has run once a marker line sent now has run: lines travel in
    // order on the one connection.
    static std::vector<std::string> LinesSoFar()
    {
        static int marker = 1000;
        const int m = ++marker;
        ZV_CLI_GetRegStatus(m);
        const std::string want = "GetRegStatus|" + std::to_string(m);
        EXPECT_TRUE(WaitUntil([&] {
            for (const std::string& c : Recorder::The().Calls())
                if (c == want)
                    return true;
            return false;
        }, 5000));
        std::vector<std::string> out;
        for (const std::string& c : Recorder::The().Calls())
            if (c.rfind("GetRegStatus|", 0) != 0 && c.rfind("Handle|", 0) != 0)
                out.push_back(c);
        Recorder::The().Clear();
        return out;
    }
    std::string LogFile() const { return folder + "/QuorvelLog.txt"; }

    CQuorvelEnv* env = nullptr;
    SoundLog sounds;
};

}  // namespace qenvtest
