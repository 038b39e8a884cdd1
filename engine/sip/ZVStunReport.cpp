/*
 * Turns STUN probes of the network in front of the SIP port into a NAT type, a public address and
 * a User-Agent suffix. The report probes the servers until one gives a usable type, asks that same
 * server for the public address, and falls back to an interface address when none is known. The
 * NAT type and its two flags travel between the functions packed into one int. Addresses are in
 * host order inside stun_Endpoint and in network order at the conversion helpers, hence the ntohl
 * and htonl calls.
 */
#include "ZVStunReport.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "ZVAddress.h"
#include "ZVLog.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "ZVStun.h"

namespace {

// Zero, negative and above 65535 all become 5060, so the later casts to uint16_t cannot wrap:
// 70000 gives 5060, not 4464.
int PortOrDefault(int port) { return port > 0 && port <= 65535 ? port : 5060; }

// Removes a "-N<n>P<0|1>H<0|1>" suffix of an earlier run, so that each run leaves one.
void DropNatSuffix(char* text)
{
    char* at = strrchr(text, '-');
    if (!at || at[1] != 'N')
        return;
    const char* p = at + 2;
    if (*p == '-')
        p++;
    if (*p < '0' || *p > '9')
        return;
    while (*p >= '0' && *p <= '9')
        p++;
    // The match has to reach the end of the string: "Agent-N6P1H0" is cut to "Agent", while
    // "Agent-N6P1H0 beta" is kept whole.
    if (p[0] == 'P' && (p[1] == '0' || p[1] == '1') && p[2] == 'H' && (p[3] == '0' || p[3] == '1') && p[4] == '\0')
        *at = '\0';
}

}  // namespace

int ZVStunDetectNATType(const char* server, const char* localAddress, int sipPort)
{
    // Stays zero when localAddress is null, empty or not parsed as IPv4.
    stun_Endpoint iface{};
    if (localAddress && *localAddress) {
        uint32_t network = 0;
        if (ZVParseIPv4(localAddress, &network))
            iface.address = ntohl(network);
    }
    stun_Endpoint endpoint{};
    if (!stun_ParseServerName(server, &endpoint))
        return -1;
    bool preserves = false, hairpin = false;
    int result = stun_NatType(endpoint, true, &preserves, &hairpin, (uint16_t)PortOrDefault(sipPort), &iface);
    int value;
    switch (result) {
    case ZV_STUN_NAT_OPEN: value = 0; break;
    case ZV_STUN_NAT_BLOCKED: value = 12; break;
    case ZV_STUN_NAT_INDEPENDENT_FILTER: value = 2; break;
    case ZV_STUN_NAT_ADDRESS_FILTER: value = 4; break;
    case ZV_STUN_NAT_PORT_FILTER: value = 6; break;
    case ZV_STUN_NAT_DEPENDENT_MAPPING: value = 8; break;
    case ZV_STUN_NAT_FIREWALL: value = 10; break;
    default: return -1;
    }
    // The base values are even and below 16, which leaves bits 0 and 4 free for the flags: a port
    // filter with hairpin and a preserved port is 6 + 16 + 1 = 23, and the report's mask ~0x11
    // gives 6 back.
    return value + (hairpin ? 0x10 : 0) + (preserves ? 1 : 0);
}

// Both address and *port are read before they are written: the local side on entry, the mapped
// side on success. So address must be a terminated string even when empty.
bool ZVStunGetMappedAddress(const char* server, char* address, size_t addressSize, int* port)
{
    stun_Endpoint endpoint{};
    if (!address || !port || !stun_ParseServerName(server, &endpoint))
        return false;
    stun_Endpoint iface{};
    uint32_t network = 0;
    if (*address && ZVParseIPv4(address, &network))
        iface.address = ntohl(network);
    stun_Endpoint mapped{};
    SOCKET s = stun_Binding(endpoint, &mapped, (uint16_t)PortOrDefault(*port), &iface, false);
    if (s == INVALID_SOCKET)
        return false;
    ZVSockClose(s);
    ZVStrCopyN(address, addressSize, ZVInetNtoa(htonl(mapped.address)));
    *port = mapped.port;
    return true;
}

