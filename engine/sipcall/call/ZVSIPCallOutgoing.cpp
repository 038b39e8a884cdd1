// How a call is placed: MakeCall and MakeCallEx with the account, From, To, Contact, request URI and
// next hop of the INVITE; the headers our requests carry beyond the common ones; and the answers to
// the INVITE: 100, 180, 183 (early media) and 200 with its ACK.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVAddress.h"
#include "ZVCallState.h"
#include "ZVChannel.h"
#include "ZVCodec.h"
#include "ZVConfig.h"
#include "ZVNameCache.h"
#include "ZVSIPAPICC.h"
#include "ZVSIPAPICCSdpParts.h"
#include "ZVSIPAccount.h"
#include "ZVSIPAddress.h"
#include "ZVSIPDestination.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPServer.h"
#include "ZVServer.h"
#include "ZVString.h"

namespace {

// The user of a From when the caller gives none.
constexpr const char* kAnonymousUser = "VUVUZUVAZA";
// How long an action on the linked channel's call waits for that call's mutex: two calls that
// act on each other at once must not wait for each other for ever.
constexpr int kPeerLockMs = 200;

// The parts of a SIP URI or name-addr: user, host and port (5060 when the text has none).
struct Party {
    // A text that fills the whole array does not fit: one byte is kept for the terminator, and
    // SplitParty refuses a longer user or host instead of cutting it.
    char user[CZVSIPAPICC::kTextLen] = "";
    char host[CZVSIPAPICC::kHostLen] = "";
    WORD port = 5060;
};

// Splits text into party; false (logged) for a text too long to read whole or a port outside
// 1-65535. A text without a host is split all the same (host empty).
bool SplitParty(CZVSIPAPICC& cc, const char* what, const char* text, Party* party)
{
    // The parser takes writable text, so it works on this local copy. The parts it finds are
    // copied into party before the buffer goes out of scope.
    char split[CZVSIPAPICC::kPartyTextLen];
    if (strlen(text) >= sizeof(split)) {
        cc.LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "The %s text (%zu bytes) is too long; no call is made", what, strlen(text));
        return false;
    }
    ZVStrCopyN(split, sizeof(split), text);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    sip_ParseURI(split, &user, &host, &port);
    // A cut user or host would name somebody else, so an overlong one ends the attempt. Either
    // part may be null when the text lacks it.
    if ((user && strlen(user) >= sizeof(party->user)) || (host && strlen(host) >= sizeof(party->host))) {
        cc.LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "The %s text names a user or host too long to keep: %s", what, text);
        return false;
    }
    if (port && *port) {
        // At most five digits reach strtol, so the number cannot overflow. "5080" gives 5080,
        // while "070000" (six digits) and "50x" give 0 and are refused below with the real
        // out-of-range values such as 70000 or 0.
        const long n = sip_IsAllDigits(port) && strlen(port) <= 5 ? strtol(port, nullptr, 10) : 0;
        if (n < 1 || n > 65535) {
            cc.LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "The %s text has port [%s], outside 1-65535; no call is made", what,
                     port);
            return false;
        }
        // Written only for a text that names a port; otherwise party keeps the 5060 it was created
        // with.
        party->port = (WORD)n;
    }
    ZVStrCopyN(party->user, sizeof(party->user), user ? user : "");
    ZVStrCopyN(party->host, sizeof(party->host), host ? host : "");
    return true;
}

// A display name between double quotes, its quotes and backslashes escaped (RFC 3261
// quoted-string).
std::string QuotedDisplayName(const char* name)
{
    std::string out = "\"";
    for (const char* p = name; *p; p++) {
        // The name a"b becomes "a\"b" with its outer quotes. Without the backslash the name would
        // end at its own quote and the rest would be read as part of the address.
        if (*p == '"' || *p == '\\')
            out += '\\';
        // A line break inside the name would end the From header early, so CR and LF are dropped,
        // not escaped.
        if (*p != '\r' && *p != '\n')
            out += *p;
    }
    return out + "\"";
}

// Strictly less, because the char array the text goes into also needs its terminator: 255
// characters fit an array of 256, 256 do not.
bool Fits(const std::string& text, size_t size) { return text.size() < size; }

// The call of a linked channel (proxy pairing), its mutex taken for the scope when it could be.
class CLinkedCall {
public:
    // The object stays empty for a negative channel, a missing server or channel, a channel whose
    // call control is of another class, and a mutex not obtained in time. Callers therefore treat
    // the linked call as optional and go on without it.
    explicit CLinkedCall(int channel)
    {
        CZVServer* server = channel >= 0 ? ZVGetServer() : nullptr;
        CZVChannel* ch = server ? server->GetChannelByIndex(channel) : nullptr;
        auto* cc = ch ? dynamic_cast<CZVSIPAPICC*>(ch->GetCallControl()) : nullptr;
        // m_cc is set only once the lock is held, so the destructor releases just what was taken.
        if (cc && cc->GetChannelMutex() && cc->GetChannelMutex()->Lock(kPeerLockMs))
            m_cc = cc;
        else if (cc)
            cc->Log(2, "Linked call busy: CH%d is left alone this time", channel);
    }
    ~CLinkedCall()
    {
        if (m_cc)
            m_cc->GetChannelMutex()->Unlock();
    }
    // A copy would unlock the same mutex a second time when it is destroyed.
    CLinkedCall(const CLinkedCall&) = delete;
    CLinkedCall& operator=(const CLinkedCall&) = delete;
    // Gives null when the call was not taken, so each use tests the object first.
    CZVSIPAPICC* operator->() const { return m_cc; }
    explicit operator bool() const { return m_cc != nullptr; }

private:
    CZVSIPAPICC* m_cc = nullptr;
};

}  // namespace

