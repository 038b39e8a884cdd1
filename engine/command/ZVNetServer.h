// Start and stop of the command server on its address (flag 0 TCP, 1 UDP).
#pragma once

bool ZV_NET_StartServer(const char* address, int port, int flag);
bool ZV_NET_StopServer();
