// Until the command server exists, starting it is refused with a log line; event lines then have
// no server to go to and are dropped.
#include "ZVLog.h"
#include "ZVNetServer.h"

bool ZV_NET_StartServer(const char* address, int port, int)
{
    CZVLogInterface::Log(2, "ZV_NET_StartServer(%s:%d): no command server in this build", address ? address : "", port);
    return false;
}

bool ZV_NET_StopServer() { return true; }