// --- placing the call ---

int CZVSIPAPICC::MakeCall(const char* caller, const char* callee)
{
    // MakeSIPCall locks this same mutex again further down, so it has to admit a thread that
    // already holds it.
    ZVAPI::CMutexLock lock(GetChannelMutex());
    if (!caller || !callee)
        return 0;
    Party from, to;
    // Both texts are checked before any member is written, so a call refused here leaves the
    // channel's stored texts as they were.
    if (!SplitParty(*this, "callee", callee, &to) || !SplitParty(*this, "caller", caller, &from))
        return 0;
    if (!to.host[0]) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "The callee [%s] names no host; no call is made", callee);
        return 0;
    }
    // A channel may be reserved for a call before the call is placed, so that status is accepted
    // beside idle. In any other status a call is under way and its state must not be overwritten.
    const int status = GetCallStatus();
    if (status != ZV_CALL_IDLE && status != ZV_CALL_RESERVED) {
        Log(1, "trying to make a call on a non-idle or reserved channel! %d", status);
        return 0;
    }
    // Both texts may be the ones a remake passes back in: copied before they are written over.
    const std::string calleeText = callee, callerText = caller;
    SetDialogParties(callerText.c_str(), calleeText.c_str());
    SetCaller(callerText.c_str());
    SetCallee(calleeText.c_str());
    // An earlier MakeCallEx may have left a next hop behind. ResolveInviteHop prefers a stored one
    // to the proxy settings, so it would send this call to the old place.
    SetDestinationHost("");
    m_nextHopHost[0] = '\0';
    m_nextHopPort = 0;
    // The replacement user reaches the From only when the caller text was empty; otherwise the
    // text stored above is used as it stands.
    return MakeSIPCall(from.user[0] ? from.user : kAnonymousUser, from.host, from.port, to.user, to.host, to.port);
}

// Takes the lock and passes everything on. The result is 1 once the INVITE is sent or waits for a
// name lookup, and 0 for a refused call.
int CZVSIPAPICC::MakeCallEx(const char* caller, const char* callee, const char* uri, const char* contact,
                            const char* authName, const char* authPassword, const char* destIP, int destPort)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    return MakeSIPCallEx(caller, callee, uri, contact, authName, authPassword, destIP, destPort);
}

// Gives the call its connection ID and local addresses. The remote host must be set first, since
// the local addresses are chosen for it. Both callers come here only after their texts have passed
// the checks, so a call refused by those takes no ID from the group.
bool CZVSIPAPICC::TakeConnectionId(ZVSIPAPI::CZVSIPGroup* group)
{
    uint32_t connId = 0;
    if (!group || group->NextConnectionId(&connId) != 0) {
        Log(1, "Error: Failed to GetConnectionId!");
        return false;
    }
    SetCallID((int)connId);
    ChooseLocalAddresses(m_remoteSIPHost);
    return true;
}

