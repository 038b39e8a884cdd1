// The site's user table, its Digest challenges and checks and the REGISTER it takes.
#include "ZVSIPProxySite.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ZVDigest.h"
#include "ZVLog.h"
#include "ZVMD5.h"
#include "ZVSIPAddress.h"
#include "ZVSIPElements.h"
#include "ZVSIPGroupObject.h"
#include "ZVSIPMessageUtil.h"
#include "ZVSIPServer.h"
#include "ZVScramble.h"
#include "ZVString.h"

namespace ZVSIPAPI {

namespace {

// Holds only the pointer, never a copy of the table, so a table handed to ZVSIPSetProxyHooks must
// stay alive while anything may still call through it.
std::atomic<const ZVSIPProxyHooks*> g_proxyHooks{nullptr};

// Copies text into a fixed field only when it fits whole.
template <size_t N>
bool Fits(const char* text)
{
    // The comparison is strict to leave room for the terminator: Fits<128> takes at most 127
    // characters. Null fits, because Put stores it as an empty text.
    return !text || strlen(text) < N;
}
template <size_t N>
void Put(char (&field)[N], const char* text)
{
    ZVStrCopyN(field, N, text ? text : "");
}

// A whole decimal number held at INT_MAX; false for anything but an optional '-' and digits.
bool ParseNumber(const char* text, long long* out)
{
    // The text must not be null, since it is read at once. "-5" gives -5 and "12 " gives 12, while
    // "", " 12" and "12a" are refused and leave out untouched.
    const char* p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (*p < '0' || *p > '9')
        return false;
    long long value = 0;
    // Once past INT_MAX the value stays there: "99999999999" ends as 2147483647. The next step is
    // at most ten times that, which fits a long long, so no length of digits can overflow.
    for (; *p >= '0' && *p <= '9'; p++)
        value = value * 10 + (*p - '0') > INT_MAX ? INT_MAX : value * 10 + (*p - '0');
    while (*p == ' ')
        p++;
    if (*p)
        return false;
    *out = negative ? -value : value;
    return true;
}

// The user part of a From or To text; "" when it has none.
std::string UserOf(const char* text)
{
    char copy[512];
    // A text of 512 characters or more counts as having no user instead of being cut, as a cut URI
    // could yield a wrong name.
    if (!text || strlen(text) >= sizeof(copy))
        return std::string();
    // The parser takes writable text, so it gets a copy and the message's own value stays as it
    // came.
    ZVStrCopyN(copy, sizeof(copy), text);
    char *user = nullptr, *host = nullptr, *port = nullptr;
    if (sip_ParseURI(copy, &user, &host, &port) != 1 || !user)
        return std::string();
    return user;
}

}  // namespace

void ZVSIPSetProxyHooks(const ZVSIPProxyHooks* hooks) { g_proxyHooks.store(hooks); }
const ZVSIPProxyHooks* ZVSIPGetProxyHooks() { return g_proxyHooks.load(); }

CZVSIPProxyUser::~CZVSIPProxyUser()
{
    // The user owns its watchers, so deleting a user record ends them too.
    for (CZVSIPProxyWatcher* w : watchers)
        delete w;
}

bool ZVSIPDigestCredentials::Complete() const
{
    // Only the fields every digest must carry are asked for. The qop, cnonce and opaque depend on
    // the site's settings and are judged in VerifyDigest.
    return !user.empty() && !realm.empty() && !nonce.empty() && !uri.empty() && !response.empty();
}

CZVSIPProxySite::CZVSIPProxySite(CZVSIPServer* server, int index) : m_server(server), m_index(index) {}

CZVSIPProxySite::~CZVSIPProxySite()
{
    // Sessions go first, while the users and the site's other members still exist.
    DestroySessions();
    for (CZVSIPProxyUser* u : m_users)
        delete u;
}

void CZVSIPProxySite::SetDomains(const char* list)
{
    m_domains.clear();
    std::string all(list ? list : "");
    size_t start = 0;
    // The bound is inclusive so that the last piece ends the loop by itself. With "a.com; b.com;"
    // (13 characters) start runs 0, 6, 13 and then 14; the empty piece at 13 is dropped, leaving
    // two domains.
    while (start <= all.size()) {
        size_t end = all.find(';', start);
        if (end == std::string::npos)
            end = all.size();
        std::string domain = all.substr(start, end - start);
        while (!domain.empty() && domain.front() == ' ')
            domain.erase(0, 1);
        while (!domain.empty() && domain.back() == ' ')
            domain.pop_back();
        if (!domain.empty())
            m_domains.push_back(domain);
        start = end + 1;
    }
}

bool CZVSIPProxySite::ServesDomain(const char* domain) const
{
    if (!domain || !*domain)
        return false;
    // The whole name must match, ignoring case; a subdomain of a listed domain does not count, and
    // an empty list serves nothing.
    for (const std::string& d : m_domains)
        if (strcasecmp(d.c_str(), domain) == 0)
            return true;
    return false;
}

// The caller must hold m_usersMutex, and the pointer is good only while it does, because
// SetProxyUser can delete the record. Names match by exact case. Records that ClearProxyUsers
// marked invalid are found as well, so callers that care test valid themselves.
CZVSIPProxyUser* CZVSIPProxySite::FindUserLocked(const char* user)
{
    if (!user || !*user)
        return nullptr;
    for (CZVSIPProxyUser* u : m_users)
        if (strcmp(u->name, user) == 0)
            return u;
    return nullptr;
}

bool CZVSIPProxySite::RegisteredLocked(const CZVSIPProxyUser* u, int64_t now) const
{
    // The end is exclusive: registered at 1000 for 3600 seconds, a user counts from 1000 through
    // 4599 and no longer at 4600. A zero expiry, which a removal leaves behind, is never
    // registered.
    return u->regTime != 0 && u->expiry != 0 && now >= u->regTime && now < u->regTime + u->expiry;
}

std::string CZVSIPProxySite::GetUserPassword(const char* user)
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(user);
    // Returned by value so that it can be used after the lock is gone. An unknown user and an
    // invalidated one both give "", which VerifyDigest answers with a challenge.
    return u && u->valid ? std::string(u->password) : std::string();
}

