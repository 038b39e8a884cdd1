/*
 * The recording folder, transfer and call feature dialogs share one path: the caller's values go
 * into a presenter on the stack, a QuorvelShow function runs it modally, and the values go back
 * when the user accepts. A cancelled dialog therefore leaves the caller's data as it was. The call
 * history differs, since its results are taken however the window was closed.
 */
#include "DlgSeam.h"

#include "DlgText.h"
#include "DlgViews.h"
#include "ZVNetClient.h"

namespace {

// The audio-device dialog that the options and the call features open.
bool AudioDevices(void* parent)
{
    CDlgSoundDeviceSelect devices;
    return QuorvelShowSoundDevices(parent, devices);
}

}  // namespace

bool CQuorvelDialogs::Options(void* parent)
{
    return QuorvelOptionsDialog([parent](CDlgOptions& d) {
               d.openAudioDevices = [parent] { AudioDevices(parent); };
               return QuorvelShowOptions(parent, d);
           }) == ZV_IDOK;
}

bool CQuorvelDialogs::CallHistory(void* parent, SIPPhoneHistoryBook* book)
{
    if (!book)
        return false;
    CDlgCallHistory d(book->calls, book->contacts, true);
    QuorvelShowCallHistory(parent, d);
    book->contactsChanged = d.Changed();
    if (d.Changed())
        book->contacts = d.Contacts();
    book->dial = d.DialAddress();
    // Closing the window after a plain look gives false; a changed phone book or an address to
    // dial gives true.
    return d.Changed() || !book->dial.empty();
}

bool CQuorvelDialogs::TransferTarget(void* parent, std::string* text, bool* attended)
{
    if (!text || !attended)
        return false;
    CTransferToAddrDlg d(*attended);
    d.address = *text;
    if (!QuorvelShowTransferTo(parent, d))
        return false;
    *text = d.address;
    *attended = d.attended;
    return true;
}

bool CQuorvelDialogs::RecordFolder(void* parent, std::string* folder)
{
    if (!folder)
        return false;
    CAudioRecordDirDlg d(*folder);
    if (!QuorvelShowRecordDir(parent, d))
        return false;
    *folder = d.folder;
    return true;
}

bool CQuorvelDialogs::CallFeatures(void* parent, SIPPhoneCallFeatures* features)
{
    if (!features)
        return false;
    CDlgACF d;
    d.autoAnswer = features->autoAnswer;
    d.doNotDisturb = features->doNotDisturb;
    d.redirect = features->forward;
    d.redirectTo = features->forwardTo;
    d.conference = features->conference;
    d.openAudioDevices = [parent] { return AudioDevices(parent); };
    // The live call on channel 0 takes the newly chosen devices.
    d.sendLine = [](const std::string&) { ZV_CLI_ResetDXAudio(0); };
    // Cancelling drops the edits held in d, but devices accepted in the nested audio dialog are
    // already in the configuration store by then.
    if (!QuorvelShowACF(parent, d))
        return false;
    features->autoAnswer = d.autoAnswer;
    features->doNotDisturb = d.doNotDisturb;
    features->forward = d.redirect;
    features->forwardTo = d.redirectTo;
    features->conference = d.conference;
    return true;
}
