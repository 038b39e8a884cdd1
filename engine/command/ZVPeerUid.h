// Who is on the other end of a loopback TCP connection: the kernel's socket tables
// (/proc/net/tcp and /proc/net/tcp6) list every socket with its addresses and its owner's uid.
// The peer's socket is the entry whose local end is the peer's address and port and whose remote
// end is ours.
#pragma once
#include <cstdint>

// Searches one table in the kernel's text form (v6: the tcp6 layout, where an IPv4 peer shows as
// ::ffff:a.b.c.d). Addresses in network order, ports in host order.
bool ZVFindSocketUidInTable(const char* table, bool v6, uint32_t localIp, uint16_t localPort, uint32_t remoteIp,
                            uint16_t remotePort, uint32_t* uid);
// The uid owning the socket at peerIp:peerPort that is connected to ourIp:ourPort; false when
// neither table lists it (or cannot be read).
bool ZVLookupPeerUid(uint32_t peerIp, uint16_t peerPort, uint32_t ourIp, uint16_t ourPort, uint32_t* uid);
