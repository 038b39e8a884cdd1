#include "ZVSIPTransactions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {
// Spare room a written text may carry and still be kept as it is.
constexpr size_t kSpareTextRoom = 32;

std::string Upper(const char* text)
{
    std::string s(text ? text : "");
    for (char& c : s)
        c = (char)toupper((unsigned char)c);
    return s;
}

uint32_t CSeqOf(const sip_msg& msg) { return (uint32_t)strtoul(msg.GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), nullptr, 10); }

// The method a request's transaction is named by: its CSeq method, else its request line.
std::string MethodOf(const sip_msg& msg)
{
    const char* m = msg.FindIEValue(ZV_IE_SIP_CSEQ_METHOD);
    return Upper(m ? m : msg.GetIEValue(ZV_IE_SIP_REQUEST_LINE_METHOD));
}

std::string InviteKey(const sip_msg& msg)
{
    std::string key(msg.GetIEValue(ZV_IE_SIP_CALLID));
    key += '\x01';
    key += msg.GetIEValue(ZV_IE_SIP_FROM_TAG);
    key += '\x01';
    key += std::to_string(CSeqOf(msg));
    return key;
}
}  // namespace

std::string CSIPServerTransactions::KeyOf(const sip_msg& request)
{
    std::string key = InviteKey(request);
    key += '\x01';
    key += request.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
    key += '\x01';
    key += MethodOf(request);
    return key;
}

sip_server_txn* CSIPServerTransactions::Find(const sip_msg& request)
{
    auto it = m_byKey.find(KeyOf(request));
    return it == m_byKey.end() ? nullptr : it->second;
}

sip_server_txn* CSIPServerTransactions::FindInviteFor(const sip_msg& request, bool sameBranch)
{
    auto it = m_byInvite.find(InviteKey(request));
    if (it == m_byInvite.end())
        return nullptr;
    if (sameBranch && it->second->branch != request.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0))
        return nullptr;
    return it->second;
}

sip_server_txn* CSIPServerTransactions::Add(const sip_msg_ref& ref, uint32_t connId, int64_t now)
{
    if (!ref)
        return nullptr;
    const sip_msg& request = *ref;
    while (m_list.size() >= kMaxEntries)
        Erase(m_list.begin());
    auto txn = std::make_unique<sip_server_txn>();
    txn->request = ref;
    txn->conn_id = connId;
    txn->key = KeyOf(request);
    txn->method = MethodOf(request);
    txn->branch = request.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
    txn->cseq = CSeqOf(request);
    txn->t_received = now;
    txn->serial = ++m_serial;
    if (txn->method == "INVITE")
        txn->invite_key = InviteKey(request);
    sip_server_txn* raw = txn.get();
    // One lookup places the key; a transaction it named before is replaced and then dropped
    // (Erase leaves the key's entry alone, since it names the new one now).
    auto [slot, inserted] = m_byKey.try_emplace(raw->key, raw);
    if (!inserted) {
        sip_server_txn* old = slot->second;
        slot->second = raw;
        for (auto it = m_list.begin(); it != m_list.end(); ++it)
            if (it->get() == old) {
                Erase(it);
                break;
            }
    }
    m_list.push_back(std::move(txn));
    if (!raw->invite_key.empty())
        m_byInvite.insert_or_assign(raw->invite_key, raw);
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
        narrow([branch](sip_server_txn* t) { return t->branch == branch; });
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
    auto k = m_byKey.find(t->key);
    if (k != m_byKey.end() && k->second == t)
        m_byKey.erase(k);
    if (!t->invite_key.empty()) {
        auto i = m_byInvite.find(t->invite_key);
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
    for (auto it = m_list.begin(); it != m_list.end();) {
        sip_server_txn* t = it->get();
        bool done = t->t_final ? now - t->t_final > ZV_SIP_TXN_LINGER_MS : now - t->t_received > ZV_SIP_TXN_UNANSWERED_MS;
        auto next = std::next(it);
        if (done)
            Erase(it);
        it = next;
    }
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

std::string CSIPSentAcks::KeyOf(const sip_msg& msg) { return InviteKey(msg); }

void CSIPSentAcks::Remember(const sip_msg_ref& ack, int64_t now)
{
    if (!ack)
        return;
    std::string key = KeyOf(*ack);
    auto found = m_byKey.find(key);
    sip_sent_ack* entry = nullptr;
    if (found != m_byKey.end()) {
        entry = found->second;
    } else {
        while (m_list.size() >= kMaxEntries) {
            m_byKey.erase(m_list.front()->key);
            m_list.pop_front();
        }
        m_list.push_back(std::make_unique<sip_sent_ack>());
        entry = m_list.back().get();
        entry->key = key;
        m_byKey[key] = entry;
    }
    entry->ack = ack;
    entry->t_sent = now;
}

sip_msg* CSIPSentAcks::Find(const sip_msg& response)
{
    auto it = m_byKey.find(KeyOf(response));
    return it == m_byKey.end() ? nullptr : it->second->ack.get();
}

void CSIPSentAcks::Sweep(int64_t now)
{
    for (auto it = m_list.begin(); it != m_list.end();) {
        if (now - (*it)->t_sent > ZV_SIP_TXN_LINGER_MS) {
            m_byKey.erase((*it)->key);
            it = m_list.erase(it);
        } else {
            ++it;
        }
    }
}
