// The control as the front-end sees it: created by its ProgID, driven only by Invoke with the
// DISPIDs of its automation interface, and heard through an event sink.
#pragma once
#include <string>

#include "zvdispatch.h"

constexpr const char* ZV_PHONE_PROGID = "QUORVEL.QuorvelCtrl.1";

// Methods of the control's dispatch interface.
enum : DISPID {
    ZV_DISPID_SETCONFIGVALUE = 1,
    ZV_DISPID_RESTART = 2,
    ZV_DISPID_SETZONE = 3,
    ZV_DISPID_MAKECALL = 4,
    ZV_DISPID_HUNGUPCALL = 5,
    ZV_DISPID_ANSWERCALL = 6,
    ZV_DISPID_HOLDCALL = 7,
    ZV_DISPID_TRANSFERCALL = 8,
    ZV_DISPID_SENDDTMF = 9,
    ZV_DISPID_ENABLECONFERENCE = 10,
    ZV_DISPID_ENABLEDND = 11,
    ZV_DISPID_ENABLEAUTOANSWER = 12,
    ZV_DISPID_SETSPEAKERVOLUME = 13,
    ZV_DISPID_SETMICROPHONEVOLUME = 14,
    ZV_DISPID_MUTESPEAKER = 15,
    ZV_DISPID_MUTEMICROPHONE = 16,
    ZV_DISPID_START = 17,
    ZV_DISPID_STOP = 18,
    ZV_DISPID_ABOUTBOX = -552,
};

// Events of the control's event interface.
enum : DISPID {
    ZV_DISPID_ONCALLOFFERED = 1,
    ZV_DISPID_ONCALLCONNECTED = 2,
    ZV_DISPID_ONCALLDIALING = 3,
    ZV_DISPID_ONCALLIDLE = 4,
    ZV_DISPID_ONCALLRINGING = 5,
    ZV_DISPID_ONSIPREGSTATUS = 6,
    ZV_DISPID_ONCALLHOLDING = 7,
    ZV_DISPID_ONCALLTRANSFERING = 8,
    ZV_DISPID_ONPHONEREADY = 9,
    ZV_DISPID_ONNOTIFYSIMPLEMSGSUMMARY = 10,
    ZV_DISPID_ONCALLSESSIONPROGRESS = 11,
    ZV_DISPID_ONCALLIDLEEX = 12,
};

// The event interface, which the control's connection point is found by.
inline constexpr IID ZV_DIID_PHONE_EVENTS = {
    0xAA32D0BB, 0xA3B1, 0x4417, {0x89, 0x42, 0x0D, 0xD3, 0x37, 0x59, 0x21, 0xAF}};

// Calls a method with args in the method's parameter order (Invoke wants them last first). A null
// phone is a failed call (E_POINTER); the caller usually does not read the result.
HRESULT PhoneInvoke(IDispatch* phone, DISPID dispid, const VARIANT* args = nullptr, UINT count = 0,
                    VARIANT* result = nullptr);
// A method whose one argument is a 32-bit integer.
HRESULT PhoneInvokeLong(IDispatch* phone, DISPID dispid, LONG value);
