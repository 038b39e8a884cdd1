/*
 * Queues events by value and delivers them to OnEvent on whichever thread calls ProcessEvents.
 * CreateQueue has to succeed first; until then posting and processing return 0. Derived classes
 * supply the handling by overriding OnEvent.
 */
#include "ZVEventInterface.h"

#include <new>

CZVEventInterface::~CZVEventInterface() = default;

void CZVEventInterface::OnEvent(const TZVEvent&) {}

bool CZVEventInterface::CreateQueue(int32_t capacity)
{
    if (m_queue)
        return true;
    auto* queue = new (std::nothrow) TCQueue<TZVEvent>(capacity, false, true);
    if (!queue)
        return false;
    // A queue left without capacity is dropped, so m_queue stays null and a later call can try
    // again.
    if (queue->GetCapacity() == 0) {
        delete queue;
        return false;
    }
    m_queue.reset(queue);
    return true;
}

int CZVEventInterface::PostEvent(const TZVEvent& event, int32_t ms)
{
    if (!m_queue)
        return 0;
    return m_queue->PushAndSignal(&event, ms) ? 1 : 0;
}

int CZVEventInterface::ProcessEvents()
{
    if (!m_queue)
        return 0;
    if (!m_queue->Lock())
        return 0;
    const int32_t pending = m_queue->GetCount();
    m_queue->Unlock();
    int handled = 0;
    TZVEvent event;
    // With 3 pending and a handler that posts one more, 3 are handled and one stays queued.
    while (handled < pending && m_queue->Pop(&event)) {
        OnEvent(event);
        handled++;
    }
    return handled;
}
