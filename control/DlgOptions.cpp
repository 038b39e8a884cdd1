/*
 * Carries the option settings from the registry key into a fields record, lets a presenter without
 * windows change them, and writes them back in one batch. QuorvelRunOptions drives the whole path:
 * load, show, store, then empty the configuration keys and restart the panel; a cancelled or
 * failed step ends the run before anything is emptied. While the dialog is open the presenter
 * holds the radio choices and codec lists apart from the fields, and OnOK copies them in, so the
 * fields are ready to store only once it has returned true.
 */
#include "DlgOptions.h"

#include <algorithm>
#include <cstdio>

#include "DlgFolder.h"
#include "DlgText.h"
#include "QuorvelPanel.h"
#include "Registry.h"
#include "ZVConfig.h"
#include "ZVLog.h"

const char* const kDlgOptionsClearedKeys[15] = {
    "zvsrv.sip.reg1.displayname", "zvsrv.sip.reg1.username",     "zvsrv.sip.reg1.domain",
    "zvsrv.sip.reg1.proxy",       "zvsrv.sip.reg1.authorization", "zvsrv.sip.reg1.password",
    "zvsrv.sip.reg1.register",    "zvsrv.sip.reg1.expire",        "zvsrv.sip.dtmf.method",
    "zvsrv.sip.use.nat.addr",     "zvsrv.sip.outbound.via.type",  "zvsrv.sip.outbound.via.proxy",
    "zvsrv.sip.ip.port",          "zvsrv.sip.stun.server",        "zvsrv.sip.prefered.codec",
};

namespace {

constexpr size_t kCodecItemMax = 19;
// The position of an id is the number stored as OutboundViaType, so IDC_OPT_VIA_PROXY gives 2.
// Reordering would change the meaning of settings already stored.
constexpr int kOutboundIds[3] = {IDC_OPT_VIA_TARGET, IDC_OPT_VIA_DOMAIN, IDC_OPT_VIA_PROXY};
// Positions are the stored DTMFMethod numbers in the same way: IDC_OPT_DTMF_RFC2833 is 2.
constexpr int kDtmfIds[4] = {IDC_OPT_DTMF_INBAND, IDC_OPT_DTMF_INFO, IDC_OPT_DTMF_RFC2833, IDC_OPT_DTMF_AUTO};

// Registry values are read into buffers of this size; the log path's is larger.
constexpr size_t kValueBuffer = kDlgSettingBytes + 1;
constexpr size_t kLogPathBuffer = kDlgLogPathBytes + 1;

// Both bounds belong to the range; what names the value in the message of InRange.
struct Range {
    int low, high;
    const char* what;
};
constexpr Range kExpireRange = {60, 7200, "registration expiry"};
constexpr Range kSIPPortRange = {1, 65535, "local SIP port"};
// The engine takes 400 ports from the start of the RTP range.
constexpr Range kRTPPortRange = {2048, 65134, "local RTP port"};

// Callers use the -1 to tell an id of another group from a member of this one.
int IndexOf(const int* ids, int count, int id)
{
    for (int i = 0; i < count; i++)
        if (ids[i] == id)
            return i;
    return -1;
}

// When the read fails *text keeps its value, which is how the defaults of the fields survive a
// setting that is not stored.
bool ReadText(CRegistry* registry, const char* name, std::string* text)
{
    char buffer[kValueBuffer];
    if (!ReadRegSetting(registry, name, buffer, sizeof buffer))
        return false;
    *text = buffer;
    return true;
}

// Any number but 0 counts as set, so the "3" stored for EnableECHOCan reads back as true.
bool ReadFlag(CRegistry* registry, const char* name, bool* flag)
{
    std::string text;
    if (!ReadText(registry, name, &text))
        return false;
    *flag = ZVRegNumber(text.c_str()) != 0;
    return true;
}

// The number is clamped before the cast, so 5000000000 becomes 1073741824 instead of wrapping into
// some plausible small value.
bool ReadNumber(CRegistry* registry, const char* name, int* number)
{
    std::string text;
    if (!ReadText(registry, name, &text))
        return false;
    *number = (int)std::clamp<long long>(ZVRegNumber(text.c_str()), -1, 1 << 30);
    return true;
}

// An empty text counts as a missing one. This matters because QuorvelClearOptionKeys empties keys
// rather than removing them, and the port must then come from byDefault.
int ConfigNumber(const char* key, const char* byDefault)
{
    const char* text = CZVCfgInterface::GetString(key, byDefault);
    if (!text || !*text)
        text = byDefault;
    return (int)std::clamp<long long>(ZVRegNumber(text), -1, 1 << 30);
}

bool InRange(int value, const Range& range, std::string* message)
{
    if (value >= range.low && value <= range.high)
        return true;
    char text[128];
    snprintf(text, sizeof text, "Please enter an integer between %d and %d (%s).", range.low, range.high, range.what);
    *message = text;
    return false;
}

// Takes the selected entry out of one list and puts it before the other list's selection, or at
// the end when that has none. The capacity is tested before the erase, since a full target would
// otherwise lose the codec. The source selection is dropped because its index now means another
// entry or none, so a repeated click does nothing until a row is selected again.
void MoveEntry(std::vector<int>* from, int* fromSel, std::vector<int>* to, int* toSel)
{
    if (from->empty() || *fromSel < 0 || *fromSel >= (int)from->size() || (int)to->size() >= kDlgCodecMax)
        return;
    const int type = (*from)[(size_t)*fromSel];
    from->erase(from->begin() + *fromSel);
    *fromSel = -1;
    if (*toSel >= 0 && *toSel < (int)to->size())
        to->insert(to->begin() + *toSel, type);
    else
        to->push_back(type);
}

}  // namespace

