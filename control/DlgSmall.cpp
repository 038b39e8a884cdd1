/*
 * Checks and trims what the two dialogs hold when OK is pressed: a refused text stays as it was,
 * an accepted one is cut to its limit.
 */
#include "DlgSmall.h"

#include "DlgFolder.h"
#include "DlgText.h"

void CAudioRecordDirDlg::OnBrowse()
{
    CFolderDialog dialog(folder);
    if (dialog.DoModal() == ZV_IDOK)
        folder = dialog.GetPath();
}

bool CAudioRecordDirDlg::OnOK(std::string* message)
{
    if (folder.empty() || folder.find_first_of("\r\n") != std::string::npos) {
        if (message)
            *message = "Please enter the folder of the recording files.";
        return false;
    }
    folder = DlgCutUtf8(folder, kFolderBytes);
    return true;
}

bool CTransferToAddrDlg::OnOK(std::string* message)
{
    if (!DlgAddressTextOk(address)) {
        if (message)
            *message = "The address may not hold a line break or '|'.";
        return false;
    }
    // Four bytes is the most a character takes.
    std::string cut = DlgCutUtf8(address, (size_t)kAddressChars * 4);
    // Each pass drops the last whole character: 61 two-byte characters take 122 bytes, pass the
    // 240-byte cut and lose one here.
    while (DlgUtf8Length(cut) > (size_t)kAddressChars)
        cut = DlgCutUtf8(cut, cut.size() - 1);
    address = cut;
    return true;
}
