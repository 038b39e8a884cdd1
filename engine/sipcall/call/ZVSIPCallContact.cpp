// Our own Contact of a call and the local SIP and RTP addresses it announces, chosen for the
// remote host it talks to. Outgoing and incoming calls both use them.
#include <cstdio>
#include <cstring>

#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPAccount.h"
#include "ZVSIPAddress.h"
#include "ZVSIPServer.h"
#include "ZVServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"

namespace {

// A stack bound to every interface announces no single address of its own.
bool BindsAllInterfaces(const char* address) { return !address || !*address || strcmp(address, "0.0.0.0") == 0; }

// Any usable address of this host: a public one first, else the first interface.
const char* AnyLocalAddress()
{
    const char* address = ZVSelectLocalIP("");
    return address[0] ? address : ZVGetLocalIPByIndex(0);
}

}  // namespace

void CZVSIPAPICC::FacingLocalAddress(const char* remoteHost, char* host, size_t hostSize, WORD* port)
{
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    const char* stackAddress = server ? server->GetSIPAddress() : "";
    *port = server ? server->GetSIPPort() : 0;
    // A private destination is reached through the interface on its network, whatever public
    // address the stack announces to the rest of the world.
    if (remoteHost && *remoteHost)
        if (const char* near = ZVFindLocalAddressFor(remoteHost)) {
            ZVStrCopyN(host, hostSize, near);
            return;
        }
    ZVStrCopyN(host, hostSize, BindsAllInterfaces(stackAddress) ? AnyLocalAddress() : stackAddress);
}

void CZVSIPAPICC::BuildContact(const char* fromText)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    char host[kHostLen] = "";
    WORD port = 0;
    if (m_manualAddress && m_manualAddress->sipHost[0]) {
        ZVStrCopyN(host, sizeof(host), m_manualAddress->sipHost);
        port = m_manualAddress->sipPort;
    } else {
        ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
        const char* stackAddress = server ? server->GetSIPAddress() : "";
        port = server ? server->GetSIPPort() : 0;
        if (BindsAllInterfaces(stackAddress))
            FacingLocalAddress(m_remoteSIPHost, host, sizeof(host), &port);
        else
            ZVStrCopyN(host, sizeof(host), stackAddress);
    }

    char user[kTextLen] = "";
    if (m_account && m_account->userName[0]) {
        ZVStrCopyN(user, sizeof(user), m_account->userName);
    } else if (fromText && *fromText) {
        char split[kPartyTextLen];
        if (strlen(fromText) < sizeof(split)) {
            ZVStrCopyN(split, sizeof(split), fromText);
            char *fromUser = nullptr, *fromHost = nullptr, *fromPort = nullptr;
            if (sip_ParseURI(split, &fromUser, &fromHost, &fromPort) && fromUser && *fromUser)
                ZVStrCopyN(user, sizeof(user), fromUser);
        }
    }
    // A user that does not fit the Contact whole would name someone else: the channel form
    // stands in for it.
    int n = 0;
    if (user[0])
        n = snprintf(m_ownContact, sizeof(m_ownContact), "<sip:%s@%s:%d>", user, host, (int)port);
    if (!user[0] || n < 0 || (size_t)n >= sizeof(m_ownContact)) {
        const int ch = GetChannelIndex() < 0 ? 0 : GetChannelIndex();
        snprintf(m_ownContact, sizeof(m_ownContact), "<sip:VUVUZUVAZA-CH%d@%s:%d>", ch, host, (int)port);
    }
}

void CZVSIPAPICC::ChooseLocalAddresses(const char* remoteHost)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (m_manualAddress && m_manualAddress->sipHost[0]) {
        SetLocalSIP(m_manualAddress->sipHost, m_manualAddress->sipPort);
    } else {
        char host[kHostLen] = "";
        WORD port = 0;
        FacingLocalAddress(remoteHost, host, sizeof(host), &port);
        SetLocalSIP(host, port);
    }
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "Local SIP Address: %s:%d  Remote SIP host: %s", m_localSIPAddress,
          (int)m_localSIPPort, remoteHost ? remoteHost : "");
    AssignRTPAddresses(ZVSdp_Settings(GetSIPServer()).dynMapRtp != 0);
}
