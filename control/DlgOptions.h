// The options dialog: the SIP account, registration, outbound routing, DTMF method, ports, STUN
// server, audio processing, codec order, music on hold and logging. The panel fills its fields
// from the control's registry key, the dialog keeps its controls consistent and checks them at
// OK, and the panel stores them, empties the configuration keys the next start takes from the
// registry, and restarts the engine.
#pragma once
#include <functional>
#include <string>
#include <vector>

class IQuorvelPanel;

// Control ids of the dialog.
enum : int {
    IDD_DLG_OPTIONS = 203,
    IDC_OPT_DISPLAYNAME = 227,
    IDC_OPT_USERNAME = 228,
    IDC_OPT_DOMAIN = 229,
    IDC_OPT_AUTHORIZATION = 230,
    IDC_OPT_PASSWORD = 231,
    IDC_OPT_REGISTER = 232,
    IDC_OPT_VIA_DOMAIN = 233,
    IDC_OPT_VIA_TARGET = 234,
    IDC_OPT_VIA_PROXY = 235,
    IDC_OPT_VIA_PROXY_TEXT = 236,
    IDC_OPT_SIP_PORT = 238,
    IDC_OPT_RTP_PORT = 239,
    IDC_OPT_STUN = 240,
    IDC_OPT_ECHO = 241,
    IDC_OPT_PROXY = 246,
    IDC_OPT_PREFERRED = 248,
    IDC_OPT_DISABLED = 249,
    IDC_OPT_CODEC_LEFT = 250,
    IDC_OPT_CODEC_RIGHT = 251,
    IDC_OPT_CODEC_UP = 252,
    IDC_OPT_CODEC_DOWN = 253,
    IDC_OPT_EXPIRE = 263,
    IDC_OPT_NAT = 265,
    IDC_OPT_VAD = 268,
    IDC_OPT_MOH = 270,
    IDC_OPT_MOH_FOLDER = 271,
    IDC_OPT_MOH_BROWSE = 272,
    IDC_OPT_DTMF_INBAND = 273,
    IDC_OPT_DTMF_INFO = 274,
    IDC_OPT_DTMF_RFC2833 = 275,
    IDC_OPT_DTMF_AUTO = 277,
    IDC_OPT_AUDIO_DEVICES = 295,
    IDC_OPT_LOG = 302,
    IDC_OPT_LOG_PATH = 303,
    IDC_OPT_LOG_BROWSE = 304,
};

// At most this many codecs in each list.
constexpr int kDlgCodecMax = 20;
// The preferred list of a store that holds none.
constexpr const char* kDlgDefaultCodecs = "102,104,103,3,98,0,8";
// Shown when no STUN server is stored.
constexpr const char* kDlgDefaultSTUNServer = "stunserver.stunprotocol.org";
// The registry's readers take settings of 255 bytes and a log path of 260.
constexpr size_t kDlgSettingBytes = 255;
constexpr size_t kDlgLogPathBytes = 260;
constexpr size_t kDlgLogPathChars = 128;

// The dialog's name of a payload type; null for a type the dialog does not list.
const char* DlgCodecName(int payloadType);
// A stored list: items split at ",", each a whole decimal number of at most 19 characters; items
// that are no number, name no listed codec, repeat one taken already or appear in exclude are
// dropped, and at most kDlgCodecMax are taken.
std::vector<int> DlgParseCodecList(const char* text, const std::vector<int>& exclude = {});
// "%d," of each type, without the last comma; "" for none.
std::string DlgFormatCodecList(const std::vector<int>& types);

struct CDlgOptionsFields {
    std::string displayName, userName, domain, proxy, authorization, password;
    bool registerWithDomain = false;
    int regExpire = 3600;
    int outboundViaType = 0;  // 0 target domain, 1 my domain, 2 proxy
    std::string outboundViaProxy;
    int dtmfMethod = 0;  // 0 inband, 1 SIP INFO, 2 RFC 2833, 3 auto
    int localSIPPort = 7720;
    int localRTPPort = 16400;
    std::string stunServer = kDlgDefaultSTUNServer;
    bool useNATAddr = false;
    bool echoCan = true;
    bool vad = false;
    std::vector<int> preferred;
    std::vector<int> disabled;
    bool musicOnHold = false;
    std::string musicOnHoldFolder;
    bool logEnabled = false;
    std::string logPath;
};

// The fields from the control's registry key; false (fields untouched) when it does not open.
bool DlgOptionsLoad(CDlgOptionsFields* fields);
// Writes the settings of an OK, in one transaction of the store; false, logged, when the key does
// not open or a write fails (then nothing of them is kept).
bool DlgOptionsStore(const CDlgOptionsFields& fields);
// The configuration keys an OK empties, so that the next start takes the registry's values.
extern const char* const kDlgOptionsClearedKeys[15];

class CDlgOptions {
public:
    explicit CDlgOptions(const CDlgOptionsFields& fields);

    CDlgOptionsFields& Fields() { return m_fields; }
    const CDlgOptionsFields& Fields() const { return m_fields; }

    // The state of a control: checked radios and boxes, enabled controls.
    bool IsChecked(int id) const;
    bool IsEnabled(int id) const;
    const std::vector<int>& Preferred() const { return m_preferred; }
    const std::vector<int>& Disabled() const { return m_disabled; }
    int PreferredSelection() const { return m_preferredSel; }
    int DisabledSelection() const { return m_disabledSel; }

    // Handlers, by control.
    void OnOutbound(int id);
    void OnDTMF(int id);
    void SelectPreferred(int index);
    void SelectDisabled(int index);
    void OnCodecLeft();
    void OnCodecRight();
    void OnCodecUp();
    void OnCodecDown();
    void OnMusicOnHold(bool checked);
    void OnLog(bool checked);
    // Browse 272 and 304: the folder chooser's folder into 271 or 303.
    void OnBrowse(int id);
    // 295: the audio-device dialog, run by the host (may be empty).
    std::function<void()> openAudioDevices;
    void OnAudioDevices();

    // OK: the radios and the lists into the fields, texts cut to their fields, then checked.
    // false with the message to show when a value is out of range: the dialog stays open.
    bool OnOK(std::string* message);

private:
    CDlgOptionsFields m_fields;
    int m_outbound = 0;
    int m_dtmf = 0;
    std::vector<int> m_preferred, m_disabled;
    int m_preferredSel = -1, m_disabledSel = -1;
    bool m_codecButtons[4] = {};  // left, right, up, down
};

// Fill, show (show runs the modal dialog, true for OK) and, on OK, store: ZV_IDOK when stored,
// else ZV_IDCANCEL (also when the registry key does not open: no dialog).
int QuorvelOptionsDialog(const std::function<bool(CDlgOptions&)>& show);
// Empties the configuration keys an OK leaves to the registry.
void QuorvelClearOptionKeys();
// The panel's options command: fill, show (show runs the modal dialog, true for OK), and on OK
// store, empty the configuration keys and restart the panel's engine (its timer 100 starts it
// again). Returns ZV_IDOK or ZV_IDCANCEL (also when the registry key does not open: no dialog).
int QuorvelRunOptions(IQuorvelPanel* panel, const std::function<bool(CDlgOptions&)>& show);
