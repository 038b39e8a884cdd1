// The user's registry settings as the environment copies them into the configuration store at
// each start: one row per value, missing, valid and bad; what the host set first; the zone level.
#include <string>
#include <vector>

#include "quorvel_env_fixture.h"

namespace qenvtest {
namespace {

// One row is a single load: the registry value to store, the text it holds, and the text one
// configuration key must have afterwards. A registry value that feeds two keys, as LocalRTPPort
// does, needs a row for each key.
struct Row {
    const char* value;
    const char* stored;  // null: the value is missing
    const char* key;
    const char* expected;  // "" also for a key left unset
};

// 300 characters, longer than the 255 that the account values are shown to hold, so a load has to
// treat it as unusable and fall back to the default.
const std::string kTooLong(300, 'q');

class QuorvelEnvSettings : public QuorvelEnvTest {
protected:
    // Takes both sides back to nothing: the whole registry tree goes, then the mapped
    // configuration keys are emptied. Without the second step a key filled by the previous row
    // would still hold text, and a value that only fills empty keys would be skipped. Keys outside
    // kMappedKeys, such as zvsrv.log.level, keep what they had.
    void Reset()
    {
        CZVRegStore store;
        ASSERT_TRUE(store.Open(path));
        ASSERT_TRUE(store.DeleteTree("Software"));
        for (const char* key : kMappedKeys)
            SetCfg(key, "");
    }
    void Check(const std::vector<Row>& rows)
    {
        // One environment serves all the rows, so the table also shows that LoadSettings can be
        // repeated and that nothing from an earlier row is carried over in the object.
        CQuorvelEnv e;
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.value) + " = " + (r.stored ? r.stored : "(missing)"));
            Reset();
            if (r.stored)
                Put(r.value, r.stored);
            ASSERT_TRUE(e.LoadSettings());
            EXPECT_EQ(Cfg(r.key), r.expected) << r.key;
            // These two keys have no row of their own. Reset has just emptied them, so finding 1
            // and 0 here shows that each load writes them, whatever the user's values are.
            EXPECT_EQ(Cfg("zvsrv.sip.reg.client.num"), "1");
            EXPECT_EQ(Cfg("zvsrv.sip.udp.switch.group"), "0");
        }
    }
};

TEST_F(QuorvelEnvSettings, AccountValuesFillEmptyKeys)
{
    // The rows hold bare pointers, some into temporary strings such as std::string(255, 'p').
    // Those strings live until the end of the full expression, which is the whole Check call.
    // Building the list in a variable first would leave the pointers dangling.
    Check({
        {"DisplayName", nullptr, "zvsrv.sip.reg1.displayname", "Unknown"},
        {"DisplayName", "Alice Smith", "zvsrv.sip.reg1.displayname", "Alice Smith"},
        {"DisplayName", kTooLong.c_str(), "zvsrv.sip.reg1.displayname", "Unknown"},
        {"UserName", nullptr, "zvsrv.sip.reg1.username", "Unknown"},
        {"UserName", "alice", "zvsrv.sip.reg1.username", "alice"},
        {"Domain", nullptr, "zvsrv.sip.reg1.domain", ""},
        {"Domain", "example.org", "zvsrv.sip.reg1.domain", "example.org"},
        {"Proxy", nullptr, "zvsrv.sip.reg1.proxy", ""},
        {"Proxy", "sip:proxy.example.org", "zvsrv.sip.reg1.proxy", "sip:proxy.example.org"},
        {"Authorization", nullptr, "zvsrv.sip.reg1.authorization", "Unknown"},
        {"Authorization", "alice-auth", "zvsrv.sip.reg1.authorization", "alice-auth"},
        {"Password", nullptr, "zvsrv.sip.reg1.password", ""},
        {"Password", "s3cret|x", "zvsrv.sip.reg1.password", "s3cret|x"},
        {"Password", kTooLong.c_str(), "zvsrv.sip.reg1.password", ""},
        // Exactly as long as the buffer holds.
        {"Password", std::string(255, 'p').c_str(), "zvsrv.sip.reg1.password", std::string(255, 'p').c_str()},
        {"RegisterWithDomain", nullptr, "zvsrv.sip.reg1.register", "1"},
        {"RegisterWithDomain", "1", "zvsrv.sip.reg1.register", "1"},
        {"RegisterWithDomain", "2", "zvsrv.sip.reg1.register", "0"},
        {"RegisterWithDomain", "yes", "zvsrv.sip.reg1.register", "0"},
        {"RegExpire", nullptr, "zvsrv.sip.reg1.expire", "3600"},
        {"RegExpire", "60", "zvsrv.sip.reg1.expire", "60"},
    });
}

