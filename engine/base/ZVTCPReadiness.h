// How both TCP socket threads act on one poll result of a connected socket: input first (a hang-up
// with nothing left to read is the peer's close), then writability, then an error. A handler may
// close the socket; the thread's pass entry for it (slot) is cleared then, and nothing more is done.
#pragma once
#include <cstdint>

#include "ZVLog.h"
#include "ZVSocket.h"
#include "ZVSocketUtil.h"

template <typename OnRead, typename OnWrite, typename OnError, typename Close>
void ZVHandleTCPReadiness(CTCPSocket* s, short got, CTCPSocket* const& slot, OnRead onRead, OnWrite onWrite,
                          OnError onError, Close close)
{
    if ((got & (ZV_POLL_IN | ZV_POLL_HUP)) && s->GetState() == ZV_SOCKET_CONNECTED) {
        uint32_t pending = 0;
        if (ZVSockPending(s->GetHandle(), &pending) != 0) {
            int e = WSAGetLastError();
            CZVLogInterface::Log(1, "FD is readable, but ioctl is error. doing nothing right now. error:%d,%s", e,
                                 ZVSocketErrorText(e));
        } else if (pending == 0) {
            close(s);
            return;
        } else {
            onRead(s, (int)(pending > 0x7FFFFFFFu ? 0x7FFFFFFF : pending));
        }
    }
    if (!slot)
        return;
    if ((got & ZV_POLL_OUT) && s->GetState() == ZV_SOCKET_CONNECTED)
        onWrite(s);
    if (!slot)
        return;
    if (got & (ZV_POLL_ERR | ZV_POLL_NVAL)) {
        onError(s);
        close(s);
    }
}
