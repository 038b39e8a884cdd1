/*
 * Finds the uid that owns one end of a TCP connection by scanning the kernel's socket tables line
 * by line. MatchLine reads an entry and has ParseAddress reduce its addresses to IPv4, so both
 * table layouts compare alike. SearchFile feeds it from a file, ZVFindSocketUidInTable from text
 * in memory.
 */
#include "ZVPeerUid.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace {

// Parses "HHHHHHHH" (v4) or 32 hex digits (v6) into an IPv4 address when it is one.
bool ParseAddress(const char* hex, bool v6, uint32_t* ip)
{
    size_t n = strlen(hex);
    unsigned int w[4] = {};
    if (!v6) {
        if (n != 8 || sscanf(hex, "%8x", &w[0]) != 1)
            return false;
        *ip = w[0];
        return true;
    }
    if (n != 32 || sscanf(hex, "%8x%8x%8x%8x", &w[0], &w[1], &w[2], &w[3]) != 4)
        return false;
    // The words are the address's four 32-bit groups as the kernel holds them.
    if (w[0] != 0 || w[1] != 0 || w[2] != htonl(0x0000FFFFu))
        return false;
    *ip = w[3];
    return true;
}

bool MatchLine(const char* line, bool v6, uint32_t localIp, uint16_t localPort, uint32_t remoteIp,
               uint16_t remotePort, uint32_t* uid)
{
    char la[40], ra[40];
    unsigned int lp = 0, rp = 0, state = 0, owner = 0;
    // The table's heading does not yield all six fields and so never matches.
    if (sscanf(line, " %*[^:]: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u", la, &lp, ra, &rp,
               &state, &owner) != 6)
        return false;
    uint32_t l = 0, r = 0;
    // Ports are printed in host order: 1F90 is 8080.
    if (lp != localPort || rp != remotePort || !ParseAddress(la, v6, &l) || !ParseAddress(ra, v6, &r))
        return false;
    if (l != localIp || r != remoteIp)
        return false;
    *uid = owner;
    return true;
}

bool SearchFile(const char* path, bool v6, uint32_t localIp, uint16_t localPort, uint32_t remoteIp,
                uint16_t remotePort, uint32_t* uid)
{
    FILE* f = fopen(path, "re");
    // A table that cannot be opened counts as no match, so the other one is still tried.
    if (!f)
        return false;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof(line), f))
        found = MatchLine(line, v6, localIp, localPort, remoteIp, remotePort, uid);
    fclose(f);
    return found;
}

}  // namespace

bool ZVFindSocketUidInTable(const char* table, bool v6, uint32_t localIp, uint16_t localPort, uint32_t remoteIp,
                            uint16_t remotePort, uint32_t* uid)
{
    if (!table)
        return false;
    const char* p = table;
    while (*p) {
        const char* nl = strchr(p, '\n');
        size_t n = nl ? (size_t)(nl - p) : strlen(p);
        char line[512];
        // A line of 512 bytes or more is skipped whole, not cut.
        if (n < sizeof(line)) {
            memcpy(line, p, n);
            line[n] = 0;
            if (MatchLine(line, v6, localIp, localPort, remoteIp, remotePort, uid))
                return true;
        }
        p += n + (nl ? 1 : 0);
    }
    return false;
}

bool ZVLookupPeerUid(uint32_t peerIp, uint16_t peerPort, uint32_t ourIp, uint16_t ourPort, uint32_t* uid)
{
    // An IPv4 peer may use an IPv6 socket, which is listed in tcp6 alone.
    return SearchFile("/proc/net/tcp", false, peerIp, peerPort, ourIp, ourPort, uid) ||
           SearchFile("/proc/net/tcp6", true, peerIp, peerPort, ourIp, ourPort, uid);
}