namespace {
// Gives callers a snapshot to use without the lock. The password, source address, watchers and
// used nonces are left behind on purpose of scope: a reader that needs them must go through the
// site.
void CopyOut(const CZVSIPProxyUser* u, CZVSIPProxyUser* copy)
{
    Put(copy->name, u->name);
    copy->regTime = u->regTime;
    copy->expiry = u->expiry;
    Put(copy->contact, u->contact);
    Put(copy->mappedContact, u->mappedContact);
    Put(copy->userAgent, u->userAgent);
    copy->natType = u->natType;
    copy->status = u->status;
    copy->valid = 1;
}
void Clear(CZVSIPProxyUser* copy)
{
    // Resets just the fields CopyOut fills, so a failed lookup cannot leave the data of an earlier
    // user in a reused copy. A natType of -1 means none is known.
    copy->valid = 0;
    copy->name[0] = copy->contact[0] = copy->mappedContact[0] = copy->userAgent[0] = '\0';
    copy->regTime = 0;
    copy->expiry = 0;
    copy->natType = -1;
    copy->status = 0;
}
}  // namespace

bool CZVSIPProxySite::FindProxyUser(const char* user, CZVSIPProxyUser* copy)
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    if (copy)
        Clear(copy);
    CZVSIPProxyUser* u = FindUserLocked(user);
    if (!u || !u->valid)
        return false;
    if (copy)
        CopyOut(u, copy);
    return true;
}

