#include "ZVSIPTransactions.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {
// Spare room a written text may carry and still be kept as it is.
constexpr size_t kSpareTextRoom = 32;
constexpr char kKeySeparator = '\x01';

std::string Upper(const char* text)
{
    std::string s(text ? text : "");
    for (char& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

uint32_t CSeqOf(const sip_msg& msg) { return (uint32_t)strtoul(msg.GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), nullptr, 10); }

// The method a request's transaction is named by: its CSeq method, else its request line.
const char* MethodTextOf(const sip_msg& msg)
{
    const char* m = msg.FindIEValue(ZV_IE_SIP_CSEQ_METHOD);
    return m ? m : msg.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD);
}

// Call-ID, From tag and CSeq number (as a number: "007" and "7" are one transaction) into out.
void WriteInviteKey(const sip_msg& msg, std::string& out)
{
    out.assign(msg.GetIEValue(ZV_IE_SIP_CALLID));
    out += kKeySeparator;
    out += msg.GetIEValue(ZV_IE_SIP_FROM_TAG);
    out += kKeySeparator;
    char number[16];
    const auto written = std::to_chars(number, number + sizeof(number), CSeqOf(msg));
    out.append(number, written.ptr);
}

// The whole key of a request into out (see sip_server_txn::key); *branchOffset and *branchLength
// tell where its branch lies.
void WriteKey(const sip_msg& msg, std::string& out, size_t* inviteLength, size_t* branchOffset, size_t* branchLength)
{
    WriteInviteKey(msg, out);
    *inviteLength = out.size();
    out += kKeySeparator;
    *branchOffset = out.size();
    out += msg.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
    *branchLength = out.size() - *branchOffset;
    out += kKeySeparator;
    for (const char* m = MethodTextOf(msg); *m; m++)
        out += (char)toupper((unsigned char)*m);
}

// Points the entry of key at value, in place of any entry of an equal key: the entry's own view
// is replaced too, since it may look into the text of a transaction about to go. The value the
// entry named before, or null.
template <class Map>
typename Map::mapped_type Place(Map& map, std::string_view key, typename Map::mapped_type value)
{
    auto [slot, inserted] = map.try_emplace(key, value);
    if (inserted)
        return nullptr;
    auto node = map.extract(slot);
    auto old = node.mapped();
    node.key() = key;
    node.mapped() = value;
    map.insert(std::move(node));
    return old;
}
}  // namespace

std::string CSIPServerTransactions::KeyOf(const sip_msg& request)
{
    std::string key;
    size_t inviteLength, branchOffset, branchLength;
    WriteKey(request, key, &inviteLength, &branchOffset, &branchLength);
    return key;
}

sip_server_txn* CSIPServerTransactions::Find(const sip_msg& request)
{
    size_t inviteLength, branchOffset, branchLength;
    WriteKey(request, m_lookup, &inviteLength, &branchOffset, &branchLength);
    auto it = m_byKey.find(std::string_view(m_lookup));
    return it == m_byKey.end() ? nullptr : it->second;
}

sip_server_txn* CSIPServerTransactions::FindInviteFor(const sip_msg& request, bool sameBranch)
{
    WriteInviteKey(request, m_lookup);
    auto it = m_byInvite.find(std::string_view(m_lookup));
    if (it == m_byInvite.end())
        return nullptr;
    if (sameBranch && it->second->Branch() != request.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0))
        return nullptr;
    return it->second;
}

sip_server_txn* CSIPServerTransactions::Add(const sip_msg_ref& ref, uint32_t connId, int64_t now)
{
    if (!ref)
        return nullptr;
    const sip_msg& request = *ref;
    while (m_list.size() >= m_maxEntries)
        Erase(m_list.begin());
    auto txn = std::make_unique<sip_server_txn>();
    txn->request = ref;
    txn->conn_id = connId;
    size_t inviteLength, branchOffset, branchLength;
    WriteKey(request, txn->key, &inviteLength, &branchOffset, &branchLength);
    txn->method.assign(txn->key, branchOffset + branchLength + 1);
    txn->branch_offset = (uint32_t)branchOffset;
    txn->branch_length = (uint32_t)branchLength;
    txn->cseq = CSeqOf(request);
    txn->t_received = now;
    txn->serial = ++m_serial;
    if (txn->method == "INVITE")
        txn->invite_key_length = (uint32_t)inviteLength;
    sip_server_txn* raw = txn.get();
    // One lookup places the key; a transaction it named before is replaced and then dropped
    // (Erase leaves the key's entry alone, since it names the new one now).
    if (sip_server_txn* old = Place(m_byKey, std::string_view(raw->key), raw)) {
        for (auto it = m_list.begin(); it != m_list.end(); ++it)
            if (it->get() == old) {
                Erase(it);
                break;
            }
    }
    m_list.push_back(std::move(txn));
    if (raw->invite_key_length)
        Place(m_byInvite, raw->InviteKey(), raw);
    m_byConn[connId].push_back(raw);
    return raw;
}

