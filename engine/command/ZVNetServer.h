// Start and stop of the command server on its address (flag 0 TCP, 1 UDP). The command port
// listens on the loopback network only: any other address is refused.
#pragma once
#include <cstdint>

// Starts the server once: false when one runs already, when the address is not a loopback
// address (127.0.0.0/8), when the port is outside 0..65535, or when listening fails (a port in
// use); nothing is left running then. Port 0 takes a free port (see ZV_NET_GetServerPort).
bool ZV_NET_StartServer(const char* address, int port, int flag);
// Sends what is queued, stops and deletes the servers that run; always true.
bool ZV_NET_StopServer();
// The port the TCP command server listens on; 0 when none runs.
uint16_t ZV_NET_GetServerPort();
// Connections the TCP command server holds; 0 when none runs.
int ZV_NET_GetConnectionCount();
// Passes the TCP command server's thread has ended serving its connections; 0 when none runs.
uint64_t ZV_NET_GetServerPassCount();
// Whether address is dotted IPv4 text inside 127.0.0.0/8.
bool ZV_NET_IsLoopbackAddress(const char* address);