int CZVSIPProxySite::GetToUserContactInfo(const char* user, char* contact, size_t capacity, CZVSIPProxyUser* copy)
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    if (copy)
        Clear(copy);
    if (contact && capacity)
        contact[0] = '\0';
    // Three outcomes: 0 for an unknown or invalidated user, -10 for a known user without a usable
    // contact, 1 with the contact written. The copy is filled for -10 as well, so the caller can
    // still see the user's data.
    CZVSIPProxyUser* u = FindUserLocked(user);
    if (!u || !u->valid)
        return 0;
    if (copy)
        CopyOut(u, copy);
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    // More lenient than RegisteredLocked: a contact stays usable for kGraceSeconds after it
    // expires, so a late refresh does not cut the user off. Registered at 1000 for 60 seconds, it
    // serves through 1060 plus the grace.
    if (u->regTime == 0 || u->expiry == 0 || !u->contact[0] || now > u->regTime + u->expiry + kGraceSeconds)
        return -10;
    if (contact && capacity)
        ZVStrCopyN(contact, capacity, u->contact);
    return 1;
}

bool CZVSIPProxySite::SetProxyUser(const char* user, const char* password, int64_t regTime, int expiry,
                                   const char* contact, const char* mappedContact, const char* userAgent, int natType,
                                   const char* sourceAddress, int sourcePort)
{
    if (!user || !*user || !Fits<128>(user))
        return false;
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(user);
    // An empty or null password is the request to delete the user; false then means there was
    // none. Hence no stored user ever has an empty password from here.
    if (!password || !*password) {
        if (!u)
            return false;
        // The pointer leaves the table before the record is freed, both under the lock, so no
        // lookup can meet a dead record.
        m_users.erase(std::find(m_users.begin(), m_users.end(), u));
        delete u;
        return true;
    }
    // All lengths are checked before anything is written, so a refused call neither half-updates
    // an existing user nor adds an empty one.
    if (!Fits<64>(password) || !Fits<512>(contact) || !Fits<512>(mappedContact) || !Fits<512>(userAgent) ||
        !Fits<512>(sourceAddress)) {
        CZVLogInterface::Log(2, "CZVSIPProxySite::SetProxyUser refused user %s: a text is too long", user);
        return false;
    }
    if (!u) {
        // The cap stops new names only; users already in the table can still be updated when it is
        // full.
        if (m_users.size() >= kMaxUsers)
            return false;
        u = new CZVSIPProxyUser();
        Put(u->name, user);
        m_users.push_back(u);
    }
    // Also revives a record that ClearProxyUsers marked. Its status, watchers, message counts and
    // used nonces carry over, since only the fields below are replaced.
    u->valid = 1;
    Put(u->password, password);
    u->regTime = regTime;
    u->expiry = expiry;
    Put(u->contact, contact);
    Put(u->mappedContact, mappedContact);
    Put(u->userAgent, userAgent);
    u->natType = natType;
    Put(u->sourceAddress, sourceAddress);
    u->sourcePort = sourcePort;
    return true;
}

bool CZVSIPProxySite::SetProxyUserStatus(const char* user, int status)
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(user);
    if (!u)
        return false;
    u->status = status;
    return true;
}

bool CZVSIPProxySite::SetMessageSummary(const char* user, int waiting, const char* account, int newCount,
                                        int oldCount, int urgentNew, int urgentOld)
{
    if (!Fits<512>(account))
        return false;
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(user);
    if (!u)
        return false;
    u->messagesWaiting = waiting ? 1 : 0;
    Put(u->messageAccount, account);
    u->newCount = newCount;
    u->oldCount = oldCount;
    u->urgentNew = urgentNew;
    u->urgentOld = urgentOld;
    // Raised under the same lock as the counts, so a reader holding the lock never sees the mark
    // with half of a new summary.
    u->summaryPending = 1;
    return true;
}

void CZVSIPProxySite::ClearProxyUsers()
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    // Records are marked, not deleted: their watchers survive and a later SetProxyUser brings the
    // user back. Until then FindProxyUser and GetUserPassword treat them as unknown.
    for (CZVSIPProxyUser* u : m_users) {
        u->valid = 0;
        u->summaryPending = 0;
    }
}

size_t CZVSIPProxySite::GetUserCount()
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    // Counts invalidated records too, the same measure that SetProxyUser holds against kMaxUsers.
    return m_users.size();
}

size_t CZVSIPProxySite::GetWatcherCount(const char* user)
{
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(user);
    return u ? u->watchers.size() : 0;
}

