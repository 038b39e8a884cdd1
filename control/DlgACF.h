// The advanced call features dialog: auto answer, do not disturb and redirection exclude each
// other; the conference room; and a button that changes the live call's audio devices.
#pragma once
#include <functional>
#include <string>

enum : int {
    IDD_DLG_ACF = 287,
    IDC_ACF_AUTO_ANSWER = 284,
    IDC_ACF_DND = 285,
    IDC_ACF_REDIRECT = 299,
    IDC_ACF_REDIRECT_TO = 300,
    IDC_ACF_CONFERENCE = 301,
    IDC_ACF_AUDIO_DEVICES = 305,
};

class CDlgACF {
public:
    // The address field's limit in characters, and the bytes the forwarding target may take.
    static constexpr int kRedirectChars = 254;
    static constexpr size_t kRedirectBytes = 255;

    bool autoAnswer = false;
    bool doNotDisturb = false;
    bool redirect = false;
    std::string redirectTo;
    bool conference = false;

    bool IsEnabled(int id) const { return id != IDC_ACF_REDIRECT_TO || redirect; }

    void OnAutoAnswer(bool checked);
    void OnDoNotDisturb(bool checked);
    void OnRedirect(bool checked);

    // 305: runs the audio-device dialog (true for its OK) and then sends the line that makes
    // channel 0 take the new devices. Either may be empty.
    std::function<bool()> openAudioDevices;
    std::function<void(const std::string& line)> sendLine;
    void OnAudioDevices();

    // false with the message when the redirect address holds CR, LF or "|": the dialog stays
    // open. The address is cut to its bytes.
    bool OnOK(std::string* message);
};
