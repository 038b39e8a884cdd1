// The engine's event record and the object that queues such records and hands them, in order, to
// its OnEvent. Events travel by value; the object word carries a pointer (a channel record or a
// payload that the poster allocated and the handler frees).
#pragma once
#include <cstdint>
#include <memory>

#include "TCQueue.h"
#include "zvtypes.h"

struct TZVEvent {
    int32_t type;
    int32_t channel;
    int32_t spare;
    void* object;
    int32_t a;
    int32_t b;
    int32_t c;
};

class CZVEventInterface {
public:
    CZVEventInterface() = default;
    virtual ~CZVEventInterface();
    CZVEventInterface(const CZVEventInterface&) = delete;
    CZVEventInterface& operator=(const CZVEventInterface&) = delete;

    // Handles one event; the base ignores it.
    virtual void OnEvent(const TZVEvent& event);

    // Builds the queue (mutex, no semaphore). A queue that exists already is kept, with whatever
    // it holds; false when no queue could be built.
    bool CreateQueue(int32_t capacity);
    // Copies the event in, waiting up to ms for the queue's lock; 1 when queued, 0 when there is no
    // queue, the lock was not had or the queue could not grow.
    int PostEvent(const TZVEvent& event, int32_t ms = ZV_INFINITE);
    // Hands every event queued before the call to OnEvent, oldest first, and returns their number.
    // Events posted meanwhile (by OnEvent too) wait for the next call, so a handler that posts
    // again cannot keep the caller here for ever.
    int ProcessEvents();

    // For producers that push with their own lock wait (PushAndSignal(event, ms)); null before
    // CreateQueue.
    TCQueue<TZVEvent>* GetEventQueue() { return m_queue.get(); }

private:
    std::unique_ptr<TCQueue<TZVEvent>> m_queue;
};