sip_server_txn* CSIPServerTransactions::ForResponse(uint32_t connId, const sip_msg& response)
{
    auto it = m_byConn.find(connId);
    if (it == m_byConn.end() || it->second.empty())
        return nullptr;
    // Narrowed in the table's two scratch lists, which keep their room from one response to the
    // next: a response sent allocates nothing here.
    std::vector<sip_server_txn*>& candidates = m_candidates;
    candidates.assign(it->second.begin(), it->second.end());  // oldest first
    auto narrow = [&candidates, &kept = m_kept](auto keep) {
        kept.clear();
        for (sip_server_txn* t : candidates)
            if (keep(t))
                kept.push_back(t);
        if (!kept.empty())
            candidates.swap(kept);
    };
    const char* branch = response.FindIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
    if (branch)
        narrow([branch](sip_server_txn* t) { return t->Branch() == branch; });
    const char* method = response.FindIEValue(ZV_IE_SIP_CSEQ_METHOD);
    if (method) {
        std::string m = Upper(method);
        narrow([&m](sip_server_txn* t) { return t->method == m; });
    }
    const int status = response.GetStatusCode();
    if (status == 487)
        narrow([](sip_server_txn* t) { return t->method == "INVITE" && t->t_final == 0; });
    narrow([](sip_server_txn* t) { return t->t_final == 0; });
    return candidates.back();
}

void CSIPServerTransactions::OnResponseSent(sip_server_txn* txn, const sip_msg& response, std::string&& text,
                                            int64_t now)
{
    if (!txn)
        return;
    // Kept at its exact size: a text with room for a longer message is copied rather than
    // taken, since tens of thousands of remembered transactions would hold on to that room.
    if (text.capacity() - text.size() <= kSpareTextRoom)
        txn->response_text = std::move(text);
    else
        txn->response_text.assign(text.data(), text.size());
    txn->response_ip = response.dst_ip;
    txn->response_port = response.dst_port;
    txn->response_to_tag = response.GetIEValue(ZV_IE_SIP_TO_TAG);
    txn->last_status = response.GetStatusCode();
    if (txn->last_status == 100)
        txn->trying_sent = true;
    if (txn->last_status >= 200) {
        txn->t_final = now;
        // Nothing answers the request after its final response: only the text to repeat stays.
        txn->request.reset();
    }
}

void CSIPServerTransactions::Erase(std::list<std::unique_ptr<sip_server_txn>>::iterator it)
{
    sip_server_txn* t = it->get();
    auto k = m_byKey.find(std::string_view(t->key));
    if (k != m_byKey.end() && k->second == t)
        m_byKey.erase(k);
    if (t->invite_key_length) {
        auto i = m_byInvite.find(t->InviteKey());
        if (i != m_byInvite.end() && i->second == t)
            m_byInvite.erase(i);
    }
    auto c = m_byConn.find(t->conn_id);
    if (c != m_byConn.end()) {
        auto& v = c->second;
        v.erase(std::remove(v.begin(), v.end(), t), v.end());
        if (v.empty())
            m_byConn.erase(c);
    }
    m_list.erase(it);
}

void CSIPServerTransactions::Sweep(int64_t now)
{
    // The list is in the order the requests came (the stack clock never goes back), and no
    // transaction completes before its request came: from the first one received within the
    // linger time on, none is done, and the walk ends there instead of visiting every
    // transaction each second.
    for (auto it = m_list.begin(); it != m_list.end();) {
        sip_server_txn* t = it->get();
        if (now - t->t_received <= ZV_SIP_TXN_LINGER_MS)
            break;
        bool done = t->t_final ? now - t->t_final > ZV_SIP_TXN_LINGER_MS : now - t->t_received > ZV_SIP_TXN_UNANSWERED_MS;
        auto next = std::next(it);
        if (done)
            Erase(it);
        it = next;
    }
}

void CSIPServerTransactions::Compact()
{
    // Hash tables keep the buckets of their largest size; rehash(0) fits them to what is left.
    m_byKey.rehash(0);
    m_byInvite.rehash(0);
    m_byConn.rehash(0);
}

std::string CSIPServerTransactions::Describe(int64_t now) const
{
    std::string out;
    char line[256];
    for (const auto& t : m_list) {
        snprintf(line, sizeof(line), "txn conn=%u %s cseq=%u status=%d age=%lldms%s\n", t->conn_id, t->method.c_str(),
                 t->cseq, t->last_status, (long long)(now - t->t_received), t->t_final ? " final" : "");
        out += line;
    }
    return out;
}

std::string CSIPSentAcks::KeyOf(const sip_msg& msg)
{
    std::string key;
    WriteInviteKey(msg, key);
    return key;
}

void CSIPSentAcks::Remember(const sip_msg_ref& ack, int64_t now)
{
    if (!ack)
        return;
    WriteInviteKey(*ack, m_lookup);
    auto found = m_byKey.find(std::string_view(m_lookup));
    if (found != m_byKey.end()) {
        // Sent again: it moves to the end, so that the list stays in the order of t_sent.
        m_list.splice(m_list.end(), m_list, found->second);
    } else {
        while (m_list.size() >= kMaxEntries) {
            m_byKey.erase(std::string_view(m_list.front()->key));
            m_list.pop_front();
        }
        m_list.push_back(std::make_unique<sip_sent_ack>());
        m_list.back()->key = m_lookup;
        m_byKey.emplace(std::string_view(m_list.back()->key), std::prev(m_list.end()));
    }
    sip_sent_ack* entry = m_list.back().get();
    entry->ack = ack;
    entry->t_sent = now;
}

sip_msg* CSIPSentAcks::Find(const sip_msg& response)
{
    WriteInviteKey(response, m_lookup);
    auto it = m_byKey.find(std::string_view(m_lookup));
    return it == m_byKey.end() ? nullptr : (*it->second)->ack.get();
}

void CSIPSentAcks::Sweep(int64_t now)
{
    // Oldest first: the walk ends at the first one still within the linger time.
    while (!m_list.empty() && now - m_list.front()->t_sent > ZV_SIP_TXN_LINGER_MS) {
        m_byKey.erase(std::string_view(m_list.front()->key));
        m_list.pop_front();
    }
}
