// The configuration text the server sends and the model made of it: the SIP list, the cameras,
// doors and switches, and the door table. A text is parsed into a candidate (a copy of the
// configuration in force, each block of the text replacing its part) and put in force in one
// step, or refused whole: whoever reads the model never sees half of a configuration.
//
// The text: blocks separated by 0x06; the entries of a camera, door or switch block by 0x03; the
// "Key=Value" items of an entry, and of the SIP block, by ";". A block's kind is read from its
// first three letters ("sip", "cam", "doo" in any case), else from "SwitchDTMF" anywhere in it.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zvtypes.h"

constexpr char ZV_CONFIG_BLOCK_SEP = '\x06';
constexpr char ZV_CONFIG_ENTRY_SEP = '\x03';
constexpr char ZV_CONFIG_ITEM_SEP = ';';

// The door table: record 0 is the main door, 1 to 120 the configured doors.
constexpr int ZV_DOOR_RECORDS = 121;
constexpr size_t ZV_DOORS_MAX = ZV_DOOR_RECORDS - 1;
constexpr size_t ZV_CAMERAS_MAX = 64;
constexpr size_t ZV_SWITCHES_MAX = 64;
// Bounds of single values: names (and door numbers), DTMF codes, camera URLs, and the account
// values the control's configuration store keeps whole.
constexpr size_t ZV_CONFIG_NAME_MAX = 64;
constexpr size_t ZV_CONFIG_DTMF_MAX = 32;
constexpr size_t ZV_CONFIG_URL_MAX = 1024;
constexpr size_t ZV_CONFIG_ACCOUNT_MAX = 511;

typedef std::vector<std::string> ZVConfigList;

// The value after the first "=" of the first entry whose key equals key without regard to case;
// "" when none does. Keys are not trimmed: " Key=1" is no entry of "Key".
std::string GetValueFromList(const ZVConfigList& list, const std::string& key);

// text split at every sep; "" gives no element.
ZVConfigList SplitConfigText(const std::string& text, char sep);

// A camera or door entry: its name and its "Key=Value" items.
struct ZVConfigEntry {
    std::string name;
    ZVConfigList items;
};

// A switch: its name (the entry's text before the first "=") and the whole entry.
struct ZVConfigSwitch {
    std::string name;
    std::string entry;
};

struct ZVDoorRecord {
    std::string DoorName;
    std::string MSN;
    ZVConfigList cameras;
    std::string OpenDoorDTMF;
    std::string AnswerDoorDTMF;
    std::string HangUpDTMF;
    std::string DoorMSN;
    std::string DoorCallDTMF;
};

enum ZVConfigResult {
    ZV_CONFIG_SAME,     // the text in force again: nothing changed
    ZV_CONFIG_APPLIED,
    ZV_CONFIG_REFUSED,  // logged with its key and reason; the configuration in force stays
};

class CConfiguration {
public:
    typedef std::function<void(const std::string&)> LogFunc;
    explicit CConfiguration(LogFunc log) : m_log(std::move(log)) {}

    ZVConfigResult ParseConfigurationBlocks(const std::string& text);
    // Rebuilds the door table from empty out of the configuration in force and logs one line per
    // door that can be called.
    void ParseDoorConfiguration();

    const ZVConfigList& SIPList() const { return m_parts.sip; }
    const std::vector<ZVConfigEntry>& Cameras() const { return m_parts.cameras; }
    const std::vector<ZVConfigEntry>& DoorEntries() const { return m_parts.doors; }
    const std::vector<ZVConfigSwitch>& Switches() const { return m_parts.switches; }
    // Null for a camera the collection does not hold.
    const ZVConfigEntry* FindCamera(const std::string& name) const;
    // The text in force; none before the first applied text.
    const std::optional<std::string>& LastText() const { return m_lastText; }
    // The last text parsed was refused.
    bool LastRefused() const { return m_lastRefused; }

    const std::array<ZVDoorRecord, ZV_DOOR_RECORDS>& Doors() const { return m_doors; }
    const std::array<SHORT, ZV_DOOR_RECORDS>& DoorOrder() const { return m_doorOrder; }
    SHORT DoorCount() const { return m_doorCount; }

    // Why the SIP list cannot be used ("" when it can): the first bad key and its fault.
    static std::string CheckSIPList(const ZVConfigList& sip);

private:
    struct Parts {
        ZVConfigList sip;
        std::vector<ZVConfigEntry> cameras;
        std::vector<ZVConfigEntry> doors;
        std::vector<ZVConfigSwitch> switches;
    };
    void ParseCameraBlock(const std::string& block, Parts& parts);
    void ParseDoorBlock(const std::string& block, Parts& parts);
    void ParseSwitchBlock(const std::string& block, Parts& parts);
    void Log(const std::string& line) const
    {
        if (m_log)
            m_log(line);
    }

    LogFunc m_log;
    Parts m_parts;
    std::optional<std::string> m_lastText;
    bool m_lastRefused = false;
    std::array<ZVDoorRecord, ZV_DOOR_RECORDS> m_doors{};
    std::array<SHORT, ZV_DOOR_RECORDS> m_doorOrder{};
    SHORT m_doorCount = 0;
};
