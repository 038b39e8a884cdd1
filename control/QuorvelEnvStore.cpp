// The environment's registry side: the user's settings copied into the configuration store at
// each start, and the call history and the contacts loaded at start and saved at shutdown.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "QuorvelEnv.h"
#include "Registry.h"
#include "ZVConfig.h"
#include "ZVLog.h"
#include "ZVString.h"

namespace {

// Every setting is read into a buffer of this size (255 characters and the zero).
constexpr size_t kValueSize = 256;
// LogPath may name a folder of up to 260 characters.
constexpr size_t kLogPathSize = 261;
// Calls are not older than 1970 and not later than the year 9999.
constexpr long long kMaxCallTime = 253402300799LL;

constexpr const char* kCallLogsKey = "CallLogs";
constexpr const char* kContactsKey = "Contacts";

enum Rule {
    IF_EMPTY,          // set only when the store holds no text for the key
    IF_EMPTY_EXISTS,   // the same, and only when the value exists
    IF_EXISTS,         // set whenever the value exists
    ALWAYS_FLAG,       // a number other than 0 gives on, 0 gives off
    IF_EMPTY_FLAG,     // the same, only when the store holds no text
    IF_EMPTY_NONEMPTY, // if empty; an empty value counts as missing
};

struct Mapping {
    const char* value;
    const char* key;
    Rule rule;
    const char* byDefault;  // when the value is missing (null: leave the key alone)
    const char* on;         // flags: the text for a number other than 0
};

// The mapping of the settings read the same way; the others are handled in place, in order.
const Mapping kDisplayName = {"DisplayName", "zvsrv.sip.reg1.displayname", IF_EMPTY, "Unknown", nullptr};
const Mapping kUserName = {"UserName", "zvsrv.sip.reg1.username", IF_EMPTY, "Unknown", nullptr};
const Mapping kDomain = {"Domain", "zvsrv.sip.reg1.domain", IF_EMPTY, "", nullptr};
const Mapping kProxy = {"Proxy", "zvsrv.sip.reg1.proxy", IF_EMPTY, "", nullptr};
const Mapping kAuthorization = {"Authorization", "zvsrv.sip.reg1.authorization", IF_EMPTY, "Unknown", nullptr};
const Mapping kPassword = {"Password", "zvsrv.sip.reg1.password", IF_EMPTY, "", nullptr};
const Mapping kRegExpire = {"RegExpire", "zvsrv.sip.reg1.expire", IF_EMPTY, "3600", nullptr};
const Mapping kEchoCan = {"EnableECHOCan", "zvsrv.sip.echo.can.enabled", ALWAYS_FLAG, "3", "3"};
const Mapping kVad = {"UseVAD", "zvsrv.sip.vad.enabled", ALWAYS_FLAG, "0", "1"};
const Mapping kDenoise = {"EnableDenoise", "zvsrv.sip.denoise.enabled", ALWAYS_FLAG, "1", "1"};
const Mapping kAgc = {"EnableAGC", "zvsrv.sip.agc.enabled", ALWAYS_FLAG, "0", "1"};
const Mapping kDtmf = {"DTMFMethod", "zvsrv.sip.dtmf.method", IF_EMPTY, "0", nullptr};
const Mapping kNat = {"UseNATAddr", "zvsrv.sip.use.nat.addr", IF_EMPTY_FLAG, "0", "1"};
const Mapping kViaType = {"OutboundViaType", "zvsrv.sip.outbound.via.type", IF_EMPTY_EXISTS, nullptr, nullptr};
const Mapping kViaProxy = {"OutboundViaProxy", "zvsrv.sip.outbound.via.proxy", IF_EMPTY_EXISTS, nullptr, nullptr};
const Mapping kSipPort = {"LocalSIPPort", "zvsrv.sip.ip.port", IF_EMPTY_NONEMPTY, "7720", nullptr};
const Mapping kStun = {"STUNServer", "zvsrv.sip.stun.server", IF_EMPTY_EXISTS, nullptr, nullptr};
const Mapping kCodec = {"PreferedAudioCodec", "zvsrv.sip.prefered.codec", IF_EMPTY_NONEMPTY, "102,104,103,3,98,0,8",
                        nullptr};
const Mapping kPlayback = {"PlaybackDevice", "zvsrv.sip.dxsound.device.playback", IF_EXISTS, nullptr, nullptr};
const Mapping kCapture = {"CaptureDevice", "zvsrv.sip.dxsound.device.capture", IF_EXISTS, nullptr, nullptr};

bool StoreEmpty(const char* key)
{
    const char* text = CZVCfgInterface::GetString(key, "");
    return !text || !*text;
}

void Apply(CRegistry* registry, const Mapping& m)
{
    char buffer[kValueSize];
    bool read = ReadRegSetting(registry, m.value, buffer, sizeof buffer);
    if (m.rule == IF_EMPTY_NONEMPTY && read && !buffer[0])
        read = false;
    const char* text = nullptr;
    switch (m.rule) {
    case IF_EMPTY:
    case IF_EMPTY_NONEMPTY:
        if (!StoreEmpty(m.key))
            return;
        text = read ? buffer : m.byDefault;
        break;
    case IF_EMPTY_EXISTS:
        if (!read || !StoreEmpty(m.key))
            return;
        text = buffer;
        break;
    case IF_EXISTS:
        if (!read)
            return;
        text = buffer;
        break;
    case IF_EMPTY_FLAG:
        if (!StoreEmpty(m.key))
            return;
        text = !read ? m.byDefault : ZVRegNumber(buffer) != 0 ? m.on : "0";
        break;
    case ALWAYS_FLAG: text = !read ? m.byDefault : ZVRegNumber(buffer) != 0 ? m.on : "0"; break;
    }
    CZVCfgInterface::SetString(m.key, text);
}

bool ReadTime(const char* text, int64_t* time)
{
    long long v = 0;
    *time = 0;
    if (!ZVRegParseLong(text, &v) || v < 0 || v > kMaxCallTime)
        return false;
    *time = (int64_t)v;
    return true;
}

std::string Lower(const char* text)
{
    std::string s = text;
    for (char& c : s)
        c = (char)tolower((unsigned char)c);
    return s;
}

// One contact field: missing is empty; too long is logged by ReadRegSetting and empty too.
void ReadField(CRegistry* registry, const std::unordered_set<std::string>& present, const char* name, char* field,
               size_t size)
{
    field[0] = '\0';
    if (present.count(Lower(name)))
        ReadRegSetting(registry, name, field, size);
}

// The names of the key's string values, as the store keeps them (lower case, for lookups without
// regard to case); false when the store could not list them.
bool ValueNames(CRegistry* registry, std::unordered_set<std::string>* names)
{
    std::vector<ZVRegValueInfo> values;
    if (!registry->Store().EnumValues(registry->KeyPath(), &values))
        return false;
    for (const ZVRegValueInfo& v : values) {
        if (v.type != ZV_REG_SZ)
            continue;
        std::string lower = v.name;
        for (char& c : lower)
            c = (char)tolower((unsigned char)c);
        names->insert(lower);
    }
    return true;
}

}  // namespace

