// The SIP server's registration accounts: loading, REGISTER with Digest credentials, refresh and
// back-off, keep-alive datagrams, presence and dialog subscriptions, and the handlers of the
// answers to these and to MESSAGE (sent in ZVSIPServerMessages.cpp). Everything here runs under
// the server mutex.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZVConfig.h"
#include "ZVEventLines.h"
#include "ZVLog.h"
#include "ZVSIPAddress.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessage.h"
#include "ZVSIPProcess.h"
#include "ZVSIPServer.h"
#include "ZVSocketUtil.h"
#include "ZVString.h"
#include "zvtick.h"

namespace ZVSIPAPI {

namespace {

constexpr int kMaxAccounts = 1000;
// 604800 seconds. It bounds the lifetimes taken from the configuration and, through ParseExpiry,
// those the registrar grants.
constexpr int kMaxExpiry = 7 * 86400;
// Seconds a MESSAGE may wait for its answer before SubscriptionPass reports it as 408.
constexpr int kMessageTimeout = 10;

// An out-of-range value is replaced by the fallback, not by the nearest bound: an expiry of 0 with
// the range 1..604800 and fallback 3600 becomes 3600, not 1. The fallback itself is not checked
// against the range.
int ClampKey(const char* key, int value, int low, int high, int fallback)
{
    if (value >= low && value <= high)
        return value;
    CZVLogInterface::Log(2, "%s = %d is outside %d..%d; %d is used", key, value, low, high, fallback);
    return fallback;
}

// A text key copied whole into a field; a longer value is refused (the field stays empty) with a
// log line that never shows the value itself.
void ReadText(const char* key, char* field, size_t size)
{
    const char* value = CZVCfgInterface::GetString(key, "");
    // A text as long as the field is refused too, since the terminating zero needs the last byte.
    if (strlen(value) >= size) {
        CZVLogInterface::Log(1, "%s is longer than %d characters and is not used", key, (int)size - 1);
        field[0] = '\0';
        return;
    }
    ZVStrCopyN(field, size, value);
}

// Copies text only when it fits with its terminating zero; null counts as empty. On refusal the
// field keeps what it held, so SetAccountText leaves the old value in place and NewAccount can
// reject the whole account instead of using a cut name or password.
bool CopyWhole(char* field, size_t size, const char* text)
{
    if (!text)
        text = "";
    if (strlen(text) >= size)
        return false;
    ZVStrCopyN(field, size, text);
    return true;
}

// Host and port of a SIP URI text (port 5060 when missing or 0).
bool SplitHostPort(const char* text, std::string* host, uint16_t* port)
{
    // The parser takes a writable buffer, so it gets a local copy. The host is copied into the
    // caller's string before this buffer goes out of scope. When no host is found, neither output
    // is touched.
    char buffer[ZV_ACCOUNT_TEXT];
    ZVStrCopyN(buffer, sizeof(buffer), text);
    char *user = nullptr, *h = nullptr, *p = nullptr;
    if (!sip_ParseURI(buffer, &user, &h, &p) || !h || !*h)
        return false;
    *host = h;
    // The range is checked before narrowing to 16 bits: "70000" gives 5060, where a plain cast
    // would give 4464. A port text that does not start with a number reads as 0 and gives 5060 as
    // well.
    int value = p ? atoi(p) : 0;
    *port = (uint16_t)(value > 0 && value <= 65535 ? value : 5060);
    return true;
}

// Compares only the parts before the first colon, ignoring case, so "Example.com:5070" matches
// "example.com". The lengths are compared first, otherwise "example.com" would also match
// "example.com.net".
bool HostMatches(const char* a, const char* b)
{
    size_t la = strcspn(a, ":"), lb = strcspn(b, ":");
    return la == lb && strncasecmp(a, b, la) == 0;
}

// The number of an Expires value, or -1 when it is none.
int ParseExpiry(const char* text)
{
    // Only a leading digit is accepted, so "-5" and an empty text give -1, while "0" is a real
    // value that ends a registration. Parsing stops at the first character that is no digit, and
    // larger values are capped at kMaxExpiry.
    if (!text || !isdigit((unsigned char)*text))
        return -1;
    long v = strtol(text, nullptr, 10);
    return v > kMaxExpiry ? kMaxExpiry : (int)v;
}

}  // namespace

// Bounds-checked access to the account list. It takes no lock, so the caller must hold the server
// mutex for as long as it uses the record.
zv_sip_user_reg_profile* CZVSIPServer::AccountAt(int index) const
{
    if (index < 0 || index >= m_accounts.GetCount())
        return nullptr;
    return static_cast<zv_sip_user_reg_profile*>(m_accounts.ItemAt(index));
}

// Builds a record but does not list it: the caller owns it until it is added to m_accounts. One
// text that does not fit refuses the account as a whole, and the half-filled record is deleted
// here. Missing names are then filled from one another and the numbers brought into range.
zv_sip_user_reg_profile* CZVSIPServer::NewAccount(int64_t now, const char* displayName, const char* user,
                                                  const char* domain, const char* proxy, const char* authName,
                                                  const char* password, int expiry, int registerFlag, int maxCalls,
                                                  int retryInterval, int enabled)
{
    auto* a = new zv_sip_user_reg_profile(now);
    bool whole = CopyWhole(a->displayName, sizeof(a->displayName), displayName) &&
                 CopyWhole(a->userName, sizeof(a->userName), user) &&
                 CopyWhole(a->domain, sizeof(a->domain), domain) && CopyWhole(a->proxy, sizeof(a->proxy), proxy) &&
                 CopyWhole(a->authName, sizeof(a->authName), authName) &&
                 CopyWhole(a->password, sizeof(a->password), password);
    if (!whole) {
        CZVLogInterface::Log(1, "An account text is longer than %d characters; the account is refused",
                             ZV_ACCOUNT_TEXT - 1);
        delete a;
        return nullptr;
    }
    // Without a separate authorization name, the Digest user is the account's user name.
    if (!a->authName[0])
        ZVStrCopyN(a->authName, sizeof(a->authName), a->userName);
    // Domain and proxy stand in for each other when one is missing. With both empty they stay
    // empty, and RegistrationPass skips the account.
    if (a->proxy[0] && !a->domain[0])
        ZVStrCopyN(a->domain, sizeof(a->domain), a->proxy);
    else if (!a->proxy[0] && a->domain[0])
        ZVStrCopyN(a->proxy, sizeof(a->proxy), a->domain);
    // Two copies are needed: expiry is overwritten by what the registrar grants and set to 0 to
    // unregister, while configuredExpiry keeps the wanted lifetime for the next fresh REGISTER.
    a->expiry = a->configuredExpiry = ClampKey("expire", expiry, 1, kMaxExpiry, 3600);
    a->registerFlag = registerFlag ? 1 : 0;
    a->maxCalls = maxCalls;
    a->retryInterval = retryInterval > 0 ? (retryInterval > 86400 ? 86400 : retryInterval) : 10;
    a->enabled = enabled ? 1 : 0;
    // Counts all but 2 s of the retry interval as already waited, so that a new account registers
    // soon: at time 1000 with an interval of 10 this gives 992. With an interval of 1 it lies one
    // second ahead, which RegistrationPass treats as not yet due.
    a->lastTime = now - a->retryInterval + 2;
    return a;
}

int CZVSIPServer::LoadRegClients()
{
    int count = CZVCfgInterface::GetInt("zvsrv.sip.reg.client.num", 0);
    // The fallback depends on the side on which the count is wrong: a negative count becomes 0,
    // one above kMaxAccounts becomes kMaxAccounts.
    count = ClampKey("zvsrv.sip.reg.client.num", count, 0, kMaxAccounts, count < 0 ? 0 : kMaxAccounts);
    const int64_t now = Now();
    ZVAPI::CMutexLock lock(GetServerMutex());
    for (int n = 1; n <= count; n++) {
        // One buffer serves all keys of an account. Both lambdas rewrite it before use and return
        // no pointer into it, so the unspecified order in which the arguments of NewAccount are
        // evaluated does no harm.
        char key[96];
        auto text = [&](const char* name, char* field, size_t size) {
            snprintf(key, sizeof(key), "zvsrv.sip.reg%d.%s", n, name);
            ReadText(key, field, size);
        };
        auto number = [&](const char* name, int fallback, int low, int high) {
            snprintf(key, sizeof(key), "zvsrv.sip.reg%d.%s", n, name);
            return ClampKey(key, CZVCfgInterface::GetInt(key, fallback), low, high, fallback);
        };
        // Used only as a set of text buffers of the right sizes; the record that goes into the
        // list is the one NewAccount makes. A text that is too long arrives there empty, because
        // ReadText has already dropped it.
        zv_sip_user_reg_profile probe(now);
        text("displayname", probe.displayName, sizeof(probe.displayName));
        text("username", probe.userName, sizeof(probe.userName));
        text("domain", probe.domain, sizeof(probe.domain));
        text("proxy", probe.proxy, sizeof(probe.proxy));
        text("authorization", probe.authName, sizeof(probe.authName));
        text("password", probe.password, sizeof(probe.password));
        zv_sip_user_reg_profile* a =
            NewAccount(now, probe.displayName, probe.userName, probe.domain, probe.proxy, probe.authName,
                       probe.password, number("expire", 3600, 1, kMaxExpiry), number("register", 1, 0, 1),
                       number("max.calls", 0, 0, 100000), number("retry.interval", 10, 1, 86400), 1);
        if (!a)
            continue;
        text("userid", a->userId, sizeof(a->userId));
        a->subscribeFlag = number("subscribe", 0, 0, 1);
        if (a->subscribeFlag) {
            const int expiry = number("subscribe.expire", 600, 1, kMaxExpiry);
            const int accept = number("subscribe.accept", 0, 0, 1);
            snprintf(key, sizeof(key), "zvsrv.sip.reg%d.subscribe.addr", n);
            std::string list = CZVCfgInterface::GetString(key, "");
            size_t start = 0;
            // Splits the list at semicolons. Empty items, as in "a;;b" or after a trailing
            // semicolon, are passed over. A start equal to the size is still valid for substr and
            // gives an empty item, so an empty list ends after one round.
            while (start <= list.size()) {
                size_t semi = list.find(';', start);
                std::string item = list.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
                // An address that does not fit the field is left out rather than cut, since a cut
                // address would name another target.
                if (!item.empty() && item.size() < ZV_ACCOUNT_TEXT) {
                    auto* s = new zv_sip_subscription();
                    ZVStrCopyN(s->address, sizeof(s->address), item.c_str());
                    s->expiry = expiry;
                    s->acceptKind = accept;
                    // Backdated so that the first SUBSCRIBE need not wait long after the account
                    // registers: an expiry of 600 puts it 590 s back, past the 5 s
                    // SubscriptionPass waits when nothing has failed. Below 15 some wait remains;
                    // an expiry of 5 puts it 5 s ahead, so it falls due 10 s after loading.
                    s->lastTime = now - expiry + 10;
                    CZVLogInterface::Log(4, "subscribe item %d: %s", a->GetSubscriptionCount(), s->address);
                    a->subscriptions.Add(s);
                }
                if (semi == std::string::npos)
                    break;
                start = semi + 1;
            }
        }
        // Status events and the index-based calls use the position in this list. It differs from
        // the number in the key when an earlier account was refused or accounts were already
        // listed.
        m_accounts.Add(a);
    }
    // The configured number after the range check, not the number of accounts actually added.
    return count;
}

// The returned pointer is the listed record itself, still owned by the server; RemoveAccount
// deletes it. Null means that a text was too long and nothing was added.
zv_sip_user_reg_profile* CZVSIPServer::AddAccount(const char* displayName, const char* user, const char* domain,
                                                  const char* proxy, const char* authName, const char* password,
                                                  int expiry, int registerFlag, int maxCalls, int retryInterval,
                                                  int enabled)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    zv_sip_user_reg_profile* a = NewAccount(Now(), displayName, user, domain, proxy, authName, password, expiry,
                                            registerFlag, maxCalls, retryInterval, enabled);
    if (a)
        m_accounts.Add(a);
    return a;
}