// Also decides which types DlgParseCodecList accepts: a type without a name here is dropped from
// stored lists.
const char* DlgCodecName(int payloadType)
{
    switch (payloadType) {
    case 0: return "G711(mulaw)";
    case 3: return "GSM";
    case 8: return "G711(alaw)";
    case 18: return "G729";
    case 98: return "G726-32";
    case 102: return "Speex";
    case 103: return "iLBC20";
    case 104: return "iLBC30";
    default: return nullptr;
    }
}

// Keeps the order of the text, which is the order of preference. For example "102,104,102,55,0"
// with 104 in exclude gives 102 and 0: the second 102 is a repeat and 55 has no name.
std::vector<int> DlgParseCodecList(const char* text, const std::vector<int>& exclude)
{
    std::vector<int> types;
    if (!text)
        return types;
    const std::string list(text);
    size_t start = 0;
    // After the last item start is the list size plus 1, which ends the loop; the size itself is
    // still let in, for the empty item after a closing comma.
    while (start <= list.size() && (int)types.size() < kDlgCodecMax) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        long long type = 0;
        // The range is tested on the long long before any cast: 4294967296 cast to a 32-bit int
        // would be 0 and pass as G711(mulaw).
        if (item.size() > kCodecItemMax || !ZVRegParseLong(item.c_str(), &type) || type < 0 || type > 127 ||
            !DlgCodecName((int)type))
            continue;
        if (std::find(types.begin(), types.end(), (int)type) != types.end() ||
            std::find(exclude.begin(), exclude.end(), (int)type) != exclude.end())
            continue;
        types.push_back((int)type);
    }
    return types;
}

// A negative type ends the list, so {8, 0, -1, 3} gives "8,0".
std::string DlgFormatCodecList(const std::vector<int>& types)
{
    std::string text;
    for (int type : types) {
        if (type < 0)
            break;
        text += std::to_string(type) + ",";
    }
    // The test is needed because pop_back on an empty string is undefined.
    if (!text.empty())
        text.pop_back();
    return text;
}