// Builds what PlaceInvite needs from separate user, host and port values. It picks the account,
// uses the stored From and To or composes them when empty, then derives the Contact, the request
// URI and the next hop, in that order because each step reads what the earlier ones stored.
int CZVSIPAPICC::MakeSIPCall(const char* fromUser, const char* fromHost, WORD fromPort, const char* toUser,
                             const char* toHost, WORD toPort)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    (void)fromPort;
    // Records which of the two ways placed the call; MakeSIPCallEx writes 0 here.
    m_simpleCall = 1;
    const int status = GetCallStatus();
    if (status != ZV_CALL_IDLE && status != ZV_CALL_RESERVED) {
        Log(1, "trying to make a call on a non-idle or reserved channel! %d", status);
        return 0;
    }
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    // Set before the account search and the default To, which both read m_remoteSIPHost.
    SetRemoteSIP(toHost, toPort);
    SetDefaultCodecParams();

    // The account: by the From's host and user, else by the host called.
    m_profile.reset();
    // m_account points into m_profile, so it is cleared together with it and never outlives the
    // object just released.
    m_account = nullptr;
    ZVSIPAPI::zv_sip_user_reg_profile* found = nullptr;
    if (server && fromHost && *fromHost)
        found = server->FindUserRegProfileByDomain(fromHost, fromUser, 0);
    // The second search passes no user: any account matching the called host will do when the From
    // leads to none.
    if (server && !found)
        found = server->FindUserRegProfileByDomain(m_remoteSIPHost, "", 0);
    if (found) {
        m_profile = std::make_unique<ZVSIPAPI::zv_sip_user_reg_profile>();
        // The call works on its own copy, so m_account does not point into the server's list of
        // accounts.
        m_profile->CopyAccount(*found);
        m_profile->expiry = found->expiry;
        m_account = m_profile.get();
        Log(3, "Using user profile: %s,%s,%s,%s,%d", m_account->displayName, m_account->userName, m_account->domain,
            m_account->proxy, m_account->expiry);
    }

    const char* stackAddress = server ? server->GetSIPAddress() : "";
    const int stackPort = server ? server->GetSIPPort() : 0;
    // A From already stored, such as the caller text from MakeCall, wins over one composed from
    // the account or the stack's address.
    std::string from = m_fromText;
    if (from.empty()) {
        // Room for any account's texts: a From that does not fit the dialog is refused below.
        char text[4 * kPartyTextLen];
        if (!m_account) {
            if (fromUser && *fromUser)
                snprintf(text, sizeof(text), "<sip:%s@%s:%d>", fromUser, stackAddress, stackPort);
            else
                snprintf(text, sizeof(text), "<sip:%s:%d>", stackAddress, stackPort);
            from = text;
        } else {
            // With display name Desk 1, user 100 and domain pbx the result is "Desk
            // 1"<sip:100@pbx>. An account without a display name gives just the part in angle
            // brackets.
            from = m_account->displayName[0] ? QuotedDisplayName(m_account->displayName) : "";
            const char* user = m_account->userName;
            const char* domain = m_account->domain;
            // A domain is written without a port. The stack's own address takes its place when the
            // account has none, and then the stack's port goes with it.
            if (user[0] && domain[0])
                snprintf(text, sizeof(text), "<sip:%s@%s>", user, domain);
            else if (user[0])
                snprintf(text, sizeof(text), "<sip:%s@%s:%d>", user, stackAddress, stackPort);
            else if (domain[0])
                snprintf(text, sizeof(text), "<sip:%s>", domain);
            else
                snprintf(text, sizeof(text), "<sip:%s:%d>", stackAddress, stackPort);
            from += text;
        }
    }
    std::string to = m_toText;
    if (to.empty()) {
        char text[4 * kPartyTextLen];
        if (toUser && *toUser)
            snprintf(text, sizeof(text), "<sip:%s@%s:%d>", toUser, m_remoteSIPHost, (int)m_remoteSIPPort);
        else
            snprintf(text, sizeof(text), "<sip:%s:%d>", m_remoteSIPHost, (int)m_remoteSIPPort);
        to = text;
    }
    // The To is held to the size of m_remoteContact because it is copied there below. Refusing is
    // better than sending a shortened address, which could reach another party.
    if (!Fits(from, kPartyTextLen) || !Fits(to, sizeof(m_remoteContact))) {
        Log(1, "From or To of the call too long to send whole; no call is made");
        return 0;
    }
    SetDialogParties(from.c_str(), to.c_str());
    SetCaller(from.c_str());
    SetCallee(to.c_str());
    // Must follow SetDialogParties: the Contact is built from the From that was just stored.
    BuildContact(m_fromText);
    // Until an answer brings a Contact of its own, the To serves as the peer's target. It has to
    // be in place before the request URI is asked for.
    ZVStrCopyN(m_remoteContact, sizeof(m_remoteContact), m_toText);
    char uri[kTextLen];
    if (!GetInDialogURI(uri, sizeof(uri))) {
        Log(1, "The To [%s] gives no request URI; no call is made", m_toText);
        return 0;
    }

    if (!TakeConnectionId(group))
        return 0;

    // Only these two settings concern the event payload number; OnConnected makes the same test
    // before it reads the number from the answer.
    const int dtmfMethod = ZVSdp_Settings(server).dtmfMethod;
    if ((dtmfMethod == 2 || dtmfMethod == 3) && m_pairedChannel >= 0) {
        // Telephone events keep the number the linked call's peer uses for them.
        CLinkedCall peer(m_pairedChannel);
        // A linked call still being offered has its number in the INVITE it received; a connected
        // one already has it stored, and a negative value there means none. In other states, or
        // when the linked call is busy, this call's number is left alone.
        if (peer && peer->GetCallStatus() == ZV_CALL_OFFERED && peer->GetInvite())
            SetDTMFPayload(peer->GetTelephoneEventPayload(peer->GetInvite()));
        else if (peer && peer->GetCallStatus() == ZV_CALL_CONNECTED && peer->GetDTMFPayload() >= 0)
            SetDTMFPayload(peer->GetDTMFPayload());
    }

    char hop[kHostLen];
    WORD hopPort = 0;
    // Resolved after the To and the request URI are built. Taking a proxy overwrites
    // m_remoteSIPHost, and a To composed afterwards would name the proxy instead of the callee.
    ResolveInviteHop(m_account != nullptr, hop, sizeof(hop), &hopPort);
    return PlaceInvite(uri, hop, hopPort, std::string("Calling ") + toHost + " ...");
}

