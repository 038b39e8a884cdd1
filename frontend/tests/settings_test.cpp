// The per-user settings and the settings form: defaults on a first start, what OK stores and
// refuses, what Cancel keeps.
#include <gtest/gtest.h>

#include "OndrelInfoSettings.h"
#include "OndrelSettings.h"
#include "OndrelUtil.h"
#include "frontend_test_util.h"
#include "zvregstore.h"

namespace {

class Settings : public ZVFrontendTemp {};

TEST_F(Settings, ApplicationNameIsOneSpellingAndMissingValuesGiveTheDefault)
{
    EXPECT_EQ(GetSetting("Morquent", "Trelvane", "URL", "dflt"), "dflt");
    ASSERT_TRUE(SaveSetting("morquent", "Trelvane", "URL", "door.example"));
    EXPECT_EQ(GetSetting("Morquent", "Trelvane", "URL", "dflt"), "door.example");
    EXPECT_EQ(GetSetting("MORQUENT", "trelvane", "url"), "door.example");
    EXPECT_EQ(GetSetting("Halvory", "Trelvane", "URL", "other"), "other");

    // Written once, under one key, whatever spelling wrote it.
    ASSERT_TRUE(SaveSetting("Morquent", "Trelvane", "URL", "second"));
    CZVRegStore store;
    ASSERT_TRUE(store.Open(registry));
    std::vector<std::string> apps;
    ASSERT_TRUE(store.EnumKeys("Software\\Ondrelfon", &apps));
    EXPECT_EQ(apps, std::vector<std::string>{"morquent"});
    std::string text;
    EXPECT_TRUE(store.GetString("Software\\Ondrelfon\\morquent\\Trelvane", "URL", &text));
    EXPECT_EQ(text, "second");

    // A value of another type reads as missing.
    ASSERT_TRUE(store.SetNumber("Software\\Ondrelfon\\morquent\\Trelvane", "Port", 4500));
    EXPECT_EQ(GetSetting("Morquent", "Trelvane", "Port", "d"), "d");
}

TEST_F(Settings, UnusableStoreGivesDefaultsAndRefusesWrites)
{
    // A folder where the file should be.
    setenv("QUORVEL_REGISTRY", folder.c_str(), 1);
    OndrelSettingsReset();
    EXPECT_EQ(GetSetting("Morquent", "Trelvane", "URL", "d"), "d");
    EXPECT_FALSE(SaveSetting("morquent", "Trelvane", "URL", "x"));
    CInfoSettings form;
    form.Form_Load("localhost");
    form.Show();
    EXPECT_FALSE(form.OKButton_Click());
    EXPECT_TRUE(form.Visible());
    EXPECT_NE(form.Error(), "");
}

TEST_F(Settings, FirstStartShowsDefaultsAndWritesNothing)
{
    CInfoSettings form;
    form.Form_Load("localhost");
    EXPECT_EQ(form.url, "localhost");
    EXPECT_EQ(form.port, "4500");
    EXPECT_EQ(form.version, GetVersion());
    EXPECT_FALSE(form.Visible());
    CZVRegStore store;
    ASSERT_TRUE(store.Open(registry));
    EXPECT_FALSE(store.KeyExists("Software\\Ondrelfon\\morquent"));
}

TEST_F(Settings, OkStoresWhatNextStartReads)
{
    CInfoSettings form;
    form.Form_Load("localhost");
    form.Show();
    form.url = "10.0.0.7";
    form.port = "4600";
    ASSERT_TRUE(form.OKButton_Click()) << form.Error();
    EXPECT_FALSE(form.Visible());

    CInfoSettings next;
    next.Form_Load("localhost");
    EXPECT_EQ(next.url, "10.0.0.7");
    EXPECT_EQ(next.port, "4600");

    // An empty host is stored as it stands: no connection at the next start.
    next.url = "";
    ASSERT_TRUE(next.OKButton_Click()) << next.Error();
    CInfoSettings third;
    third.Form_Load("localhost");
    EXPECT_EQ(third.url, "");
}

TEST_F(Settings, OkRefusesAnUnusableAddressAndStaysOpen)
{
    struct Case {
        const char* host;
        const char* port;
    } cases[] = {
        {"host", ""},       {"host", "0"},        {"host", "65536"},  {"host", "99999"},
        {"host", "123456"}, {"host", "-1"},       {"host", "+80"},    {"host", " 80"},
        {"host", "80 "},    {"host", "8o"},       {"host", "0x50"},   {"a host", "80"},
        {"host\t", "80"},   {"ho\nst", "80"},     {"h\x7F", "80"},    {" host", "80"},
    };
    for (const Case& c : cases) {
        CInfoSettings form;
        form.Form_Load("localhost");
        form.Show();
        form.url = c.host;
        form.port = c.port;
        EXPECT_FALSE(form.OKButton_Click()) << c.host << ":" << c.port;
        EXPECT_TRUE(form.Visible());
        EXPECT_NE(form.Error(), "");
        EXPECT_EQ(form.url, c.host);
    }
    CInfoSettings next;
    next.Form_Load("localhost");
    EXPECT_EQ(next.url, "localhost");
    EXPECT_EQ(next.port, "4500");

    CInfoSettings form;
    form.url = std::string(ZV_HOST_MAX + 1, 'h');
    EXPECT_FALSE(form.OKButton_Click());
    form.url = std::string(ZV_HOST_MAX, 'h');
    form.port = "1";
    EXPECT_TRUE(form.OKButton_Click()) << form.Error();
    form.port = "65535";
    EXPECT_TRUE(form.OKButton_Click()) << form.Error();
    form.port = "00080";
    EXPECT_TRUE(form.OKButton_Click()) << form.Error();
}

TEST_F(Settings, CancelKeepsTheTypedTextsUnsaved)
{
    CInfoSettings form;
    form.Form_Load("localhost");
    form.Show();
    form.url = "typed";
    form.port = "x";
    form.CancelButton_Click();
    EXPECT_FALSE(form.Visible());
    form.Show();
    EXPECT_EQ(form.url, "typed");
    EXPECT_EQ(form.port, "x");
    CInfoSettings next;
    next.Form_Load("localhost");
    EXPECT_EQ(next.url, "localhost");

    form.ClearServerAddress();
    EXPECT_EQ(form.url, "");
    EXPECT_EQ(form.port, "");
}

TEST_F(Settings, StoredPortIsTheDefaultOnlyWhenMissing)
{
    ASSERT_TRUE(SaveSetting("morquent", "Trelvane", "URL", "srv"));
    CInfoSettings form;
    form.port = "4711";  // what the field holds when the form loads
    form.Form_Load("localhost");
    EXPECT_EQ(form.url, "srv");
    EXPECT_EQ(form.port, "4711");
}

}  // namespace
