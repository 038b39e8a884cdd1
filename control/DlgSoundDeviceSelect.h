// The audio device dialog: the sound devices by name for playback and capture, the configured
// ones selected; OK stores the chosen names in the configuration store.
#pragma once
#include <string>
#include <vector>

enum : int {
    IDD_DLG_SOUND_DEVICES = 289,
    IDC_SND_PLAYBACK = 297,
    IDC_SND_CAPTURE = 298,
};

class CDlgSoundDeviceSelect {
public:
    // Lists the devices and selects the wanted ones.
    CDlgSoundDeviceSelect();

    const std::vector<std::string>& Playback() const { return m_playback; }
    const std::vector<std::string>& Capture() const { return m_capture; }
    int PlaybackSelection() const { return m_playbackSel; }
    int CaptureSelection() const { return m_captureSel; }
    void SelectPlayback(int index) { m_playbackSel = index; }
    void SelectCapture(int index) { m_captureSel = index; }

    // Stores the selected names ("" for an empty list or no selection).
    void OnOK();

    // The entry a wanted name selects: the last whose name contains it, the last of all when
    // nothing is wanted, else 0.
    static int Choose(const std::vector<std::string>& names, const std::string& wanted);

private:
    std::vector<std::string> m_playback, m_capture;
    int m_playbackSel = 0, m_captureSel = 0;
};
