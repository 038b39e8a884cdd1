// Handing the account to the control against a recording control: the exact calls, the "HasSIP"
// setting, and the control seeing zone, seven values and Start once per account, Restart only for
// a changed one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "OndrelConfig.h"
#include "OndrelInfoSettings.h"
#include "OndrelPhoneStart.h"
#include "OndrelSettings.h"
#include "config_text_builder.h"
#include "frontend_test_util.h"

namespace {

std::string Q(const std::string& text) { return "\"" + text + "\""; }

// What StartSIPPhone hands the control for an account, ending with the call that applies it.
std::vector<ZVRecordedCall> Handover(const std::string& user, const std::string& server, const std::string& password,
                                     DISPID apply = ZV_DISPID_START)
{
    auto pair = [](const char* key, const std::string& value) {
        return ZVRecordedCall{ZV_DISPID_SETCONFIGVALUE, {Q(key), Q(value)}};
    };
    return {{ZV_DISPID_SETZONE, {Q("AnyZoneName")}},
            pair("zvsrv.sip.reg1.username", user),
            pair("zvsrv.sip.reg1.authorization", user),
            pair("zvsrv.sip.reg1.domain", server),
            pair("zvsrv.sip.reg1.proxy", server),
            pair("zvsrv.sip.reg1.password", password),
            pair("zvsrv.sip.reg1.register", "1"),
            pair("zvsrv.sip.dtmf.method", "3"),
            {apply, {}}};
}

std::string Account(const std::vector<std::string>& items) { return CConfigTextBuilder().Sip(items).Text(); }

class PhoneStart : public ZVFrontendTemp {
protected:
    // The "configuration" message's steps as far as the control is concerned.
    std::vector<ZVRecordedCall> Configure(const std::string& text)
    {
        config.ParseConfigurationBlocks(text);
        config.ParseDoorConfiguration();
        start.StartSIPPhone(&phone, config, hasSIP);
        std::vector<ZVRecordedCall> calls;
        calls.swap(phone.calls);
        return calls;
    }