// Settings that are not stored mostly leave the caller's values in place, so a freshly built
// record supplies the defaults. The ports, the STUN server and the codec lists are set here in
// either case.
bool DlgOptionsLoad(CDlgOptionsFields* fields)
{
    CRegistry* registry = OpenAppRegistryKey("");
    if (!registry)
        return false;
    CDlgOptionsFields& f = *fields;
    ReadText(registry, "DisplayName", &f.displayName);
    ReadText(registry, "UserName", &f.userName);
    ReadText(registry, "Domain", &f.domain);
    ReadText(registry, "Proxy", &f.proxy);
    ReadText(registry, "Authorization", &f.authorization);
    ReadText(registry, "Password", &f.password);
    std::string text;
    // Only the exact text "1" turns registration on; ReadFlag would take any nonzero number.
    if (ReadText(registry, "RegisterWithDomain", &text))
        f.registerWithDomain = text == "1";
    ReadNumber(registry, "OutboundViaType", &f.outboundViaType);
    ReadText(registry, "OutboundViaProxy", &f.outboundViaProxy);
    ReadFlag(registry, "UseNATAddr", &f.useNATAddr);
    ReadFlag(registry, "EnableECHOCan", &f.echoCan);
    ReadFlag(registry, "UseVAD", &f.vad);
    ReadNumber(registry, "DTMFMethod", &f.dtmfMethod);
    ReadFlag(registry, "EnableMOH", &f.musicOnHold);
    ReadText(registry, "MOHFolder", &f.musicOnHoldFolder);
    // A port is looked for in the registry, then in the configuration, and last comes the built-in
    // number.
    if (!ReadNumber(registry, "LocalSIPPort", &f.localSIPPort))
        f.localSIPPort = ConfigNumber("zvsrv.sip.ip.port", "7720");
    if (!ReadNumber(registry, "LocalRTPPort", &f.localRTPPort))
        f.localRTPPort = ConfigNumber("zvsrv.sip.rtpstartrange", "16400");
    if (!ReadText(registry, "STUNServer", &f.stunServer))
        f.stunServer = kDlgDefaultSTUNServer;
    ReadNumber(registry, "RegExpire", &f.regExpire);

    f.preferred.clear();
    f.disabled.clear();
    if (ReadText(registry, "PreferedAudioCodec", &text))
        f.preferred = DlgParseCodecList(text.c_str());
    // The disabled list is read only beside a usable preferred list, and without the codecs
    // already preferred: "8,0" and "0,3" give a disabled list of 3 alone. Otherwise the default
    // order is used with nothing disabled, so a codec never stands in both lists.
    if (!f.preferred.empty()) {
        if (ReadText(registry, "DisabledAudioCodec", &text))
            f.disabled = DlgParseCodecList(text.c_str(), f.preferred);
    } else {
        f.preferred = DlgParseCodecList(kDlgDefaultCodecs);
    }

    char level[kValueBuffer];
    // Only the first character counts: "4" means on, while "0" or an empty text means off.
    f.logEnabled = ReadRegString(registry, "LogLevel", level, sizeof level) && level[0] && level[0] != '0';
    char path[kLogPathBuffer];
    if (ReadRegString(registry, "LogPath", path, sizeof path) && path[0])
        f.logPath = path;
    CloseAppRegistryKey(registry);
    return true;
}

