// The control's registry keys: paths with and without a zone and their limit, string reads that
// fit or do not, values of other types, the numbers read from stored texts.
#include <string>

#include "Registry.h"
#include "control_test_util.h"

namespace {

class AppRegistry : public ZVTempRegistry {
protected:
    void TearDown() override
    {
        SetAppRegistryZone("");
        ZVTempRegistry::TearDown();
    }
};

TEST_F(AppRegistry, ReadsOnlyStringsThatFit)
{
    CRegistry* r = OpenAppRegistryKey("Contacts");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->KeyPath(), "Software\\Ostrellnet\\Brevant\\Contacts\\");
    ASSERT_TRUE(WriteRegSetting(r, "Fits", "12345"));
    ASSERT_TRUE(WriteRegString(r, "Empty", ""));
    ASSERT_TRUE(r->Store().SetNumber(r->KeyPath(), "Number", 5));
    char buffer[6] = "xxxxx";
    EXPECT_TRUE(ReadRegSetting(r, "Fits", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "12345");
    EXPECT_TRUE(ReadRegString(r, "Empty", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    ASSERT_TRUE(WriteRegSetting(r, "Long", "123456"));
    EXPECT_FALSE(ReadRegSetting(r, "Long", buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "");
    EXPECT_FALSE(ReadRegSetting(r, "Number", buffer, sizeof buffer));
    EXPECT_FALSE(ReadRegSetting(r, "Absent", buffer, sizeof buffer));
    EXPECT_FALSE(ReadRegSetting(r, "Fits", buffer, 0));
    size_t length = 0;
    EXPECT_EQ(r->Read("Long", buffer, sizeof buffer, &length), ZVRegRead::TooLong);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(r->Read("Number", buffer, sizeof buffer), ZVRegRead::Missing);
    CloseAppRegistryKey(r);
    // Without a key nothing is read or written.
    EXPECT_FALSE(ReadRegSetting(nullptr, "Fits", buffer, sizeof buffer));
    EXPECT_FALSE(WriteRegSetting(nullptr, "Fits", "1"));
    CloseAppRegistryKey(nullptr);
}

TEST_F(AppRegistry, PathsWithZoneAndTheirLimit)
{
    EXPECT_EQ(AppRegistryKeyPath(""), "Software\\Ostrellnet\\Brevant\\");
    EXPECT_EQ(AppRegistryKeyPath("CallLogs\\"), "Software\\Ostrellnet\\Brevant\\CallLogs\\");
    ASSERT_TRUE(SetAppRegistryZone("Lobby"));
    EXPECT_EQ(AppRegistryKeyPath("Contacts"), "Software\\Ostrellnet\\Brevant\\Lobby\\Contacts\\");
    // A zone too long is refused and the one set stays.
    EXPECT_FALSE(SetAppRegistryZone(std::string(256, 'z').c_str()));
    EXPECT_EQ(GetAppRegistryZone(), "Lobby");
    // The whole path may hold 255 characters with its backslash, no more.
    const size_t base = AppRegistryKeyPath("").size();
    const std::string fits(255 - base - 1, 'k');
    CRegistry* r = OpenAppRegistryKey(fits.c_str());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->KeyPath().size(), 255u);
    CloseAppRegistryKey(r);
    EXPECT_EQ(OpenAppRegistryKey((fits + "k").c_str()), nullptr);
    // A store that cannot be opened gives no key.
    setenv("QUORVEL_REGISTRY", folder.c_str(), 1);
    EXPECT_EQ(OpenAppRegistryKey(""), nullptr);
    EXPECT_FALSE(SetRunningFlag(true));
    EXPECT_FALSE(DeleteAppRegistryKey(""));
}

TEST_F(AppRegistry, RunningFlagAndDeleteOfASubKey)
{
    ASSERT_TRUE(SetRunningFlag(true));
    CZVRegStore store;
    ASSERT_TRUE(store.Open(path));
    std::string text;
    ASSERT_TRUE(store.GetString("Software\\Ostrellnet\\Brevant", "Running", &text));
    EXPECT_EQ(text, "1");
    ASSERT_TRUE(SetRunningFlag(false));
    ASSERT_TRUE(store.GetString("Software\\Ostrellnet\\Brevant", "Running", &text));
    EXPECT_EQ(text, "0");
    ASSERT_TRUE(store.SetString("Software\\Ostrellnet\\Brevant\\CallLogs\\Deep\\Deeper", "v", "1"));
    // Deeper than a fixed working path of 520 bytes would reach.
    std::string deep = "Software\\Ostrellnet\\Brevant\\CallLogs";
    for (int i = 0; i < 7; i++)
        deep += "\\" + std::string(100, (char)('a' + i));
    ASSERT_TRUE(store.SetString(deep, "v", "1"));
    ASSERT_TRUE(store.SetString("Software\\Ostrellnet\\Brevant\\CallLogsOld", "v", "1"));
    EXPECT_TRUE(DeleteAppRegistryKey("CallLogs"));
    EXPECT_FALSE(store.KeyExists("Software\\Ostrellnet\\Brevant\\CallLogs"));
    EXPECT_TRUE(store.KeyExists("Software\\Ostrellnet\\Brevant\\CallLogsOld"));
    EXPECT_TRUE(store.GetString("Software\\Ostrellnet\\Brevant", "Running", &text));
}

TEST(AppRegistryNumbers, WholeDecimalTextsOnly)
{
    const struct {
        const char* text;
        bool ok;
        long long value;
    } cases[] = {
        {"0", true, 0},
        {"42", true, 42},
        {" 42 ", true, 42},
        {"-7", true, -7},
        {"+3", true, 3},
        {"2208988800", true, 2208988800LL},
        {"9223372036854775807", true, INT64_MAX},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"12abc", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"   ", false, 0},
        {"0x10", false, 0},
        {"1 2", false, 0},
        {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        long long v = 99;
        EXPECT_EQ(ZVRegParseLong(c.text, &v), c.ok);
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(ZVRegNumber(c.text), c.value);
    }
}

}  // namespace