void ZVStunReportNATType(ZVStunNatReport* r, const char* localAddress, int localPort)
{
    if (!r)
        return;
    bool any = false;
    for (int i = 0; i < 6; i++) {
        r->servers[i][sizeof(r->servers[i]) - 1] = '\0';
        if (r->servers[i][0]) {
            CZVLogInterface::Log(4, "STUN Server[%d]:%s", i, r->servers[i]);
            any = true;
        }
    }
    if (!any)
        CZVLogInterface::Log(4, "NO STUN Server is set");
    // Goes in before the probes because they and the address query read the local address from the
    // record.
    ZVStrCopyN(r->sipAddress, sizeof(r->sipAddress), localAddress ? localAddress : "");
    r->sipPort = PortOrDefault(localPort);

    // With the first slot empty the loop never runs: result stays 0, which is reported as open,
    // and answering stays -1, which skips the address query.
    int result = 0;
    int answering = -1;
    for (int i = 0; i < 6 && r->servers[i][0]; i++) {
        result = ZVStunDetectNATType(r->servers[i], r->sipAddress, r->sipPort);
        // An error or a blocked result moves on to the next server. With 12 from server 0 and 7
        // from server 1, the walk stops at 1 with type 6 and a preserved port.
        if (result != -1 && result != 12) {
            answering = i;
            break;
        }
    }
    r->preservesPort = false;
    r->hairpin = false;
    // -1 has every bit set, so unpacking it would raise both flags and turn the error into -18.
    if (result != -1) {
        r->hairpin = (result & 0x10) != 0;
        r->preservesPort = (result & 1) != 0;
        result &= ~0x11;
    }
    r->natType = result;
    const char* kind = nullptr;
    switch (result) {
    case 0:
        CZVLogInterface::Log(4, "Open");
        r->behindNat = false;
        break;
    case 2: kind = "Independent Mapping, Independent Filter"; break;
    case 4: kind = "Independedt Mapping, Address Dependendent Filter"; break;
    case 6: kind = "Indepndent Mapping, Port Dependent Filter"; break;
    case 8: kind = "Dependent Mapping"; break;
    case 10: CZVLogInterface::Log(4, "Firewall"); break;
    case 12: CZVLogInterface::Log(4, "Blocked or could not reach STUN server"); break;
    default: CZVLogInterface::Log(1, "Some stun error detetecting NAT type!"); break;
    }
    if (kind) {
        CZVLogInterface::Log(4, "%s", kind);
        CZVLogInterface::Log(4, r->preservesPort ? ", preserves ports" : ", random port");
        CZVLogInterface::Log(4, r->hairpin ? ", will hairpin" : ", no hairpin");
        r->behindNat = true;
    }
    // Open and the four NAT types qualify, 10 and 12 do not. A failed query leaves the local
    // address and port in place.
    if (answering >= 0 && result >= 0 && result <= 8 && result % 2 == 0)
        ZVStunGetMappedAddress(r->servers[answering], r->sipAddress, sizeof(r->sipAddress), &r->sipPort);
    if (!r->sipAddress[0]) {
        const char* chosen = nullptr;
        for (int i = 0; i < ZVGetLocalAddressCount() && !chosen; i++)
            if (!ZVIsPrivateAddress(ZVGetLocalAddress(i)))
                chosen = ZVGetLocalAddress(i);
        if (!chosen && ZVGetLocalAddressCount() > 0)
            chosen = ZVGetLocalAddress(0);
        ZVStrCopyN(r->sipAddress, sizeof(r->sipAddress), chosen ? chosen : "");
    }
    CZVLogInterface::Log(4, "Detected real SIP ip:%s, port:%d.", r->sipAddress, r->sipPort);

    r->userAgent[sizeof(r->userAgent) - 1] = '\0';
    DropNatSuffix(r->userAgent);
    char suffix[48];
    snprintf(suffix, sizeof(suffix), "-N%dP%dH%d", r->natType, r->preservesPort ? 1 : 0, r->hairpin ? 1 : 0);
    // At most 511, as the terminator was forced above, so the size left for the suffix is at least
    // 1.
    size_t used = strlen(r->userAgent);
    ZVStrCopyN(r->userAgent + used, sizeof(r->userAgent) - used, suffix);
}