// Expects fields that OnOK has accepted, as it checks no range or length itself. The clearing of
// the configuration keys depends on its result.
bool DlgOptionsStore(const CDlgOptionsFields& f)
{
    CRegistry* registry = OpenAppRegistryKey("");
    if (!registry) {
        CZVLogInterface::Log(2, "Options: the registry key does not open; nothing stored");
        return false;
    }
    bool ok = false;
    {
        // The batch has a scope of its own because it works on the registry's store and must be
        // gone before the key is closed below.
        CZVRegBatch batch(registry->Store());
        ok = batch.Ok();
        // After the first failure ok stays false, so the remaining writes are skipped and Commit
        // is not reached.
        auto put = [&](const char* name, const std::string& text) {
            ok = ok && WriteRegSetting(registry, name, text.c_str());
        };
        auto number = [](int n) { return std::to_string(n); };
        put("DisplayName", f.displayName);
        put("UserName", f.userName);
        put("Domain", f.domain);
        put("Proxy", f.proxy);
        put("Authorization", f.authorization);
        put("Password", f.password);
        put("RegisterWithDomain", f.registerWithDomain ? "1" : "0");
        // 3 selects the engine's echo mode 3.
        put("EnableECHOCan", f.echoCan ? "3" : "0");
        put("UseVAD", f.vad ? "1" : "0");
        put("UseNATAddr", f.useNATAddr ? "1" : "0");
        // Turning music on hold off leaves MOHFolder as it is stored, so the folder is there again
        // when it is turned back on.
        if (f.musicOnHold) {
            put("EnableMOH", "1");
            put("MOHFolder", f.musicOnHoldFolder);
        } else {
            put("EnableMOH", "0");
        }
        put("OutboundViaType", number(f.outboundViaType));
        put("OutboundViaProxy", f.outboundViaProxy);
        put("DTMFMethod", number(f.dtmfMethod));
        put("LocalSIPPort", number(f.localSIPPort));
        put("LocalRTPPort", number(f.localRTPPort));
        put("STUNServer", f.stunServer);
        put("PreferedAudioCodec", DlgFormatCodecList(f.preferred));
        put("DisabledAudioCodec", DlgFormatCodecList(f.disabled));
        put("RegExpire", number(f.regExpire));
        ok = ok && WriteRegString(registry, "LogLevel", f.logEnabled ? "4" : "0");
        // Unlike the music folder, the stored path is emptied when logging is off.
        ok = ok && WriteRegString(registry, "LogPath", f.logEnabled ? f.logPath.c_str() : "");
        // The audio devices are not among the dialog's fields; they are taken from the
        // configuration. An empty one is skipped so that it does not wipe the stored device name.
        for (const auto& [key, name] : {std::pair{"zvsrv.sip.dxsound.device.playback", "PlaybackDevice"},
                                        std::pair{"zvsrv.sip.dxsound.device.capture", "CaptureDevice"}}) {
            const char* device = CZVCfgInterface::GetString(key, "");
            if (device && *device)
                put(name, device);
        }
        ok = ok && batch.Commit();
    }
    CloseAppRegistryKey(registry);
    if (!ok)
        CZVLogInterface::Log(2, "Options: the settings could not be stored; the stored ones are kept");
    return ok;
}

// Works on copies, so the caller's record stays as loaded whatever the user does.
CDlgOptions::CDlgOptions(const CDlgOptionsFields& fields)
    : m_fields(fields), m_outbound(fields.outboundViaType), m_dtmf(fields.dtmfMethod)
{
    m_preferred = fields.preferred;
    m_disabled = fields.disabled;
    // MoveEntry holds both lists to kDlgCodecMax entries; longer ones given here are cut to start
    // within that limit.
    if (m_preferred.size() > (size_t)kDlgCodecMax)
        m_preferred.resize(kDlgCodecMax);
    if (m_disabled.size() > (size_t)kDlgCodecMax)
        m_disabled.resize(kDlgCodecMax);
    // The proxy text has a meaning only for choice 2, and OnOK applies the same rule.
    if (m_outbound != 2)
        m_fields.outboundViaProxy.clear();
}