    std::vector<std::string> log;
    CConfiguration config{[this](const std::string& line) { log.push_back(line); }};
    CPhoneStart start;
    CRecordingDispatch phone;
    SHORT hasSIP = 1;
};

TEST_F(PhoneStart, ZoneSevenValuesAndStartInTheirOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> items;
        std::string server;
    } cases[] = {
        {"with port", {"SIPServerURL=S", "SIPServerPort=5070", "SIPUsername=100", "SIPPassword=pw"}, "S:5070"},
        {"empty port", {"SIPServerURL=S", "SIPServerPort=", "SIPUsername=100", "SIPPassword=pw"}, "S"},
        {"no port", {"SIPServerURL=S", "SIPUsername=100", "SIPPassword=pw"}, "S"},
        {"keys in any case", {"sipserverurl=S", "SIPSERVERPORT=5070", "sipusername=100", "SipPassword=pw"}, "S:5070"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfiguration model(nullptr);
        model.ParseConfigurationBlocks(Account(c.items));
        CPhoneStart fresh;
        fresh.StartSIPPhone(&phone, model, hasSIP);
        EXPECT_EQ(phone.calls, Handover("100", c.server, "pw"));
        phone.calls.clear();
    }
    // Without a SIP block the control starts with an empty account, which it reports unregistered.
    EXPECT_EQ(Configure(CConfigTextBuilder().Block({{"CameraName=A", "CameraURL=rtsp://a/1"}}).Text()),
              Handover("", "", ""));
}

TEST_F(PhoneStart, HasSIPSettingDecidesWhetherTheControlIsUsed)
{
    struct Case {
        const char* name;
        const char* setting;  // null: absent
        bool started;
        SHORT flag;
    } cases[] = {
        {"absent", nullptr, true, 1}, {"0", "0", false, 0},  {"1", "1", true, 1},      {"abc", "abc", false, 0},
        {"2x", "2x", true, 2},        {"empty", "", false, 0}, {"00", "00", false, 0}, {"-1", "-1", true, -1},
    };
    const std::string text = Account({"SIPServerURL=S", "SIPUsername=100"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting) {
            ASSERT_TRUE(SaveSetting(ZV_SETTINGS_APP_WRITE, ZV_SETTINGS_SECTION, "HasSIP", c.setting));
        }
        CConfiguration model(nullptr);
        model.ParseConfigurationBlocks(text);
        CPhoneStart fresh;
        SHORT flag = 7;
        fresh.StartSIPPhone(&phone, model, flag);
        EXPECT_EQ(flag, c.flag);
        EXPECT_EQ(phone.calls.empty(), !c.started);
        phone.calls.clear();
    }
}

TEST_F(PhoneStart, TheSameAccountWhileRunningCallsNothingAChangedOneRestarts)
{
    const std::string first = Account({"SIPServerURL=S", "SIPServerPort=5070", "SIPUsername=100", "SIPPassword=pw"});
    EXPECT_EQ(Configure(first), Handover("100", "S:5070", "pw"));
    // Repeated before the control reported: the start under way takes this account already.
    EXPECT_TRUE(Configure(first).empty());
    start.OnPhoneReady(1);
    EXPECT_TRUE(Configure(first).empty());
    // Doors changed, account not: nothing for the control.
    EXPECT_TRUE(Configure(first + "\x06" + "DoorName=Gate;MSN=17").empty());
    EXPECT_EQ(log.back(), "Name=Gate: DTMF Answer=, Open=, HangUp=");

    const std::string changed = Account({"SIPServerURL=S", "SIPServerPort=5070", "SIPUsername=100", "SIPPassword=new"});
    EXPECT_EQ(Configure(changed), Handover("100", "S:5070", "new", ZV_DISPID_RESTART));
    EXPECT_TRUE(Configure(changed).empty());
    EXPECT_EQ(Configure(first), Handover("100", "S:5070", "pw", ZV_DISPID_RESTART));

    // A refused text calls nothing, also when it would change the account.
    EXPECT_TRUE(Configure(Account({"SIPServerURL=T", "SIPServerPort=99999", "SIPUsername=100"})).empty());
    EXPECT_NE(std::find(log.begin(), log.end(), "Configuration refused: SIPServerPort is not a port from 1 to 65535"),
              log.end());

    // Once the control said it stopped, the account is handed over with Start again.
    start.OnPhoneReady(0);
    EXPECT_EQ(Configure(first), Handover("100", "S:5070", "pw"));
}

TEST_F(PhoneStart, NothingBeforeTheFirstAppliedConfiguration)
{
    EXPECT_TRUE(Configure(Account({"SIPServerURL=S", "SIPServerPort=abc"})).empty());
    start.StartSIPPhone(&phone, config, hasSIP);
    EXPECT_TRUE(phone.calls.empty());
    EXPECT_EQ(Configure(Account({"SIPServerURL=S", "SIPServerPort=5070"})), Handover("", "S:5070", ""));
}

TEST_F(PhoneStart, StopIsCalledWhateverHappenedAndTheNextAccountStartsAgain)
{
    // Never started: Stop all the same; the control ignores it.
    start.StopSIPPhone(&phone);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{ZV_DISPID_STOP, {}}}));
    phone.calls.clear();

    const std::string text = Account({"SIPServerURL=S", "SIPUsername=100"});
    Configure(text);
    start.OnPhoneReady(1);
    phone.fail = true;
    start.StopSIPPhone(&phone);
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{ZV_DISPID_STOP, {}}}));
    EXPECT_FALSE(start.Running());
    phone.fail = false;
    phone.calls.clear();
    // A start that did not reach the control is tried again with the next configuration.
    phone.fail = true;
    EXPECT_EQ(Configure(text), Handover("100", "S", ""));
    phone.fail = false;
    EXPECT_EQ(Configure(text), Handover("100", "S", ""));
    EXPECT_TRUE(Configure(text).empty());
    start.StopSIPPhone(nullptr);
}

TEST(PhoneStartNumber, LeadingNumberOfTheSetting)
{
    struct Case {
        const char* text;
        SHORT value;
    } cases[] = {{"1", 1},     {"0", 0},         {"", 0},           {"abc", 0},   {"12abc", 12},
                 {" 3", 3},    {"+4", 4},        {"-5", -5},        {"1.9", 1},   {"99999", 32767},
                 {"-99999", -32768}, {"123456789012345678901234567890", 32767}, {"- 1", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(LeadingNumber(c.text), c.value) << c.text;
}

}  // namespace