// Picks the host by the public address setting. A setting other than "0" is used as it stands; an
// empty one asks for the local interface address that suits the peer; "0", or a failed lookup,
// falls back to the group's public address. The port is the group's public port in all three
// cases.
void CZVSIPServer::OwnAddress(const char* peer, char* host, size_t hostSize, int* port)
{
    const char* publicSetting = m_group->GetPublicAddressSetting();
    const char* local = m_group->GetPublicAddress();
    *port = m_group->GetPublicPort();
    if (publicSetting[0] && strcmp(publicSetting, "0") != 0) {
        ZVStrCopyN(host, hostSize, publicSetting);
        return;
    }
    if (!publicSetting[0] && peer && *peer) {
        std::string peerHost;
        uint16_t peerPort = 0;
        if (SplitHostPort(peer, &peerHost, &peerPort))
            if (const char* near = ZVFindLocalAddressFor(peerHost.c_str())) {
                ZVStrCopyN(host, hostSize, near);
                return;
            }
    }
    ZVStrCopyN(host, hostSize, local);
}

// Gives the request a connection id of its own, under which the answer handlers later find the
// record. On failure the key becomes 0, which those handlers reject, so no answer can be matched
// to a request that was not sent. The message stays the caller's to free.
int CZVSIPServer::SendNewRequest(sip_msg* m, const char* host, uint16_t port, uint32_t* key)
{
    uint32_t id = 0;
    int r = m_group->NextConnectionId(&id);
    if (r == 0)
        r = m_group->SendMessage(m, host, port, id);
    *key = r == 0 ? id : 0;
    return r;
}