// The fuller way to place a call: From and To are used as given, and the caller may also fix the
// request URI, Contact, next hop and credentials. Every argument is checked before the first
// member is written, then stored, and the rest runs as in MakeSIPCall.
int CZVSIPAPICC::MakeSIPCallEx(const char* from, const char* to, const char* uri, const char* contact,
                               const char* authName, const char* authPassword, const char* destIP, int destPort)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    m_simpleCall = 0;
    if (!from || !*from) {
        Log(1, "CZVSIPAPICC::MakeSIPCallEx From string is null.");
        return 0;
    }
    if (!to || !*to) {
        Log(1, "CZVSIPAPICC::MakeSIPCallEx To string is null.");
        return 0;
    }
    const int status = GetCallStatus();
    if (status != ZV_CALL_IDLE && status != ZV_CALL_RESERVED) {
        Log(1, "trying to make a call on a non-idle or reserved channel! %d", status);
        return 0;
    }
    const bool haveURI = uri && *uri, haveHop = destIP && *destIP;
    const bool haveContact = contact && *contact;
    if (haveHop && (destPort < 0 || destPort > 65535)) {
        Log(1, "CZVSIPAPICC::MakeSIPCallEx next-hop port %d is outside 1-65535; no call is made", destPort);
        return 0;
    }
    // Each text is measured against the member that will hold it, since ZVStrCopyN would otherwise
    // cut it. Null is allowed for the optional ones and is stored as empty.
    if (strlen(from) >= kPartyTextLen || strlen(to) >= sizeof(m_remoteContact) ||
        (haveURI && strlen(uri) >= sizeof(m_exURI)) || (haveContact && strlen(contact) >= sizeof(m_ownContact)) ||
        (haveHop && strlen(destIP) >= sizeof(m_nextHopHost)) || (authName && strlen(authName) >= sizeof(m_exAuthName)) ||
        (authPassword && strlen(authPassword) >= sizeof(m_exAuthPassword))) {
        Log(1, "CZVSIPAPICC::MakeSIPCallEx: a text is too long to send whole; no call is made");
        return 0;
    }
    // The remote target: the URI when given, else the To.
    Party target;
    // The URI decides where the call goes even when the To names another host, so it is the one
    // that must split and have a host.
    if (!SplitParty(*this, "remote SIP address", haveURI ? uri : to, &target))
        return 0;
    if (!target.host[0]) {
        Log(1, "CZVSIPAPICC::MakeSIPCallEx remote sip address string is null.");
        return 0;
    }
    // Copies first: a remake passes the stored texts back in.
    const std::string fromText = from, toText = to, uriText = haveURI ? uri : "", contactText = haveContact ? contact : "",
                      hopText = haveHop ? destIP : "", authText = authName ? authName : "",
                      passwordText = authPassword ? authPassword : "";
    SetDialogParties(fromText.c_str(), toText.c_str());
    SetCaller(fromText.c_str());
    SetCallee(toText.c_str());
    ZVStrCopyN(m_nextHopHost, sizeof(m_nextHopHost), hopText.c_str());
    // A next hop given with port 0 gets 5060. Without a next hop the port is stored as 0.
    m_nextHopPort = haveHop ? (WORD)(destPort ? destPort : 5060) : 0;
    SetDestinationHost(hopText.c_str());
    ZVStrCopyN(m_exURI, sizeof(m_exURI), uriText.c_str());
    ZVStrCopyN(m_exContact, sizeof(m_exContact), contactText.c_str());
    ZVStrCopyN(m_exAuthName, sizeof(m_exAuthName), authText.c_str());
    ZVStrCopyN(m_exAuthPassword, sizeof(m_exAuthPassword), passwordText.c_str());
    // The given URI becomes the peer's target, so the request URI follows it while the To header
    // keeps its own text.
    ZVStrCopyN(m_remoteContact, sizeof(m_remoteContact), haveURI ? m_exURI : m_toText);
    SetRemoteSIP(target.host, target.port);
    SetDefaultCodecParams();

    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    ZVSIPAPI::CZVSIPGroup* group = GetGroup();
    m_profile.reset();
    m_account = nullptr;
    // A given URI or next hop already settles where the call goes, so no account is searched for
    // and only the credentials passed in can apply.
    if (server && !haveURI && !haveHop) {
        Party fromParty;
        ZVSIPAPI::zv_sip_user_reg_profile* found = nullptr;
        // A From that cannot be split does not end the call here; the search simply goes on with
        // the called host.
        if (SplitParty(*this, "From", m_fromText, &fromParty) && fromParty.host[0])
            found = server->FindUserRegProfileByDomain(fromParty.host, fromParty.user, 0);
        if (!found)
            found = server->FindUserRegProfileByDomain(m_remoteSIPHost, "", 0);
        if (found) {
            m_profile = std::make_unique<ZVSIPAPI::zv_sip_user_reg_profile>();
            m_profile->CopyAccount(*found);
            m_profile->expiry = found->expiry;
            Log(3, "Using user profile: %s,%s,%s,%s,%d", m_profile->displayName, m_profile->userName,
                m_profile->domain, m_profile->proxy, m_profile->expiry);
        }
    }
    // Noted before the credentials below may create a profile. One made from credentials alone has
    // no proxy to offer, so it must not count as a found account when the hop is resolved.
    const bool profileFound = m_profile != nullptr;
    // Either text is enough, and then both fields are written: a name without a password also
    // empties the password of the account found.
    if (m_exAuthName[0] || m_exAuthPassword[0]) {
        if (!m_profile)
            m_profile = std::make_unique<ZVSIPAPI::zv_sip_user_reg_profile>();
        ZVStrCopyN(m_profile->authName, sizeof(m_profile->authName), m_exAuthName);
        ZVStrCopyN(m_profile->password, sizeof(m_profile->password), m_exAuthPassword);
    }
    // Taken only now, since the profile may have been created a few lines above. It is null when
    // there is neither an account nor credentials.
    m_account = m_profile.get();

    // A Contact from the caller is used word for word; otherwise it is built from the From as in
    // MakeSIPCall.
    if (m_exContact[0])
        ZVStrCopyN(m_ownContact, sizeof(m_ownContact), m_exContact);
    else
        BuildContact(m_fromText);
    char requestURI[kTextLen];
    if (!GetInDialogURI(requestURI, sizeof(requestURI))) {
        Log(1, "CZVSIPAPICC::MakeSIPCallEx remote sip address string is null.");
        return 0;
    }

    if (!TakeConnectionId(group))
        return 0;

    char hop[kHostLen];
    WORD hopPort = 0;
    ResolveInviteHop(profileFound && !haveURI, hop, sizeof(hop), &hopPort);
    return PlaceInvite(requestURI, hop, hopPort, std::string("Calling ") + m_toText + "(uri:" + requestURI + ") ...");
}

