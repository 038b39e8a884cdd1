// The options dialog against a temporary registry store: filling from the stored settings and
// their defaults, the codec lists, the handlers, the checks at OK, and what OK and Cancel store.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "DlgFolder.h"
#include "DlgOptions.h"
#include "DlgText.h"
#include "QuorvelPanel.h"
#include "Registry.h"
#include "ZVConfig.h"
#include "control_test_util.h"

namespace {

using FakePanel = ZVRestartCountingPanel;

// Answers every chooser with one folder, or Cancel when it is empty.
struct FixedChooser : IQuorvelFolderChooser {
    std::string folder;
    // The title and starting folder of the latest request, kept so a test can check what the
    // dialog passed to the chooser.
    std::string askedTitle, askedInitial;
    bool ChooseFolder(void*, const std::string& title, const std::string& initial, std::string* path) override
    {
        askedTitle = title;
        askedInitial = initial;
        // Cancel is reported by returning false with *path untouched, so a test switches between
        // OK and Cancel by filling or clearing folder.
        if (folder.empty())
            return false;
        *path = folder;
        return true;
    }
};

// Turns codec types into names, so that a failed comparison prints something readable. A type for
// which DlgCodecName gives null becomes "?", because a std::string must not be built from null.
std::vector<std::string> Names(const std::vector<int>& types)
{
    std::vector<std::string> names;
    for (int t : types)
        names.push_back(DlgCodecName(t) ? DlgCodecName(t) : "?");
    return names;
}

class DlgOptionsTest : public ZVTempRegistry {
protected:
    // The registry store is new for each test, but the configuration is reached through static
    // calls and keeps its values between tests, so its keys are emptied here as well.
    void SetUp() override
    {
        ZVTempRegistry::SetUp();
        for (const char* key : kDlgOptionsClearedKeys)
            CZVCfgInterface::SetString(key, "");
        // A leftover in one of these would change expected results: the first supplies the RTP
        // port when none is stored, and the playback device is copied to the registry at OK.
        for (const char* key : {"zvsrv.sip.rtpstartrange", "zvsrv.sip.dxsound.device.playback",
                                "zvsrv.sip.dxsound.device.capture"})
            CZVCfgInterface::SetString(key, "");
    }
    void TearDown() override
    {
        // The chooser is a local object of the test body and is already gone when TearDown runs,
        // so the registered pointer must be dropped before another test can reach it.
        QuorvelSetFolderChooser(nullptr);
        ZVTempRegistry::TearDown();
    }
    // Stores one setting as text, whatever its type. ASSERT_TRUE leaves only this helper, so after
    // a failure to open the key the test itself goes on.
    void Put(const char* name, const std::string& text)
    {
        CRegistry* registry = OpenAppRegistryKey("");
        ASSERT_TRUE(registry);
        EXPECT_TRUE(WriteRegSetting(registry, name, text.c_str()));
        CloseAppRegistryKey(registry);
    }
    // Reads one setting back. The text starts as "(none)" and keeps that when the value is
    // missing, which tells a missing value from one stored as empty text.
    std::string Get(const char* name)
    {
        CRegistry* registry = OpenAppRegistryKey("");
        std::string text = "(none)";
        if (registry)
            registry->ReadText(name, &text);
        CloseAppRegistryKey(registry);
        return text;
    }
    // Reads the store anew at each call, so a test can change stored values between two calls and
    // compare the results.
    CDlgOptionsFields Load()
    {
        CDlgOptionsFields f;
        EXPECT_TRUE(DlgOptionsLoad(&f));
        return f;
    }
    // Runs the panel's command with an OK after edit; the stored values afterwards.
    int RunOK(const std::function<void(CDlgOptions&)>& edit)
    {
        // The callback takes the place of the modal dialog and its result decides the outcome:
        // when OnOK refuses the fields, the command returns ZV_IDCANCEL just as for Cancel. The
        // message is dropped, since callers look at the result and the store.
        return QuorvelRunOptions(&panel, [&](CDlgOptions& d) {
            edit(d);
            std::string message;
            return d.OnOK(&message);
        });
    }
    // Made anew with the fixture for each test; its restarts counter shows whether the command
    // asked for an engine restart.
    FakePanel panel;
};

TEST_F(DlgOptionsTest, EmptyStoreShowsTheDefaults)
{
    CDlgOptions d(Load());
    const CDlgOptionsFields& f = d.Fields();
    EXPECT_EQ(f.regExpire, 3600);
    EXPECT_TRUE(d.IsChecked(IDC_OPT_ECHO));
    EXPECT_FALSE(d.IsChecked(IDC_OPT_VAD));
    EXPECT_FALSE(d.IsChecked(IDC_OPT_REGISTER));
    // By number this default order is 102, 104, 103, 3, 98, 0, 8, the list that the codec tests
    // below expect whenever nothing usable is stored.
    EXPECT_EQ(Names(d.Preferred()), (std::vector<std::string>{"Speex", "iLBC30", "iLBC20", "GSM", "G726-32",
                                                              "G711(mulaw)", "G711(alaw)"}));
    EXPECT_TRUE(d.Disabled().empty());
    EXPECT_EQ(f.stunServer, kDlgDefaultSTUNServer);
    EXPECT_EQ(f.localSIPPort, 7720);
    EXPECT_EQ(f.localRTPPort, 16400);
    EXPECT_TRUE(d.IsChecked(IDC_OPT_VIA_TARGET));
    EXPECT_TRUE(d.IsChecked(IDC_OPT_DTMF_INBAND));
    // Each of these waits for another control: the proxy text for its radio, the codec buttons for
    // a list selection, and the browse buttons and log path for their check boxes. The id is
    // printed because the loop would otherwise not tell which one failed.
    for (int id : {IDC_OPT_VIA_PROXY_TEXT, IDC_OPT_CODEC_LEFT, IDC_OPT_CODEC_RIGHT, IDC_OPT_CODEC_UP,
                   IDC_OPT_CODEC_DOWN, IDC_OPT_MOH_BROWSE, IDC_OPT_LOG_PATH, IDC_OPT_LOG_BROWSE})
        EXPECT_FALSE(d.IsEnabled(id)) << id;
}

TEST_F(DlgOptionsTest, StoredSettingsFillTheFields)
{
    // Values are chosen to differ from what an empty store shows, for example echo cancellation
    // off and VAD on. UseNATAddr is "5" to show that the box is checked for a number other than 1,
    // and DTMFMethod "3" selects the automatic radio.
    const std::map<std::string, std::string> stored = {
        {"DisplayName", "Ann"}, {"UserName", "ann"},      {"RegisterWithDomain", "1"}, {"OutboundViaType", "2"},
        {"OutboundViaProxy", "out.test"}, {"UseNATAddr", "5"}, {"EnableECHOCan", "0"}, {"UseVAD", "1"},
        {"DTMFMethod", "3"},   {"EnableMOH", "1"},       {"MOHFolder", "/music"},     {"LocalSIPPort", "5070"},
        {"LocalRTPPort", "20000"}, {"STUNServer", ""},   {"RegExpire", "120"},        {"LogLevel", "4"},
        {"LogPath", "/logs"}};
    for (const auto& [name, text] : stored)
        Put(name.c_str(), text);
    CDlgOptions d(Load());
    const CDlgOptionsFields& f = d.Fields();
    EXPECT_EQ(f.displayName, "Ann");
    EXPECT_TRUE(d.IsChecked(IDC_OPT_REGISTER));
    EXPECT_TRUE(d.IsChecked(IDC_OPT_VIA_PROXY));
    EXPECT_TRUE(d.IsEnabled(IDC_OPT_VIA_PROXY_TEXT));
    EXPECT_EQ(f.outboundViaProxy, "out.test");
    EXPECT_TRUE(d.IsChecked(IDC_OPT_NAT));
    EXPECT_FALSE(d.IsChecked(IDC_OPT_ECHO));
    EXPECT_TRUE(d.IsChecked(IDC_OPT_VAD));
    EXPECT_TRUE(d.IsChecked(IDC_OPT_DTMF_AUTO));
    EXPECT_TRUE(d.IsEnabled(IDC_OPT_MOH_BROWSE));
    EXPECT_EQ(f.musicOnHoldFolder, "/music");
    EXPECT_EQ(f.localSIPPort, 5070);
    EXPECT_EQ(f.localRTPPort, 20000);
    EXPECT_EQ(f.stunServer, "");  // stored empty: no server, not the built-in one
    EXPECT_EQ(f.regExpire, 120);
    // Log level "4" counts as logging switched on, and that is what enables the path field.
    EXPECT_TRUE(d.IsEnabled(IDC_OPT_LOG_PATH));
    EXPECT_EQ(f.logPath, "/logs");

    // The ports of a store without them come from the configuration.
    CZVCfgInterface::SetString("zvsrv.sip.ip.port", "6060");
    CZVCfgInterface::SetString("zvsrv.sip.rtpstartrange", "30000");
    // The two ports stored above must really be removed, because 5070 and 20000 would otherwise
    // win over the configuration's 6060 and 30000.
    CRegistry* registry = OpenAppRegistryKey("");
    ASSERT_TRUE(registry);
    registry->Store().DeleteValue(registry->KeyPath(), "LocalSIPPort");
    registry->Store().DeleteValue(registry->KeyPath(), "LocalRTPPort");
    CloseAppRegistryKey(registry);
    EXPECT_EQ(Load().localSIPPort, 6060);
    EXPECT_EQ(Load().localRTPPort, 30000);
}

TEST_F(DlgOptionsTest, OutboundAndLogWithOddStoredValues)
{
    // An outbound type outside 0-2 checks no radio; a log level beginning with '0' is off.
    Put("OutboundViaType", "7");
    // As a number "04" would equal the "4" that switches logging on in the test above; here the
    // leading zero decides.
    Put("LogLevel", "04");
    CDlgOptions d(Load());
    for (int id : {IDC_OPT_VIA_TARGET, IDC_OPT_VIA_DOMAIN, IDC_OPT_VIA_PROXY})
        EXPECT_FALSE(d.IsChecked(id));
    EXPECT_FALSE(d.IsChecked(IDC_OPT_LOG));
}

TEST_F(DlgOptionsTest, CodecListsParseToNamedDistinctTypes)
{
    // Holds 25 items but only three different types, so the result must be 0, 8, 3, each once and
    // in the order of first appearance.
    const std::string repeated25 = "0,8,3,0,8,3,0,8,3,0,8,3,0,8,3,0,8,3,0,8,3,0,8,3,0";
    const struct {
        const char* preferred;  // null: not stored
        const char* disabled;
        // What remains after items that are not plain numbers, unknown types and repeats are
        // dropped: "102,12abc,0x08,104" leaves 102 and 104. If nothing remains, the seven default
        // types take their place.
        std::vector<int> wantPreferred;
        // Types already preferred are left out, so no codec stands in both lists: with "8,0"
        // preferred, "3,8,18" shows only 3 and 18.
        std::vector<int> wantDisabled;
    } cases[] = {
        {nullptr, "0", {102, 104, 103, 3, 98, 0, 8}, {}},
        {"", "0", {102, 104, 103, 3, 98, 0, 8}, {}},
        {"abc,,77,-1", "0,8", {102, 104, 103, 3, 98, 0, 8}, {}},  // parses to nothing: disabled not shown
        {"8,0", "3,8,18", {8, 0}, {3, 18}},                        // 8 stays only in the preferred list
        {repeated25.c_str(), "", {0, 8, 3}, {}},
        {"0, 3 ,8", "", {0, 3, 8}, {}},
        {"00000000000000000003,18", "", {18}, {}},  // an item of 20 characters is dropped
        {"102,12abc,0x08,104", "", {102, 104}, {}},
    };
    for (const auto& c : cases) {
        CRegistry* registry = OpenAppRegistryKey("");
        ASSERT_TRUE(registry);
        // Removed before each case, so that a null entry meets a store without the value even if
        // an earlier case wrote one.
        registry->Store().DeleteValue(registry->KeyPath(), "PreferedAudioCodec");
        CloseAppRegistryKey(registry);
        if (c.preferred)
            Put("PreferedAudioCodec", c.preferred);
        Put("DisabledAudioCodec", c.disabled);
        const CDlgOptionsFields f = Load();
        EXPECT_EQ(f.preferred, c.wantPreferred) << (c.preferred ? c.preferred : "(none)");
        EXPECT_EQ(f.disabled, c.wantDisabled) << (c.preferred ? c.preferred : "(none)");
    }

    // A list longer than the dialog holds: at most 20 taken whatever the text.
    std::string many;
    // Builds "8,0,8,0," and so on to 25 items with a trailing comma. The check below is an upper
    // bound rather than an exact size, because the text repeats only two types.
    for (int i = 0; i < 25; i++)
        many += std::to_string(i % 2 ? 0 : 8) + ",";
    EXPECT_LE(DlgParseCodecList(many.c_str()).size(), (size_t)kDlgCodecMax);
    EXPECT_EQ(DlgFormatCodecList({102, 0, 8}), "102,0,8");
    EXPECT_EQ(DlgFormatCodecList({}), "");
    // A negative type ends the list when it is written out, so the 8 behind it does not appear.
    EXPECT_EQ(DlgFormatCodecList({3, -1, 8}), "3");
}

TEST_F(DlgOptionsTest, CodecButtonsMoveAndOrder)
{
    // The fields are filled by hand, so the handlers are tested without the store or the default
    // codec list.
    CDlgOptionsFields f;
    f.preferred = {102, 0, 8};
    f.disabled = {3};
    CDlgOptions d(f);
    d.OnCodecRight();  // nothing selected: nothing moves
    EXPECT_EQ(d.Preferred(), (std::vector<int>{102, 0, 8}));

    // The argument is a position in the list, not a codec type: position 1 holds type 0 here.
    d.SelectPreferred(1);
    EXPECT_FALSE(d.IsEnabled(IDC_OPT_CODEC_LEFT));
    EXPECT_TRUE(d.IsEnabled(IDC_OPT_CODEC_RIGHT) && d.IsEnabled(IDC_OPT_CODEC_UP) && d.IsEnabled(IDC_OPT_CODEC_DOWN));
    d.OnCodecUp();
    EXPECT_EQ(d.Preferred(), (std::vector<int>{0, 102, 8}));
    // The selection follows the moved codec from position 1 to 0. The next Up therefore acts on
    // the same codec and finds it already at the top.
    EXPECT_EQ(d.PreferredSelection(), 0);
    d.OnCodecUp();  // the first stays first
    EXPECT_EQ(d.Preferred(), (std::vector<int>{0, 102, 8}));
    d.SelectPreferred(2);
    d.OnCodecDown();  // the last stays last
    EXPECT_EQ(d.Preferred(), (std::vector<int>{0, 102, 8}));

    d.SelectDisabled(0);
    // Only one of the two lists can have a selection; choosing in one sets the other to -1, and
    // the arrow buttons follow from that.
    EXPECT_EQ(d.PreferredSelection(), -1);
    EXPECT_TRUE(d.IsEnabled(IDC_OPT_CODEC_LEFT));
    EXPECT_FALSE(d.IsEnabled(IDC_OPT_CODEC_RIGHT));
    d.OnCodecLeft();  // no preferred selection: appended
    EXPECT_EQ(d.Preferred(), (std::vector<int>{0, 102, 8, 3}));
    EXPECT_TRUE(d.Disabled().empty());
    d.OnCodecLeft();  // the source list is empty
    EXPECT_EQ(d.Preferred().size(), 4u);

    // Moves the first entry out twice: {0, 102, 8, 3} becomes {102, 8, 3} and then {8, 3}. The
    // disabled list is then {0, 102}, because moved entries are appended, so its position 0 below
    // is type 0.
    d.SelectPreferred(0);
    d.OnCodecRight();
    d.SelectPreferred(0);
    d.OnCodecRight();
    d.SelectDisabled(1);
    d.SelectPreferred(1);  // selecting in the preferred list clears the disabled selection
    EXPECT_EQ(d.DisabledSelection(), -1);
    d.SelectDisabled(0);  // clears the preferred selection, so the entry is appended
    d.OnCodecLeft();
    EXPECT_EQ(d.Preferred(), (std::vector<int>{8, 3, 0}));
    EXPECT_EQ(d.Disabled(), (std::vector<int>{102}));
}

TEST_F(DlgOptionsTest, RangesAreCheckedAndKeepTheDialogOpen)
{
    // Takes each limit from both sides while the other two values stay valid: expiry 60 to 7200,
    // SIP port 1 to 65535, RTP port 2048 to 65134. A refusal can thus come only from the value
    // under test.
    const struct {
        int expire, sipPort, rtpPort;
        bool ok;
    } cases[] = {
        {60, 1, 2048, true},       {7200, 65535, 65134, true}, {59, 5060, 16400, false},
        {7201, 5060, 16400, false}, {3600, 0, 16400, false},    {3600, 70000, 16400, false},
        {3600, 5060, 2047, false},  {3600, 5060, 65135, false}, {-1, 5060, 16400, false},
    };
    for (const auto& c : cases) {
        CDlgOptionsFields f;
        f.regExpire = c.expire;
        f.localSIPPort = c.sipPort;
        f.localRTPPort = c.rtpPort;
        CDlgOptions d(f);
        std::string message;
        EXPECT_EQ(d.OnOK(&message), c.ok) << c.expire << " " << c.sipPort << " " << c.rtpPort;
        // A message must be given exactly when OnOK refuses, so that the user is told why the
        // dialog stays open.
        EXPECT_EQ(message.empty(), c.ok) << message;
    }
    CDlgOptionsFields f;
    f.logEnabled = true;
    // One character over the limit of 128 for a log path. Unlike a long display name, which is
    // cut, a path that is too long is refused.
    f.logPath = std::string(129, 'a');
    CDlgOptions d(f);
    std::string message;
    EXPECT_FALSE(d.OnOK(&message));
    // A refused OK leaves the dialog usable: the same object passes once the field is corrected.
    d.Fields().logPath = std::string(128, 'a');
    EXPECT_TRUE(d.OnOK(&message));
}

TEST_F(DlgOptionsTest, TextsAreCutAtCharacterBoundaries)
{
    std::string e200;
    for (int i = 0; i < 200; i++)
        e200 += "\xC3\xA9";  // é, two bytes
    CDlgOptionsFields f;
    f.displayName = e200;
    f.logEnabled = true;
    // Lies exactly on both limits, so it must neither be refused for its characters nor cut for
    // its bytes. Counting the path limit in bytes would refuse it.
    f.logPath = "/" + e200.substr(0, 2 * 127);  // 128 characters, 255 bytes
    CDlgOptions d(f);
    ASSERT_TRUE(d.OnOK(nullptr));
    // OnOK shortens the field in place. The 200 characters take 400 bytes; 127 of them make 254,
    // and one more would need 256, which is over the 255 bytes that the log path below keeps.
    EXPECT_EQ(d.Fields().displayName.size(), 254u);
    EXPECT_EQ(d.Fields().displayName, e200.substr(0, 254));
    EXPECT_EQ(d.Fields().logPath.size(), 255u);

    const struct {
        std::string text;
        // The most bytes to keep. A character that does not fit whole is dropped: two three-byte
        // characters cut at 5 leave the first 3 bytes, and a four-byte character cut at 3 leaves
        // nothing.
        size_t bytes;
        std::string want;
    } cuts[] = {
        {"abc", 3, "abc"},
        {"ab\xC3\xA9", 3, "ab"},
        {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80x", 4, "\xF0\x9F\x98\x80"},
        {"\xF0\x9F\x98\x80x", 3, ""},
    };
    for (const auto& c : cuts)
        EXPECT_EQ(DlgCutUtf8(c.text, c.bytes), c.want) << c.text << " " << c.bytes;
}

TEST_F(DlgOptionsTest, OKStoresTheSettingsEmptiesTheKeysAndRestarts)
{
    Put("MOHFolder", "/kept");
    Put("LogLevel", "4");
    Put("LogPath", "/logs");
    // Filled first, so that the check after OK proves the keys were emptied and not merely never
    // set.
    for (const char* key : kDlgOptionsClearedKeys)
        CZVCfgInterface::SetString(key, "old");
    // OK stores this name as PlaybackDevice. The capture key is still empty from SetUp, and so
    // CaptureDevice is expected to stay absent rather than be stored as empty text.
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", "zvplay");
    ASSERT_EQ(RunOK([](CDlgOptions& d) {
                  CDlgOptionsFields& f = d.Fields();
                  f.userName = "bob";
                  f.localSIPPort = 5070;
                  f.stunServer = "";
                  d.OnOutbound(IDC_OPT_VIA_PROXY);
                  f.outboundViaProxy = "edge.test";
                  d.OnDTMF(IDC_OPT_DTMF_RFC2833);
                  f.echoCan = true;
                  // The two switches treat their folders differently: without music on hold the
                  // stored "/kept" stays, while switching the log off empties LogPath.
                  d.OnMusicOnHold(false);
                  d.OnLog(false);
                  // Every codec to the disabled list.
                  while (!d.Preferred().empty()) {
                      // Taking position 0 each time keeps the order of the default list in the
                      // disabled one. The loop ends only because each OnCodecRight removes one
                      // entry, which needs the selection made anew before it.
                      d.SelectPreferred(0);
                      d.OnCodecRight();
                  }
              }),
              ZV_IDOK);
    EXPECT_EQ(panel.restarts, 1);
    for (const char* key : kDlgOptionsClearedKeys)
        EXPECT_STREQ(CZVCfgInterface::GetString(key, "(none)"), "") << key;
    // Also covers values the edit did not touch, which are stored with their defaults, such as
    // RegExpire and LocalRTPPort. Checked echo cancellation is stored as "3", not "1".
    const std::map<std::string, std::string> want = {
        {"UserName", "bob"},          {"LocalSIPPort", "5070"},        {"STUNServer", ""},
        {"OutboundViaType", "2"},     {"OutboundViaProxy", "edge.test"}, {"DTMFMethod", "2"},
        {"EnableECHOCan", "3"},       {"EnableMOH", "0"},              {"MOHFolder", "/kept"},
        {"LogLevel", "0"},            {"LogPath", ""},                 {"PreferedAudioCodec", ""},
        {"DisabledAudioCodec", "102,104,103,3,98,0,8"}, {"RegExpire", "3600"}, {"LocalRTPPort", "16400"},
        {"PlaybackDevice", "zvplay"}, {"CaptureDevice", "(none)"},     {"RegisterWithDomain", "0"},
        {"UseVAD", "0"},              {"UseNATAddr", "0"}};
    for (const auto& [name, text] : want)
        EXPECT_EQ(Get(name.c_str()), text) << name;

    // Unchecking echo cancellation stores "0"; the proxy text goes with another outbound choice.
    ASSERT_EQ(RunOK([](CDlgOptions& d) {
                  // This second run loads its fields from what the first OK stored, so the proxy
                  // text and the empty codec list are there at its start.
                  d.Fields().echoCan = false;
                  d.OnOutbound(IDC_OPT_VIA_DOMAIN);
              }),
              ZV_IDOK);
    EXPECT_EQ(Get("EnableECHOCan"), "0");
    EXPECT_EQ(Get("OutboundViaType"), "1");
    EXPECT_EQ(Get("OutboundViaProxy"), "");
    // The empty list read back shows the default, which this OK stored, and no disabled list.
    EXPECT_EQ(Get("PreferedAudioCodec"), "102,104,103,3,98,0,8");
    EXPECT_EQ(Get("DisabledAudioCodec"), "");
}

TEST_F(DlgOptionsTest, CancelWritesNothingAndKeepsTheEngine)
{
    Put("UserName", "ann");
    // Stands for the settings of a running engine; it must survive Cancel, because the keys are
    // emptied only for a restart.
    CZVCfgInterface::SetString("zvsrv.sip.reg1.username", "ann");
    // Comparing dumps of the whole store shows a write to any setting, not only to the user name
    // edited below.
    const std::string before = ZVDumpStore(path);
    EXPECT_EQ(QuorvelRunOptions(&panel,
                                [](CDlgOptions& d) {
                                    d.Fields().userName = "changed";
                                    return false;
                                }),
              ZV_IDCANCEL);
    EXPECT_EQ(ZVDumpStore(path), before);
    EXPECT_EQ(panel.restarts, 0);
    EXPECT_STREQ(CZVCfgInterface::GetString("zvsrv.sip.reg1.username", ""), "ann");

    // A dialog that cannot pass its checks is never OK.
    EXPECT_EQ(RunOK([](CDlgOptions& d) { d.Fields().localRTPPort = 65135; }), ZV_IDCANCEL);
    EXPECT_EQ(ZVDumpStore(path), before);
    EXPECT_EQ(panel.restarts, 0);
}

TEST_F(DlgOptionsTest, AFailedStoreWritesNothingAndDoesNotRestart)
{
    Put("UserName", "ann");
    // Makes SQLite abort the insert of this one value, so the store fails partway through the
    // settings and not at opening.
    ASSERT_TRUE(ZVInjectTrigger(path, "CREATE TRIGGER fail BEFORE INSERT ON reg_values WHEN NEW.name = 'RegExpire' "
                                      "BEGIN SELECT RAISE(ABORT, 'full'); END;"));
    const std::string before = ZVDumpStore(path);
    // The new user name must not stay without the rest: the settings of one OK are stored together
    // or not at all. A failed store is reported as ZV_IDCANCEL.
    EXPECT_EQ(RunOK([](CDlgOptions& d) { d.Fields().userName = "bob"; }), ZV_IDCANCEL);
    EXPECT_EQ(ZVDumpStore(path), before);
    EXPECT_EQ(panel.restarts, 0);
}

TEST_F(DlgOptionsTest, BrowseButtonsTakeTheChosenFolder)
{
    FixedChooser chooser;
    chooser.folder = "/srv/music";
    QuorvelSetFolderChooser(&chooser);
    CDlgOptionsFields f;
    f.musicOnHoldFolder = "/start";
    CDlgOptions d(f);
    d.OnBrowse(IDC_OPT_MOH_BROWSE);  // disabled while 270 is unchecked
    EXPECT_EQ(d.Fields().musicOnHoldFolder, "/start");
    d.OnMusicOnHold(true);
    d.OnBrowse(IDC_OPT_MOH_BROWSE);
    EXPECT_EQ(d.Fields().musicOnHoldFolder, "/srv/music");
    EXPECT_EQ(chooser.askedTitle, "Current Selection");
    // The folder now in the field is handed on as the starting point, so browsing begins where the
    // user left off.
    EXPECT_EQ(chooser.askedInitial, "/start");
    d.OnLog(true);
    // The dialog holds no answer of its own; the registered chooser is asked at each click, so
    // changing its folder is enough for the next one.
    chooser.folder = "/var/log/phone";
    d.OnBrowse(IDC_OPT_LOG_BROWSE);
    EXPECT_EQ(d.Fields().logPath, "/var/log/phone");
    chooser.folder.clear();  // Cancel leaves the field
    d.OnBrowse(IDC_OPT_LOG_BROWSE);
    EXPECT_EQ(d.Fields().logPath, "/var/log/phone");
}

}  // namespace