int CZVSIPServer::FillRegister(sip_msg* m, zv_sip_user_reg_profile* a, bool withCallId)
{
    char text[1600];
    char host[256];
    int port = 0;
    // The proxy is the peer here because the REGISTER is sent there, not to the domain.
    OwnAddress(a->proxy, host, sizeof(host), &port);
    snprintf(text, sizeof(text), "%s<sip:%s@%s>", a->displayName, a->userName, a->domain);
    // An account registers itself, so From and To carry the same address.
    m_group->SetOrAddIE(m, ZV_IE_SIP_FROM, 0, text);
    m_group->SetOrAddIE(m, ZV_IE_SIP_TO, 0, text);
    snprintf(text, sizeof(text), "sip:%s", a->domain);
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_URI, 0, text);
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "REGISTER");
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m_group->SetOrAddIE(m, ZV_IE_SIP_USER_AGENT, 0, m_group->GetUserAgent());
    m_group->SetOrAddIE(m, ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    m_group->SetOrAddIE(m, ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    snprintf(text, sizeof(text), "%s:%d", host, port);
    m_group->SetOrAddIE(m, ZV_IE_SIP_VIA_ADDRESS, 0, text);
    m_group->SetOrAddIE(m, ZV_IE_SIP_VIA_PARAM, 0, "rport");
    if (a->userId[0])
        snprintf(text, sizeof(text), "<sip:%s@%s:%d;user=%s>", a->userName, host, port, a->userId);
    else
        snprintf(text, sizeof(text), "<sip:%s@%s:%d>", a->userName, host, port);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CONTACT, 0, text);
    // With expiry 0 this same message is the unregistration; UnregisterAccount relies on it, and
    // so does the answer to a challenge of that request.
    snprintf(text, sizeof(text), "%d", a->expiry);
    m_group->SetOrAddIE(m, ZV_IE_SIP_EXPIRES, 0, text);
    // The counter belongs to the account and is shared by its REGISTER and SUBSCRIBE requests. It
    // moves on even when the sending fails afterwards.
    a->cseq++;
    snprintf(text, sizeof(text), "%d", a->cseq);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_NUMBER, 0, text);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_METHOD, 0, "REGISTER");
    // Refreshes repeat the Call-ID of the last stored REGISTER, so that the registrar sees them as
    // one series. The first REGISTER has none to repeat. The credentials path passes false,
    // because AnswerChallenge takes the Call-ID from the challenge.
    if (withCallId && a->stored && a->stored->HasIEValue(ZV_IE_SIP_CALLID, 0))
        m_group->SetOrAddIE(m, ZV_IE_SIP_CALLID, 0, a->stored->GetIEValue(ZV_IE_SIP_CALLID));
    return 0;
}

namespace {
// A new REGISTER or SUBSCRIBE went out (r == 0) or could not: the record's state and time, no
// nonce answered yet, and the request kept for its answer and for a challenge.
template <typename Record>
void RememberNewRequest(Record* record, const sip_msg& m, int r, int64_t now)
{
    // A failed send leaves the record idle with a fresh time, so the passes wait out a delay
    // before the next try instead of sending again at once.
    record->state = r == 0 ? ZV_REG_SENT : ZV_REG_IDLE;
    record->lastTime = now;
    // A new request starts with a clean slate: its first challenge may be answered, and one stale
    // nonce after that.
    record->lastNonce[0] = '\0';
    record->staleAnswered = false;
    if (!record->stored)
        record->stored = new sip_msg();
    // A deep enough copy must be taken now, because the caller frees m right after; the next
    // request reads its Call-ID from here, and the answer handler reads our Contact.
    record->stored->Copy(m);
}
}  // namespace

// Sends a fresh REGISTER without credentials, whatever the current state. The lifetime asked for
// is a->expiry as the caller left it: RegistrationPass resets it to the configured value first,
// UnregisterAccount sets it to 0.
int CZVSIPServer::SendRegister(int64_t now, int index)
{
    zv_sip_user_reg_profile* a = AccountAt(index);
    if (!a || !m_group)
        return 0xa00000;
    sip_msg* m = nullptr;
    int r = m_group->AllocMessage(&m);
    if (r != 0 || !m)
        return r ? r : -1;
    FillRegister(m, a, true);
    std::string host;
    uint16_t port = 5060;
    if (!SplitHostPort(a->proxy, &host, &port)) {
        CZVLogInterface::Log(1, "Account %d: the proxy \"%s\" names no host", index, a->proxy);
        r = -1;
    } else {
        r = SendNewRequest(m, host.c_str(), port, &a->key);
    }
    // Also done when the proxy names no host, so that the account goes idle and the retry delay
    // starts from now.
    RememberNewRequest(a, *m, r, now);
    m_group->FreeMessage(m);
    return r;
}