// Stores what the INVITE needs, then sends it at once or after a name lookup. The values go into
// members because OnCalleeLookedUp may send the INVITE long after these arguments are gone.
// Callers hold the channel mutex.
int CZVSIPAPICC::PlaceInvite(const char* uri, const char* hop, WORD hopPort, const std::string& calling)
{
    m_inviteURI = uri;
    m_inviteHop = hop ? hop : "";
    m_inviteHopPort = hopPort;
    m_callingText = calling;
    // Where the INVITE goes: the next hop, else the request URI's host.
    std::string destination = m_inviteHop;
    if (destination.empty()) {
        char split[kTextLen];
        ZVStrCopyN(split, sizeof(split), uri);
        char *user = nullptr, *host = nullptr, *port = nullptr;
        // If no host can be read the destination stays empty, and the INVITE is tried at once
        // without a lookup.
        if (sip_ParseURI(split, &user, &host, &port) == 1 && host)
            destination = host;
    }
    if (destination.empty() || ZVParseIPv4(destination.c_str(), nullptr))
        return SendFirstInvite();
    // A host name: whoever places the call (the command thread, under this mutex) does not wait
    // for a name server. Unless its answer is known, the call shows Dialing now and the INVITE
    // goes out when the answer comes.
    const uint64_t lookup = ++m_lookupSerial;
    // The callback captures the shared sink, not this object. The sink stays alive as long as the
    // lookup may answer, and its cc pointer is tested before use. The sink's mutex is held while
    // OnCalleeLookedUp takes the channel's, which fixes the order of the two locks.
    std::shared_ptr<CLookupSink> sink = m_lookupSink;
    const int found = ZVLookupName(destination.c_str(), nullptr, [sink, lookup](bool ok, uint32_t) {
        std::lock_guard<std::mutex> hold(sink->mutex);
        if (sink->cc)
            sink->cc->OnCalleeLookedUp(lookup, ok);
    });
    if (found == ZV_NAME_FOUND)
        return SendFirstInvite();
    // Stored after the lookup has started, yet in time: an answer on another thread waits in
    // OnCalleeLookedUp for the channel mutex held by this call's placer.
    m_calleeLookup = lookup;
    m_lookupHost = destination;
    // Dialing together with an idle sub-state marks a call that still waits for its lookup;
    // OnCalleeLookedUp checks for exactly this pair.
    m_subState = ZV_SIPSUB_IDLE;
    m_outgoing = 1;
    SetCallStatus(ZV_CALL_DIALING);
    // A name already known to fail takes the same path as a late failure, so the reason and the
    // reset are the same. The result is still 1: the call counts as placed and then ended.
    if (found == ZV_NAME_FAILED)
        OnCalleeLookedUp(lookup, false);
    else
        Log(3, "Looking up %s for the call ...", destination.c_str());
    return 1;
}

int CZVSIPAPICC::SendFirstInvite()
{
    // A fresh dialog: the INVITE takes the identity the stack makes (or the challenged one).
    m_subState = ZV_SIPSUB_IDLE;
    // A To without a tag marks a request that starts a dialog, so a tag left from an earlier
    // dialog must go.
    SetToTag("");
    // A nonzero result means nothing was sent. The call is then reset, which undoes the Dialing
    // state set while a lookup was running.
    if (SendSIPRequest("INVITE", m_fromText, m_toText, m_inviteURI.c_str(), m_ownContact, 1, ZV_DIR_SENDRECV,
                       m_inviteHop.c_str(), m_inviteHopPort) != 0) {
        ResetCallInfo();
        Log(1, "Error: Failed to initiate call!");
        return 0;
    }
    // OnTrying accepts a 100 only in this sub-state. The answer cannot be handled too early,
    // because its handler waits for the mutex held here.
    m_subState = ZV_SIPSUB_INVITE_SENT;
    SetCallStatus(ZV_CALL_DIALING);
    m_outgoing = 1;
    Log(3, "%s", m_callingText.c_str());
    return 1;
}

// Continues a call that waited for its name. Each lookup has its own serial: if lookup 7 answers
// after the call was placed again under 8, the numbers differ and the answer is ignored.
void CZVSIPAPICC::OnCalleeLookedUp(uint64_t lookup, bool found)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // A call ended (or placed anew) meanwhile is no longer this lookup's.
    if (lookup == 0 || lookup != m_calleeLookup || GetCallStatus() != ZV_CALL_DIALING ||
        m_subState != ZV_SIPSUB_IDLE)
        return;
    // Cleared before going on, so a second answer with the same serial finds nothing to do.
    m_calleeLookup = 0;
    if (found) {
        SendFirstInvite();
        return;
    }
    char reason[kHostLen + 32];
    snprintf(reason, sizeof(reason), "Host %s not found", m_lookupHost.c_str());
    LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "The call's destination %s does not resolve; the call ends", m_lookupHost.c_str());
    // The reason is recorded before the reset ends the call.
    SetReason(503, reason);
    ResetCallInfo();
}