std::string CZVSIPProxySite::MakeNonce(int64_t now)
{
    char clock[16];
    // The nonce carries its own issue time, scrambled, so NonceFresh can judge its age without a
    // list of issued nonces. An empty result means scrambling failed, and SendChallenge then sends
    // nothing.
    snprintf(clock, sizeof(clock), "%u", (unsigned)(uint32_t)now);
    char nonce[64];
    if (!ZVScrambleText(clock, kNonceKey1, kNonceKey2, nonce, sizeof(nonce)))
        return std::string();
    return nonce;
}

bool CZVSIPProxySite::NonceFresh(const char* nonce, int64_t now)
{
    // The length is bounded first because the text is unscrambled into a fixed buffer of 121
    // bytes.
    if (!nonce || !*nonce || strlen(nonce) > 120)
        return false;
    char clock[121];
    if (!ZVUnscrambleText(nonce, kNonceKey1, kNonceKey2, clock, sizeof(clock)))
        return false;
    long long t = 0;
    if (!ParseNumber(clock, &t) || t < 0 || t > (long long)UINT32_MAX)
        return false;
    // The nonce holds the low 32 bits of its time; the difference is taken in that width.
    const int64_t age = (int64_t)(int32_t)((uint32_t)now - (uint32_t)t);
    // A nonce from 1000 checked at 1030 has age 30. A negative age, a time still ahead of our
    // clock, is refused like one past kNonceLife.
    return age >= 0 && age <= kNonceLife;
}

bool CZVSIPProxySite::SendChallenge(CZVSIPGroup* group, sip_msg* request, uint32_t connId, int status,
                                    const char* realm, bool stale, const char* sourceAddress)
{
    if (!group || !request)
        return false;
    const bool www = status == 401;
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    sip_msg* response = nullptr;
    if (group->AllocMessage(&response) != 0 || !response)
        return false;
    // The two challenge headers lay out their elements alike, so one base picks the header and the
    // same offsets serve both. A status other than 401 is sent as 407.
    const uint32_t base = www ? ZV_IE_SIP_WWW_AUTH_REQ_REALM : ZV_IE_SIP_PROXY_AUTH_REQ_REALM;
    const std::string nonce = MakeNonce(now);
    // From here on a failure only clears ok and skips the later steps; there is no early return,
    // so the response always reaches FreeMessage.
    bool ok = !nonce.empty() &&
              group->AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_CODE, 0, www ? "401" : "407") == 0 &&
              group->AddIE(response, ZV_IE_SIP_RESPONSE_LINE_STATUS_STRING, 0,
                           www ? "Unauthorized" : "Proxy Authentication Required") == 0 &&
              sip_FillResponseHeaders(request, response, nullptr) == 0;
    // The caller matches an answer to its request by these values, so they are copied over exactly
    // as they came. One the request lacks is left as sip_FillResponseHeaders made it.
    static const uint32_t kIdentity[] = {ZV_IE_SIP_CALLID, ZV_IE_SIP_CSEQ_NUMBER, ZV_IE_SIP_CSEQ_METHOD,
                                         ZV_IE_SIP_FROM_TAG, ZV_IE_SIP_TO_TAG};
    for (uint32_t type : kIdentity)
        if (ok && request->HasIEValue(type, 0))
            ok = response->PutIE(type, 0, request->GetIEValue(type, 0)) == 0;
    // Element offsets from the realm: nonce 1, algorithm 2, opaque 3, type 4, qop 5, stale 6.
    ok = ok && group->AddIE(response, base + 4, 0, "Digest") == 0 && group->AddIE(response, base + 2, 0, "MD5") == 0 &&
         group->AddIE(response, base + 0, 0, realm ? realm : "") == 0 &&
         group->AddIE(response, base + 1, 0, nonce.c_str()) == 0;
    // Must go with the check in VerifyDigest, which under the same flag demands qop "auth" and a
    // cnonce. Offering it in one place only would have clients challenged forever.
    if (ok && m_registerQop)
        ok = group->AddIE(response, base + 5, 0, "auth") == 0;
    // VerifyDigest expects an opaque back exactly when this flag is on.
    if (ok && m_registerOpaque) {
        char seed[64];
        snprintf(seed, sizeof(seed), "%d:%d:%d:%d", (int)(uint32_t)now, (int)(uint32_t)((uint64_t)now >> 32), rand(),
                 rand());
        char opaque[ZV_MD5_HEX_SIZE];
        ok = ZVMD5HexOf(seed, opaque, sizeof(opaque)) && group->AddIE(response, base + 3, 0, opaque) == 0;
    }
    // Tells the client that its password was right and only the nonce is out of date, so it can
    // retry without asking the user again.
    if (ok && stale)
        ok = group->AddIE(response, base + 6, 0, "true") == 0;
    // Some desk phones expect the answer at their Contact; it goes there only when that host is
    // where the request came from, so that a forged Contact cannot aim our answers elsewhere.
    char host[256] = "";
    uint16_t port = 0;
    const char* agent = request->GetIEValue(ZV_IE_SIP_USER_AGENT);
    if (ok && sourceAddress && *sourceAddress &&
        (strncmp(agent, "Cisco-CP", 8) == 0 || strncmp(agent, "OmiPCX Enterprise", 17) == 0)) {
        char contact[512];
        ZVStrCopyN(contact, sizeof(contact), request->GetIEValue(ZV_IE_SIP_CONTACT));
        char *user = nullptr, *h = nullptr, *p = nullptr;
        // The hosts are compared as text, so a Contact that gives a host name does not match a
        // numeric source address, and the answer then keeps its usual way.
        if (sip_ParseURI(contact, &user, &h, &p) == 1 && h && strcmp(h, sourceAddress) == 0) {
            ZVStrCopyN(host, sizeof(host), h);
            const int value = p ? atoi(p) : 0;
            // A missing, zero or out-of-range port falls back to 5060, the SIP default.
            port = (uint16_t)(value > 0 && value <= 65535 ? value : 5060);
        }
    }
    const bool sent = ok && group->SendMessage(response, host[0] ? host : nullptr, port, connId) == 0;
    group->FreeMessage(response);
    return sent;
}