void CQuorvelEnv::ApplyRegistrySettings(CRegistry* registry)
{
    char buffer[kValueSize];
    Apply(registry, kDisplayName);
    Apply(registry, kUserName);
    Apply(registry, kDomain);
    Apply(registry, kProxy);
    Apply(registry, kAuthorization);
    Apply(registry, kPassword);
    if (StoreEmpty("zvsrv.sip.reg1.register")) {
        const bool read = ReadRegSetting(registry, "RegisterWithDomain", buffer, sizeof buffer);
        CZVCfgInterface::SetString("zvsrv.sip.reg1.register", !read || ZVRegNumber(buffer) == 1 ? "1" : "0");
    }
    Apply(registry, kRegExpire);
    CZVCfgInterface::SetString("zvsrv.sip.udp.switch.group", "0");
    Apply(registry, kEchoCan);
    Apply(registry, kVad);
    Apply(registry, kDenoise);
    Apply(registry, kAgc);
    Apply(registry, kDtmf);

    m_musicOnHold = 0;
    if (ReadRegSetting(registry, "EnableMOH", buffer, sizeof buffer)) {
        const long long v = ZVRegNumber(buffer);
        m_musicOnHold = v > INT32_MAX || v < INT32_MIN ? 0 : (int)v;
    }
    m_musicOnHoldFolder[0] = '\0';
    ReadRegSetting(registry, "MOHFolder", m_musicOnHoldFolder, sizeof m_musicOnHoldFolder);

    Apply(registry, kNat);
    Apply(registry, kViaType);
    Apply(registry, kViaProxy);
    Apply(registry, kSipPort);

    long long rtpStart = 0;
    if (ReadRegSetting(registry, "LocalRTPPort", buffer, sizeof buffer))
        rtpStart = ZVRegNumber(buffer);
    if (rtpStart > 2047 && rtpStart <= INT32_MAX - 400) {
        // Out of the port range the SIP server clamps it, and says so in its log.
        CZVCfgInterface::SetString("zvsrv.sip.rtpstartrange", std::to_string(rtpStart).c_str());
        CZVCfgInterface::SetString("zvsrv.sip.rtpendrange", std::to_string(rtpStart + 400).c_str());
    } else {
        CZVCfgInterface::SetString("zvsrv.sip.rtpstartrange", "16400");
        CZVCfgInterface::SetString("zvsrv.sip.rtpendrange", "16800");
    }

    Apply(registry, kStun);
    Apply(registry, kCodec);

    if (ReadRegSetting(registry, "LogLevel", buffer, sizeof buffer) && buffer[0] && buffer[0] != '0')
        CZVCfgInterface::SetString("zvsrv.log.level", "4");

    char logPath[kLogPathSize];
    m_registryLogPath.clear();
    if (ReadRegSetting(registry, "LogPath", logPath, sizeof logPath))
        m_registryLogPath = logPath;

    const bool chans = ReadRegSetting(registry, "NumberOfChans", buffer, sizeof buffer);
    const long long n = chans ? ZVRegNumber(buffer) : 0;
    CZVCfgInterface::SetString("zvsrv.sip.channum.per.span", n == 1 ? "1" : "2");

    Apply(registry, kPlayback);
    Apply(registry, kCapture);
}