// Picks the next hop in order of preference: the one given to MakeCallEx, then the proxy the
// settings select. An empty host and port 0 mean there is none, and PlaceInvite then goes by the
// request URI's host.
void CZVSIPAPICC::ResolveInviteHop(bool withProfile, char* host, size_t hostSize, WORD* port)
{
    host[0] = '\0';
    *port = 0;
    if (m_nextHopHost[0]) {
        ZVStrCopyN(host, hostSize, m_nextHopHost);
        *port = m_nextHopPort ? m_nextHopPort : 5060;
        return;
    }
    // Types 0 and 1 use the account's proxy, provided the caller says an account counts; type 2
    // uses the proxy from the server settings. Any other type leaves proxy null.
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(GetSIPServer());
    const char* proxy = nullptr;
    if ((settings.outboundViaType == 0 || settings.outboundViaType == 1) && withProfile && m_account)
        proxy = m_account->proxy;
    else if (settings.outboundViaType == 2)
        proxy = settings.outboundViaProxy;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    // A proxy that is missing, cannot be split or is too long for the buffer is passed over, and
    // the call goes on without a next hop.
    if (!proxy || !*proxy || sip_SplitTarget(proxy, &proxyHost, &proxyPort) != 0 || proxyHost.size() >= hostSize)
        return;
    ZVStrCopyN(host, hostSize, proxyHost.c_str());
    *port = proxyPort ? proxyPort : 5060;
    // With a proxy in use the remote address becomes the proxy's. A next hop given by the caller
    // returns earlier and leaves the remote address alone.
    SetRemoteSIP(host, *port);
}

// --- what our requests carry beyond the common headers ---

bool CZVSIPAPICC::SetAssertedIdentity(const char* text)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // Null counts as an empty text: it clears the identity and succeeds.
    const size_t n = text ? strlen(text) : 0;
    // The text is refused whole, never cut. A line break is refused because whatever follows it
    // would be read as a header of its own.
    if (n >= sizeof(m_assertedIdentity) || n > (size_t)sip_IEValueLimit(ZV_IE_SIP_P_ASSERTED_IDENTITY) ||
        (text && strpbrk(text, "\r\n"))) {
        Log(1, "P-Asserted-Identity refused (%zu bytes, or a line break): the INVITE goes without it", n);
        // The previous identity goes too, so the next INVITE cannot carry one meant for another
        // call.
        m_assertedIdentity[0] = '\0';
        return false;
    }
    ZVStrCopyN(m_assertedIdentity, sizeof(m_assertedIdentity), text ? text : "");
    return true;
}

bool CZVSIPAPICC::SetExtraHeaders(const char* text)
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const size_t n = text ? strlen(text) : 0;
    // The limit itself is still allowed, as a std::string needs no room set aside for a
    // terminator. A refused text also drops the earlier one, and null clears it.
    if (n > (size_t)sip_IEValueLimit(ZV_IE_SIP_EXTRA_HEADERS)) {
        Log(1, "Extra header text refused (%zu bytes): the INVITE goes without it", n);
        m_extraHeaders.clear();
        return false;
    }
    m_extraHeaders = text ? text : "";
    return true;
}

// Drops what belongs to one call only, so that the next call on this channel does not inherit its
// identity, extra headers or credentials. The use count goes with the credentials it counts.
void CZVSIPAPICC::ForgetOutgoingCall()
{
    m_assertedIdentity[0] = '\0';
    m_extraHeaders.clear();
    m_credentials.reset();
    m_credentialUses = 0;
}

// Adds headers step by step and stops at the first failure, since each step runs only while r is
// 0. The result is 0 when all went in; otherwise the request must not be sent.
int CZVSIPAPICC::AddOutgoingHeaders(sip_msg* m, const char* method, bool initial)
{
    int r = 0;
    const bool invite = strcmp(method, "INVITE") == 0;
    // Replaces belongs only in the first INVITE of a transfer's new call, and needs the Call-ID of
    // the dialog it takes over.
    if (invite && initial && m_pairedTransferChannel >= 0 && m_replacesCallId[0]) {
        char replaces[ZV_SIP_IE_VALUE_MAX + 1];
        const int n = snprintf(replaces, sizeof(replaces), "%s;to-tag=%s;from-tag=%s", m_replacesCallId,
                               m_replacesToTag, m_replacesFromTag);
        // snprintf returns the length it needed, so a value that was cut shows here. A complete
        // one reads a1;to-tag=t2;from-tag=f3; with a shortened tag it would match no dialog or a
        // wrong one.
        if (n < 0 || (size_t)n >= sizeof(replaces)) {
            Log(1, "Replaces of the transfer call too long (%d bytes); the INVITE is not sent", n);
            return -1;
        }
        r = m->PutIE(ZV_IE_SIP_REPLACES, 0, replaces);
        if (r == 0 && m_referContact[0])
            r = m->PutIE(ZV_IE_SIP_REFERRED_BY, 0, m_referContact);
        if (r == 0)
            r = m->PutIE(ZV_IE_SIP_SUPPORT, 0, "replaces");
    }
    // Credentials are offered to every method, while the identity and extra headers below go into
    // INVITEs alone, later ones within the call included.
    if (r == 0)
        r = AddCredentials(m, method);
    if (r == 0 && invite && m_assertedIdentity[0])
        r = m->PutIE(ZV_IE_SIP_P_ASSERTED_IDENTITY, 0, m_assertedIdentity);
    if (r == 0 && invite && !m_extraHeaders.empty())
        r = m->PutIE(ZV_IE_SIP_EXTRA_HEADERS, 0, m_extraHeaders.c_str());
    return r;
}

