// The process-wide object factory through which the generic object model makes and destroys its
// objects without naming a concrete class. Type = kind + 256 x variant; kinds 1 server, 2 board,
// 3 span, 4 channel, 5 call control, 6 event handler; variant 1 is the SIP class.
#pragma once

enum ZVObjectType {
    ZV_OBJ_SERVER = 1,
    ZV_OBJ_BOARD = 2,
    ZV_OBJ_SPAN = 3,
    ZV_OBJ_CHANNEL = 4,
    ZV_OBJ_CALLCONTROL = 5,
    ZV_OBJ_EVENTHANDLER = 6,
    ZV_OBJ_SIP = 256,
    ZV_OBJ_SIP_BOARD = 258,
    ZV_OBJ_SIP_SPAN = 259,
    ZV_OBJ_SIP_CHANNEL = 260,
    ZV_OBJ_SIP_CALLCONTROL = 261,
};

// Objects cross the factory as untyped pointers to the generic base of their kind (CZVServer*,
// CZVBoard*, CZVSpan*, CZVChannel*, CZVCallControl*, the event handler's base), so that a creator
// and a destroyer agree on the address whatever the concrete class's other bases are.
struct ZVObjectFactory {
    void* (*create)(int type);
    void (*destroy)(int type, void* object);
};

// Installs the record (null removes it); the record must outlive its installation.
void ZVSetObjectFactory(const ZVObjectFactory* factory);
const ZVObjectFactory* ZVGetObjectFactory();

// Through the installed record: null / nothing when there is none or its entry is missing.
void* ZVFactoryCreate(int type);
void ZVFactoryDestroy(int type, void* object);

// The fronts the environment installs, and the concrete pair they go through once bound.
typedef void* (*ZVCreateFn)(int type);
typedef void (*ZVDestroyFn)(int type, void* object);
void ZVBindObjectMaker(ZVCreateFn create, ZVDestroyFn destroy);
void* ZVCreateObject(int type);
void ZVDestroyObject(int type, void* object);
