/*
 * Passes call events from a signalling stack on to the call control of the channel they concern.
 * The relays look the call control up afresh each time, keep nothing between calls and take no
 * lock of their own, so the channel has to stay alive until the relay returns.
 */
#include "ZVEventHandler.h"

#include "ZVCallControl.h"
#include "ZVChannel.h"

namespace ZVAPI {

namespace {
// Folds a null channel and a channel without a call control into one null, so that a single test
// covers both.
CZVCallControl* CallOf(CZVChannel* channel) { return channel ? channel->GetCallControl() : nullptr; }
}  // namespace

int CZVEventHandler::OnAnswered(CZVChannel* channel)
{
    CZVCallControl* cc = CallOf(channel);
    if (!cc)
        return 0;
    cc->OnAnswered();
    // 1 says that the operation was called; nothing about its outcome is passed on.
    return 1;
}

int CZVEventHandler::OnConnectAck(CZVChannel* channel)
{
    CZVCallControl* cc = CallOf(channel);
    if (!cc)
        return 0;
    cc->OnConnAck();
    return 1;
}

int CZVEventHandler::OnRemoteDisconnected(CZVChannel* channel)
{
    CZVCallControl* cc = CallOf(channel);
    if (!cc)
        return 0;
    cc->OnRemoteDisconnected();
    return 1;
}

int CZVEventHandler::SetIdle(CZVChannel* channel)
{
    CZVCallControl* cc = CallOf(channel);
    if (!cc)
        return 0;
    cc->SetIdle();
    return 1;
}

int CZVEventHandler::Release(CZVChannel* channel)
{
    CZVCallControl* cc = CallOf(channel);
    if (!cc)
        return 0;
    cc->ReleaseCall();
    return 1;
}

int CZVEventHandler::AutoAnswer(CZVChannel* channel)
{
    CZVCallControl* cc = CallOf(channel);
    if (!cc)
        return 0;
    cc->AutoAnswer();
    return 1;
}

}  // namespace ZVAPI