// The radios are answered from m_outbound and m_dtmf, not from the fields, which lag behind until
// OnOK. A stored number outside a group, such as 5, leaves all its radios unchecked.
bool CDlgOptions::IsChecked(int id) const
{
    const int outbound = IndexOf(kOutboundIds, 3, id);
    if (outbound >= 0)
        return outbound == m_outbound;
    const int dtmf = IndexOf(kDtmfIds, 4, id);
    if (dtmf >= 0)
        return dtmf == m_dtmf;
    switch (id) {
    case IDC_OPT_REGISTER: return m_fields.registerWithDomain;
    case IDC_OPT_NAT: return m_fields.useNATAddr;
    case IDC_OPT_ECHO: return m_fields.echoCan;
    case IDC_OPT_VAD: return m_fields.vad;
    case IDC_OPT_MOH: return m_fields.musicOnHold;
    case IDC_OPT_LOG: return m_fields.logEnabled;
    default: return false;
    }
}

// An id that is not listed counts as enabled, so the view asks only for the controls that depend
// on another.
bool CDlgOptions::IsEnabled(int id) const
{
    switch (id) {
    case IDC_OPT_VIA_PROXY_TEXT: return m_outbound == 2;
    case IDC_OPT_CODEC_LEFT: return m_codecButtons[0];
    case IDC_OPT_CODEC_RIGHT: return m_codecButtons[1];
    case IDC_OPT_CODEC_UP: return m_codecButtons[2];
    case IDC_OPT_CODEC_DOWN: return m_codecButtons[3];
    case IDC_OPT_MOH_BROWSE: return m_fields.musicOnHold;
    case IDC_OPT_LOG_PATH:
    case IDC_OPT_LOG_BROWSE: return m_fields.logEnabled;
    default: return true;
    }
}

// An id outside the group leaves the choice as it was.
void CDlgOptions::OnOutbound(int id)
{
    const int index = IndexOf(kOutboundIds, 3, id);
    if (index >= 0)
        m_outbound = index;
}

void CDlgOptions::OnDTMF(int id)
{
    const int index = IndexOf(kDtmfIds, 4, id);
    if (index >= 0)
        m_dtmf = index;
}

// Selecting in one list drops the selection of the other, so the arrow buttons have one entry to
// act on. A preferred codec can go right, up or down; an index outside the list, such as -1,
// changes nothing.
void CDlgOptions::SelectPreferred(int index)
{
    if (index < 0 || index >= (int)m_preferred.size())
        return;
    m_preferredSel = index;
    m_disabledSel = -1;
    m_codecButtons[0] = false;
    m_codecButtons[1] = m_codecButtons[2] = m_codecButtons[3] = true;
}

// The mirror case: a disabled codec can only go left, as the order of the disabled list is not
// edited.
void CDlgOptions::SelectDisabled(int index)
{
    if (index < 0 || index >= (int)m_disabled.size())
        return;
    m_disabledSel = index;
    m_preferredSel = -1;
    m_codecButtons[0] = true;
    m_codecButtons[1] = m_codecButtons[2] = m_codecButtons[3] = false;
}

void CDlgOptions::OnCodecLeft() { MoveEntry(&m_disabled, &m_disabledSel, &m_preferred, &m_preferredSel); }

void CDlgOptions::OnCodecRight() { MoveEntry(&m_preferred, &m_preferredSel, &m_disabled, &m_disabledSel); }

// The selection follows the moved codec, so repeated clicks carry it on: with 3, 8, 0 and row 2
// selected the result is 3, 0, 8 with row 1 selected. Row 0 and no selection (-1) both stop here.
void CDlgOptions::OnCodecUp()
{
    if (m_preferredSel <= 0 || m_preferredSel >= (int)m_preferred.size())
        return;
    std::swap(m_preferred[(size_t)m_preferredSel], m_preferred[(size_t)m_preferredSel - 1]);
    m_preferredSel--;
}

void CDlgOptions::OnCodecDown()
{
    // Adding 1 before the comparison stops the last row, which has no neighbour to swap with.
    if (m_preferredSel < 0 || m_preferredSel + 1 >= (int)m_preferred.size())
        return;
    std::swap(m_preferred[(size_t)m_preferredSel], m_preferred[(size_t)m_preferredSel + 1]);
    m_preferredSel++;
}