// --- answers to the INVITE ---

namespace {

// Call-ID and tags of an answer become the dialog's.
void TakeDialogIds(CZVSIPAPICC& cc, const sip_msg* r)
{
    if (!r)
        return;
    // Each value is taken only when the answer has it, so a missing header does not erase what the
    // dialog already holds.
    if (const char* v = r->FindIEValue(ZV_IE_SIP_CALLID))
        cc.SetSIPCallID(v);
    if (const char* v = r->FindIEValue(ZV_IE_SIP_FROM_TAG))
        cc.SetFromTag(v);
    if (const char* v = r->FindIEValue(ZV_IE_SIP_TO_TAG))
        cc.SetToTag(v);
}

bool HasBody(const sip_msg* r)
{
    if (!r)
        return false;
    const char* length = r->GetIEValue(ZV_IE_SIP_CONTENT_LENGTH);
    // Either sign is enough: a declared length of at least 1, or an SDP version line that was
    // parsed although the length is missing or 0.
    return (*length && atoi(length) >= 1) || r->HasIEValue(ZV_IE_SDP_VERSION, 0);
}

}  // namespace

void CZVSIPAPICC::OnTrying()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // A 100 that arrives late, after ringing or an answer, must not move the call back to an
    // earlier state.
    if (m_subState != ZV_SIPSUB_INVITE_SENT)
        return;
    TakeDialogIds(*this, m_pending);
    m_subState = ZV_SIPSUB_TRYING_RECEIVED;
    StartCallTimer(ZV_SIP_TIMER_TRYING_MS);
}

void CZVSIPAPICC::OnRinging()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    // Ringing with a body carries early media, so it is handled like a 183, and the plain ringing
    // steps below are skipped.
    if (HasBody(m_pending)) {
        OnSessionProgress();
        return;
    }
    TakeDialogIds(*this, m_pending);
    if (m_pending && ZVSdp_Settings(GetSIPServer()).remoteContactFromRing)
        UpdateRemoteContact(m_pending->GetIEValue(ZV_IE_SIP_CONTACT));
    m_subState = ZV_SIPSUB_RINGING_RECEIVED;
    SetCallStatus(ZV_CALL_RINGING);
    StartCallTimer(ZV_SIP_TIMER_RINGING_MS);
    if (m_pairedChannel >= 0) {
        CLinkedCall peer(m_pairedChannel);
        // Ringing is passed back only to a linked call that came in and is not yet answered; for
        // an outgoing one, we are not the side that answers.
        if (peer && peer->GetCallStatus() != ZV_CALL_CONNECTED && !peer->GetOutgoing())
            peer->SendRinging();
    }
}

void CZVSIPAPICC::OnSessionProgress()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    ReportSessionProgress();
    StopCallTimer();
    TakeDialogIds(*this, m_pending);
    ZVSIPAPI::CZVSIPServer* server = GetSIPServer();
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(server);
    if (m_pending && settings.remoteContactFromRing)
        UpdateRemoteContact(m_pending->GetIEValue(ZV_IE_SIP_CONTACT));

    if (m_pairedChannel >= 0) {
        // The linked call's caller hears our callee's early media: it answers with this SDP.
        CLinkedCall peer(m_pairedChannel);
        if (peer && peer->GetCallStatus() != ZV_CALL_CONNECTED && !peer->GetOutgoing() && m_pending &&
            !peer->BuildSDPAnswer(m_pending))
            peer->SendRinging();
        return;
    }
    if (m_subState == ZV_SIPSUB_PROGRESS_RECEIVED)
        return;
    m_subState = ZV_SIPSUB_PROGRESS_RECEIVED;
    StartCallTimer(ZV_SIP_TIMER_RINGING_MS);
    char address[kHostLen];
    WORD port = 0;
    ZVCodecInfo codec = m_audioCodec;
    int direction = ZV_DIR_SENDRECV;
    // Without usable SDP the call stays in progress with no early media, and OnConnected can still
    // set the media up from the final answer.
    if (!m_pending ||
        !ParseAnswerAudioSDP(m_pending, address, sizeof(address), &port, &codec, &direction, &m_audioCodec))
        return;
    // Address, codec and direction are stored before the session opens, so that it starts with the
    // values from this answer.
    SetRemoteRTP(address, port);
    m_audioCodec = codec;
    m_direction = direction;
    // Failure here costs only the early media. The call itself goes on, and OnConnected tries to
    // open the session again.
    if (!IsRTPSessionOpen() && !OpenRTPSession()) {
        Log(1, "Error: Failed to open RTP socket!");
        return;
    }
    if (server && (settings.serverModel == 0 || settings.dxSessionProgress))
        server->StartDXAudio(GetChannelIndex());
}