int CZVSIPServer::AddCredentials(sip_msg* m, sip_msg* challenge, const char* authName, const char* password,
                                 const char* uri)
{
    // A challenge without the WWW header is taken as one from a proxy, and the credentials then go
    // into the matching proxy header.
    bool proxy = !challenge->HasIEValue(ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0);
    // The other fields are reached by offsets from these two ids, so the WWW and the proxy ids
    // must keep the same order. In the challenge, +4 is the scheme and +5 the qop.
    const uint32_t req = proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_REALM : ZV_IE_SIP_WWW_AUTH_REQ_REALM;
    const uint32_t resp = proxy ? ZV_IE_SIP_PROXY_AUTH_RESP_USERNAME : ZV_IE_SIP_WWW_AUTH_RESP_USERNAME;
    const char* scheme = challenge->GetIEValue(req + 4);
    // For another scheme nothing is written, yet 0 is returned, so AnswerChallenge still sends the
    // request, without credentials. The next challenge then ends the attempt, unless it reports a
    // stale nonce.
    if (strcasecmp(scheme, "Digest") != 0)
        return 0;
    const char* qop = challenge->GetIEValue(req + 5);
    if (*qop && !strstr(qop, "auth")) {
        CZVLogInterface::Log(1, "QOP(%s) is not supported!", qop);
        return -1;
    }
    m_group->SetOrAddIE(m, resp + 6, 0, scheme);
    m_group->SetOrAddIE(m, resp + 0, 0, authName);
    m_group->SetOrAddIE(m, resp + 1, 0, challenge->GetIEValue(req + 0));
    m_group->SetOrAddIE(m, resp + 2, 0, challenge->GetIEValue(req + 1));
    m_group->SetOrAddIE(m, resp + 3, 0, uri);
    // This field and the next are echoed only when the challenge carried them.
    if (challenge->HasIEValue(req + 2, 0))
        m_group->SetOrAddIE(m, resp + 4, 0, challenge->GetIEValue(req + 2));
    if (challenge->HasIEValue(req + 3, 0))
        m_group->SetOrAddIE(m, resp + 5, 0, challenge->GetIEValue(req + 3));
    // No digest is computed here: the password itself goes into a field of the message, and so
    // also into the copy the record stores.
    m_group->SetOrAddIE(m, resp + 7, 0, password);
    // A challenge without qop gets an answer without one.
    if (*qop)
        m_group->SetOrAddIE(m, resp + 12, 0, "auth");
    return 0;
}

bool CZVSIPServer::MayAnswerAgain(sip_msg* challenge, const char* lastNonce, bool* staleAnswered)
{
    bool proxy = !challenge->HasIEValue(ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0);
    const char* nonce = challenge->GetIEValue(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_NONCE : ZV_IE_SIP_WWW_AUTH_REQ_NONCE);
    const char* stale = challenge->GetIEValue(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_STALE : ZV_IE_SIP_WWW_AUTH_REQ_STALE);
    // Needs stale=true and a nonce that is present and differs from the one already answered, and
    // works once per fresh request. For example, after answering nonce "a1", a challenge with
    // stale=true and nonce "b2" gives true; any further one gives false, which keeps a registrar
    // that goes on challenging from causing an endless exchange.
    if (*staleAnswered || strcasecmp(stale, "true") != 0 || !*nonce || strcmp(nonce, lastNonce) == 0)
        return false;
    *staleAnswered = true;
    return true;
}

namespace {
// Picks the header in the same way as MayAnswerAgain, so that the nonce remembered and the nonce
// compared later come from the same field.
const char* ChallengeNonce(sip_msg* challenge)
{
    bool proxy = !challenge->HasIEValue(ZV_IE_SIP_WWW_AUTH_REQ_TYPE, 0);
    return challenge->GetIEValue(proxy ? ZV_IE_SIP_PROXY_AUTH_REQ_NONCE : ZV_IE_SIP_WWW_AUTH_REQ_NONCE);
}
}  // namespace

template <typename Record>
int CZVSIPServer::AnswerChallenge(sip_msg* m, zv_sip_user_reg_profile* a, Record* record, sip_msg* challenge,
                                  const char* uri, const char* host, uint16_t port, int64_t now)
{
    // The Call-ID and the From tag must be those of the challenged request, or the server would
    // see an unrelated request instead of its repetition.
    m->CopyIEFrom(*challenge, ZV_IE_SIP_CALLID, 0);
    m->CopyIEFrom(*challenge, ZV_IE_SIP_FROM_TAG, 0);
    // Replaces the number the Fill method has just written: a challenge to CSeq 7 is answered with
    // 8, and the account's counter goes on from there.
    a->cseq = atoi(challenge->GetIEValue(ZV_IE_SIP_CSEQ_NUMBER)) + 1;
    char text[32];
    snprintf(text, sizeof(text), "%d", a->cseq);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_NUMBER, 0, text);
    int r = AddCredentials(m, challenge, a->authName, a->password, uri ? uri : m->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI));
    if (r == 0)
        r = SendNewRequest(m, host, port, &record->key);
    if (r == 0) {
        // From this state on, a further challenge means that the credentials were refused, unless
        // MayAnswerAgain finds a stale nonce.
        record->state = ZV_REG_SENT_AUTH;
        ZVStrCopyN(record->lastNonce, sizeof(record->lastNonce), ChallengeNonce(challenge));
        if (!record->stored)
            record->stored = new sip_msg();
        record->stored->Copy(*m);
    } else {
        // With key 0 and an idle state the record waits for nothing. The failure is counted by the
        // caller in OnAuthChallenge, not here.
        record->key = 0;
        record->state = ZV_REG_IDLE;
    }
    record->lastTime = now;
    m_group->FreeMessage(m);
    return r;
}

int CZVSIPServer::SendRegisterWithAuth(int64_t now, int index, sip_msg* challenge)
{
    zv_sip_user_reg_profile* a = AccountAt(index);
    if (!a || !m_group || !challenge)
        return 0xa00000;
    std::string host;
    uint16_t port = 5060;
    if (!SplitHostPort(a->proxy, &host, &port)) {
        // The record is made idle here because AnswerChallenge, which does this for the other send
        // failures, is not reached.
        a->key = 0;
        a->state = ZV_REG_IDLE;
        a->lastTime = now;
        return -1;
    }
    sip_msg* m = nullptr;
    int r = m_group->AllocMessage(&m);
    if (r != 0 || !m)
        return r ? r : -1;
    FillRegister(m, a, false);
    char uri[ZV_ACCOUNT_TEXT + 8];
    // Must equal the request URI that FillRegister writes, since the digest covers it.
    snprintf(uri, sizeof(uri), "sip:%s", a->domain);
    // The account is its own record for a registration, hence passed twice. AnswerChallenge frees
    // m on success and on failure, so m must not be used after it.
    return AnswerChallenge(m, a, a, challenge, uri, host.c_str(), port, now);
}

