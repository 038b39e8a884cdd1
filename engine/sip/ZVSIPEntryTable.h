// The stack's table of 28 entry points: the rest of the engine reaches the SIP stack only through
// it (by way of CZVSIPGroup). The table is process-wide and empty until the first group object
// fills it.
#pragma once
#include <cstdint>

#include "ZVSIPEvent.h"
#include "ZVSIPTransport.h"

class sip_group;
class sip_msg;
class CSIPProcessThread;

struct ZVSIPEntryTable {
    int (*Open)(sip_group** out);                                                        // 0
    int (*Close)(sip_group* stack);                                                      // 1
    int (*Start)(sip_group* stack);                                                      // 2
    int (*Stop)(sip_group* stack);                                                       // 3
    int (*GetConfig)(sip_group* stack, zv_sip_transport_cfg* cfg);                       // 4
    int (*SetConfig)(sip_group* stack, const zv_sip_transport_cfg* cfg);                 // 5
    int (*AllocMessage)(sip_msg** out);                                                  // 6
    int (*FreeMessage)(sip_msg* message);                                                // 7
    int (*GetEventMessage)(sip_group* stack, sip_msg** out, char* address, int* addressSize, uint16_t* port,
                           void* unused1, void* unused2);                                // 8
    int (*GetEventText)(sip_group* stack, char* text, int* textSize, char* address, int* addressSize,
                        uint16_t* port, void* unused1, void* unused2);                   // 9
    int (*AddIE)(sip_msg* message, uint32_t type, int index, const char* text);          // 10
    int (*RemoveIE)(sip_msg* message, uint32_t type, int index);                         // 11
    int (*SetIE)(sip_msg* message, uint32_t type, int index, const char* text);          // 12
    int (*GetIE)(sip_msg* message, uint32_t type, int index, char* buffer, int* size);   // 13
    int (*SendMessage)(sip_group* stack, sip_msg* msg, const char* host, uint16_t port, uint32_t connId);  // 14
    int (*SendInDialog)(sip_group* stack, sip_msg* msg, const char* host, uint16_t port, uint32_t newConnId,
                        uint32_t connId);                                                // 15
    int (*NextConnectionId)(sip_group* stack, uint32_t* out);                            // 16
    int (*Unsupported2)(void* object, void* other);                                      // 17
    int (*SendText)(sip_group* stack, const char* text, uint32_t length, const char* host, uint16_t port);  // 18
    int (*QueueCreate)(uintptr_t startArgument, CSIPProcessThread** out);                // 19
    int (*QueueDestroy)(CSIPProcessThread* queue);                                       // 20
    int (*QueueAttach)(CSIPProcessThread* queue, sip_group* stack, uintptr_t user);      // 21
    int (*Detach)(CSIPProcessThread* queue, sip_group* stack);                           // 22
    int (*GetEvent)(CSIPProcessThread* queue, int32_t wait, ZVSIPEvent* event);          // 23
    int (*Unsupported)(void* object);                                                    // 24
    int (*SetParam)(sip_group* stack, int32_t value);                                    // 25
    int (*GetParam)(sip_group* stack, int32_t* value);                                   // 26
    int (*Unsupported3)(void* object);                                                   // 27
};

constexpr int ZV_SIP_ENTRY_COUNT = 28;
static_assert(sizeof(ZVSIPEntryTable) == ZV_SIP_ENTRY_COUNT * sizeof(void (*)()), "28 entries");

// The process-wide table (all null until ZVSIPFillEntryTable).
ZVSIPEntryTable& ZVSIPEntries();
// Sets every slot; called by each group object built to use the stack.
void ZVSIPFillEntryTable();
// Empties every slot (tests of a group that finds no table).
void ZVSIPClearEntryTable();