// Takes in the 2xx: target, routes and dialog tags first, then the media, then the ACK. It returns
// 1 for a call that is up, and 0 without a pending answer or without media. In the latter case the
// ACK has been attempted and the reason set, but no BYE is sent here.
int CZVSIPAPICC::OnConnected()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    sip_msg* r = m_pending;
    if (!r)
        return 0;
    // Comes before the ACK, which is addressed to the peer's target.
    UpdateRemoteContact(r->GetIEValue(ZV_IE_SIP_CONTACT));
    const ZVSIPAPI::ZVSIPServerSettings& settings = ZVSdp_Settings(GetSIPServer());
    if (settings.dtmfMethod == 2 || settings.dtmfMethod == 3)
        SetDTMFPayload(GetTelephoneEventPayload(r));
    SetRemoteVAD(ReadRemoteVAD(r));
    // The answer's route list replaces the old one as a whole, even when it has no Record-Route
    // and the list ends up empty.
    ResetRoutes();
    for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && r->HasIEValue(ZV_IE_SIP_RECORD_ROUTE, i); i++)
        AddRoute(r->GetIEValue(ZV_IE_SIP_RECORD_ROUTE, i), 0);
    TakeDialogIds(*this, r);

    char address[kHostLen];
    WORD port = 0;
    ZVCodecInfo codec = m_audioCodec;
    int direction = ZV_DIR_SENDRECV;
    const bool usable = ParseAnswerAudioSDP(r, address, sizeof(address), &port, &codec, &direction, &m_audioCodec);
    bool mediaOk = true;
    if (usable) {
        m_direction = direction;
        if (IsRTPSessionOpen()) {
            // The payload type counts as well: the same codec moving from 96 to 97 would otherwise
            // be sent under a number the peer no longer expects.
            const bool codecChanged = ZVCodec_GetCodecNumber(codec) != ZVCodec_GetCodecNumber(m_audioCodec) ||
                                      codec.payloadType != m_audioCodec.payloadType;
            if (codecChanged) {
                // The old session is closed before the codec changes and a new one opened after,
                // so no session runs across the change.
                CloseRTPSession();
                SetRemoteRTP(address, port);
                m_audioCodec = codec;
                mediaOk = OpenRTPSession() != 0;
            } else if (strcmp(address, m_remoteRTPAddress) != 0 || port != m_remoteRTPPort) {
                // Only the peer's address or port moved, so the early-media session stays open and
                // is pointed at the new place.
                SetRemoteRTP(address, port);
                ResetRTPPeer();
            }
        } else {
            SetRemoteRTP(address, port);
            m_audioCodec = codec;
            mediaOk = OpenRTPSession() != 0;
        }
        if (!mediaOk)
            Log(1, "Error: Failed to open RTP socket!");
    } else if (!IsRTPSessionOpen()) {
        // Without an answer here the early media's stays the call's; with neither there is none.
        mediaOk = false;
    }

    // Sent whether or not the media could be opened, because a peer whose 2xx is not acknowledged
    // keeps repeating it.
    if (!SendSIPAck())
        Log(1, "Error: Failed to send SIP 'Ack' message!");
    m_subState = ZV_SIPSUB_CONNECTED;
    if (!mediaOk) {
        // The peer took the call up with its 2xx: it is acknowledged and ended by BYE (a CANCEL
        // comes too late for it).
        SetReason(488, "Not Acceptable Here");
        LogEx(ZV_LOG_CAT_CALLCONTROL, 1, "CALL ID:%d answered without usable media; ended by BYE", GetCallID());
        return 0;
    }
    if (m_pairedTransferChannel >= 0) {
        CLinkedCall paired(m_pairedTransferChannel);
        // The channel may have been given to another call since, so the connection ID must match
        // before that call is touched.
        if (paired && (uint32_t)paired->GetCallID() == m_pairedTransferConnId)
            paired->OnReferFailed(1);
        // Cleared even if the paired call was busy or gone, so a later answer does not act on it
        // again.
        m_pairedTransferChannel = -1;
        m_pairedTransferConnId = 0;
    }
    return 1;
}

// Acknowledges the pending answer and returns 1 if the ACK went out. The status decides the
// address: 200 to 299 uses the dialog's target, while a 486 or no pending answer uses the stored
// INVITE's URI, or the target if no INVITE is kept.
int CZVSIPAPICC::SendSIPAck()
{
    ZVAPI::CMutexLock lock(GetChannelMutex());
    const sip_msg* r = m_pending;
    const bool success = r && r->IsResponse() && r->GetStatusCode() >= 200 && r->GetStatusCode() < 300;
    // The ACK of a 2xx goes to the peer's target; that of any other answer names the INVITE's URI.
    char uri[kTextLen] = "";
    if (!success && m_invite)
        ZVStrCopyN(uri, sizeof(uri), m_invite->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    else
        GetInDialogURI(uri, sizeof(uri));
    LogEx(ZV_LOG_CAT_CALLCONTROL, 4, "CZVSIPAPICC::SendSIPAck szURIStr:%s", uri);
    // An answer without Record-Route leaves the current routes as they are, unlike OnConnected,
    // which clears them first.
    if (r && r->HasIEValue(ZV_IE_SIP_RECORD_ROUTE, 0)) {
        ResetRoutes();
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && r->HasIEValue(ZV_IE_SIP_RECORD_ROUTE, i); i++)
            AddRoute(r->GetIEValue(ZV_IE_SIP_RECORD_ROUTE, i), 0);
    }
    // Without a URI nothing is sent and the result is 0. OnConnected only logs that and goes on
    // with the call.
    if (!uri[0] || SendSIPRequest("ACK", OurPartyText(), PeerPartyText(), uri, m_ownContact, 0, 0, nullptr, 0) != 0) {
        LogEx(ZV_LOG_CAT_CALLCONTROL, 2, "No ACK sent for connection ID %d", GetCallID());
        return 0;
    }
    return 1;
}
