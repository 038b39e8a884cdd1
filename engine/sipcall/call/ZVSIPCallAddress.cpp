// The addresses and ports a call announces: its local SIP address, the four RTP ports of its
// channel, the real (public) RTP address the SDP names, and the next hop of the in-call
// keep-alive.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZVConfig.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAddress.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPServer.h"
#include "ZVServer.h"
#include "ZVString.h"

namespace {

// Each channel takes four ports from the start of the range: RTP and RTCP of audio and of video.
constexpr int kPortsPerChannel = 4;

}  // namespace

// Makes one address and port serve as the local, the public and the SDP values at once. A public
// address set earlier is overwritten here, so SetRealRTPAddress has to come after this call to
// take effect. A null address is stored as empty text.
void CZVSIPAPICC::SetLocalRTP(const char* address, WORD port)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ZVStrCopyN(m_localRTPAddress, sizeof(m_localRTPAddress), address ? address : "");
    ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), m_localRTPAddress);
    m_localRTPPort = m_publicRTPPort = port;
    // Video RTP sits two above audio RTP, leaving the port between for audio RTCP: 28400 gives
    // 28402. Port 0 means no media and must stay 0 for video too, not become 2.
    m_localVideoPort = m_realVideoPort = port ? (WORD)(port + 2) : 0;
    ZVStrCopyN(m_sdpConnectionAddress, sizeof(m_sdpConnectionAddress), m_localRTPAddress);
    ZVStrCopyN(m_sdpOriginAddress, sizeof(m_sdpOriginAddress), m_localRTPAddress);
    m_sdpMediaPort = port;
}

// Changes only what the peer is told: the local address and ports stay, and so does the SDP origin
// address. Null or empty text leaves the earlier public address in force.
void CZVSIPAPICC::SetRealRTPAddress(const char* address)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!address || !*address)
        return;
    ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), address);
    // The public ports fall back to the local ones, which drops a mapped port that
    // AssignRTPAddresses may have stored.
    m_publicRTPPort = m_localRTPPort;
    m_realVideoPort = m_localVideoPort;
    ZVStrCopyN(m_sdpConnectionAddress, sizeof(m_sdpConnectionAddress), m_publicRTPAddress);
    m_sdpMediaPort = m_publicRTPPort;
    Log(4, "Local RTP Address: %s:%d  Real RTP Address: %s:%d", m_localRTPAddress, (int)m_localRTPPort,
        m_publicRTPAddress, (int)m_publicRTPPort);
}

// Takes no lock itself: SetLocalAddress calls it with the channel mutex held, and after
// SetLocalSIP, because m_localSIPAddress is the starting value for both RTP addresses. Later steps
// override earlier ones, the manual address last.
void CZVSIPAPICC::AssignRTPAddresses(bool dynMap)
{
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    ZVSIPAPI::CZVSIPGroup* group = server ? server->GetGroup() : nullptr;
    const int ch = GetChannelIndex() < 0 ? 0 : GetChannelIndex();
    const char* stackAddress = server ? server->GetSIPAddress() : "";
    ZVStrCopyN(m_localRTPAddress, sizeof(m_localRTPAddress), m_localSIPAddress);
    ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), m_localSIPAddress);

    // All four ports inside the configured range and below 65536, or none: a port number that
    // wrapped would name another channel's (or the SIP) port.
    const int first = server ? server->GetRtpStartPort() : 28400;
    const int last = server ? server->GetRtpEndPort() : 30000;
    // With a range of 28400 to 30000, channel 3 gets 28412 to 28415. Channel 399 is the last that
    // fits (29996 to 29999); channel 400 would end at 30003 and gets port 0.
    const long base = (long)first + (long)kPortsPerChannel * ch;
    const long top = base + kPortsPerChannel - 1;
    WORD rtpPort = 0;
    if (base > 0 && top <= last && top <= 65535)
        rtpPort = (WORD)base;
    else
        Log(1, "No RTP ports for CH%d: %ld-%ld lie outside zvsrv.sip.rtpstartrange %d - rtpendrange %d; its calls carry no media",
            ch, base, top, first, last);
    m_localRTPPort = m_publicRTPPort = rtpPort;
    m_localVideoPort = m_realVideoPort = rtpPort ? (WORD)(rtpPort + 2) : 0;

    const char* publicRtp = CZVCfgInterface::GetString("zvsrv.sip.public.ip.in.rtp", "");
    // A configured public address, unless it is "0", wins over the STUN lookup, and the public
    // port then stays equal to the local one.
    if (publicRtp[0] && strcmp(publicRtp, "0") != 0) {
        ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), publicRtp);
    } else {
        const int nat = group ? group->GetNatType() : -1;
        if (dynMap && group && !group->GetUseNatAddress() && nat >= 0 && nat <= 8 && rtpPort) {
            char mapped[kHostLen];
            ZVStrCopyN(mapped, sizeof(mapped), m_localSIPAddress);
            int mappedPort = rtpPort;
            // mappedPort goes in as the local audio port and comes back as the mapped one. The
            // result counts only when host and port are both usable; otherwise the public address
            // and port keep their local values.
            if (group->GetStunServer(0, mapped, sizeof(mapped), &mappedPort) == 1 && mapped[0] && mappedPort > 0 &&
                mappedPort <= 65535) {
                ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), mapped);
                m_publicRTPPort = (WORD)mappedPort;
            }
        }
        // Reached with an empty address only when the SIP address was empty and no mapping
        // replaced it.
        if (!m_publicRTPAddress[0])
            ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), ZVSelectLocalIP(""));
        if (!m_publicRTPAddress[0])
            ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), ZVGetLocalIPByIndex(0));
    }
    // The manual address replaces both RTP addresses and the ports worked out above, even where
    // the range check had left them at 0.
    if (m_manualAddress && m_manualAddress->rtpHost[0]) {
        ZVStrCopyN(m_localRTPAddress, sizeof(m_localRTPAddress), m_manualAddress->rtpHost);
        ZVStrCopyN(m_publicRTPAddress, sizeof(m_publicRTPAddress), m_manualAddress->rtpHost);
        m_localRTPPort = m_publicRTPPort = m_manualAddress->rtpPort;
        m_localVideoPort = m_realVideoPort = m_localRTPPort ? (WORD)(m_localRTPPort + 2) : 0;
    }
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Local RTP Address: %s:%d  Real RTP Address: %s:%d", m_localRTPAddress,
          (int)m_localRTPPort, m_publicRTPAddress, (int)m_publicRTPPort);
    // Copied only now, after every override, so that the SDP announces the final public address
    // and port.
    ZVStrCopyN(m_sdpConnectionAddress, sizeof(m_sdpConnectionAddress), m_publicRTPAddress);
    m_sdpMediaPort = m_publicRTPPort;
    ZVStrCopyN(m_sdpOriginAddress, sizeof(m_sdpOriginAddress), stackAddress[0] ? stackAddress : m_publicRTPAddress);
}