bool CQuorvelEnv::ReadCallLogs(std::array<HistorySlot, kHistorySize>* loaded)
{
    *loaded = {};
    CRegistry* registry = OpenAppRegistryKey(kCallLogsKey);
    std::unordered_set<std::string> present;
    if (!registry || !ValueNames(registry, &present)) {
        CloseAppRegistryKey(registry);
        return false;
    }
    char name[64];
    char buffer[kValueSize];
    for (int i = 0; i < kHistorySize; i++) {
        snprintf(name, sizeof name, "CallLog%d_Caller", i);
        std::string text;
        if (!present.count(Lower(name)) || !registry->ReadText(name, &text))
            continue;
        HistorySlot& slot = (*loaded)[(size_t)i];
        slot.used = true;
        ZVStrCopyN(slot.log.caller, sizeof slot.log.caller, text.c_str());
        snprintf(name, sizeof name, "CallLog%d_Callee", i);
        if (registry->ReadText(name, &text))
            ZVStrCopyN(slot.log.callee, sizeof slot.log.callee, text.c_str());
        static const char* const kTimes[2] = {"StartTime", "EndTime"};
        int64_t* times[2] = {&slot.log.startTime, &slot.log.endTime};
        for (int t = 0; t < 2; t++) {
            snprintf(name, sizeof name, "CallLog%d_%s", i, kTimes[t]);
            if (ReadRegSetting(registry, name, buffer, sizeof buffer) && !ReadTime(buffer, times[t]))
                CZVLogInterface::Log(2, "CQuorvelEnv: %s is no time of a call (0 taken)", name);
        }
        snprintf(name, sizeof name, "CallLog%d_Originate", i);
        if (ReadRegSetting(registry, name, buffer, sizeof buffer))
            slot.log.direction = ZVRegNumber(buffer) != 0 ? 1 : 0;
    }
    CloseAppRegistryKey(registry);
    return true;
}