TEST_F(QuorvelEnvSettings, MediaSwitchesAreAlwaysTaken)
{
    // The on/off values are read as numbers and then reduced: 7 for UseVAD becomes 1, and both 1
    // and -4 for EnableECHOCan become 3. Text such as "on" reads as 0 and so switches off, while a
    // missing value takes the default, which for echo cancelling is 3. DTMFMethod passes its
    // number on.
    Check({
        {"EnableECHOCan", nullptr, "zvsrv.sip.echo.can.enabled", "3"},
        {"EnableECHOCan", "0", "zvsrv.sip.echo.can.enabled", "0"},
        {"EnableECHOCan", "1", "zvsrv.sip.echo.can.enabled", "3"},
        {"EnableECHOCan", "-4", "zvsrv.sip.echo.can.enabled", "3"},
        {"EnableECHOCan", "on", "zvsrv.sip.echo.can.enabled", "0"},
        // Overflowing text is no number: 0, never a wrapped value.
        {"EnableECHOCan", "99999999999999999999999", "zvsrv.sip.echo.can.enabled", "0"},
        {"UseVAD", nullptr, "zvsrv.sip.vad.enabled", "0"},
        {"UseVAD", "7", "zvsrv.sip.vad.enabled", "1"},
        {"EnableDenoise", nullptr, "zvsrv.sip.denoise.enabled", "1"},
        {"EnableDenoise", "0", "zvsrv.sip.denoise.enabled", "0"},
        {"EnableAGC", nullptr, "zvsrv.sip.agc.enabled", "0"},
        {"EnableAGC", "1", "zvsrv.sip.agc.enabled", "1"},
        {"DTMFMethod", nullptr, "zvsrv.sip.dtmf.method", "0"},
        {"DTMFMethod", "2", "zvsrv.sip.dtmf.method", "2"},
        {"UseNATAddr", nullptr, "zvsrv.sip.use.nat.addr", "0"},
        {"UseNATAddr", "9", "zvsrv.sip.use.nat.addr", "1"},
        {"UseNATAddr", "0", "zvsrv.sip.use.nat.addr", "0"},
    });
}

