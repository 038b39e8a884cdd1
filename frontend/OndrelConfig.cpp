/*
 * Splits the server's text into blocks, entries and "Key=Value" items, checks the values and keeps
 * the outcome as the configuration in force. ParseConfigurationBlocks works on a copy: the block
 * parsers replace parts of it, and only a copy whose SIP list passes takes the place of the old
 * parts. A bad camera, door or switch costs only its own entry, with a log line, while a bad SIP
 * list refuses the whole text. ParseDoorConfiguration is a separate second step that builds the
 * door table from the parts in force, so it has to run after an applied text for the table to
 * follow.
 */
#include "OndrelConfig.h"

#include <strings.h>

#include "OndrelUtf8.h"

namespace {

// Compares the first alen bytes of a with the whole of b, so a key can be tested in place in front
// of its "=". Lengths are compared first: a mere prefix does not match.
bool EqualNoCase(const std::string& a, size_t alen, const std::string& b)
{
    return alen == b.size() && strncasecmp(a.data(), b.data(), alen) == 0;
}

// Only a text that ends on a finished character passes: after a lead byte without its followers,
// last is not ZV_UTF8_CHAR. Starting from ZV_UTF8_CHAR lets the empty text pass.
bool IsUtf8(const std::string& text)
{
    CUtf8Decoder state;
    char32_t c = 0;
    int last = ZV_UTF8_CHAR;
    for (unsigned char b : text) {
        last = Utf8DecodeByte(state, b, &c);
        if (last == ZV_UTF8_INVALID)
            return false;
    }
    return last == ZV_UTF8_CHAR;
}

// Bytes from 0x80 up are not control characters here, so UTF-8 letters pass the checks built on
// this.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool HasControl(const std::string& text)
{
    for (unsigned char c : text)
        if (IsControl(c))
            return true;
    return false;
}

// The faults below are written after the key's name in log lines: "<key> <fault>".
std::string CheckName(const std::string& name)
{
    if (name.size() > ZV_CONFIG_NAME_MAX)
        return "is longer than " + std::to_string(ZV_CONFIG_NAME_MAX) + " bytes";
    if (!IsUtf8(name))
        return "is not UTF-8";
    return "";
}

// Door numbers end up inside the control's SIP address and its command lines, where "|", ">" or a
// line break would end or split them.
std::string CheckNumber(const std::string& number)
{
    if (number.size() > ZV_CONFIG_NAME_MAX)
        return "is longer than " + std::to_string(ZV_CONFIG_NAME_MAX) + " bytes";
    // An empty number passes, as an absent key reads as "" and the key is optional. Letters are
    // tested by range, not by locale.
    for (unsigned char c : number)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '*' ||
              c == '.' || c == '_' || c == '-'))
            return "holds a character other than letters, digits and +*._-";
    return "";
}

std::string CheckDTMF(const std::string& code)
{
    if (code.size() > ZV_CONFIG_DTMF_MAX)
        return "is longer than " + std::to_string(ZV_CONFIG_DTMF_MAX) + " characters";
    for (unsigned char c : code)
        if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || (c >= 'A' && c <= 'D') || (c >= 'a' && c <= 'd') ||
              c == 'p' || c == 'P'))
            return "holds a character other than 0-9 * # A-D p";
    return "";
}

// Only stream schemes: a camera view handed "file://" would read local files.
std::string CheckCameraURL(const std::string& url)
{
    if (url.size() > ZV_CONFIG_URL_MAX)
        return "is longer than " + std::to_string(ZV_CONFIG_URL_MAX) + " bytes";
    if (HasControl(url))
        return "holds a control character";
    if (url.empty())
        return "";
    size_t colon = url.find("://");
    std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
    if (!EqualNoCase(scheme, scheme.size(), "http") && !EqualNoCase(scheme, scheme.size(), "https") &&
        !EqualNoCase(scheme, scheme.size(), "rtsp"))
        return "has a scheme other than http, https or rtsp";
    return "";
}