ZVSIPVerdict CZVSIPProxySite::VerifyDigest(const ZVSIPDigestCredentials& c, sip_msg* request, const char* realm)
{
    // The order of the checks matters: everything that does not prove the password gives
    // CHALLENGE, and STALE is returned only after the digest matched. The realm passed in must be
    // the one given to SendChallenge, or no client could ever get through.
    if (!request)
        return ZV_VERDICT_CHALLENGE;
    // Credentials count only for the realm we challenged for: a digest made for any other realm
    // proves nothing here, whatever password it was made with.
    if (!realm || !*realm || strcasecmp(c.realm.c_str(), realm) != 0) {
        CZVLogInterface::Log(3, "Proxy site %d: credentials of %s for realm '%s', not '%s'; challenged again", m_index,
                             c.user.c_str(), c.realm.c_str(), realm ? realm : "");
        return ZV_VERDICT_CHALLENGE;
    }
    // When the site asks for qop, or the client uses it unasked, it must be "auth" with a cnonce.
    // Without qop a cnonce has no place in the digest, so one sent anyway is refused.
    if (m_registerQop || !c.qop.empty()) {
        if (strcasecmp(c.qop.c_str(), "auth") != 0 || c.cnonce.empty())
            return ZV_VERDICT_CHALLENGE;
    } else if (!c.cnonce.empty()) {
        return ZV_VERDICT_CHALLENGE;
    }
    if (m_registerOpaque ? c.opaque.empty() : !c.opaque.empty())
        return ZV_VERDICT_CHALLENGE;
    // The digest covers the Request-URI: credentials computed for another URI are not ours.
    if (c.uri != request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_URI))
        return ZV_VERDICT_CHALLENGE;
    // The table lock is held only for this lookup and not during the hashing. The user can be
    // deleted meanwhile, which is why it is looked up again below.
    const std::string password = GetUserPassword(c.user.c_str());
    if (password.empty())
        return ZV_VERDICT_CHALLENGE;
    // Without a count the use is taken as the first. A client that sends none can therefore use a
    // nonce once: its second request counts 1 again and gets STALE with a new nonce.
    const char* nc = c.nc.empty() ? "00000001" : c.nc.c_str();
    char ha1[ZV_MD5_HEX_SIZE];
    char expected[ZV_MD5_HEX_SIZE];
    // An absent algorithm means MD5, the default of Digest. The method is hashed in as well, so an
    // answer computed for another method does not match.
    if (!ZVDigestHA1(c.algorithm.empty() ? "MD5" : c.algorithm.c_str(), c.user.c_str(), c.realm.c_str(),
                     password.c_str(), c.nonce.c_str(), c.cnonce.c_str(), ha1, sizeof(ha1)) ||
        !ZVDigestResponse(ha1, c.nonce.c_str(), c.qop.empty() ? "" : nc, c.cnonce.c_str(), c.qop.c_str(),
                          request->GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD), c.uri.c_str(), "", expected,
                          sizeof(expected)) ||
        c.response != expected)
        return ZV_VERDICT_CHALLENGE;
    // A right answer: the nonce must still be fresh and this nonce count not used before.
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    if (!NonceFresh(c.nonce.c_str(), now))
        return ZV_VERDICT_STALE;
    char* end = nullptr;
    const unsigned long count = strtoul(nc, &end, 16);
    // The count is hexadecimal and must parse to its end: "0000000a" is 10, while 0 and "1x" are
    // refused. The nonce length is bounded because the nonce is stored with the user below.
    if (!end || *end || count == 0 || count > UINT32_MAX || c.nonce.size() >= CZVSIPProxyUser::kMaxNonce)
        return ZV_VERDICT_CHALLENGE;
    // Checking the count and recording it happen under one lock, so two requests with the same
    // nonce and count cannot both be accepted.
    ZVAPI::CMutexLock lock(m_usersMutex);
    CZVSIPProxyUser* u = FindUserLocked(c.user.c_str());
    if (!u)
        return ZV_VERDICT_CHALLENGE;
    // Counts must rise for each nonce: after 5, both 5 and 3 are STALE and 6 is taken. Gaps are
    // allowed, as requests can get lost.
    for (const CZVSIPProxyUser::UsedNonce& used : u->usedNonces)
        if (used.nonce == c.nonce && count <= used.nc)
            return ZV_VERDICT_STALE;
    bool found = false;
    for (CZVSIPProxyUser::UsedNonce& used : u->usedNonces)
        if (used.nonce == c.nonce) {
            used.nc = (uint32_t)count;
            found = true;
        }
    if (!found) {
        // Bounds the memory a user takes. Entries stand in order of first use and a new count does
        // not move them, so the front is the one known longest.
        if (u->usedNonces.size() >= CZVSIPProxyUser::kUsedNonces)
            u->usedNonces.erase(u->usedNonces.begin());
        u->usedNonces.push_back({c.nonce, (uint32_t)count});
    }
    return ZV_VERDICT_ACCEPTED;
}

