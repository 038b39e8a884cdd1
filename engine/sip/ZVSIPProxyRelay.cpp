// Media relay of a proxied call: a pair of the server's UDP switch ports stands between the two
// legs, and the SDP of the offer and of the answer is rewritten to name it. The callee sends to
// the pair's first port, the caller to its second; the switch learns both parties from their
// first datagrams and passes the media across.
#include <cstdio>
#include <cstring>

#include "ZVLog.h"
#include "ZVSDPLines.h"
#include "ZVSIPDestination.h"
#include "ZVSIPElements.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProxyRelay.h"
#include "ZVSIPProxySession.h"
#include "ZVSIPProxySite.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"

namespace ZVSIPAPI {

bool ZVProxyRewriteSDP(sip_msg* message, const char* address, int port)
{
    if (!message || !address || !*address || port <= 0 || port > 65535)
        return false;
    const int audio = sdp_FindMediaLine(*message, "audio");
    if (audio < 0)
        return false;
    char text[16];
    snprintf(text, sizeof(text), "%d", port);
    if (message->PutIE(ZV_IE_SDP_MEDIA_PORT, audio, text) != 0)
        return false;
    // The audio block's own c= wins over the session's, so both name the relay; a session c=
    // is written even when the block had its own, so that no reader falls back to the peer.
    message->PutIE(ZV_IE_SDP_CONNECTION_ADDRESS, 0, address);
    const int own = sdp_ConnectionIndex(*message, audio);
    if (own != 0)
        message->PutIE(ZV_IE_SDP_CONNECTION_ADDRESS, own, address);
    if (message->HasIEValue(ZV_IE_SDP_OWNER_ADDRESS, 0))
        message->PutIE(ZV_IE_SDP_OWNER_ADDRESS, 0, address);
    return true;
}

bool ZVProxyHasSDP(const sip_msg* message)
{
    return message && (message->HasIEValue(ZV_IE_SDP_VERSION, 0) || message->CountIEValues(ZV_IE_SDP_MEDIA_TYPE) > 0);
}

bool ZVProxyMediaOff(const sip_msg* message)
{
    if (!message)
        return false;
    const int audio = sdp_FindMediaLine(*message, "audio");
    if (audio < 0)
        return false;
    const char* port = message->FindIEValue(ZV_IE_SDP_MEDIA_PORT, audio);
    if (port && strcmp(port, "0") == 0)
        return true;
    const char* address = message->FindIEValue(ZV_IE_SDP_CONNECTION_ADDRESS, sdp_ConnectionIndex(*message, audio));
    return address && strcmp(address, "0.0.0.0") == 0;
}

const char* ZVProxyRelayAddress(const char* address, const char* address2)
{
    const char* nearest = address ? ZVFindLocalAddressFor(address) : nullptr;
    const char* nearest2 = address2 ? ZVFindLocalAddressFor(address2) : nullptr;
    return nearest && nearest2 ? nearest : nullptr;
}

namespace {

// The address and port an SDP names for one side of the pair: the local address nearest to the
// reader with the pair's local port when both parties are in our private networks, else the
// public SIP address with the port the pool hands out (the mapped one behind a NAT).
bool RelayEndpoint(CZVSIPServer* server, CZVSIPGroup* group, int index, int side, const char* address,
                   const char* address2, std::string* host, int* port)
{
    uint16_t ports[2] = {0, 0};
    if (!server || !server->GetRelayPorts(index, &ports[0], &ports[1]))
        return false;
    if (const char* nearest = ZVProxyRelayAddress(address, address2)) {
        *host = nearest;
        *port = server->GetRtpStartPort() + 4 * (server->GetChannelCount() + index) + 2 * side;
        return true;
    }
    *host = group ? group->GetPublicAddress() : "";
    *port = ports[side];
    return !host->empty() && *port > 0;
}

}  // namespace

bool CZVSIPProxySite::RecordRoutes(const CZVSIPProxySession* session) const
{
    return m_recordRoute || (session && session->relayIndex >= 0);
}

int CZVSIPProxySite::HoldRelayPair(CZVSIPProxySession* session)
{
    if (!m_server || !session)
        return -1;
    if (session->relayIndex >= 0)
        return session->relayIndex;
    const int index = m_server->TakeRelayPorts(nullptr, nullptr);
    if (index < 0) {
        CZVLogInterface::Log(2, "Proxy session %u: no free relay port pair; media go directly", session->callerConnId);
        return -1;
    }
    session->relayIndex = index;
    session->relayHeld = 1;
    return index;
}

int CZVSIPProxySite::AllocRelayPort(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* request,
                                    const char* address, const char* address2)
{
    if (!m_server || !session || !request || HoldRelayPair(session) < 0)
        return -1;
    std::string host;
    int port = 0;
    if (!RelayEndpoint(m_server, group, session->relayIndex, 0, address, address2, &host, &port) ||
        !ZVProxyRewriteSDP(request, host.c_str(), port)) {
        // Without an offer to rewrite the pair serves nothing: it goes back at once.
        m_server->FreeRelayPorts(session->relayIndex);
        session->relayIndex = -1;
        session->relayHeld = 0;
        return -1;
    }
    CZVLogInterface::Log(4, "Proxy session %u: relay pair %d, offer names %s:%d", session->callerConnId,
                         session->relayIndex, host.c_str(), port);
    return session->relayIndex;
}

int CZVSIPProxySite::RewriteSDPForRelay(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* message,
                                        const char* address, const char* address2)
{
    if (!m_server || !session || !message || session->relayIndex < 0)
        return -1;
    std::string host;
    int port = 0;
    if (!RelayEndpoint(m_server, group, session->relayIndex, 1, address, address2, &host, &port) ||
        !ZVProxyRewriteSDP(message, host.c_str(), port))
        return -1;
    CZVLogInterface::Log(4, "Proxy session %u: relay pair %d, answer names %s:%d", session->callerConnId,
                         session->relayIndex, host.c_str(), port);
    return session->relayIndex;
}

int CZVSIPProxySite::RelaySDPToLeg(CZVSIPGroup* group, CZVSIPProxySession* session, sip_msg* message,
                                   bool towardCallee)
{
    if (!session || !message || session->relayIndex < 0 || !ZVProxyHasSDP(message))
        return 0;
    if (ZVProxyMediaOff(message))
        return 0;
    std::string calleeHost;
    uint16_t calleePort = 0;
    if (session->calleeRequest)
        sip_SplitTarget(session->calleeRequest->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI), &calleeHost, &calleePort);
    const char* caller = session->callerAddress.c_str();
    // The reader of the SDP decides the address it names: the callee reads the pair's first
    // port, the caller its second.
    if (towardCallee) {
        std::string host;
        int port = 0;
        if (!RelayEndpoint(m_server, group, session->relayIndex, 0, calleeHost.c_str(), caller, &host, &port) ||
            !ZVProxyRewriteSDP(message, host.c_str(), port))
            return -1;
        CZVLogInterface::Log(4, "Proxy session %u: relay pair %d, SDP to the callee names %s:%d",
                             session->callerConnId, session->relayIndex, host.c_str(), port);
        return 1;
    }
    return RewriteSDPForRelay(group, session, message, caller, calleeHost.c_str()) < 0 ? -1 : 1;
}

}  // namespace ZVSIPAPI
