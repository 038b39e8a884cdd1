// The configuration text: the key lookup, block kinds, the door table, and hostile texts, each of
// which leaves a whole configuration in force with its log line.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "OndrelConfig.h"
#include "config_text_builder.h"

namespace {

typedef CConfigTextBuilder::Entry Entry;

class ConfigText : public ::testing::Test {
protected:
    std::vector<std::string> Take()
    {
        std::vector<std::string> l;
        l.swap(log);
        return l;
    }
    // Parses text and builds the door table, as the message handler does.
    ZVConfigResult Apply(const std::string& text)
    {
        ZVConfigResult result = config.ParseConfigurationBlocks(text);
        config.ParseDoorConfiguration();
        return result;
    }
    std::vector<std::string> Names(const std::vector<ZVConfigEntry>& list)
    {
        std::vector<std::string> n;
        for (const auto& e : list)
            n.push_back(e.name);
        return n;
    }
    std::vector<std::string> SwitchNames()
    {
        std::vector<std::string> n;
        for (const auto& e : config.Switches())
            n.push_back(e.name);
        return n;
    }
    std::vector<SHORT> Order()
    {
        return std::vector<SHORT>(config.DoorOrder().begin(), config.DoorOrder().begin() + config.DoorCount());
    }

    std::vector<std::string> log;
    CConfiguration config{[this](const std::string& line) { log.push_back(line); }};
};

TEST(ConfigLookup, KeysMatchWithoutCaseOrTrimmingAndKeepFurtherEquals)
{
    const ZVConfigList list = {"SIPServerURL=pbx", " Blank=1", "Eq=a=b=c", "NoEq", "SIPServerURLx=2",
                               "Key=first", "KEY=second", "Short", "Empty="};
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {
        {"sipserverurl", "pbx"}, {"SIPSERVERURL", "pbx"}, {"SIPServer", ""},    {"Blank", ""},
        {" Blank", "1"},         {"Eq", "a=b=c"},         {"NoEq", ""},         {"Key", "first"},
        {"Missing", ""},         {"ShortKeyLonger", ""},  {"SIPServerURLx", "2"}, {"Empty", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GetValueFromList(list, c.key), c.value) << c.key;
}

// The kind comes from the first three letters in any case, then from "SwitchDTMF" in its exact
// case anywhere; every element, the first included, is an entry.
TEST_F(ConfigText, BlockKindsByTheirFirstLettersThenBySwitchDTMF)
{
    struct Case {
        const char* name;
        std::string block;
        std::vector<std::string> sip, cameras, doors, switches, log;
    } cases[] = {
        {"sip", "SIPServerURL=pbx;SIPServerPort=5070", {"SIPServerURL=pbx", "SIPServerPort=5070"}, {}, {}, {}, {}},
        {"camera", "CameraName=Front;CameraURL=rtsp://cam/1", {}, {"Front"}, {}, {}, {}},
        {"camera upper", "CAMERANAME=Front", {}, {"Front"}, {}, {}, {}},
        {"door", "DoorName=Gate;MSN=17", {}, {}, {"Gate"}, {}, {}},
        {"switch", "Light=SwitchDTMF=*1", {}, {}, {}, {"Light"}, {}},
        {"switch lower case key", "Light=switchdtmf=*1", {}, {}, {}, {}, {"Unknown Block: Light=switchdtmf=*1..."}},
        // The three-letter test comes first: a door block whose entry has no DoorName.
        {"switch named Door1", "Door1=SwitchDTMF=*2", {}, {}, {}, {}, {}},
        {"switch without name", "=SwitchDTMF=*2", {}, {}, {}, {}, {}},
        {"other", "Hello this block is something else entirely", {}, {}, {}, {},
         {"Unknown Block: Hello this block is somet..."}},
        {"empty text", "", {}, {}, {}, {}, {"Unknown Block: ..."}},
        {"two empty blocks", "\x06", {}, {}, {}, {}, {"Unknown Block: ...", "Unknown Block: ..."}},
        {"short", "si", {}, {}, {}, {}, {"Unknown Block: si..."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfiguration fresh([this](const std::string& line) { log.push_back(line); });
        EXPECT_EQ(fresh.ParseConfigurationBlocks(c.block), ZV_CONFIG_APPLIED);
        EXPECT_EQ(fresh.SIPList(), c.sip);
        EXPECT_EQ(Names(fresh.Cameras()), c.cameras);
        EXPECT_EQ(Names(fresh.DoorEntries()), c.doors);
        std::vector<std::string> switches;
        for (const auto& s : fresh.Switches())
            switches.push_back(s.name);
        EXPECT_EQ(switches, c.switches);
        EXPECT_EQ(Take(), c.log);
        ASSERT_TRUE(fresh.LastText());
        EXPECT_EQ(*fresh.LastText(), c.block);
    }
}

std::string Installation()
{
    return CConfigTextBuilder()
        .Sip({"SIPServerURL=pbx", "SIPServerPort=5070", "SIPUsername=100", "SIPPassword=pw", "MainDoorMSN=10",
              "AnswerDoorDTMF=1", "OpenDoorDTMF=#7", "HangUpDTMF=9"})
        .Block({{"CameraName=Front", "CameraURL=rtsp://cam/1"},
                {"CameraName=Back", "CameraURL=http://cam/2"},
                {"CameraName=Yard;Pool", "CameraURL=HTTPS://cam/3"},
                {"CameraName=Front", "CameraURL=rtsp://cam/dup"},
                {"CameraURL=rtsp://cam/noname"}})
        .Block({{"DoorName=Gate", "MSN=17", "DoorMSN=1017", "AnswerDoorDTMF=1", "OpenDoorDTMF=#7", "HangUpDTMF=9",
                 "DoorCallDTMF=*", "DoorCameras=Front+Missing"},
                {"DoorName=Gate", "MSN=99"},
                {"DoorName=Side", "MSN=17", "OpenDoorDTMF=2", "DoorCameras="},
                {"DoorName=Rear", "MSN=18", "DoorCameras=Back+Front=x"}})
        .Block({{"Light=SwitchDTMF=*1"}, {"Light=SwitchDTMF=*9"}, {"Pump=x=1;SwitchDTMF=*2"}})
        .Text();
}

TEST_F(ConfigText, DoorTableFromTheSIPListAndTheDoorEntries)
{
    ASSERT_EQ(Apply(Installation()), ZV_CONFIG_APPLIED);
    // The first entry of a name stays; a camera name is cut at the ";" that ends its item.
    EXPECT_EQ(Names(config.Cameras()), (std::vector<std::string>{"Front", "Back", "Yard"}));
    EXPECT_EQ(Names(config.DoorEntries()), (std::vector<std::string>{"Gate", "Side", "Rear"}));
    EXPECT_EQ(SwitchNames(), (std::vector<std::string>{"Light", "Pump"}));
    EXPECT_EQ(config.Switches()[0].entry, "Light=SwitchDTMF=*1");

    const auto& d = config.Doors();
    EXPECT_EQ(d[0].DoorName, "Door");
    EXPECT_EQ(d[0].MSN, "10");
    EXPECT_EQ(d[0].DoorMSN, "10");
    EXPECT_EQ(d[0].AnswerDoorDTMF, "1");
    EXPECT_EQ(d[0].OpenDoorDTMF, "#7");
    EXPECT_EQ(d[0].HangUpDTMF, "9");
    EXPECT_EQ(d[0].DoorCallDTMF, "");
    EXPECT_EQ(d[0].cameras, (ZVConfigList{"Front", "Back", "Yard"}));

    EXPECT_EQ(d[1].DoorName, "Gate");
    EXPECT_EQ(d[1].MSN, "17");
    EXPECT_EQ(d[1].DoorMSN, "1017");
    EXPECT_EQ(d[1].DoorCallDTMF, "*");
    // A camera the collection lacks stays in the door's list.
    EXPECT_EQ(d[1].cameras, (ZVConfigList{"Front", "Missing"}));
    EXPECT_EQ(d[2].DoorName, "Side");
    EXPECT_TRUE(d[2].cameras.empty());
    EXPECT_EQ(d[3].cameras, (ZVConfigList{"Back", "Front=x"}));
    EXPECT_EQ(d[4].DoorName, "");
    // Side shares Gate's number: a record, but no entry of its own in the order.
    EXPECT_EQ(Order(), (std::vector<SHORT>{1, 3}));
    EXPECT_EQ(Take(), (std::vector<std::string>{"Name=Gate: DTMF Answer=1, Open=#7, HangUp=9",
                                                "Name=Rear: DTMF Answer=, Open=, HangUp="}));

    // The same text again changes nothing and logs the door lines again.
    EXPECT_EQ(Apply(Installation()), ZV_CONFIG_SAME);
    EXPECT_EQ(Order(), (std::vector<SHORT>{1, 3}));
    EXPECT_EQ(Take(), (std::vector<std::string>{"Name=Gate: DTMF Answer=1, Open=#7, HangUp=9",
                                                "Name=Rear: DTMF Answer=, Open=, HangUp="}));
}

TEST_F(ConfigText, AnEmptyTextAtStartIsParsedOnceThenIsTheSame)
{
    EXPECT_EQ(Apply(""), ZV_CONFIG_APPLIED);
    EXPECT_EQ(Take(), (std::vector<std::string>{"Unknown Block: ..."}));
    EXPECT_EQ(config.DoorCount(), 0);
    EXPECT_EQ(config.Doors()[0].DoorName, "Door");
    EXPECT_EQ(Apply(""), ZV_CONFIG_SAME);
    EXPECT_TRUE(Take().empty());
}

std::string Doors(size_t count, size_t firstMSN)
{
    std::vector<Entry> doors;
    for (size_t i = 0; i < count; i++)
        doors.push_back({"DoorName=D" + std::to_string(i), "MSN=" + std::to_string(firstMSN + i)});
    return CConfigTextBuilder().Sip({"SIPServerURL=pbx"}).Block(doors).Text();
}

// Doors of a longer earlier configuration neither stay in the table nor in the order.
TEST_F(ConfigText, AShorterConfigurationLeavesNoDoorOfTheLongerOne)
{
    ASSERT_EQ(Apply(Doors(5, 100)), ZV_CONFIG_APPLIED);
    EXPECT_EQ(Order(), (std::vector<SHORT>{1, 2, 3, 4, 5}));
    ASSERT_EQ(Apply(Doors(2, 200)), ZV_CONFIG_APPLIED);
    EXPECT_EQ(Order(), (std::vector<SHORT>{1, 2}));
    EXPECT_EQ(config.Doors()[2].MSN, "201");
    for (int n = 3; n < ZV_DOOR_RECORDS; n++)
        EXPECT_EQ(config.Doors()[n].MSN, "") << n;
    Take();
    // Alternating between two full tables never lists more than the doors there are.
    for (int round = 0; round < 3; round++) {
        Apply(Doors(120, 1000 + round * 500));
        EXPECT_EQ(config.DoorCount(), 120);
    }
}

TEST_F(ConfigText, SwitchBlocksOfATextReplaceTheSwitchesAndAddUpAmongThemselves)
{
    Apply(CConfigTextBuilder().Block({{"Light=SwitchDTMF=*1"}, {"Pump=SwitchDTMF=*2"}}).Text());
    EXPECT_EQ(SwitchNames(), (std::vector<std::string>{"Light", "Pump"}));
    Apply(CConfigTextBuilder().Block({{"Gate=SwitchDTMF=*3"}}).Block({{"Fan=SwitchDTMF=*4"}}).Text());
    EXPECT_EQ(SwitchNames(), (std::vector<std::string>{"Gate", "Fan"}));
    // A text without switch blocks keeps them, as it keeps cameras and doors.
    Apply(CConfigTextBuilder().Sip({"SIPServerURL=other"}).Text());
    EXPECT_EQ(SwitchNames(), (std::vector<std::string>{"Gate", "Fan"}));
}

std::string Big(size_t n) { return std::string(n, 'x'); }

std::string Many(const char* kind, size_t count)
{
    std::vector<Entry> entries;
    for (size_t i = 0; i < count; i++) {
        std::string n = std::to_string(i);
        if (std::string(kind) == "camera")
            entries.push_back({"CameraName=C" + n, "CameraURL=rtsp://cam/" + n});
        else if (std::string(kind) == "door")
            entries.push_back({"DoorName=D" + n, "MSN=" + std::to_string(100 + i)});
        else
            entries.push_back({"S" + n + "=SwitchDTMF=*" + std::to_string(i % 10)});
    }
    return CConfigTextBuilder().Block(entries).Text();
}

// A SIP block of a new account with item in it, first when it is a key of the account (the first
// item of a key is the one read), else last.
std::string Sip(const std::string& item)
{
    if (item.rfind("SIP", 0) == 0)
        return CConfigTextBuilder().Sip({item, "SIPServerURL=new", "SIPUsername=200"}).Text();
    return CConfigTextBuilder().Sip({"SIPServerURL=new", "SIPUsername=200", item}).Text();
}

std::string Door(const Entry& items) { return CConfigTextBuilder().Block({items, {"DoorName=Fine", "MSN=55"}}).Text(); }

std::string Camera(const Entry& items)
{
    return CConfigTextBuilder().Block({items, {"CameraName=Fine", "CameraURL=rtsp://cam/ok"}}).Text();
}

// Each hostile text, applied over a whole installation, is refused with nothing changed, or is
// applied bounded, with the bad entries skipped; either way its log line names the key and reason.
TEST_F(ConfigText, HostileTextsLeaveAWholeConfigurationInForce)
{
    const char* portRefused = "Configuration refused: SIPServerPort is not a port from 1 to 65535";
    const char* msnSkipped = "Door entry 1 skipped: MSN holds a character other than letters, digits and +*._-";
    struct Case {
        const char* name;
        std::string text;
        ZVConfigResult result;
        const char* line;  // one of the lines logged
        size_t cameras, doors, switches;
        const char* user;  // SIPUsername in force afterwards
    } cases[] = {
        {"500 doors", Many("door", 500), ZV_CONFIG_APPLIED, "Doors: 380 entries beyond 120 skipped", 3, 120, 2, "100"},
        {"200 cameras", Many("camera", 200), ZV_CONFIG_APPLIED, "Cameras: 136 entries beyond 64 skipped", 64, 3, 2,
         "100"},
        {"100 switches", Many("switch", 100), ZV_CONFIG_APPLIED, "Switches: 36 entries beyond 64 skipped", 3, 3, 64,
         "100"},
        {"1 MiB password", Sip("SIPPassword=" + Big(1 << 20)), ZV_CONFIG_REFUSED,
         "Configuration refused: SIPPassword is longer than 511 bytes", 3, 3, 2, "100"},
        {"512-byte user", Sip("SIPUsername=" + Big(512)), ZV_CONFIG_REFUSED,
         "Configuration refused: SIPUsername is longer than 511 bytes", 3, 3, 2, "100"},
        {"511-byte password", Sip("SIPPassword=" + Big(511)), ZV_CONFIG_APPLIED, nullptr, 3, 3, 2, "200"},
        {"1 MiB camera URL", Camera({"CameraName=Big", "CameraURL=rtsp://" + Big(1 << 20)}), ZV_CONFIG_APPLIED,
         "Camera entry 1 skipped: CameraURL is longer than 1024 bytes", 1, 3, 2, "100"},
        {"1 MiB door name", Door({"DoorName=" + Big(1 << 20), "MSN=1"}), ZV_CONFIG_APPLIED,
         "Door entry 1 skipped: DoorName is longer than 64 bytes", 3, 1, 2, "100"},
        {"1 MiB unread value", Sip("Remark=" + Big(1 << 20)), ZV_CONFIG_APPLIED, nullptr, 3, 3, 2, "200"},
        {"port abc", Sip("SIPServerPort=abc"), ZV_CONFIG_REFUSED, portRefused, 3, 3, 2, "100"},
        {"port 0", Sip("SIPServerPort=0"), ZV_CONFIG_REFUSED, portRefused, 3, 3, 2, "100"},
        {"port 99999", Sip("SIPServerPort=99999"), ZV_CONFIG_REFUSED, portRefused, 3, 3, 2, "100"},
        {"port -1", Sip("SIPServerPort=-1"), ZV_CONFIG_REFUSED, portRefused, 3, 3, 2, "100"},
        {"port of many digits", Sip("SIPServerPort=" + std::string(40, '9')), ZV_CONFIG_REFUSED, portRefused, 3, 3, 2,
         "100"},
        {"port 65535", Sip("SIPServerPort=65535"), ZV_CONFIG_APPLIED, nullptr, 3, 3, 2, "200"},
        {"server with blank", Sip("SIPServerURL=pbx host"), ZV_CONFIG_REFUSED,
         "Configuration refused: SIPServerURL holds a blank or a control character", 3, 3, 2, "100"},
        {"server with @", Sip("SIPServerURL=u@pbx"), ZV_CONFIG_REFUSED,
         "Configuration refused: SIPServerURL holds one of <>|;@\"", 3, 3, 2, "100"},
        {"server with >", Sip("SIPServerURL=pbx>"), ZV_CONFIG_REFUSED,
         "Configuration refused: SIPServerURL holds one of <>|;@\"", 3, 3, 2, "100"},
        {"user with line feed", Sip("SIPUsername=1\n2"), ZV_CONFIG_REFUSED,
         "Configuration refused: SIPUsername holds a control character", 3, 3, 2, "100"},
        {"main door number", Sip("MainDoorMSN=1|Make CH 1|"), ZV_CONFIG_REFUSED,
         "Configuration refused: MainDoorMSN holds a character other than letters, digits and +*._-", 3, 3, 2, "100"},
        {"main door code", Sip("HangUpDTMF=9\r"), ZV_CONFIG_REFUSED,
         "Configuration refused: HangUpDTMF holds a character other than 0-9 * # A-D p", 3, 3, 2, "100"},
        {"MSN with a command", Door({"DoorName=Evil", "MSN=17|Make CH 1|"}), ZV_CONFIG_APPLIED, msnSkipped, 3, 1, 2,
         "100"},
        {"DoorMSN with >", Door({"DoorName=Evil", "MSN=17", "DoorMSN=17>"}), ZV_CONFIG_APPLIED,
         "Door entry 1 skipped: DoorMSN holds a character other than letters, digits and +*._-", 3, 1, 2, "100"},
        {"DTMF with line feed", Door({"DoorName=Evil", "MSN=17", "OpenDoorDTMF=#7\nHangup"}), ZV_CONFIG_APPLIED,
         "Door entry 1 skipped: OpenDoorDTMF holds a character other than 0-9 * # A-D p", 3, 1, 2, "100"},
        {"DTMF of 33", Door({"DoorName=Evil", "MSN=17", "AnswerDoorDTMF=" + std::string(33, '1')}),
         ZV_CONFIG_APPLIED, "Door entry 1 skipped: AnswerDoorDTMF is longer than 32 characters", 3, 1, 2, "100"},
        {"switch code with line feed", CConfigTextBuilder().Block({{"Evil=SwitchDTMF=1\n"}}).Text(),
         ZV_CONFIG_APPLIED, "Switch entry 1 skipped: SwitchDTMF holds a character other than 0-9 * # A-D p", 3, 3, 0,
         "100"},
        {"camera file URL", Camera({"CameraName=Evil", "CameraURL=file:///etc/passwd"}), ZV_CONFIG_APPLIED,
         "Camera entry 1 skipped: CameraURL has a scheme other than http, https or rtsp", 1, 3, 2, "100"},
        {"camera URL without scheme", Camera({"CameraName=Evil", "CameraURL=/dev/video0"}), ZV_CONFIG_APPLIED,
         "Camera entry 1 skipped: CameraURL has a scheme other than http, https or rtsp", 1, 3, 2, "100"},
        {"door name not UTF-8", Door({"DoorName=Gate\xff", "MSN=1"}), ZV_CONFIG_APPLIED,
         "Door entry 1 skipped: DoorName is not UTF-8", 3, 1, 2, "100"},
        {"camera name cut in a sequence", Camera({"CameraName=Caf\xc3", "CameraURL=rtsp://c/1"}), ZV_CONFIG_APPLIED,
         "Camera entry 1 skipped: CameraName is not UTF-8", 1, 3, 2, "100"},
        {"door camera not UTF-8", Door({"DoorName=Evil", "MSN=1", "DoorCameras=A+\xc0\xaf"}), ZV_CONFIG_APPLIED,
         "Door entry 1 skipped: DoorCameras name is not UTF-8", 3, 1, 2, "100"},
        {"switch name not UTF-8", CConfigTextBuilder().Block({{"L\xfe=SwitchDTMF=1"}}).Text(), ZV_CONFIG_APPLIED,
         "Switch entry 1 skipped: name is not UTF-8", 3, 3, 0, "100"},
        {"SIP block only", Sip("SIPPassword=x"), ZV_CONFIG_APPLIED, nullptr, 3, 3, 2, "200"},
        {"cameras only", Camera({"CameraName=Other", "CameraURL=rtsp://c/9"}), ZV_CONFIG_APPLIED, nullptr, 2, 3, 2,
         "100"},
        {"one 0x06", "\x06", ZV_CONFIG_APPLIED, "Unknown Block: ...", 3, 3, 2, "100"},
        // Cut after a "|" inside the password: the block's later items, the server among them, are
        // missing.
        {"account cut before its server", CConfigTextBuilder().Sip({"SIPUsername=200", "SIPPassword=se"}).Text(),
         ZV_CONFIG_REFUSED, "Configuration refused: the SIP block names no SIPServerURL", 3, 3, 2, "100"},
        {"account with an empty server", Sip("SIPServerURL="), ZV_CONFIG_REFUSED,
         "Configuration refused: the SIP block names no SIPServerURL", 3, 3, 2, "100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CConfiguration model([this](const std::string& line) { log.push_back(line); });
        ASSERT_EQ(model.ParseConfigurationBlocks(Installation()), ZV_CONFIG_APPLIED);
        model.ParseDoorConfiguration();
        const std::string before = *model.LastText();
        const ZVConfigList sipBefore = model.SIPList();
        Take();

        EXPECT_EQ(model.ParseConfigurationBlocks(c.text), c.result);
        model.ParseDoorConfiguration();
        std::vector<std::string> lines = Take();
        if (c.line) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end())
                << "log: " << ::testing::PrintToString(lines);
        }
        for (const std::string& line : lines)
            EXPECT_LE(line.size(), 200u) << "a log line carries a hostile value";
        EXPECT_EQ(model.Cameras().size(), c.cameras);
        EXPECT_EQ(model.DoorEntries().size(), c.doors);
        EXPECT_EQ(model.Switches().size(), c.switches);
        EXPECT_EQ(GetValueFromList(model.SIPList(), "SIPUsername").substr(0, 3), c.user);
        EXPECT_EQ(*model.LastText() == before, c.result == ZV_CONFIG_REFUSED);
        if (c.result == ZV_CONFIG_REFUSED) {
            EXPECT_EQ(model.SIPList(), sipBefore);
            EXPECT_TRUE(model.LastRefused());
            // Refused again: nothing was stored, so it is parsed and refused again.
            EXPECT_EQ(model.ParseConfigurationBlocks(c.text), ZV_CONFIG_REFUSED);
        }
        // The table matches the collections in force: no door beyond them, each with its number.
        for (size_t n = 1; n < (size_t)ZV_DOOR_RECORDS; n++) {
            if (n <= model.DoorEntries().size())
                EXPECT_EQ(model.Doors()[n].DoorName, model.DoorEntries()[n - 1].name);
            else
                EXPECT_EQ(model.Doors()[n].DoorName, "") << n;
        }
        EXPECT_LE(model.DoorCount(), (SHORT)ZV_DOORS_MAX);
    }
}

TEST(ConfigTextBuilder, ParagraphsAreBlocksAndLinesAreEntries)
{
    EXPECT_EQ(CConfigTextBuilder::FromParagraphs("SIPServerURL=pbx;SIPUsername=1\r\n\r\nCameraName=A\nCameraName=B\n\n\n"
                                                 "DoorName=G;MSN=1\n"),
              "SIPServerURL=pbx;SIPUsername=1\x06" "CameraName=A\x03" "CameraName=B\x06" "DoorName=G;MSN=1");
}

}  // namespace

namespace {

// Texts made of the format's own pieces in a seeded random order: whatever a server sends, the
// model in force stays whole and within its bounds, and a refused text changes nothing.
TEST_F(ConfigText, GeneratedTextsKeepTheModelWholeAndBounded)
{
    const std::vector<std::string> pieces = {
        "SIPServerURL=", "SIPServerPort=", "SIPUsername=", "SIPPassword=", "MainDoorMSN=", "HangUpDTMF=",
        "CameraName=",   "CameraURL=rtsp://h/", "CameraURL=file:///", "DoorName=", "MSN=", "DoorMSN=",
        "OpenDoorDTMF=", "DoorCameras=", "SwitchDTMF=", "sip", "CAM", "Doo", "\x06", "\x06", "\x03", "\x03",
        ";", ";", "=", "+", "|", "\n", "\xff", "\xc3\xa9", " ", "1", "17", "5070", "#*", "abc", "A", "p",
        "\x06DoorName=G", "\x03DoorName=H;MSN=18", "\x03DoorName=K;MSN=", "\x03DoorName=", ";MSN=1",
    };
    std::mt19937 random(41);
    for (int round = 0; round < 1500; round++) {
        auto piece = [&]() { return pieces[random() % pieces.size()]; };
        std::string text;
        if (round % 2) {
            int count = (int)(random() % 60);
            for (int i = 0; i < count; i++)
                text += piece();
        } else {
            // Blocks of well-formed entries with now and then a piece in a value.
            CConfigTextBuilder builder;
            for (int b = (int)(random() % 4); b >= 0; b--) {
                const char* kinds[] = {"DoorName=D", "CameraName=C", "SwitchDTMF"};
                std::string kind = kinds[random() % 3];
                std::vector<Entry> entries;
                for (int e = (int)(random() % 12); e >= 0; e--) {
                    std::string n = std::to_string(random() % 8);
                    std::string extra = random() % 4 ? "" : piece();
                    if (kind == "SwitchDTMF")
                        entries.push_back({"S" + n + "=SwitchDTMF=" + n + extra});
                    else if (kind == "CameraName=C")
                        entries.push_back({kind + n, "CameraURL=rtsp://c/" + n + extra});
                    else
                        entries.push_back({kind + n, "MSN=" + std::to_string(random() % 4) + extra,
                                           "DoorCameras=C" + n + "+C1" + extra});
                }
                builder.Block(entries);
            }
            if (random() % 3 == 0)
                builder.Sip({"SIPServerURL=pbx" + (random() % 3 ? std::string() : piece()), "SIPUsername=1"});
            text = builder.Text();
        }
        const ZVConfigList sip = config.SIPList();
        const std::vector<std::string> doors = Names(config.DoorEntries());
        const std::optional<std::string> last = config.LastText();
        ZVConfigResult result = Apply(text);
        Take();
        SCOPED_TRACE(::testing::PrintToString(text));
        if (result == ZV_CONFIG_REFUSED) {
            ASSERT_EQ(config.SIPList(), sip);
            ASSERT_EQ(Names(config.DoorEntries()), doors);
            ASSERT_EQ(config.LastText(), last);
        }
        ASSERT_EQ(CConfiguration::CheckSIPList(config.SIPList()), "");
        ASSERT_LE(config.Cameras().size(), ZV_CAMERAS_MAX);
        ASSERT_LE(config.DoorEntries().size(), ZV_DOORS_MAX);
        ASSERT_LE(config.Switches().size(), ZV_SWITCHES_MAX);
        for (size_t n = 1; n < (size_t)ZV_DOOR_RECORDS; n++) {
            const ZVDoorRecord& door = config.Doors()[n];
            if (n > config.DoorEntries().size()) {
                ASSERT_EQ(door.DoorName, "");
                continue;
            }
            ASSERT_EQ(door.DoorName, config.DoorEntries()[n - 1].name);
            ASSERT_FALSE(door.DoorName.empty());
            for (const std::string* number : {&door.MSN, &door.DoorMSN})
                ASSERT_EQ(number->find_first_not_of("0123456789+*._-abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
                          std::string::npos);
            for (const std::string* code : {&door.OpenDoorDTMF, &door.AnswerDoorDTMF, &door.HangUpDTMF})
                ASSERT_EQ(code->find_first_not_of("0123456789*#ABCDabcdpP"), std::string::npos);
        }
        ASSERT_LE((size_t)config.DoorCount(), config.DoorEntries().size());
        for (SHORT i = 0; i < config.DoorCount(); i++) {
            SHORT n = config.DoorOrder()[i];
            ASSERT_GE(n, 1);
            ASSERT_LE((size_t)n, config.DoorEntries().size());
            for (SHORT j = 0; j < i; j++)
                ASSERT_NE(config.Doors()[config.DoorOrder()[j]].MSN, config.Doors()[n].MSN);
        }
    }
}

}  // namespace