std::string CheckCredential(const std::string& value)
{
    if (value.size() > ZV_CONFIG_ACCOUNT_MAX)
        return "is longer than " + std::to_string(ZV_CONFIG_ACCOUNT_MAX) + " bytes";
    if (HasControl(value))
        return "holds a control character";
    return "";
}

std::string CheckServerURL(const std::string& url)
{
    if (url.size() > ZV_CONFIG_URL_MAX)
        return "is longer than " + std::to_string(ZV_CONFIG_URL_MAX) + " bytes";
    for (unsigned char c : url) {
        if (IsControl(c) || c == ' ')
            return "holds a blank or a control character";
        if (std::string("<>|;@\"").find((char)c) != std::string::npos)
            return "holds one of <>|;@\"";
    }
    return "";
}

std::string CheckPort(const std::string& port)
{
    if (port.empty())
        return "";
    long value = 0;
    for (unsigned char c : port) {
        if (c < '0' || c > '9')
            return "is not a port from 1 to 65535";
        // Stops adding digits once the value is past 65535, so a long row of digits cannot
        // overflow: "9999999" stays at 99999 and fails the range test below. The loop still runs
        // on, to find a later non-digit. Leading zeros are accepted: "0080" is 80.
        if (value <= 65535)
            value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535)
        return "is not a port from 1 to 65535";
    return "";
}

// Checks keys of an entry by the rule for each; the first fault as "<key> <fault>".
typedef std::string (*ZVValueCheck)(const std::string&);
// The order of the table decides which fault is reported when several keys are bad. An absent key
// reaches its check as "", which the checks in this file accept, so this finds bad values but not
// missing ones.
std::string CheckKeys(const ZVConfigList& items, std::initializer_list<std::pair<const char*, ZVValueCheck>> keys)
{
    for (const auto& [key, check] : keys) {
        std::string fault = check(GetValueFromList(items, key));
        if (!fault.empty())
            return std::string(key) + " " + fault;
    }
    return "";
}

// Serves entries and switches alike, as both have a name. Names are compared byte for byte, unlike
// keys: "Gate" and "gate" are two names.
template <class T>
bool HasName(const std::vector<T>& list, const std::string& name)
{
    for (const T& item : list)
        if (item.name == name)
            return true;
    return false;
}

void LogSurplus(const std::function<void(const std::string&)>& log, const char* what, size_t surplus, size_t max)
{
    if (surplus && log)
        log(std::string(what) + ": " + std::to_string(surplus) + " entries beyond " + std::to_string(max) +
            " skipped");
}

}  // namespace

std::string GetValueFromList(const ZVConfigList& list, const std::string& key)
{
    for (const std::string& entry : list) {
        // A quick test that drops entries not starting with the key. It is not enough alone: for
        // the key "Door", the entry "DoorMSN=5" passes here and fails below, where its "=" is at 7
        // and the key has 4 letters.
        if (entry.size() < key.size() || strncasecmp(entry.data(), key.data(), key.size()) != 0)
            continue;
        size_t eq = entry.find('=');
        if (eq == std::string::npos)
            continue;
        if (EqualNoCase(entry, eq, key))
            return entry.substr(eq + 1);
    }
    return "";
}