TEST_F(QuorvelEnvSettings, NetworkAndDeviceValues)
{
    // The RTP range ends 400 above its start: 3000 gives 3400, and the default 16400 gives 16800.
    // A port that is too low (2047), has trailing text or overflows gives the default for both
    // ends. For NumberOfChans, 4294967297 is 2^32 + 1, which would wrap to a valid 1 in 32 bits;
    // the expected 2 shows that it does not.
    Check({
        {"OutboundViaType", nullptr, "zvsrv.sip.outbound.via.type", ""},
        {"OutboundViaType", "1", "zvsrv.sip.outbound.via.type", "1"},
        {"OutboundViaProxy", nullptr, "zvsrv.sip.outbound.via.proxy", ""},
        {"OutboundViaProxy", "10.0.0.9:5080", "zvsrv.sip.outbound.via.proxy", "10.0.0.9:5080"},
        {"LocalSIPPort", nullptr, "zvsrv.sip.ip.port", "7720"},
        {"LocalSIPPort", "", "zvsrv.sip.ip.port", "7720"},
        {"LocalSIPPort", "5070", "zvsrv.sip.ip.port", "5070"},
        {"LocalRTPPort", nullptr, "zvsrv.sip.rtpstartrange", "16400"},
        {"LocalRTPPort", nullptr, "zvsrv.sip.rtpendrange", "16800"},
        {"LocalRTPPort", "2047", "zvsrv.sip.rtpstartrange", "16400"},
        {"LocalRTPPort", "2047", "zvsrv.sip.rtpendrange", "16800"},
        {"LocalRTPPort", "3000", "zvsrv.sip.rtpstartrange", "3000"},
        {"LocalRTPPort", "3000", "zvsrv.sip.rtpendrange", "3400"},
        {"LocalRTPPort", "30000x", "zvsrv.sip.rtpstartrange", "16400"},
        {"LocalRTPPort", "99999999999999999999", "zvsrv.sip.rtpendrange", "16800"},
        {"STUNServer", nullptr, "zvsrv.sip.stun.server", ""},
        {"STUNServer", "stun.example.org", "zvsrv.sip.stun.server", "stun.example.org"},
        {"PreferedAudioCodec", nullptr, "zvsrv.sip.prefered.codec", "102,104,103,3,98,0,8"},
        {"PreferedAudioCodec", "", "zvsrv.sip.prefered.codec", "102,104,103,3,98,0,8"},
        {"PreferedAudioCodec", "0,8", "zvsrv.sip.prefered.codec", "0,8"},
        {"NumberOfChans", nullptr, "zvsrv.sip.channum.per.span", "2"},
        {"NumberOfChans", "3", "zvsrv.sip.channum.per.span", "2"},
        {"NumberOfChans", "1", "zvsrv.sip.channum.per.span", "1"},
        {"NumberOfChans", "0", "zvsrv.sip.channum.per.span", "2"},
        {"NumberOfChans", "4294967297", "zvsrv.sip.channum.per.span", "2"},
        {"PlaybackDevice", nullptr, "zvsrv.sip.dxsound.device.playback", ""},
        {"PlaybackDevice", "Card 1", "zvsrv.sip.dxsound.device.playback", "Card 1"},
        {"CaptureDevice", nullptr, "zvsrv.sip.dxsound.device.capture", ""},
        {"CaptureDevice", "Mic 2", "zvsrv.sip.dxsound.device.capture", "Mic 2"},
    });
}

