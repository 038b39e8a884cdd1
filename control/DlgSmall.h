// The two smallest dialogs of the panel: the recording folder and the transfer target.
#pragma once
#include <string>

enum : int {
    IDD_DLG_RECORD_DIR = 278,
    IDC_RECDIR_FOLDER = 266,
    IDC_RECDIR_BROWSE = 267,

    IDD_DLG_TRANSFER_TO = 272,
    IDC_TRANSFER_ADDRESS = 264,
    IDC_TRANSFER_BLIND = 306,
    IDC_TRANSFER_ATTENDED = 307,
};

class CAudioRecordDirDlg {
public:
    // The configuration store's texts hold this many bytes.
    static constexpr size_t kFolderBytes = 255;

    explicit CAudioRecordDirDlg(const std::string& initialFolder) : folder(initialFolder) {}
    std::string folder;

    // The folder chooser's folder, starting at the one shown, into the folder field.
    void OnBrowse();
    // The folder cut to its bytes; false with the message when it is empty or holds a line break.
    bool OnOK(std::string* message);
};

class CTransferToAddrDlg {
public:
    static constexpr int kAddressChars = 60;

    explicit CTransferToAddrDlg(bool attendedLastTime) : attended(attendedLastTime) {}
    std::string address;
    bool attended;  // the radios: 307 checked when true, 306 otherwise

    bool IsChecked(int id) const { return id == IDC_TRANSFER_ATTENDED ? attended : id == IDC_TRANSFER_BLIND && !attended; }
    void OnRadio(int id) { attended = id == IDC_TRANSFER_ATTENDED; }
    // false with the message when the address holds CR, LF or "|" (the dialog stays open); the
    // address is cut to its characters.
    bool OnOK(std::string* message);
};
