/*
 * Flips a button's tag and sends the matching mute state to the phone control.
 */
#include "OndrelMute.h"

void CMuteButtons::Toggle(CSkinButton& button, DISPID dispid)
{
    button.SetTag(button.Tag() == "1" ? "0" : "1");
    Send(button, dispid);
    button.MouseUp();
}

void CMuteButtons::Send(const CSkinButton& button, DISPID dispid)
{
    // -1 mutes and 0 unmutes. The pointer is read at each call, so a control set later is found.
    PhoneInvokeLong(*m_phone, dispid, button.Tag() == "1" ? 0 : -1);
}

void CMuteButtons::OnPhoneReady(LONG status)
{
    if (status != 1)
        return;
    Send(m_microphone, ZV_DISPID_MUTEMICROPHONE);
    Send(m_loudspeaker, ZV_DISPID_MUTESPEAKER);
}