int CZVSIPServer::FillSubscribe(sip_msg* m, zv_sip_user_reg_profile* a, zv_sip_subscription* s)
{
    char text[1600];
    char host[256];
    int port = 0;
    OwnAddress(a->proxy, host, sizeof(host), &port);
    snprintf(text, sizeof(text), "%s<sip:%s@%s>", a->displayName, a->userName, a->domain);
    m_group->SetOrAddIE(m, ZV_IE_SIP_FROM, 0, text);
    const char* addr = s->address;
    if (!*addr)
        ;  // To stays the From written above
    else if (strstr(addr, "<sip:"))
        ZVStrCopyN(text, sizeof(text), addr);
    else if (strstr(addr, "sip:"))
        snprintf(text, sizeof(text), "<%s>", addr);
    else
        snprintf(text, sizeof(text), "<sip:%s>", addr);
    m_group->SetOrAddIE(m, ZV_IE_SIP_TO, 0, text);
    if (!*addr) {
        snprintf(text, sizeof(text), "sip:%s", a->proxy);
    } else if (const char* open = strstr(addr, "<sip:")) {
        const char* close = strchr(open, '>');
        std::string uri(open + 1, close ? (size_t)(close - open - 1) : strlen(open + 1));
        ZVStrCopyN(text, sizeof(text), uri.c_str());
    } else if (strstr(addr, "sip:")) {
        ZVStrCopyN(text, sizeof(text), addr);
    } else {
        snprintf(text, sizeof(text), "sip:%s", addr);
    }
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_URI, 0, text);
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_METHOD, 0, "SUBSCRIBE");
    m_group->SetOrAddIE(m, ZV_IE_SIP_REQUEST_LINE_PROTVERSION, 0, "SIP/2.0");
    m_group->SetOrAddIE(m, ZV_IE_SIP_USER_AGENT, 0, m_group->GetUserAgent());
    m_group->SetOrAddIE(m, ZV_IE_SIP_MAX_FORWARDS, 0, "70");
    m_group->SetOrAddIE(m, ZV_IE_SIP_VIA_PROTOCOL, 0, "SIP/2.0/UDP");
    snprintf(text, sizeof(text), "%s:%d", host, port);
    m_group->SetOrAddIE(m, ZV_IE_SIP_VIA_ADDRESS, 0, text);
    snprintf(text, sizeof(text), "<sip:%s@%s:%d>", a->userName, host, port);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CONTACT, 0, text);
    snprintf(text, sizeof(text), "%d", s->expiry);
    m_group->SetOrAddIE(m, ZV_IE_SIP_EXPIRES, 0, text);
    // The Accept type written below depends on the same acceptKind; the two must change together,
    // or the body types would not fit the event asked for.
    m_group->SetOrAddIE(m, ZV_IE_SIP_EVENT, 0, s->acceptKind == 1 ? "dialog" : "presence");
    a->cseq++;
    snprintf(text, sizeof(text), "%d", a->cseq);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_NUMBER, 0, text);
    m_group->SetOrAddIE(m, ZV_IE_SIP_CSEQ_METHOD, 0, "SUBSCRIBE");
    m_group->SetOrAddIE(m, ZV_IE_SIP_ACCEPT, 0,
                        s->acceptKind == 1 ? "application/dialog-info+xml" : "application/pidf+xml");
    return 0;
}

int CZVSIPServer::SendSubscribe(zv_sip_subscription* s, int64_t now, int index)
{
    zv_sip_user_reg_profile* a = AccountAt(index);
    if (!a || !s || !m_group)
        return 0xa00000;
    sip_msg* m = nullptr;
    int r = m_group->AllocMessage(&m);
    if (r != 0 || !m)
        return r ? r : -1;
    FillSubscribe(m, a, s);
    // Each subscription keeps its own stored request, so refreshes repeat the Call-ID of that
    // subscription and not that of the account's REGISTER.
    if (s->stored && s->stored->HasIEValue(ZV_IE_SIP_CALLID, 0))
        m_group->SetOrAddIE(m, ZV_IE_SIP_CALLID, 0, s->stored->GetIEValue(ZV_IE_SIP_CALLID));
    // No host is given, so the request goes to its own destination, unlike a REGISTER, which is
    // sent to the proxy by name.
    r = SendNewRequest(m, nullptr, 0, &s->key);
    RememberNewRequest(s, *m, r, now);
    m_group->FreeMessage(m);
    return r;
}

int CZVSIPServer::SendSubscribeWithAuth(zv_sip_subscription* s, int64_t now, int index, sip_msg* challenge)
{
    zv_sip_user_reg_profile* a = AccountAt(index);
    if (!a || !s || !m_group || !challenge)
        return 0xa00000;
    sip_msg* m = nullptr;
    int r = m_group->AllocMessage(&m);
    if (r != 0 || !m)
        return r ? r : -1;
    FillSubscribe(m, a, s);
    // The null URI makes the digest cover the request URI that FillSubscribe has just written.
    return AnswerChallenge(m, a, s, challenge, nullptr, nullptr, 0, now);
}

void CZVSIPServer::RegisterFailed(int index, zv_sip_user_reg_profile* a, int64_t now, int reportedExpiry)
{
    // Clearing the key makes a late answer to the failed request match nothing.
    a->key = 0;
    a->state = ZV_REG_IDLE;
    a->lastTime = now;
    // Counted before the log line, so that the delay shown is the one RegistrationPass will use
    // for an idle account.
    a->failures++;
    CZVLogInterface::Log(2, "Account %d: registration failed (%d in a row); next try in %d s", index, a->failures,
                         ZVRegRetryDelay(a->retryInterval, a->failures));
    ZV_EVT_RegStatus(index, 0, reportedExpiry);
}

void CZVSIPServer::SubscribeFailed(int index, zv_sip_subscription* s, int64_t now)
{
    s->key = 0;
    s->state = ZV_REG_IDLE;
    s->lastTime = now;
    s->failures++;
    ZV_EVT_SubscribeStatus(index, 0, 0);
}

