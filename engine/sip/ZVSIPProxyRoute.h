// How a proxy site steers a call: the overrides of a routing answer made of '|' items, and the
// route operations on a request it forwards (its own Route taken off, its Record-Route put on,
// the next hop chosen by the first Route, loose or strict).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class sip_msg;

namespace ZVSIPAPI {

class CZVSIPGroup;

// Overrides of a routing answer such as "To<sip:bob@10.0.0.9>|User<bob>|Password<secret>".
class CZVSIPProxyRoute {
public:
    static constexpr size_t kTextSize = 256;
    static constexpr size_t kCredentialSize = 128;
    static constexpr size_t kAddressSize = 64;

    // Fills the overrides from the items of answer: true when every item fits. A text too long
    // for its field, or a DestPort that is no port, refuses the whole answer (logged): a cut
    // address or password would send the call or its credentials somewhere else.
    bool ParseItems(const char* answer);
    bool HasDestination() const { return destAddress[0] != '\0'; }

    char from[kTextSize] = "";
    char to[kTextSize] = "";  // also the target of the call
    char user[kCredentialSize] = "";
    char password[kCredentialSize] = "";
    int newSession = 0;
    char requestUri[kTextSize] = "";
    char destAddress[kAddressSize] = "";
    int destPort = 0;
    int attempts = 0;  // credential answers made with these overrides
};

// Where the site stands for the route operations: the configured address and port (address ""
// when none is configured), the public SIP address and port, and whether it stays in the path.
struct ZVProxyRouteSettings {
    int recordRoute = 0;
    const char* localAddress = "";
    int localPort = 5060;
    const char* publicAddress = "";
    int publicPort = 5060;
};

// True when the Route value names this proxy: the configured address and port, the public
// address and port, or one of this machine's addresses with the configured port (5060 when the
// Route has none).
bool ZVProxyRouteIsOurs(const char* route, const ZVProxyRouteSettings& settings);
// True when a Contact value names this server: its address and port as the Route check takes
// them, or a name that resolves to one of those addresses with our port.
bool ZVProxyContactIsOurs(const char* contact, const ZVProxyRouteSettings& settings);
// Takes the first Route off when it names this proxy: 1 taken, 0 not.
int ZVProxyProcessRoute(sip_msg* request, const ZVProxyRouteSettings& settings);
// A new call follows only what this proxy decides: every remaining Route (another proxy's, or
// one a caller preloaded to steer us to any host) is dropped and logged. The count dropped.
int ZVProxyDropForeignRoutes(sip_msg* request, uint32_t connId);
// With recordRoute: pushes "<sip:ADDR:PORT;lr>" with our address nearest to host, else the
// configured (else public) address. 1 pushed, 0 not.
int ZVProxyAddRecordRouteTo(sip_msg* request, const char* host, const ZVProxyRouteSettings& settings);
// Pushes "<sip:NEAR:PORT;lr>" for the nearest local address of host; without one, a Via of the
// configured (else public) address. 1 Record-Route, 2 Via, 0 nothing.
int ZVProxyPushRecordRoute(CZVSIPGroup* group, sip_msg* message, const char* host,
                           const ZVProxyRouteSettings& settings);
// With recordRoute and a nearest local address of host, the first Record-Route becomes ours
// for that side. 1 set, 0 not.
int ZVProxyAddRecordRoute(sip_msg* message, const char* host, const ZVProxyRouteSettings& settings);
// The next hop from the first Route: with "lr" the Request-URI stays and the Route leads the
// request there (loose routing); without, the Request-URI goes last into the Route set and the
// first Route's URI becomes the Request-URI (strict routing). 1 loose, 2 strict, 0 no Route,
// -1 refused (no SIP URI in the Route, or no room for the Request-URI).
int ZVProxyApplyRoute(sip_msg* request);
// The address and port of our side written into Via and Record-Route: configured, else public.
const char* ZVProxyOwnAddress(const ZVProxyRouteSettings& settings, int* port);

// Loop detection. The branch of the Via we push on a request we forward ends in a mark of the
// request as it reached us (Request-URI, From with its tag, To, CSeq; a secret of this process
// mixed in). A request that comes back holding a Via with its own mark has passed here unchanged
// before: it loops. One that changed on its way (a new Request-URI, say) spirals and goes on.
std::string ZVProxyBranchFor(const sip_msg* received);
// True when a Via of request carries the mark that request would get from us.
bool ZVProxyLooped(const sip_msg* request);
// The strict route a Route value names, as a Request-URI our parser reads back: a "sip:" or
// "sips:" URI with a host; empty when the value holds none.
std::string ZVProxyStrictRouteURI(const char* route);

}  // namespace ZVSIPAPI
