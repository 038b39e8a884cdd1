// The microphone and loudspeaker buttons: two toggles whose state ("1" on, "0" muted) lives in
// their tags and is sent to the control. Both start on. The control ignores mute while it is
// stopped, so both states go out again each time it reports that it started: the picture and the
// device then agree.
#pragma once
#include "OndrelPhone.h"
#include "OndrelSkin.h"

class CMuteButtons {
public:
    // phone: where the control's dispatch pointer lives (null while there is no control).
    explicit CMuteButtons(IDispatch* const* phone) : m_phone(phone) {}

    CSkinButton& Microphone() { return m_microphone; }
    CSkinButton& Loudspeaker() { return m_loudspeaker; }

    // The state changes first and the call's result is not read: a failing call leaves the new
    // state showing.
    void Microphone_Click() { Toggle(m_microphone, ZV_DISPID_MUTEMICROPHONE); }
    void Loudspeaker_Click() { Toggle(m_loudspeaker, ZV_DISPID_MUTESPEAKER); }
    // The control's OnPhoneReady event.
    void OnPhoneReady(LONG status);

private:
    void Toggle(CSkinButton& button, DISPID dispid);
    void Send(const CSkinButton& button, DISPID dispid);

    IDispatch* const* m_phone;
    CSkinButton m_microphone{ZV_BTN_MICROPHONE, "1"};
    CSkinButton m_loudspeaker{ZV_BTN_LOUDSPEAKER, "1"};
};
