// The main window with a configuration: its lines reach the message log, the control is started
// through the window's control, the control's report decides between Start and Restart, and the
// window's unload stops it and forgets the account.
#include <gtest/gtest.h>

#include <string>

#include "OndrelMain.h"
#include "config_text_builder.h"
#include "frontend_test_util.h"

namespace {

class MainConfiguration : public ZVFrontendTemp {
protected:
    void SetUp() override
    {
        ZVFrontendTemp::SetUp();
        main = std::make_unique<CMainPresenter>(view);
        main->SetPhone(&phone);
        ASSERT_TRUE(main->Form_Load());
    }
    void TearDown() override
    {
        main.reset();
        ZVFrontendTemp::TearDown();
    }
    // The "configuration" message's steps that concern the window's model and control.
    void Configure(const std::string& text)
    {
        main->ParseConfigurationBlocks(text);
        main->ParseDoorConfiguration();
        main->StartSIPPhone();
    }
    size_t Count(DISPID dispid) const
    {
        size_t n = 0;
        for (const ZVRecordedCall& call : phone.calls)
            n += call.dispid == dispid;
        return n;
    }

    CQuietMainView view;
    CRecordingDispatch phone;
    std::unique_ptr<CMainPresenter> main;
};

TEST_F(MainConfiguration, AccountStartsOnceRestartsWhenChangedAndStopsAtUnload)
{
    const std::string text = CConfigTextBuilder()
                                 .Sip({"SIPServerURL=pbx", "SIPUsername=100", "SIPPassword=a"})
                                 .Block({{"DoorName=Gate", "MSN=17", "AnswerDoorDTMF=1"}})
                                 .Text();
    Configure(text);
    EXPECT_EQ(Count(ZV_DISPID_START), 1u);
    EXPECT_EQ(Count(ZV_DISPID_SETCONFIGVALUE), 7u);
    EXPECT_NE(main->Info().messages.Text().find("Name=Gate: DTMF Answer=1, Open=, HangUp=\r\n"), std::string::npos);
    EXPECT_EQ(main->Configuration().Doors()[1].MSN, "17");

    // The control's report arrives through the window, as its event handler passes it on.
    main->OnPhoneReady(1);
    phone.calls.clear();
    for (int i = 0; i < 50; i++)
        Configure(text);
    EXPECT_TRUE(phone.calls.empty());

    Configure(CConfigTextBuilder().Sip({"SIPServerURL=pbx", "SIPUsername=100", "SIPPassword=b"}).Text());
    EXPECT_EQ(Count(ZV_DISPID_RESTART), 1u);
    EXPECT_EQ(Count(ZV_DISPID_START), 0u);
    EXPECT_EQ(Count(ZV_DISPID_SETCONFIGVALUE), 7u);

    phone.calls.clear();
    main->Form_Unload();
    EXPECT_EQ(phone.calls, (std::vector<ZVRecordedCall>{{ZV_DISPID_STOP, {}}}));
}

TEST_F(MainConfiguration, RefusedTextIsLoggedAndCallsNothing)
{
    Configure(CConfigTextBuilder().Sip({"SIPServerURL=pbx", "SIPServerPort=0"}).Text());
    EXPECT_TRUE(phone.calls.empty());
    EXPECT_NE(main->Info().messages.Text().find(
                  "Configuration refused: SIPServerPort is not a port from 1 to 65535\r\n"),
              std::string::npos);
    EXPECT_EQ(main->HasSIP(), 1);
}

}  // namespace