ZVSIPVerdict CZVSIPProxySite::Verify_Register(const ZVSIPDigestCredentials& c, sip_msg* request,
                                              const char* sourceAddress, int sourcePort, int mode, int* expiry,
                                              const char* realm)
{
    // Works in stages: texts and expiry are read, the user is proven, the contacts are checked,
    // and only then is the binding stored. Each refusal returns before OnProxyUserRegistered, so
    // it leaves the table and expiry as they were.
    if (!request)
        return ZV_VERDICT_BAD;
    const char* from = request->GetIEValue(ZV_IE_SIP_FROM);
    const char* to = request->GetIEValue(ZV_IE_SIP_TO);
    const char* agent = request->GetIEValue(ZV_IE_SIP_USER_AGENT);
    char contact[512];
    if (!Fits<512>(from) || !Fits<512>(to) || !Fits<512>(agent) || !Fits<512>(sourceAddress) ||
        !Fits<sizeof(contact)>(request->GetIEValue(ZV_IE_SIP_CONTACT)))
        return ZV_VERDICT_BAD;
    ZVStrCopyN(contact, sizeof(contact), request->GetIEValue(ZV_IE_SIP_CONTACT));
    // The lifetime comes from the Expires header if there is one, else from the Contact's expires
    // parameter, else it is an hour.
    long long value = 3600;
    if (const char* expires = request->FindIEValue(ZV_IE_SIP_EXPIRES)) {
        if (!ParseNumber(expires, &value))
            return ZV_VERDICT_BAD;
    } else if (char* at = strcasestr(contact, ";expires=")) {
        char* digits = at + 9;
        char* end = digits;
        if (*end == '-')
            end++;
        while (*end >= '0' && *end <= '9')
            end++;
        // The text is cut here for a moment so that ParseNumber sees the digits alone, then
        // mended, because the parameters behind them are still needed.
        const char saved = *end;
        *end = '\0';
        const bool ok = ParseNumber(digits, &value);
        *end = saved;
        if (!ok)
            return ZV_VERDICT_BAD;
        // Takes the parameter out of the stored contact: "<sip:a@h>;expires=60;q=1" becomes
        // "<sip:a@h>;q=1" with a value of 60. The ranges overlap, hence memmove, and the extra
        // byte carries the terminator.
        memmove(at, end, strlen(end) + 1);
    }
    // Exactly -1 stands for the default hour; other negative values are refused.
    if (value == -1)
        value = 3600;
    if (value < 0)
        return ZV_VERDICT_BAD;
    const std::string toUser = UserOf(to);
    // Zero ends the registration: an empty contact and expiry 0 are stored, which the lookups read
    // as not registered. The user and its password stay, and the contact checks and mapping are
    // skipped.
    const bool removal = value == 0;
    if (removal)
        contact[0] = '\0';
    std::string user = c.user;
    // In mode 2 no digest is checked and the user is the one named in To; in the other modes it
    // comes from the credentials.
    if (mode != 2) {
        // Credentials of one user never register another.
        if (!c.user.empty() && c.user != toUser)
            return ZV_VERDICT_FORBIDDEN;
        CZVLogInterface::Log(4, "CZVSIPProxySite::Verify_Register => Verifying user %s", c.user.c_str());
        const ZVSIPVerdict verdict = VerifyDigest(c, request, realm);
        if (verdict != ZV_VERDICT_ACCEPTED) {
            CZVLogInterface::Log(4, "CZVSIPProxySite::Verify_Register => user(%s) doesn't have right credit",
                                 c.user.c_str());
            return verdict;
        }
    } else {
        user = toUser;
    }
    // A user whose contact is this server would have every call to it come back here, hop after
    // hop: such a binding is never taken.
    if (!removal) {
        const ZVProxyRouteSettings settings = RouteSettings(m_server ? m_server->GetGroup() : nullptr);
        for (int i = 0; i < ZV_SIP_IE_MAX_VALUES && request->HasIEValue(ZV_IE_SIP_CONTACT, i); i++) {
            // The first contact is read from the local copy, where the expires parameter is
            // already gone. The further ones are checked too, although only the first is stored.
            const char* value = i == 0 ? contact : request->GetIEValue(ZV_IE_SIP_CONTACT, i);
            if (ZVProxyContactIsOurs(value, settings)) {
                CZVLogInterface::Log(1, "Proxy site %d: REGISTER of %s refused: its Contact %s names this server itself",
                                     m_index, user.c_str(), value);
                return ZV_VERDICT_FORBIDDEN;
            }
        }
    }
    // A longer wish is shortened, not refused: with a limit of 3600 a request for 86400 gets 3600,
    // and expiry reports that value to the caller.
    const int limit = m_server ? m_server->Settings().proxyMaxUserRegExpire : 3600;
    if (value > limit)
        value = limit;
    char mapped[512] = "";
    if (m_mapRegSource && !removal) {
        char split[512];
        ZVStrCopyN(split, sizeof(split), contact);
        char *cuser = nullptr, *host = nullptr, *port = nullptr;
        if (sip_ParseURI(split, &cuser, &host, &port) != 1 || !host || !*host) {
            CZVLogInterface::Log(4, "CZVSIPProxySite::Verify_Register Contact: %s", contact);
            if (cuser)
                CZVLogInterface::Log(4, "CZVSIPProxySite::Verify_Register mapping reg src name: %s", cuser);
            if (port)
                CZVLogInterface::Log(4, "CZVSIPProxySite::Verify_Register mapping reg src port: %s", port);
            return ZV_VERDICT_BAD;
        }
        const int contactPort = port && *port ? atoi(port) : 5060;
        // A phone behind address translation names a contact that differs from where its packets
        // come from. A contact of bob at port 5060, sent from host H port 40000, gives
        // "mapped<sip:bob@H:40000>"; when host and port agree, mapped stays empty.
        if (!sourceAddress || strcmp(host, sourceAddress) != 0 || contactPort != sourcePort) {
            if (cuser && *cuser)
                snprintf(mapped, sizeof(mapped), "mapped<sip:%s@%s:%d>", cuser, sourceAddress ? sourceAddress : "",
                         sourcePort);
            else
                snprintf(mapped, sizeof(mapped), "mapped<sip:%s:%d>", sourceAddress ? sourceAddress : "", sourcePort);
        }
    }
    int natType = -1;
    // After the 11-character prefix one character is skipped and the digits up to 'P' are read:
    // "VUVUZUVAZA-V3P2" gives 3. Anything that is no number leaves -1. The length test ensures
    // there is something at index 12.
    if (!removal && strncmp(agent, "VUVUZUVAZA-", 11) == 0 && strlen(agent) > 12) {
        const char* p = agent + 12;
        const char* stop = strchr(p, 'P');
        std::string digits(p, stop ? (size_t)(stop - p) : strlen(p));
        long long n = 0;
        if (ParseNumber(digits.c_str(), &n))
            natType = (int)n;
    }
    const int64_t now = m_server ? m_server->Now() : (int64_t)time(nullptr);
    // An exception from in there, the environment's hook included, is logged and goes no further;
    // the REGISTER still counts as accepted.
    try {
        OnProxyUserRegistered(user.c_str(), now, (int)value, contact, mapped, agent, natType, from, to,
                              sourceAddress ? sourceAddress : "", sourcePort);
    } catch (...) {
        CZVLogInterface::Log(1, "**********OnProxyUserRegistered Exception Reached *********");
    }
    if (expiry)
        *expiry = (int)value;
    return ZV_VERDICT_ACCEPTED;
}

