// The account handed to the control through its real dispatch table (the fake control, created by
// ProgID): each call has the shape the control's interface declares, so none is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "OndrelConfig.h"
#include "OndrelPhoneHost.h"
#include "OndrelPhoneStart.h"
#include "config_text_builder.h"
#include "fakectrl_fixture.h"
#include "zvcomcreate.h"

namespace {

// Takes one CPhoneStart through two starts and a stop against the registered fake control, with a
// different SIP block before each start, and checks the outcome only through the control's calls
// file. The base fixture has to register the library and set the log path before the host creates
// the control. The file is read once, at the end, so a single comparison covers the content,
// number and order of calls over the control's whole life.
class FakeControlStart : public ZVFakeControlTest {};

TEST_F(FakeControlStart, ZoneSevenValuesStartRestartAndStopAreAccepted)
{
    CPhoneHost host;
    ASSERT_EQ(host.Create(ZV_PHONE_PROGID, nullptr), S_OK);
    CConfiguration config(nullptr);
    CPhoneStart start;
    SHORT hasSIP = 1;
    // Server and port are joined, so "pbx" and 5070 are expected as "pbx:5070" for both domain and
    // proxy, and the one user name also fills the authorization value.
    config.ParseConfigurationBlocks(
        CConfigTextBuilder().Sip({"SIPServerURL=pbx", "SIPServerPort=5070", "SIPUsername=100", "SIPPassword=pw"}).Text());
    start.StartSIPPhone(host.Dispatch(), config, hasSIP);
    start.OnPhoneReady(1);
    // Without a port the domain and proxy are plain "pbx". The missing password is still sent, as
    // "", so the "pw" of the first start is overwritten. This second pass is expected to end in
    // Restart, not Start.
    config.ParseConfigurationBlocks(CConfigTextBuilder().Sip({"SIPServerURL=pbx", "SIPUsername=101"}).Text());
    start.StartSIPPhone(host.Dispatch(), config, hasSIP);
    start.StopSIPPhone(host.Dispatch());
    // Closing comes before the file is read because "0 Destroy" is the last line expected.
    host.Close();
    // The whole list is compared, so an additional "refused" line from the control would fail the
    // test as surely as a missing call.
    EXPECT_EQ(Calls(), (std::vector<std::string>{
                           "0 Create",
                           "3 SetZone \"AnyZoneName\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.username\" \"100\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.authorization\" \"100\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.domain\" \"pbx:5070\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.proxy\" \"pbx:5070\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.password\" \"pw\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.register\" \"1\"",
                           "1 SetConfigValue \"zvsrv.sip.dtmf.method\" \"3\"",
                           "17 Start",
                           "3 SetZone \"AnyZoneName\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.username\" \"101\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.authorization\" \"101\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.domain\" \"pbx\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.proxy\" \"pbx\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.password\" \"\"",
                           "1 SetConfigValue \"zvsrv.sip.reg1.register\" \"1\"",
                           "1 SetConfigValue \"zvsrv.sip.dtmf.method\" \"3\"",
                           "2 Restart",
                           "18 Stop",
                           "0 Destroy",
                       }));
}

}  // namespace
