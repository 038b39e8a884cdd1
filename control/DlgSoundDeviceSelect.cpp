/*
 * Fills the two device lists, finds the entry the configuration asks for in each and writes the
 * chosen names back on OK. The selections are indexes into the lists built at construction, so
 * devices that appear later are not offered until a new object is made.
 */
#include "DlgSoundDeviceSelect.h"

#include "ZVConfig.h"
#include "zvsound.h"

namespace {

// A device's name as the configuration names it: its id, or its description for the entry
// that stands for the default device.
std::vector<std::string> DeviceNames(ZVSoundDirection direction)
{
    std::vector<ZVSoundDeviceInfo> list(ZV_SOUND_MAX_DEVICES);
    const int n = ZVSoundEnumDevices(direction, list.data(), (int)list.size());
    std::vector<std::string> names;
    for (int i = 0; i < n; i++) {
        const ZVSoundDeviceInfo& d = list[(size_t)i];
        std::string name = d.id[0] ? d.id : d.description;
        // Nameless devices are skipped, so an index into names need not equal the device's place
        // in the enumeration.
        if (!name.empty())
            names.push_back(name);
    }
    return names;
}

// The key of the direction wins; when it is missing or empty, the shared device key decides.
std::string Wanted(const char* key)
{
    const char* text = CZVCfgInterface::GetString(key, "");
    if (!text || !*text)
        text = CZVCfgInterface::GetString("zvsrv.sip.dxsound.device", "");
    return text ? text : "";
}

// An index of -1 gives an empty name, which Wanted later treats as not configured.
std::string Selected(const std::vector<std::string>& names, int index)
{
    return index >= 0 && index < (int)names.size() ? names[(size_t)index] : std::string();
}

}  // namespace

int CDlgSoundDeviceSelect::Choose(const std::vector<std::string>& names, const std::string& wanted)
{
    if (names.empty())
        return 0;
    if (wanted.empty())
        return (int)names.size() - 1;
    int chosen = 0;
    // There is no early exit, so with "USB" wanted, {"USB A", "Line", "USB B"} gives 2.
    for (size_t i = 0; i < names.size(); i++)
        if (names[i].find(wanted) != std::string::npos)
            chosen = (int)i;
    return chosen;
}

CDlgSoundDeviceSelect::CDlgSoundDeviceSelect()
    : m_playback(DeviceNames(ZV_SOUND_RENDER)), m_capture(DeviceNames(ZV_SOUND_CAPTURE))
{
    m_playbackSel = Choose(m_playback, Wanted("zvsrv.sip.dxsound.device.playback"));
    m_captureSel = Choose(m_capture, Wanted("zvsrv.sip.dxsound.device.capture"));
}

void CDlgSoundDeviceSelect::OnOK()
{
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.playback", Selected(m_playback, m_playbackSel).c_str());
    CZVCfgInterface::SetString("zvsrv.sip.dxsound.device.capture", Selected(m_capture, m_captureSel).c_str());
}