void CZVSIPProxySite::OnProxyUserRegistered(const char* user, int64_t time, int expiry, const char* contact,
                                            const char* mappedContact, const char* userAgent, int natType,
                                            const char* from, const char* to, const char* sourceAddress,
                                            int sourcePort)
{
    {
        // The lock covers the table update only and is released before the hook runs, so a hook
        // may call back into the site. A user missing from the table is not added, but the hook
        // still hears of it.
        ZVAPI::CMutexLock lock(m_usersMutex);
        if (CZVSIPProxyUser* u = FindUserLocked(user)) {
            u->regTime = time;
            u->expiry = expiry;
            Put(u->contact, contact);
            Put(u->mappedContact, mappedContact);
            Put(u->userAgent, userAgent);
            u->natType = natType;
            Put(u->from, from);
            Put(u->to, to);
            Put(u->sourceAddress, sourceAddress);
            u->sourcePort = sourcePort;
            // A new registration starts its keep-alive afresh.
            u->keepAliveTime = time;
            u->outstandingId = 0;
        }
    }
    CZVLogInterface::Log(4, "CZVSIPProxySite::OnProxyUserRegistered(%s,%d,%s,%s)", user, expiry, contact, userAgent);
    // Loaded once, so the null test and the call use the same table even if another thread swaps
    // it in between.
    const ZVSIPProxyHooks* hooks = ZVSIPGetProxyHooks();
    if (hooks && hooks->userRegistered)
        hooks->userRegistered(m_index, user, time, expiry, contact, mappedContact, userAgent, natType, from, to,
                              sourceAddress, sourcePort);
}

}  // namespace ZVSIPAPI