// Finds the owner of the answered request by its connection id: first each account and its
// subscriptions, then the pending MESSAGEs. The first match handles the answer and returns 0.
int CZVSIPServer::OnRegisterResponse(uint32_t key, sip_msg* response)
{
    // Key 0 marks a record that waits for nothing, so looking for it would match idle ones.
    if (!key || !response)
        return -1;
    const int64_t now = Now();
    for (int i = 0; i < m_accounts.GetCount(); i++) {
        zv_sip_user_reg_profile* a = AccountAt(i);
        if (a->key == key && (a->state == ZV_REG_SENT || a->state == ZV_REG_SENT_AUTH)) {
            a->key = 0;
            // A positive Expires header decides the lifetime. Otherwise the expires parameter of
            // our Contact in the answer does. With neither, an Expires of 0 ends the registration,
            // and a missing one leaves the lifetime we asked for.
            int granted = ParseExpiry(response->FindIEValue(ZV_IE_SIP_EXPIRES));
            // The answer to an unregistration ends the registration whatever other contacts of
            // the same user the registrar still lists.
            const bool unregistering = a->expiry == 0;
            if (unregistering) {
                a->expiry = 0;
            } else if (granted > 0) {
                a->expiry = granted;
            } else {
                // Our own Contact as it was last sent; its host and port tell our entry from those
                // of other devices of the same user.
                const char* own = a->stored ? a->stored->GetIEValue(ZV_IE_SIP_CONTACT) : "";
                std::string ownHost;
                uint16_t ownPort = 0;
                SplitHostPort(own, &ownHost, &ownPort);
                const int count = response->CountIEValues(ZV_IE_SIP_CONTACT);
                std::string chosen;
                for (int c = 0; c < count && chosen.empty(); c++) {
                    const char* contact = response->GetIEValue(ZV_IE_SIP_CONTACT, c);
                    std::string host;
                    uint16_t port = 0;
                    // A single Contact is taken without comparing addresses. Among several, only
                    // one with our host and port counts; the loop stops at the first.
                    if (count == 1 || (SplitHostPort(contact, &host, &port) &&
                                       strcasecmp(host.c_str(), ownHost.c_str()) == 0 && port == ownPort))
                        chosen = contact;
                }
                // Lower case, so that the search below finds "Expires=" too.
                for (char& ch : chosen)
                    ch = (char)tolower((unsigned char)ch);
                size_t at = chosen.find("expires=");
                if (at != std::string::npos) {
                    std::string value = chosen.substr(at + 8);
                    value.erase(0, value.find_first_not_of(" ;,"));
                    value = value.substr(0, value.find(';'));
                    int fromContact = ParseExpiry(value.c_str());
                    if (fromContact >= 0)
                        a->expiry = fromContact;
                } else if (granted == 0) {
                    a->expiry = 0;
                }
            }
            a->lastTime = now;
            // An expiry of 0 also keeps RegistrationPass away from the account, so after an
            // unregistration, or a grant of 0, it stays silent until SetAccountEnabled restores
            // the configured lifetime.
            if (a->expiry != 0) {
                CZVLogInterface::Log(4, "Registered! %d seconds.", a->expiry);
                a->state = ZV_REG_DONE;
                a->failures = 0;
                ZV_EVT_RegStatus(i, 1, a->expiry);
                m_group->SetServerUserAgent(response->GetIEValue(ZV_IE_SIP_USER_AGENT));
            } else {
                a->state = ZV_REG_IDLE;
                ZV_EVT_RegStatus(i, 0, 0);
                m_group->SetServerUserAgent("");
            }
            return 0;
        }
        for (int k = 0; k < a->GetSubscriptionCount(); k++) {
            zv_sip_subscription* s = a->GetSubscription(k);
            if (s->key != key || (s->state != ZV_REG_SENT && s->state != ZV_REG_SENT_AUTH))
                continue;
            s->key = 0;
            int granted = ParseExpiry(response->FindIEValue(ZV_IE_SIP_EXPIRES));
            // Without an Expires in the answer, the lifetime asked for is assumed. The grant is
            // kept apart from s->expiry, so a refresh asks for the configured time again.
            s->grantedExpiry = granted >= 0 ? granted : s->expiry;
            CZVLogInterface::Log(4, "Subscribed! %d seconds.", (int)s->grantedExpiry);
            s->lastTime = now;
            if (s->grantedExpiry != 0) {
                s->state = ZV_REG_DONE;
                s->failures = 0;
                ZV_EVT_SubscribeStatus(i, 1, (int)s->grantedExpiry);
            } else {
                s->state = ZV_REG_IDLE;
                ZV_EVT_SubscribeStatus(i, 0, 0);
            }
            return 0;
        }
    }
    for (int p = 0; p < m_messages.GetCount(); p++) {
        auto* r = static_cast<zv_sip_pending_message*>(m_messages.ItemAt(p));
        if (r->key != key)
            continue;
        const int code = response->GetStatusCode();
        const char* reason = response->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING);
        // An answer without a status code or reason text is reported as delivered.
        if (code == 0 || !*reason)
            DropMessage(p, 200, "OK");
        else
            DropMessage(p, code, reason);
        return 0;
    }
    return -1;
}

// Answers the first challenge to a request with credentials. A second one is answered only for a
// stale nonce; otherwise it is a refusal and starts the back-off. A match on the key alone already
// returns 0, so a record in another state swallows the challenge without action.
int CZVSIPServer::OnAuthChallenge(uint32_t key, sip_msg* response)
{
    if (!key || !response)
        return -1;
    const int64_t now = Now();
    for (int i = 0; i < m_accounts.GetCount(); i++) {
        zv_sip_user_reg_profile* a = AccountAt(i);
        if (a->key == key) {
            // MayAnswerAgain uses up the single stale retry as a side effect, so it is asked only
            // once credentials were sent.
            if (a->state == ZV_REG_SENT ||
                (a->state == ZV_REG_SENT_AUTH && MayAnswerAgain(response, a->lastNonce, &a->staleAnswered))) {
                if (SendRegisterWithAuth(now, i, response) != 0)
                    RegisterFailed(i, a, now, 0);
            } else if (a->state == ZV_REG_SENT_AUTH) {
                CZVLogInterface::Log(2, "Account %d: the registrar refused our credentials", i);
                RegisterFailed(i, a, now, 0);
            }
            return 0;
        }
        for (int k = 0; k < a->GetSubscriptionCount(); k++) {
            zv_sip_subscription* s = a->GetSubscription(k);
            if (s->key != key)
                continue;
            if (s->state == ZV_REG_SENT ||
                (s->state == ZV_REG_SENT_AUTH && MayAnswerAgain(response, s->lastNonce, &s->staleAnswered))) {
                if (SendSubscribeWithAuth(s, now, i, response) != 0)
                    SubscribeFailed(i, s, now);
            } else if (s->state == ZV_REG_SENT_AUTH) {
                SubscribeFailed(i, s, now);
            }
            return 0;
        }
    }
    for (int p = 0; p < m_messages.GetCount(); p++) {
        auto* r = static_cast<zv_sip_pending_message*>(m_messages.ItemAt(p));
        if (r->key != key)
            continue;
        // Only a first attempt is repeated with credentials. Any other, or one that cannot be
        // sent, is closed with the challenge's own code and reason, or 401 when it has none.
        if (r->attempt == 1 && SendMessageWithAuth(r, response) == 0)
            return 0;
        const int code = response->GetStatusCode();
        const char* reason = response->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING);
        if (code == 0 || !*reason)
            DropMessage(p, 401, "Unauthorized");
        else
            DropMessage(p, code, reason);
        return 0;
    }
    return -1;
}

