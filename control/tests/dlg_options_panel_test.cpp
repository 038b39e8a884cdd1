// The options dialog with the real panel and environment on the engine's test objects: what OK
// stores reaches the configuration store when timer 100 starts the engine again.
#include <gtest/gtest.h>

#include "DlgOptions.h"
#include "DlgText.h"
#include "SIPPhoneWnd.h"
#include "quorvel_env_fixture.h"

namespace {

using qenvtest::Cfg;
using qenvtest::SetCfg;

// The environment a test host would make: the engine's test objects, recording executors, a
// free command port and the loopback address as the host's values of every start.
struct HostEnv : CQuorvelEnv {
    bool Init() override
    {
        SetObjectMaker(envtest::CreateTestObject, envtest::DestroyTestObject);
        const ZVNetCmdExecutors x = qenvtest::Executors();
        SetCommandExecutors(&x);
        SetConferencePause(1);
        SetCfg("zvsrv.net.port", "0");
        SetCfg("zvsrv.sip.ip.address", "127.0.0.1");
        SetHostConfigKeys({"zvsrv.net.port", "zvsrv.sip.ip.address"});
        return CQuorvelEnv::Init();
    }
};

class HostPanel : public CSIPPhoneWnd {
public:
    HostPanel() : CSIPPhoneWnd(nullptr) {}
    ~HostPanel() override { Stop(); }

protected:
    CQuorvelEnv* MakeEnvironment() override { return new HostEnv(); }
};

using DlgOptionsPanel = qenvtest::QuorvelEnvTest;

TEST_F(DlgOptionsPanel, OKReachesTheEngineAtTheRestartOfTimer100)
{
    Put("LogPath", folder);
    Put("STUNServer", "");  // no start leaves loopback
    Put("UserName", "before");
    Put("LocalSIPPort", "7720");
    HostPanel panel;
    panel.Start();
    ASSERT_TRUE(panel.IsEngineRunning());
    EXPECT_EQ(Cfg("zvsrv.sip.reg1.username"), "before");
    EXPECT_EQ(Cfg("zvsrv.sip.ip.port"), "7720");

    // Cancel: nothing changes, the engine keeps running.
    EXPECT_EQ(QuorvelRunOptions(&panel, [](CDlgOptions&) { return false; }), ZV_IDCANCEL);
    EXPECT_TRUE(panel.IsEngineRunning());
    EXPECT_FALSE(panel.RestartPending());

    EXPECT_EQ(QuorvelRunOptions(&panel,
                                [](CDlgOptions& d) {
                                    d.Fields().userName = "after";
                                    d.Fields().localSIPPort = 7730;
                                    return d.OnOK(nullptr);
                                }),
              ZV_IDOK);
    EXPECT_FALSE(panel.IsEngineRunning());
    EXPECT_TRUE(panel.RestartPending());
    EXPECT_EQ(Cfg("zvsrv.sip.reg1.username"), "");
    panel.OnTimer100();
    ASSERT_TRUE(panel.IsEngineRunning());
    EXPECT_EQ(Cfg("zvsrv.sip.reg1.username"), "after");
    EXPECT_EQ(Cfg("zvsrv.sip.ip.port"), "7730");
    EXPECT_EQ(Cfg("zvsrv.sip.stun.server"), "");
    panel.Stop();
}

}  // namespace