// The SIP address is set before the RTP addresses that are derived from it. The result is 1 even
// when the channel got no RTP ports.
int CZVSIPAPICC::SetLocalAddress()
{
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    {
        ZVAPI::CMutexLock lock(GetChannelMutex());
        const int ch = GetChannelIndex() < 0 ? 0 : GetChannelIndex();
        const char* stackAddress = server ? server->GetSIPAddress() : "";
        const int stackPort = server ? server->GetSIPPort() : 0;
        if (m_manualAddress)
            SetLocalSIP(m_manualAddress->sipHost, m_manualAddress->sipPort);
        else
            SetLocalSIP(stackAddress, (WORD)stackPort);
        snprintf(m_ownContact, sizeof(m_ownContact), "<sip:VUVUZUVAZA-CH%d@%s:%d>", ch, stackAddress, stackPort);
        LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Local SIP Address: %s:%d  Real SIP Address: %s:%d", m_localSIPAddress,
              (int)m_localSIPPort, stackAddress, stackPort);
        AssignRTPAddresses(true);
    }
    // The block above has ended, so this function no longer holds its lock here, and the addresses
    // and ports are already in place.
    SetInService();
    m_timerCreated = CreateTimer();
    return 1;
}

// The first route entry decides, and the remote SIP address is used only without a usable one.
// When neither gives a hop, the result is false with an empty host and port 0.
bool CZVSIPAPICC::GetNextHop(char* host, size_t hostSize, WORD* port)
{
    if (!host || hostSize == 0 || !port)
        return false;
    ZVAPI::CMutexLock lock(GetChannelMutex());
    host[0] = '\0';
    *port = 0;
    if (const char* route = GetRoute(0)) {
        // The parser works on a local copy, and the host is copied out before that buffer goes out
        // of scope.
        char split[kTextLen];
        ZVStrCopyN(split, sizeof(split), route);
        char *user = nullptr, *routeHost = nullptr, *routePort = nullptr;
        if (sip_ParseURI(split, &user, &routeHost, &routePort) && routeHost && *routeHost) {
            // A port that is missing, not numeric or out of range becomes 5060, the SIP default;
            // "70000" does too.
            const int p = routePort ? atoi(routePort) : 0;
            ZVStrCopyN(host, hostSize, routeHost);
            *port = (WORD)(p > 0 && p <= 65535 ? p : 5060);
            return true;
        }
    }
    // Also reached when the route does not parse or names no host. Here port 0 means no hop and is
    // not replaced by 5060.
    if (!m_remoteSIPHost[0] || m_remoteSIPPort == 0)
        return false;
    ZVStrCopyN(host, hostSize, m_remoteSIPHost);
    *port = m_remoteSIPPort;
    return true;
}