int CZVSIPServer::OnRequestError(uint32_t key, sip_msg* response, uint32_t error)
{
    // Only the key is checked: a request may fail without any answer, so response may be null
    // here.
    if (!key)
        return -1;
    const int64_t now = Now();
    for (int i = 0; i < m_accounts.GetCount(); i++) {
        zv_sip_user_reg_profile* a = AccountAt(i);
        if (a->key == key && (a->state == ZV_REG_SENT || a->state == ZV_REG_SENT_AUTH)) {
            RegisterFailed(i, a, now, 0);
            return 0;
        }
        for (int k = 0; k < a->GetSubscriptionCount(); k++) {
            zv_sip_subscription* s = a->GetSubscription(k);
            if (s->key == key && (s->state == ZV_REG_SENT || s->state == ZV_REG_SENT_AUTH)) {
                SubscribeFailed(i, s, now);
                return 0;
            }
        }
    }
    for (int p = 0; p < m_messages.GetCount(); p++) {
        auto* r = static_cast<zv_sip_pending_message*>(m_messages.ItemAt(p));
        if (r->key != key)
            continue;
        // Without an answer the code stays 0, and the stack's error number and its name are
        // reported instead.
        const int code = response ? response->GetStatusCode() : 0;
        const char* reason = response ? response->GetIEValue(ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING) : "";
        if (code && *reason)
            DropMessage(p, code, reason);
        else
            DropMessage(p, (int)error, sip_EventName(error));
        return 0;
    }
    return -1;
}

// Looks first for the account with both the domain and the user, then settles for the first one on
// the domain, so an unknown user still gets an account there. Neither the enabled flag nor the
// registration state is considered. It takes no lock; the caller must hold the server mutex while
// using the result.
zv_sip_user_reg_profile* CZVSIPServer::FindUserRegProfileByDomain(const char* domain, const char* user, int kind)
{
    if (!domain)
        return nullptr;
    auto eligible = [kind](zv_sip_user_reg_profile* a) {
        // Kind 0 accepts any account, 1 only those that do not register, 2 only those that do;
        // another kind matches nothing.
        return kind == 0 || (kind == 1 && a->registerFlag == 0) || (kind == 2 && a->registerFlag == 1);
    };
    if (user && *user)
        for (int i = 0; i < m_accounts.GetCount(); i++) {
            zv_sip_user_reg_profile* a = AccountAt(i);
            if (eligible(a) && HostMatches(a->domain, domain) && strcasecmp(a->userName, user) == 0)
                return a;
        }
    for (int i = 0; i < m_accounts.GetCount(); i++) {
        zv_sip_user_reg_profile* a = AccountAt(i);
        if (eligible(a) && HostMatches(a->domain, domain))
            return a;
    }
    return nullptr;
}

bool CZVSIPServer::UnregisterAccount(int index)
{
    zv_sip_user_reg_profile* a = AccountAt(index);
    // Only an account now registered is unregistered; one whose REGISTER is still waiting for its
    // answer is left alone. The stack may already be closed while the group still exists.
    if (!a || a->state != ZV_REG_DONE || !m_group || !m_group->GetStack())
        return false;
    // The 0 stays after the sending, so the pass does not register the account again. It also
    // tells OnRegisterResponse that the answer belongs to an unregistration.
    a->expiry = 0;
    return SendRegister(Now(), index) == 0;
}

void CZVSIPServer::RegistrationPass(int64_t now)
{
    for (int i = 0; i < m_accounts.GetCount(); i++) {
        zv_sip_user_reg_profile* a = AccountAt(i);
        if (!a->registerFlag || !a->enabled || !a->domain[0] || !a->proxy[0])
            continue;
        // A last time ahead of now counts as not set, so such an account rests until the clock has
        // caught up with it.
        const bool lastSet = a->lastTime != 0 && a->lastTime <= now;
        if (a->state == ZV_REG_DONE) {
            if (lastSet && a->expiry > 0 && now - a->lastTime >= ZVRegRefreshAfter(a->expiry)) {
                // Asks for the configured lifetime again rather than the last grant: with 3600
                // configured and 60 granted once, the refresh still asks for 3600.
                a->expiry = a->configuredExpiry;
                SendRegister(now, i);
            }
        } else if (lastSet && a->expiry > 0) {
            // A REGISTER still unanswered counts as a failure of its own, so that a silent
            // registrar is asked less and less often too.
            if (a->state != ZV_REG_IDLE && now - a->lastTime > ZVRegRetryDelay(a->retryInterval, a->failures + 1)) {
                a->failures++;
                a->expiry = a->configuredExpiry;
                SendRegister(now, i);
            } else if (a->state == ZV_REG_IDLE &&
                       now - a->lastTime > ZVRegRetryDelay(a->retryInterval, a->failures > 0 ? a->failures : 1)) {
                a->expiry = a->configuredExpiry;
                SendRegister(now, i);
            }
        }
        // Every 10 s; a pass that skipped seconds (a busy thread, a clock step) still sends.
        const int64_t sinceKeepAlive = now - a->keepAliveTime;
        // With the last one at 100, a pass at 109 sends nothing and one at 110 does. A difference
        // of 0 is a pass in the very second of the stored time, a negative one means the clock was
        // set back.
        if (m_settings.keepAliveMsg && (sinceKeepAlive == 0 || sinceKeepAlive >= 10 || sinceKeepAlive < 0)) {
            std::string host;
            uint16_t port = 5060;
            if (SplitHostPort(a->proxy, &host, &port))
                m_group->SendText("  ", 2, host.c_str(), port);
            // Set even when the proxy names no host, so that the parsing is not repeated each
            // second.
            a->keepAliveTime = now;
        }
    }
}