// LogLevel only ever raises the level to 4; "0" and a missing value leave it.
TEST_F(QuorvelEnvSettings, LogLevelRaisesOnly)
{
    CQuorvelEnv e;
    const struct {
        const char* stored;
        // The stored text is not used as the level: "3" and even "x" give 4.
        const char* expected;
    } cases[] = {{nullptr, "1"}, {"0", "1"}, {"", "1"}, {"3", "4"}, {"x", "4"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(missing)");
        Reset();
        // Reset does not touch this key, so each case has to put the level back to 1, or a 4 left
        // by an earlier case would hide whether this one raised it.
        SetCfg("zvsrv.log.level", "1");
        if (c.stored)
            Put("LogLevel", c.stored);
        ASSERT_TRUE(e.LoadSettings());
        EXPECT_EQ(Cfg("zvsrv.log.level"), c.expected);
    }
    SetCfg("zvsrv.log.level", "4");
}

// What the host gave first wins for the "if empty" values, never for the "always" ones; a value
// of another type than string counts as missing.
TEST_F(QuorvelEnvSettings, HostValuesAndValueTypes)
{
    CQuorvelEnv e;
    Reset();
    // The host's values go in after Reset, which would empty them. User name and port are then
    // kept against the registry, while the "1" for VAD gives way to the stored "0".
    SetCfg("zvsrv.sip.reg1.username", "from-host");
    SetCfg("zvsrv.sip.vad.enabled", "1");
    SetCfg("zvsrv.sip.ip.port", "5099");
    Put("UserName", "from-registry");
    Put("UseVAD", "0");
    Put("LocalSIPPort", "5070");
    {
        CZVRegStore store;
        ASSERT_TRUE(store.Open(path));
        ASSERT_TRUE(store.SetNumber(AppRegistryKeyPath(""), "EnableECHOCan", 0));
        // Both values would show if their type were ignored: the number 0 would switch echo
        // cancelling off, and the two bytes, "1" with its terminator, would read as one channel.
        // The defaults 3 and 2 are expected instead.
        ASSERT_TRUE(store.SetBinary(AppRegistryKeyPath(""), "NumberOfChans", "1", 2));
    }
    ASSERT_TRUE(e.LoadSettings());
    EXPECT_EQ(Cfg("zvsrv.sip.reg1.username"), "from-host");
    EXPECT_EQ(Cfg("zvsrv.sip.vad.enabled"), "0");
    EXPECT_EQ(Cfg("zvsrv.sip.ip.port"), "5099");
    EXPECT_EQ(Cfg("zvsrv.sip.echo.can.enabled"), "3");
    EXPECT_EQ(Cfg("zvsrv.sip.channum.per.span"), "2");
}

TEST_F(QuorvelEnvSettings, MusicOnHoldFields)
{
    CQuorvelEnv e;
    Reset();
    Put("EnableMOH", "1");
    Put("MOHFolder", "/srv/music");
    ASSERT_TRUE(e.LoadSettings());
    EXPECT_EQ(e.GetMusicOnHold(), 1);
    EXPECT_STREQ(e.GetMusicOnHoldFolder(), "/srv/music");
    // The second load runs on the same object, so it must replace the fields of the first: "many"
    // gives 0, and a folder of 256 characters gives an empty one, neither a cut path nor the old
    // /srv/music.
    Reset();
    Put("EnableMOH", "many");
    Put("MOHFolder", std::string(256, 'm'));
    ASSERT_TRUE(e.LoadSettings());
    EXPECT_EQ(e.GetMusicOnHold(), 0);
    EXPECT_STREQ(e.GetMusicOnHoldFolder(), "");
}

TEST_F(QuorvelEnvSettings, ZoneIsOneLevelDeeper)
{
    CQuorvelEnv e;
    Reset();
    // Put builds its path from the zone in force, so this has to come before SetAppRegistryZone to
    // land in the base key. The later load must find lobby-user and not fall back to this one.
    Put("UserName", "base-user");
    ASSERT_TRUE(SetAppRegistryZone("Lobby"));
    EXPECT_EQ(AppRegistryKeyPath(""), "Software\\Ostrellnet\\Brevant\\Lobby\\");
    EXPECT_EQ(AppRegistryKeyPath("CallLogs"), "Software\\Ostrellnet\\Brevant\\Lobby\\CallLogs\\");
    {
        CZVRegStore store;
        ASSERT_TRUE(store.Open(path));
        ASSERT_TRUE(store.SetString("Software\\Ostrellnet\\Brevant\\Lobby", "UserName", "lobby-user"));
    }
    ASSERT_TRUE(e.LoadSettings());
    EXPECT_EQ(Cfg("zvsrv.sip.reg1.username"), "lobby-user");
    // The running flag follows the zone too: it is written as "1" under Lobby, and the base key
    // gets none.
    ASSERT_TRUE(SetRunningFlag(true));
    CZVRegStore store;
    ASSERT_TRUE(store.Open(path));
    std::string text;
    EXPECT_TRUE(store.GetString("Software\\Ostrellnet\\Brevant\\Lobby", "Running", &text));
    EXPECT_EQ(text, "1");
    EXPECT_FALSE(store.GetString("Software\\Ostrellnet\\Brevant", "Running", &text));
}

}  // namespace
}  // namespace qenvtest