void CDlgOptions::OnMusicOnHold(bool checked) { m_fields.musicOnHold = checked; }

void CDlgOptions::OnLog(bool checked) { m_fields.logEnabled = checked; }

// The present text is the starting folder, and a cancelled chooser leaves it as it is. The target
// test is needed as well as IsEnabled, which returns true for ids it does not list.
void CDlgOptions::OnBrowse(int id)
{
    std::string* target = id == IDC_OPT_MOH_BROWSE ? &m_fields.musicOnHoldFolder
                          : id == IDC_OPT_LOG_BROWSE ? &m_fields.logPath
                                                     : nullptr;
    if (!target || !IsEnabled(id))
        return;
    CFolderDialog dialog(*target);
    if (dialog.DoModal() == ZV_IDOK)
        *target = dialog.GetPath();
}

void CDlgOptions::OnAudioDevices()
{
    if (openAudioDevices)
        openAudioDevices();
}

// Copies first and checks afterwards, so the fields are already changed when it returns false. The
// view reads its controls again before the next try.
bool CDlgOptions::OnOK(std::string* message)
{
    std::string ignored;
    if (!message)
        message = &ignored;
    CDlgOptionsFields& f = m_fields;
    f.outboundViaType = m_outbound;
    if (m_outbound != 2)
        f.outboundViaProxy.clear();
    f.dtmfMethod = m_dtmf;
    f.preferred = m_preferred;
    f.disabled = m_disabled;
    // 255 bytes and the terminator just fill the buffer ReadText uses at the next load.
    for (std::string* text : {&f.displayName, &f.userName, &f.domain, &f.proxy, &f.authorization, &f.password,
                              &f.outboundViaProxy, &f.stunServer, &f.musicOnHoldFolder})
        *text = DlgCutUtf8(*text, kDlgSettingBytes);
    // Stops at the first value out of range, so one message is shown at a time. The -1 the view
    // gives for an unreadable number is below each lower bound and is refused here.
    if (!InRange(f.regExpire, kExpireRange, message) || !InRange(f.localSIPPort, kSIPPortRange, message) ||
        !InRange(f.localRTPPort, kRTPPortRange, message))
        return false;
    // The path has two limits: more than 128 characters is refused, while a path within that but
    // over 260 bytes is cut. 128 characters of three bytes each make 384 bytes, for example.
    if (DlgUtf8Length(f.logPath) > kDlgLogPathChars) {
        *message = "Enter no more than 128 characters (log path).";
        return false;
    }
    f.logPath = DlgCutUtf8(f.logPath, kDlgLogPathBytes);
    return true;
}

// A failed store gives the same result as Cancel, so the caller neither empties keys nor restarts.
int QuorvelOptionsDialog(const std::function<bool(CDlgOptions&)>& show)
{
    CDlgOptionsFields fields;
    if (!DlgOptionsLoad(&fields)) {
        CZVLogInterface::Log(2, "Options: the registry key does not open; the dialog is not shown");
        return ZV_IDCANCEL;
    }
    CDlgOptions dialog(fields);
    if (!show || !show(dialog))
        return ZV_IDCANCEL;
    return DlgOptionsStore(dialog.Fields()) ? ZV_IDOK : ZV_IDCANCEL;
}

void QuorvelClearOptionKeys()
{
    for (const char* key : kDlgOptionsClearedKeys)
        CZVCfgInterface::SetString(key, "");
}

// The order matters. The keys are emptied only after the registry holds the new values, or both
// places could be without them; and before Restart, so that the new start no longer finds the old
// texts.
int QuorvelRunOptions(IQuorvelPanel* panel, const std::function<bool(CDlgOptions&)>& show)
{
    if (QuorvelOptionsDialog(show) != ZV_IDOK)
        return ZV_IDCANCEL;
    QuorvelClearOptionKeys();
    if (panel)
        panel->Restart();
    return ZV_IDOK;
}
