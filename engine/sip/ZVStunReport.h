// The SIP group's reading of the network in front of its SIP port: the NAT type found through the
// configured STUN servers, the public address of the SIP port, and the User-Agent suffix that
// carries them. The group object holds this record and runs the report when the stack opens.
#pragma once
#include <cstddef>
#include <cstdint>

struct ZVStunNatReport {
    char servers[6][256];   // host[:port]; the first empty one ends the list
    char sipAddress[256];   // the SIP address: local, then public when a server told it
    int sipPort;
    int natType;            // 0 open, 2 4 6 8 behind NAT, 10 firewall, 12 blocked, -1 error
    bool preservesPort;
    bool hairpin;
    bool behindNat;
    char userAgent[512];    // gains "-N%dP%dH%d"
};

// One server: the NAT type with 0x10 for hairpin and 1 for a preserved port, or -1.
int ZVStunDetectNATType(const char* server, const char* localAddress, int sipPort);
// The public address and port of the SIP port through one server; false leaves both as they are.
bool ZVStunGetMappedAddress(const char* server, char* address, size_t addressSize, int* port);
// Walks the servers, fills the record and logs the result.
void ZVStunReportNATType(ZVStunNatReport* report, const char* localAddress, int localPort);
