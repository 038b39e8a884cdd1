#include "ZVSIPDialogTable.h"

#include <cstdlib>
#include <strings.h>

#include "ZVLog.h"
#include "ZVSIPGroup.h"

uint32_t sip_CSeqNumber(const sip_msg& msg) { return (uint32_t)strtoul(msg.GetIEValue(ZV_IE_SIP_CSEQ_NUMBER), nullptr, 10); }

bool sip_IsMethod(const sip_msg& msg, const char* method)
{
    return strcasecmp(msg.GetIEValue(ZV_IE_SIP_CSEQ_METHOD), method) == 0;
}

CSIPDialogTable::CSIPDialogTable(sip_group& group) : m_group(group) {}

CSIPDialogTable::~CSIPDialogTable() = default;

sip_dialog* CSIPDialogTable::FindByConn(uint32_t connId)
{
    auto it = m_byConn.find(connId);
    return it == m_byConn.end() ? nullptr : it->second;
}

sip_dialog* CSIPDialogTable::Match(const sip_msg& msg)
{
    const char* callId = msg.FindIEValue(ZV_IE_SIP_CALLID);
    if (!callId)
        return nullptr;
    const bool request = msg.IsRequest();
    const std::string fromTag = msg.GetIEValue(ZV_IE_SIP_FROM_TAG);
    const std::string toTag = msg.GetIEValue(ZV_IE_SIP_TO_TAG);
    const std::string& ours = request ? toTag : fromTag;
    const std::string& theirs = request ? fromTag : toTag;
    const char* branch = msg.GetIEValue(ZV_IE_SIP_VIA_BRANCH, 0);
    sip_dialog* best = nullptr;
    auto range = m_byCallId.equal_range(callId);
    for (auto it = range.first; it != range.second; ++it) {
        sip_dialog* d = it->second;
        bool match;
        if (d->state == DLG_CONNECTED)
            match = d->local_tag == ours && d->remote_tag == theirs;
        else
            match = (request ? d->remote_tag == theirs : d->local_tag == ours) && (d->t_final != 0 || d->branch == branch);
        if (match && (!best || d->serial < best->serial))
            best = d;
    }
    return best;
}

sip_dialog* CSIPDialogTable::Insert(std::unique_ptr<sip_dialog> d)
{
    sip_dialog* raw = d.get();
    raw->serial = ++m_serial;
    auto old = m_byConn.find(raw->conn_id);
    if (old != m_byConn.end()) {
        CZVLogInterface::Log(2, "SIP stack: connection id %u named two dialogs; the older one is dropped.", raw->conn_id);
        Remove(old->second);
    }
    m_list.push_back(std::move(d));
    m_pos[raw] = std::prev(m_list.end());
    m_byConn[raw->conn_id] = raw;
    m_byCallId.emplace(raw->call_id, raw);
    if (raw->due_resend)
        Schedule(raw, raw->due_resend);
    return raw;
}

void CSIPDialogTable::Remove(sip_dialog* d)
{
    if (!d)
        return;
    auto c = m_byConn.find(d->conn_id);
    if (c != m_byConn.end() && c->second == d)
        m_byConn.erase(c);
    auto range = m_byCallId.equal_range(d->call_id);
    for (auto it = range.first; it != range.second; ++it)
        if (it->second == d) {
            m_byCallId.erase(it);
            break;
        }
    auto pos = m_pos.find(d);
    if (pos != m_pos.end()) {
        List::iterator it = pos->second;
        m_pos.erase(pos);
        m_list.erase(it);
    }
}

void CSIPDialogTable::Rekey(sip_dialog* d, uint32_t newConnId)
{
    auto c = m_byConn.find(d->conn_id);
    if (c != m_byConn.end() && c->second == d)
        m_byConn.erase(c);
    d->conn_id = newConnId;
    m_byConn[newConnId] = d;
}

void CSIPDialogTable::Schedule(sip_dialog* d, int64_t due)
{
    d->due_resend = due;
    if (due && (m_nextDue == 0 || due < m_nextDue))
        m_nextDue = due;
}

int64_t CSIPDialogTable::NextDue()
{
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    return m_nextDue;
}

size_t CSIPDialogTable::GetCount()
{
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    return m_list.size();
}

bool CSIPDialogTable::IsEmpty()
{
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    return m_list.empty() && m_txns.GetCount() == 0 && m_acks.GetCount() == 0;
}

std::string CSIPDialogTable::Describe()
{
    ZVAPI::CMutexLock lock(m_group.GetDialogMutex());
    const int64_t now = m_group.NowMs();
    std::string out;
    for (const auto& d : m_list)
        out += d->Describe(now) + "\n";
    out += m_txns.Describe(now);
    return out;
}