void CQuorvelEnv::LoadCallLogs()
{
    std::array<HistorySlot, kHistorySize> loaded;
    if (!ReadCallLogs(&loaded)) {
        CZVLogInterface::Log(2, "CQuorvelEnv: the call history could not be loaded");
        return;
    }
    std::lock_guard<std::mutex> lock(m_historyMutex);
    m_history = loaded;
    m_historyLoaded = true;
}

void CQuorvelEnv::SaveCallLogs()
{
    std::array<HistorySlot, kHistorySize> history = [&] {
        std::lock_guard<std::mutex> lock(m_historyMutex);
        return m_history;
    }();
    if (!m_historyLoaded) {
        // The stored calls were never read: they follow this run's calls rather than vanish.
        std::array<HistorySlot, kHistorySize> stored;
        if (!ReadCallLogs(&stored)) {
            CZVLogInterface::Log(2, "CQuorvelEnv: the call history can be neither read nor saved; the stored one is kept");
            return;
        }
        size_t n = 0;
        for (const HistorySlot& slot : history)
            if (slot.used)
                history[n++] = slot;
        for (const HistorySlot& slot : stored)
            if (slot.used && n < history.size())
                history[n++] = slot;
        for (; n < history.size(); n++)
            history[n] = HistorySlot{};
    }
    CRegistry* registry = OpenAppRegistryKey(kCallLogsKey);
    if (!registry) {
        CZVLogInterface::Log(2, "CQuorvelEnv: the call history could not be saved (registry key not opened)");
        return;
    }
    CZVRegStore& store = registry->Store();
    const std::string key = registry->KeyPath();
    bool ok = false;
    {
        // The batch goes before the key that holds its store.
        CZVRegBatch batch(store);
        ok = batch.Ok() && store.DeleteTree(key) && store.CreateKey(key);
        char name[64];
        char number[32];
        for (int i = 0; ok && i < kHistorySize; i++) {
            const HistorySlot& slot = history[(size_t)i];
            if (!slot.used)
                continue;
            snprintf(name, sizeof name, "CallLog%d_Caller", i);
            ok = ok && store.SetString(key, name, slot.log.caller);
            snprintf(name, sizeof name, "CallLog%d_Callee", i);
            ok = ok && store.SetString(key, name, slot.log.callee);
            snprintf(name, sizeof name, "CallLog%d_StartTime", i);
            snprintf(number, sizeof number, "%" PRId64, slot.log.startTime);
            ok = ok && store.SetString(key, name, number);
            snprintf(name, sizeof name, "CallLog%d_EndTime", i);
            snprintf(number, sizeof number, "%" PRId64, slot.log.endTime);
            ok = ok && store.SetString(key, name, number);
            snprintf(name, sizeof name, "CallLog%d_Originate", i);
            ok = ok && store.SetString(key, name, slot.log.direction == 1 ? "1" : "0");
        }
        ok = ok && batch.Commit();
    }
    if (!ok)
        CZVLogInterface::Log(2, "CQuorvelEnv: the call history could not be saved; the stored one is kept");
    CloseAppRegistryKey(registry);
}

