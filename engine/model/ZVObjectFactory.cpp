/*
 * Gives the process two separate ways to make objects: an installed record, used by the ZVFactory
 * functions, and a bound pair of functions, used by ZVCreateObject and ZVDestroyObject.
 */
#include "ZVObjectFactory.h"

#include <atomic>

namespace {
std::atomic<const ZVObjectFactory*> g_factory{nullptr};
std::atomic<ZVCreateFn> g_create{nullptr};
std::atomic<ZVDestroyFn> g_destroy{nullptr};
}  // namespace

void ZVSetObjectFactory(const ZVObjectFactory* factory) { g_factory.store(factory); }
const ZVObjectFactory* ZVGetObjectFactory() { return g_factory.load(); }

void* ZVFactoryCreate(int type)
{
    // Loaded once into a local, so that the tests and the call see the same record even if another
    // thread installs a different one meanwhile.
    const ZVObjectFactory* f = g_factory.load();
    return (f && f->create) ? f->create(type) : nullptr;
}

void ZVFactoryDestroy(int type, void* object)
{
    const ZVObjectFactory* f = g_factory.load();
    if (f && f->destroy)
        f->destroy(type, object);
}

void ZVBindObjectMaker(ZVCreateFn create, ZVDestroyFn destroy)
{
    g_create.store(create);
    g_destroy.store(destroy);
}

void* ZVCreateObject(int type)
{
    ZVCreateFn fn = g_create.load();
    return fn ? fn(type) : nullptr;
}

void ZVDestroyObject(int type, void* object)
{
    ZVDestroyFn fn = g_destroy.load();
    if (fn)
        fn(type, object);
}
