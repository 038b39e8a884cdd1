// The thirteen call states shared by every layer from the call control to the command protocol.
#pragma once

enum ZVCallStatus {
    ZV_CALL_IDLE = 0,
    ZV_CALL_DIALING = 1,
    ZV_CALL_RINGING = 2,
    ZV_CALL_OFFERED = 3,
    ZV_CALL_CONNECTING = 4,
    ZV_CALL_CONNECTED = 5,
    ZV_CALL_DISCONNECTING = 6,
    ZV_CALL_RELEASING = 7,
    ZV_CALL_NOT_AVAILABLE = 8,
    ZV_CALL_OFF_LINE = 9,
    ZV_CALL_MARKED_BUSY = 10,
    ZV_CALL_RESERVED = 11,
    ZV_CALL_WAIT = 12,
};

// "ZV_CALL_IDLE" ... "ZV_CALL_WAIT"; null for any other value.
const char* ZVCallStatusName(int status);