void CZVSIPServer::SubscriptionPass(int64_t now)
{
    for (int i = 0; i < m_accounts.GetCount(); i++) {
        zv_sip_user_reg_profile* a = AccountAt(i);
        // Subscriptions are served only while the account is registered. During a refresh the
        // account is in a sent state, so they pause until the registrar has answered.
        if (a->state != ZV_REG_DONE || !a->subscribeFlag)
            continue;
        for (int k = 0; k < a->GetSubscriptionCount(); k++) {
            zv_sip_subscription* s = a->GetSubscription(k);
            if (s->expiry == 0)
                continue;
            const bool lastSet = s->lastTime != 0 && s->lastTime <= now;
            if (s->state == ZV_REG_DONE) {
                if (lastSet && s->grantedExpiry > 0 &&
                    now - s->lastTime >= ZVRegRefreshAfter((int)s->grantedExpiry))
                    SendSubscribe(s, now, i);
            } else if (lastSet) {
                // The base delay is 5 s and grows only after failures.
                const int wait = s->failures > 0 ? ZVRegRetryDelay(5, s->failures) : 5;
                if (now - s->lastTime >= wait) {
                    // A SUBSCRIBE still unanswered when the wait is over counts as a failure: sent
                    // at 100 with no failures so far, it is counted and sent again at 105, and the
                    // next wait uses the new count.
                    if (s->state != ZV_REG_IDLE)
                        s->failures++;
                    SendSubscribe(s, now, i);
                }
            }
        }
    }
    // Runs backwards so that dropping a record does not shift those still to be visited. The limit
    // is strict: a MESSAGE sent at 100 is dropped at 111, not at 110.
    for (int p = m_messages.GetCount() - 1; p >= 0; p--) {
        auto* r = static_cast<zv_sip_pending_message*>(m_messages.ItemAt(p));
        if (now - r->sentTime > kMessageTimeout)
            DropMessage(p, 408, "Request Timeout");
    }
}

// Reports 1 only in the registered state, so an account waiting for the answer to a refresh reads
// as 0. The time is the granted lifetime, not what is left of it. Either pointer may be null.
void CZVSIPServer::GetRegStatus(int index, int* status, int* regTime)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    zv_sip_user_reg_profile* a = AccountAt(index);
    bool on = a && a->state == ZV_REG_DONE;
    if (status)
        *status = on ? 1 : 0;
    if (regTime)
        *regTime = on ? a->expiry : 0;
}

int CZVSIPServer::GetAccountCount()
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    return m_accounts.GetCount();
}

int CZVSIPServer::IndexOfAccount(const void* profile)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    int index = -1;
    // The profile is only looked up, not read here, so a pointer that is not in the list gives -1.
    return profile && m_accounts.Find(profile, &index) ? index : -1;
}

// The lock covers the lookup only. The caller gets the server's own record, which must not be used
// after RemoveAccount.
void* CZVSIPServer::GetAccount(int index)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    return AccountAt(index);
}

namespace {
// Maps a text kind to its field for both the getter and the setter. The size goes with it because
// the user id has a length of its own; an unknown kind gives null.
char* AccountField(zv_sip_user_reg_profile* a, int kind, size_t* size)
{
    *size = ZV_ACCOUNT_TEXT;
    switch (kind) {
    case 0: return a->displayName;
    case 1: return a->userName;
    case 2: return a->domain;
    case 3: return a->proxy;
    case 4: return a->authName;
    case 5: return a->password;
    case 6: *size = ZV_ACCOUNT_USERID; return a->userId;
    default: return nullptr;
    }
}
}  // namespace

const char* CZVSIPServer::GetAccountText(int index, int kind)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    zv_sip_user_reg_profile* a = AccountAt(index);
    size_t size = 0;
    if (char* field = a ? AccountField(a, kind, &size) : nullptr)
        ZVStrCopyN(m_accountText, sizeof(m_accountText), field);
    return m_accountText;
}

void CZVSIPServer::SetAccountText(int index, int kind, const char* text)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    zv_sip_user_reg_profile* a = AccountAt(index);
    size_t size = 0;
    char* field = a ? AccountField(a, kind, &size) : nullptr;
    if (!field)
        return;
    // A refused text leaves the old one in place, and null empties the field. The log line names
    // the kind but not the text, which may be a password.
    if (!CopyWhole(field, size, text))
        CZVLogInterface::Log(1, "Account %d: text %d is longer than %d characters and is not stored", index, kind,
                             (int)size - 1);
}

void CZVSIPServer::SetAccountEnabled(void* profile, int on)
{
    ZVAPI::CMutexLock lock(GetServerMutex());
    int index = -1;
    if (!profile || !m_accounts.Find(profile, &index))
        return;
    zv_sip_user_reg_profile* a = AccountAt(index);
    if (on) {
        // Unregistering left expiry at 0, and without this line the pass would skip the account
        // for good.
        a->expiry = a->configuredExpiry;
        // Counts a whole retry interval as already waited; with the failures cleared too, the
        // account does not sit out an old back-off.
        a->lastTime = Now() - a->retryInterval;
        a->failures = 0;
    } else {
        // The pass skips a disabled account, so an unregistration that gets no answer is not
        // repeated. The answer itself is still handled, because the handlers match by key and do
        // not look at enabled.
        UnregisterAccount(index);
    }
    a->enabled = on ? 1 : 0;
}

void CZVSIPServer::RemoveAccount(void* profile)
{
    bool sent = false;
    {
        ZVAPI::CMutexLock lock(GetServerMutex());
        int index = -1;
        if (!profile || !m_accounts.Find(profile, &index))
            return;
        sent = UnregisterAccount(index);
    }
    // Sleeps without the mutex, so that the server thread can take the registrar's answer and
    // reply to a challenge while the account is still listed.
    if (sent)
        ZVSleep(100);
    ZVAPI::CMutexLock lock(GetServerMutex());
    // The list was unlocked during the sleep, so another thread may have removed the account. Only
    // the caller whose Remove succeeds goes on to delete it.
    if (!m_accounts.Remove(profile))
        return;
    // A pending MESSAGE may still point to this account. The pointers are cleared before the
    // delete, under the same lock, so that a later answer does not reach a freed record.
    for (int p = 0; p < m_messages.GetCount(); p++) {
        auto* r = static_cast<zv_sip_pending_message*>(m_messages.ItemAt(p));
        if (r->account == profile)
            r->account = nullptr;
    }
    delete static_cast<zv_sip_user_reg_profile*>(profile);
}

}  // namespace ZVSIPAPI
