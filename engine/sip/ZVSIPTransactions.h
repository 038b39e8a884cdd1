// What the stack remembers of transactions beyond the dialog records: every request received
// (server transactions), so that a retransmitted request is absorbed and answered again with the
// last response and a response takes the Via set and CSeq of the request it answers; and every
// ACK sent to an INVITE's final response, so that a retransmitted final response gets the same ACK
// again. Each is kept about 32 seconds after the transaction completed. Guarded by the dialog
// mutex of the stack.
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ZVSIPDialog.h"
#include "ZVSIPMessage.h"

// How long a completed transaction is remembered, and one that never got its final response.
constexpr int64_t ZV_SIP_TXN_LINGER_MS = 32000;
constexpr int64_t ZV_SIP_TXN_UNANSWERED_MS = 200000;

struct sip_server_txn {
    uint32_t conn_id = 0;
    // Call-ID, From tag, CSeq number, top branch and method, each ended by '\x01' but the last.
    // The indexes of the table hold views of this text, so it never changes once the transaction
    // is indexed.
    std::string key;
    uint32_t invite_key_length = 0;  // INVITEs: the length of the key's head an ACK finds them by
    uint32_t branch_offset = 0;      // where the branch lies in key
    uint32_t branch_length = 0;
    std::string method;  // upper case, as in CSeq
    uint32_t cseq = 0;
    sip_msg_ref request;         // kept until the final response
    std::string response_text;   // last response sent, as written, and where it went
    uint32_t response_ip = 0;
    uint16_t response_port = 0;
    std::string response_to_tag;
    int last_status = 0;
    bool trying_sent = false;
    bool acked = false;
    int64_t t_received = 0;
    int64_t t_final = 0;
    uint64_t serial = 0;

    std::string_view Branch() const { return std::string_view(key).substr(branch_offset, branch_length); }
    // Call-ID, From tag and CSeq number of an INVITE; empty for other methods.
    std::string_view InviteKey() const { return std::string_view(key).substr(0, invite_key_length); }
};

class CSIPServerTransactions {
public:
    static constexpr size_t kMaxEntries = 65536;

    // maxEntries: how many transactions the table holds before the oldest goes (at least one).
    explicit CSIPServerTransactions(size_t maxEntries = kMaxEntries) : m_maxEntries(maxEntries > 0 ? maxEntries : 1) {}
    size_t GetMaxEntries() const { return m_maxEntries; }

    // Key parts of a received request: Call-ID, From tag, CSeq number, top branch and method.
    static std::string KeyOf(const sip_msg& request);

    sip_server_txn* Find(const sip_msg& request);
    // The INVITE transaction an ACK or a CANCEL belongs to (same Call-ID, From tag and CSeq
    // number; for a CANCEL the branch too).
    sip_server_txn* FindInviteFor(const sip_msg& request, bool sameBranch);
    // Remembers a request (not an ACK) of the dialog conn_id; the oldest entry goes when the table
    // is full.
    sip_server_txn* Add(const sip_msg_ref& request, uint32_t connId, int64_t now);
    // The transaction of conn_id that a response answers: by top branch and CSeq method when the
    // response has them, a 487 the INVITE, else the latest one still without a final response,
    // else the latest.
    sip_server_txn* ForResponse(uint32_t connId, const sip_msg& response);
    // Records a response sent for the transaction (its text as written, taken over).
    void OnResponseSent(sip_server_txn* txn, const sip_msg& response, std::string&& text, int64_t now);
    // Forgets transactions completed more than ZV_SIP_TXN_LINGER_MS ago, or unanswered for long.
    void Sweep(int64_t now);
    // Gives back the room of the indexes that a flood grew and a sweep emptied.
    void Compact();
    size_t GetCount() const { return m_list.size(); }
    // One line per transaction for the log and tests.
    std::string Describe(int64_t now) const;

private:
    void Erase(std::list<std::unique_ptr<sip_server_txn>>::iterator it);

    size_t m_maxEntries;
    std::list<std::unique_ptr<sip_server_txn>> m_list;  // oldest first
    // Keyed by views of the transactions' own key texts: an entry goes before its transaction.
    std::unordered_map<std::string_view, sip_server_txn*> m_byKey;
    std::unordered_map<std::string_view, sip_server_txn*> m_byInvite;
    std::unordered_map<uint32_t, std::vector<sip_server_txn*>> m_byConn;
    uint64_t m_serial = 0;
    // The key of a request looked up, written here: a lookup allocates nothing once it has room.
    std::string m_lookup;
    // ForResponse's working lists.
    std::vector<sip_server_txn*> m_candidates;
    std::vector<sip_server_txn*> m_kept;
};

struct sip_sent_ack {
    std::string key;
    sip_msg_ref ack;  // with its destination
    int64_t t_sent = 0;
};

class CSIPSentAcks {
public:
    static constexpr size_t kMaxEntries = 65536;

    // Call-ID, From tag and CSeq number of an ACK or of a response to an INVITE.
    static std::string KeyOf(const sip_msg& msg);
    void Remember(const sip_msg_ref& ack, int64_t now);
    // The ACK sent for the INVITE that a final response answers; null when none.
    sip_msg* Find(const sip_msg& response);
    void Sweep(int64_t now);
    void Compact() { m_byKey.rehash(0); }
    size_t GetCount() const { return m_list.size(); }

private:
    std::list<std::unique_ptr<sip_sent_ack>> m_list;  // in the order of t_sent, oldest first
    // Keyed by views of the entries' own keys.
    std::unordered_map<std::string_view, std::list<std::unique_ptr<sip_sent_ack>>::iterator> m_byKey;
    std::string m_lookup;
};
