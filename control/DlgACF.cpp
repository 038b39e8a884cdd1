#include "DlgACF.h"

#include "DlgText.h"

void CDlgACF::OnAutoAnswer(bool checked)
{
    autoAnswer = checked;
    if (checked)
        doNotDisturb = redirect = false;
}

void CDlgACF::OnDoNotDisturb(bool checked)
{
    doNotDisturb = checked;
    if (checked)
        autoAnswer = redirect = false;
}

void CDlgACF::OnRedirect(bool checked)
{
    redirect = checked;
    if (checked)
        autoAnswer = doNotDisturb = false;
}

void CDlgACF::OnAudioDevices()
{
    if (openAudioDevices && openAudioDevices() && sendLine)
        sendLine("ResetDXAudio CH 0\n");
}

bool CDlgACF::OnOK(std::string* message)
{
    if (!DlgAddressTextOk(redirectTo)) {
        if (message)
            *message = "The redirect address may not hold a line break or '|'.";
        return false;
    }
    redirectTo = DlgCutUtf8(redirectTo, kRedirectBytes);
    return true;
}
