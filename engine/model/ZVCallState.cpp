/*
 * Finds a call status's constant name by using the number as an array index.
 */
#include "ZVCallState.h"

const char* ZVCallStatusName(int status)
{
    // Order follows ZVCallStatus: value 5 must find "ZV_CALL_CONNECTED", so a new state needs its
    // name here.
    static const char* const kNames[] = {
        "ZV_CALL_IDLE",          "ZV_CALL_DIALING",   "ZV_CALL_RINGING",       "ZV_CALL_OFFERED",
        "ZV_CALL_CONNECTING",    "ZV_CALL_CONNECTED", "ZV_CALL_DISCONNECTING", "ZV_CALL_RELEASING",
        "ZV_CALL_NOT_AVAILABLE", "ZV_CALL_OFF_LINE",  "ZV_CALL_MARKED_BUSY",   "ZV_CALL_RESERVED",
        "ZV_CALL_WAIT",
    };
    if (status < 0 || status >= (int)(sizeof(kNames) / sizeof(kNames[0])))
        return nullptr;
    return kNames[status];
}
