/*
 * Wraps the line echo canceller's state in an object whose calls accept a null pointer and then
 * hand samples back unchanged.
 */
#include "ZVEchoFilter.h"

#include <new>

#include "ZVLog.h"

ZVEchoFilter::~ZVEchoFilter() { echo_can_free(m_state); }

ZVEchoFilter* ZVEchoFilter::Create(int taps, int flags)
{
    echo_can_state_t* state = echo_can_create(taps, flags ? flags : ZV_ECHO_CAN_DEFAULT_MODE);
    ZVEchoFilter* filter = state ? new (std::nothrow) ZVEchoFilter(state) : nullptr;
    if (!filter) {
        // Reached with a null state, or with a live one when only the wrapper's allocation failed;
        // that state has no owner yet and has to be freed here.
        echo_can_free(state);
        CZVLogInterface::Log(1, "ZVEchoFilter: cannot create a %d-tap echo filter; the microphone passes unchanged", taps);
    }
    return filter;
}

void ZVEchoFilter::Reset(ZVEchoFilter* filter)
{
    if (filter)
        echo_can_flush(filter->m_state);
}

short ZVEchoFilter::ProcessFar(ZVEchoFilter* filter, short farSample)
{
    return filter ? echo_can_hpf_tx(filter->m_state, farSample) : farSample;
}

short ZVEchoFilter::ProcessNear(ZVEchoFilter* filter, short reference, short nearSample)
{
    return filter ? echo_can_update(filter->m_state, reference, nearSample) : nearSample;
}

void ZVEchoFilter::Destroy(ZVEchoFilter* filter) { delete filter; }