ZVConfigList SplitConfigText(const std::string& text, char sep)
{
    ZVConfigList parts;
    if (text.empty())
        return parts;
    size_t start = 0;
    for (;;) {
        // Separators side by side or at the end give empty elements: "a;;b;" becomes "a", "", "b",
        // "". After a final separator start equals the length, which find and substr both allow.
        size_t at = text.find(sep, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

// The pointer leads into the parts in force and must not be kept across the next applied text,
// which replaces them.
const ZVConfigEntry* CConfiguration::FindCamera(const std::string& name) const
{
    for (const ZVConfigEntry& camera : m_parts.cameras)
        if (camera.name == name)
            return &camera;
    return nullptr;
}

// An empty list passes, so a configuration without SIP data can be applied. Whether a SIP block
// names its server is tested apart, in CheckSIPBlockWhole.
std::string CConfiguration::CheckSIPList(const ZVConfigList& sip)
{
    return CheckKeys(sip, {{"SIPServerURL", CheckServerURL},
                           {"SIPServerPort", CheckPort},
                           {"SIPUsername", CheckCredential},
                           {"SIPPassword", CheckCredential},
                           {"MainDoorMSN", CheckNumber},
                           {"AnswerDoorDTMF", CheckDTMF},
                           {"OpenDoorDTMF", CheckDTMF},
                           {"HangUpDTMF", CheckDTMF}});
}

void CConfiguration::ParseCameraBlock(const std::string& block, Parts& parts)
{
    // Clearing here means that the last of several camera blocks in one text wins. Door blocks
    // behave the same, while switch blocks add up.
    parts.cameras.clear();
    size_t surplus = 0, number = 0;
    for (const std::string& entry : SplitConfigText(block, ZV_CONFIG_ENTRY_SEP)) {
        // Counts skipped entries too, so the number in a log line is the entry's place in the
        // block, from 1.
        number++;
        ZVConfigList items = SplitConfigText(entry, ZV_CONFIG_ITEM_SEP);
        std::string name = GetValueFromList(items, "CameraName");
        // Entries without a name are passed over silently, and of two with the same name the first
        // accepted one stays. A refused entry does not reserve its name: a later one may still use
        // it.
        if (name.empty() || HasName(parts.cameras, name))
            continue;
        std::string fault = CheckName(name);
        fault = fault.empty() ? CheckKeys(items, {{"CameraURL", CheckCameraURL},
                                                  {"CameraUsername", CheckCredential},
                                                  {"CameraPassword", CheckCredential}})
                              : "CameraName " + fault;
        if (!fault.empty()) {
            Log("Camera entry " + std::to_string(number) + " skipped: " + fault);
            continue;
        }
        // The limit comes after the checks, so faulty and repeated entries take no place and are
        // not counted as surplus.
        if (parts.cameras.size() >= ZV_CAMERAS_MAX) {
            surplus++;
            continue;
        }
        parts.cameras.push_back({name, std::move(items)});
    }
    LogSurplus(m_log, "Cameras", surplus, ZV_CAMERAS_MAX);
}

void CConfiguration::ParseDoorBlock(const std::string& block, Parts& parts)
{
    parts.doors.clear();
    size_t surplus = 0, number = 0;
    for (const std::string& entry : SplitConfigText(block, ZV_CONFIG_ENTRY_SEP)) {
        number++;
        ZVConfigList items = SplitConfigText(entry, ZV_CONFIG_ITEM_SEP);
        std::string name = GetValueFromList(items, "DoorName");
        if (name.empty() || HasName(parts.doors, name))
            continue;
        std::string fault = CheckName(name);
        if (!fault.empty())
            fault = "DoorName " + fault;
        else
            fault = CheckKeys(items, {{"MSN", CheckNumber},
                                      {"DoorMSN", CheckNumber},
                                      {"AnswerDoorDTMF", CheckDTMF},
                                      {"OpenDoorDTMF", CheckDTMF},
                                      {"HangUpDTMF", CheckDTMF},
                                      {"DoorCallDTMF", CheckDTMF}});
        if (fault.empty()) {
            // "DoorCameras=Yard+Gate" gives two names, and an absent key gives none. Only number
            // and form are checked here, not whether such cameras exist, so the order of camera
            // and door blocks does not matter.
            ZVConfigList cameras = SplitConfigText(GetValueFromList(items, "DoorCameras"), '+');
            if (cameras.size() > ZV_CAMERAS_MAX)
                fault = "DoorCameras names more than " + std::to_string(ZV_CAMERAS_MAX) + " cameras";
            for (const std::string& camera : cameras)
                if (fault.empty() && !CheckName(camera).empty())
                    fault = "DoorCameras name " + CheckName(camera);
        }
        if (!fault.empty()) {
            Log("Door entry " + std::to_string(number) + " skipped: " + fault);
            continue;
        }
        if (parts.doors.size() >= ZV_DOORS_MAX) {
            surplus++;
            continue;
        }
        parts.doors.push_back({name, std::move(items)});
    }
    LogSurplus(m_log, "Doors", surplus, ZV_DOORS_MAX);
}

// Does not clear the list: the caller does so once, before the first switch block of a text. The
// name and surplus rules are those of the cameras.
void CConfiguration::ParseSwitchBlock(const std::string& block, Parts& parts)
{
    size_t surplus = 0, number = 0;
    for (const std::string& entry : SplitConfigText(block, ZV_CONFIG_ENTRY_SEP)) {
        number++;
        // In "Light=SwitchDTMF=12*" the first "=" is at 5: the name is "Light", and
        // "SwitchDTMF=12*" is left to be checked as items.
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string name = entry.substr(0, eq);
        if (HasName(parts.switches, name))
            continue;
        std::string fault = CheckName(name);
        if (!fault.empty()) {
            fault = "name " + fault;
        } else {
            // Read as the switch operation reads it: the items after the name's "=".
            fault = CheckKeys(SplitConfigText(entry.substr(eq + 1), ZV_CONFIG_ITEM_SEP), {{"SwitchDTMF", CheckDTMF}});
        }
        if (!fault.empty()) {
            Log("Switch entry " + std::to_string(number) + " skipped: " + fault);
            continue;
        }
        if (parts.switches.size() >= ZV_SWITCHES_MAX) {
            surplus++;
            continue;
        }
        parts.switches.push_back({name, entry});
    }
    LogSurplus(m_log, "Switches", surplus, ZV_SWITCHES_MAX);
}

// A SIP block is whole when it names its server. A text cut short (the server paused or closed
// right after a "|" inside a value, which ends a message on the wire) lacks the block's later items:
// when the server's name is among them, the text is refused rather than restart the control with
// half an account. Its continuation, joined by the client, is parsed again.
static std::string CheckSIPBlockWhole(const ZVConfigList& sip)
{
    if (GetValueFromList(sip, "SIPServerURL").empty())
        return "the SIP block names no SIPServerURL";
    return "";
}

ZVConfigResult CConfiguration::ParseConfigurationBlocks(const std::string& text)
{
    // Compares with the last applied text, not the last received one. A refused text is never
    // stored, so when it comes again it is parsed and logged again.
    if (m_lastText && *m_lastText == text) {
        m_lastRefused = false;
        return ZV_CONFIG_SAME;
    }
    // Starting from a copy lets a text with only some blocks keep the other parts, and a refusal
    // needs no undoing.
    Parts candidate = m_parts;
    bool switchesSeen = false;
    bool sipSeen = false;
    ZVConfigList blocks = SplitConfigText(text, ZV_CONFIG_BLOCK_SEP);
    if (blocks.empty())
        blocks.emplace_back();  // an empty text is one empty block
    for (const std::string& block : blocks) {
        // The three letters are only looked at, not cut off: they are also the start of the
        // block's first item, such as "CameraName=". A block shorter than three letters matches no
        // kind.
        std::string head = block.substr(0, 3);
        if (EqualNoCase(head, head.size(), "sip")) {
            candidate.sip = SplitConfigText(block, ZV_CONFIG_ITEM_SEP);
            sipSeen = true;
        } else if (EqualNoCase(head, head.size(), "cam")) {
            ParseCameraBlock(block, candidate);
        } else if (EqualNoCase(head, head.size(), "doo")) {
            ParseDoorBlock(block, candidate);
        } else if (block.find("SwitchDTMF") != std::string::npos) {
            // The switches of an earlier configuration go: a relay the server removed is not
            // offered any more. The blocks of one text add up.
            if (!switchesSeen)
                candidate.switches.clear();
            switchesSeen = true;
            ParseSwitchBlock(block, candidate);
        } else {
            // An unknown block is logged and ignored; the other blocks of the text still count.
            Log("Unknown Block: " + block.substr(0, 25) + "...");
        }
    }
    // Asked only when this text brought a SIP block, so a text with cameras alone is accepted even
    // before any account is known.
    std::string fault = sipSeen ? CheckSIPBlockWhole(candidate.sip) : std::string();
    if (fault.empty())
        fault = CheckSIPList(candidate.sip);
    if (!fault.empty()) {
        Log("Configuration refused: " + fault);
        m_lastRefused = true;
        return ZV_CONFIG_REFUSED;
    }
    // The parts and their text change together, after the last check that can refuse. The door
    // table still shows the earlier configuration until ParseDoorConfiguration runs.
    m_parts = std::move(candidate);
    m_lastText = text;
    m_lastRefused = false;
    return ZV_CONFIG_APPLIED;
}

void CConfiguration::ParseDoorConfiguration()
{
    // From empty each time: doors of a longer earlier configuration must not match callers, and
    // the order list cannot outgrow its slots.
    m_doors.fill(ZVDoorRecord{});
    m_doorOrder.fill(0);
    m_doorCount = 0;

    // The main door takes its values from the SIP list, has a fixed name and gets all cameras. It
    // is never in m_doorOrder, which holds records from 1 up.
    ZVDoorRecord& main = m_doors[0];
    main.MSN = GetValueFromList(m_parts.sip, "MainDoorMSN");
    main.DoorName = "Door";
    main.DoorMSN = main.MSN;
    main.AnswerDoorDTMF = GetValueFromList(m_parts.sip, "AnswerDoorDTMF");
    main.OpenDoorDTMF = GetValueFromList(m_parts.sip, "OpenDoorDTMF");
    main.HangUpDTMF = GetValueFromList(m_parts.sip, "HangUpDTMF");
    // Camera names come from items split at ";", so none holds one: the list is the names as
    // they stand.
    for (const ZVConfigEntry& camera : m_parts.cameras)
        main.cameras.push_back(camera.name);

    // Configured door n - 1 goes to record n, since record 0 is taken. The second bound keeps n
    // within the table's 121 records.
    for (size_t n = 1; n <= m_parts.doors.size() && n < (size_t)ZV_DOOR_RECORDS; n++) {
        const ZVConfigList& items = m_parts.doors[n - 1].items;
        ZVDoorRecord& door = m_doors[n];
        door.MSN = GetValueFromList(items, "MSN");
        door.DoorName = GetValueFromList(items, "DoorName");
        door.DoorMSN = GetValueFromList(items, "DoorMSN");
        door.AnswerDoorDTMF = GetValueFromList(items, "AnswerDoorDTMF");
        door.OpenDoorDTMF = GetValueFromList(items, "OpenDoorDTMF");
        door.HangUpDTMF = GetValueFromList(items, "HangUpDTMF");
        door.DoorCallDTMF = GetValueFromList(items, "DoorCallDTMF");
        door.cameras = SplitConfigText(GetValueFromList(items, "DoorCameras"), '+');

        // Doors that share an MSN are listed once, by the first of them: with MSNs 20, 20 and 30
        // in records 1 to 3, the order is 1, 3 and the count 2. Record 2 is still filled in the
        // table.
        bool listed = false;
        for (SHORT i = 0; i < m_doorCount && !listed; i++)
            listed = m_doors[m_doorOrder[i]].MSN == door.MSN;
        if (!listed)
            m_doorOrder[m_doorCount++] = (SHORT)n;
    }
    // Walks the order list, so the main door and doors with a repeated MSN get no line.
    for (SHORT i = 0; i < m_doorCount; i++) {
        const ZVDoorRecord& door = m_doors[m_doorOrder[i]];
        Log("Name=" + door.DoorName + ": DTMF Answer=" + door.AnswerDoorDTMF + ", Open=" + door.OpenDoorDTMF +
            ", HangUp=" + door.HangUpDTMF);
    }
}
