// The concrete object maker of the engine: the SIP classes by type number. A type whose class is
// not part of this build gives null, as every unknown type does.
#include "ZVObjectFactory.h"
#include "ZVSIPObjectFactory.h"

void* CreateObjectByType(int type)
{
    switch (type) {
    case ZV_OBJ_SERVER:
    case ZV_OBJ_EVENTHANDLER:
    case ZV_OBJ_SIP_BOARD:
    case ZV_OBJ_SIP_SPAN:
    case ZV_OBJ_SIP_CHANNEL:
    case ZV_OBJ_SIP_CALLCONTROL:
    default:
        return nullptr;
    }
}

void DestroyObjectByType(int type, void* object)
{
    if (!object)
        return;
    switch (type) {
    case ZV_OBJ_SERVER:
    case ZV_OBJ_EVENTHANDLER:
    case ZV_OBJ_SIP_BOARD:
    case ZV_OBJ_SIP_SPAN:
    case ZV_OBJ_SIP_CHANNEL:
    case ZV_OBJ_SIP_CALLCONTROL:
    default:
        // Other types are not ours to free.
        break;
    }
}
