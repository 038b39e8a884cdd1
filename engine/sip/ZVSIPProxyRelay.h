// The SDP side of the proxy's media relay (the pair itself is the server's relay pool).
#pragma once

class sip_msg;

namespace ZVSIPAPI {

// Points the first audio m= line of message's SDP at address:port: its port, the session's and
// the block's own c= address and the origin address. false when there is no audio line to
// rewrite or the address or port is no use.
bool ZVProxyRewriteSDP(sip_msg* message, const char* address, int port);
// Whether message carries an SDP body at all (an INVITE without one leaves the offer to the answer).
bool ZVProxyHasSDP(const sip_msg* message);
// An SDP whose audio is put on hold by the old convention (c=0.0.0.0) or refused (port 0): it
// names no place to send media to, so it crosses the relay as it is.
bool ZVProxyMediaOff(const sip_msg* message);
// The local address nearest to address when both address and address2 have one in our private
// networks (the two legs can reach us there); null when either leg is public.
const char* ZVProxyRelayAddress(const char* address, const char* address2);

}  // namespace ZVSIPAPI
