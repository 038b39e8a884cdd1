// The stack event record: what the stack hands the application for a received message or a
// time-out. The text parser fills its kind and code; the message processing fills the rest.
#pragma once
#include <cstdint>

class sip_msg;

// Event numbers.
enum : uint32_t {
    ZV_EVENT_QUEUE_SHUTDOWN = 0x5000,
    ZV_EVENT_QUEUE_TIMEOUT = 0x5001,
    ZV_EVENT_SIP_MESSAGE_REQUEST = 0x5700,
    ZV_EVENT_SIP_MESSAGE_RESPONSE = 0x5701,
    ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_UNREACHABLE_HOST = 0x5702,
    ZV_EVENT_SIP_EXTERNAL_MESSAGE = 0x5703,
    ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_APP = 0x5704,
    ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_APP = 0x5705,
    ZV_EVENT_SIP_ERROR_NO_RESPONSE_FROM_REMOTE = 0x5706,
    ZV_EVENT_SIP_ERROR_INVITE_NO_ACK_FROM_REMOTE = 0x5707,
    ZV_EVENT_SIP_ERROR_INVITE_NO_FINAL_RESPONSE_FROM_REMOTE = 0x5708,
    ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_MESSAGE = 0x5709,
    ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_CONNECTIONID = 0x570a,
    ZV_EVENT_SIP_OUTGOING_MESSAGE_ERROR_INVALID_IE = 0x570b,
};

// One stack event. Handles and user values carry pointers here, so they are pointer-sized.
struct ZVSIPEvent {
    uint32_t kind = 0;        // event number; 0 = no event
    uintptr_t stack = 0;      // the stack the event queue is attached to
    uint32_t reserved = 0;
    uintptr_t user = 0;       // the user value given when the queue was attached
    uint32_t code = 0;        // request: method code; response: status code; else per event
    uint32_t conn_id = 0;     // connection id of the dialog of the message
    sip_msg* msg = nullptr;   // owned copy of a message (events of the dialog check), else null
};
