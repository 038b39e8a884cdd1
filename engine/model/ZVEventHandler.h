// The base of the engine's event handlers: the object that takes a signalling stack's events to
// the call controls of the channels. It keeps no state; besides three hooks that do nothing here,
// it relays six call operations to the call control of a channel, so that a handler of another
// signalling kind reaches the generic call operations the same way.
#pragma once

class CZVChannel;

namespace ZVAPI {

class CZVEventHandler {
public:
    CZVEventHandler() = default;
    virtual ~CZVEventHandler() = default;
    CZVEventHandler(const CZVEventHandler&) = delete;
    CZVEventHandler& operator=(const CZVEventHandler&) = delete;

    virtual void OnAttach() {}
    virtual void OnDetach() {}
    virtual void OnIdle() {}

    // Each calls the named operation of the channel's call control: 1 when it ran, 0 when the
    // channel or its call control is missing.
    virtual int OnAnswered(CZVChannel* channel);
    virtual int OnConnectAck(CZVChannel* channel);
    virtual int OnRemoteDisconnected(CZVChannel* channel);
    virtual int SetIdle(CZVChannel* channel);
    virtual int Release(CZVChannel* channel);
    virtual int AutoAnswer(CZVChannel* channel);
};

}  // namespace ZVAPI