void CQuorvelEnv::LoadContacts()
{
    CRegistry* registry = OpenAppRegistryKey(kContactsKey);
    std::unordered_set<std::string> present;
    if (!registry || !ValueNames(registry, &present)) {
        CZVLogInterface::Log(2, "CQuorvelEnv: the contacts could not be loaded; they will not be saved over");
        CloseAppRegistryKey(registry);
        return;
    }
    char buffer[kValueSize];
    long long count = 0;
    if (ReadRegSetting(registry, "Count", buffer, sizeof buffer) && !ZVRegParseLong(buffer, &count))
        CZVLogInterface::Log(2, "CQuorvelEnv: Contacts Count is no number (0 taken)");
    if (count < 0 || count > kMaxContacts) {
        CZVLogInterface::Log(2, "CQuorvelEnv: Contacts Count %lld is out of 0 to %d", count, kMaxContacts);
        count = count < 0 ? 0 : kMaxContacts;
    }
    std::vector<CQuorvelContact> contacts((size_t)count);
    char name[64];
    for (int i = 0; i < (int)count; i++) {
        CQuorvelContact& c = contacts[(size_t)i];
        const struct {
            const char* suffix;
            char* field;
            size_t size;
        } fields[] = {
            {"Name", c.name, sizeof c.name},     {"SIPAddr", c.sipAddr, sizeof c.sipAddr},
            {"PostAddr", c.postAddr, sizeof c.postAddr}, {"Fax", c.fax, sizeof c.fax},
            {"Phone", c.phone, sizeof c.phone},  {"Email", c.email, sizeof c.email},
            {"Note", c.note, sizeof c.note},
        };
        for (const auto& f : fields) {
            snprintf(name, sizeof name, "Contact%d_%s", i, f.suffix);
            ReadField(registry, present, name, f.field, f.size);
        }
    }
    CloseAppRegistryKey(registry);
    std::lock_guard<std::mutex> lock(m_contactsMutex);
    m_contacts = std::move(contacts);
    m_contactsLoaded = true;
}

void CQuorvelEnv::SaveContacts()
{
    std::vector<CQuorvelContact> contacts;
    {
        // A copy: the history dialog saves while the panel goes on using the list.
        std::lock_guard<std::mutex> lock(m_contactsMutex);
        contacts = m_contacts;
    }
    if (!m_contactsLoaded) {
        // What is stored was never seen: writing this list would replace it.
        CZVLogInterface::Log(2, "CQuorvelEnv: the contacts were not loaded; the stored ones are kept");
        return;
    }
    CRegistry* registry = OpenAppRegistryKey(kContactsKey);
    if (!registry) {
        CZVLogInterface::Log(2, "CQuorvelEnv: the contacts could not be saved (registry key not opened)");
        return;
    }
    CZVRegStore& store = registry->Store();
    const std::string key = registry->KeyPath();
    bool ok = false;
    {
        // The batch goes before the key that holds its store.
        CZVRegBatch batch(store);
        ok = batch.Ok() && store.DeleteTree(key) && store.CreateKey(key) &&
             store.SetString(key, "Count", std::to_string(contacts.size()));
        char name[64];
        for (size_t i = 0; ok && i < contacts.size(); i++) {
            const CQuorvelContact& c = contacts[i];
            const struct {
                const char* suffix;
                const char* text;
            } fields[] = {{"Name", c.name},   {"SIPAddr", c.sipAddr}, {"PostAddr", c.postAddr}, {"Fax", c.fax},
                          {"Phone", c.phone}, {"Email", c.email},     {"Note", c.note}};
            for (const auto& f : fields) {
                snprintf(name, sizeof name, "Contact%zu_%s", i, f.suffix);
                ok = ok && store.SetString(key, name, f.text);
            }
        }
        ok = ok && batch.Commit();
    }
    if (!ok)
        CZVLogInterface::Log(2, "CQuorvelEnv: the contacts could not be saved; the stored ones are kept");
    CloseAppRegistryKey(registry);
}
