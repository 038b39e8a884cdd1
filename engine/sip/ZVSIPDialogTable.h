// The stack's dialog records and what runs on them under the dialog mutex: matching of received
// messages (ZVSIPDialogMatch.cpp), completion and sending of outgoing ones (ZVSIPDialogSend.cpp),
// and the check that retransmits, reports time-outs and removes old records
// (ZVSIPDialogCheck.cpp).
#pragma once
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZVMemory.h"
#include "ZVSIPDialog.h"
#include "ZVSIPEvent.h"
#include "ZVSIPTransactions.h"

class sip_group;

class CSIPDialogTable {
public:
    // Records a peer can make us hold; requests that would open more are refused and counted.
    static constexpr size_t kMaxPeerDialogs = 65536;

    explicit CSIPDialogTable(sip_group& group);
    ~CSIPDialogTable();
    CSIPDialogTable(const CSIPDialogTable&) = delete;
    CSIPDialogTable& operator=(const CSIPDialogTable&) = delete;

    // A received message: true when it goes to the application, with *connId set to its dialog.
    // Retransmitted requests are answered again with our last response and retransmitted final
    // responses to our INVITEs with our ACK, and neither goes to the application again.
    bool SaveDialog(sip_msg* msg, uint32_t* connId);
    // A 401 or 407 whose nonce is the one the challenged request already answered: the peer
    // refuses our credentials, and answering again would loop. The attempt ends here (an INVITE's
    // answer is acknowledged, an establishing record removed); true with *connId set, and the
    // caller reports an error event instead of the challenge (ZVSIPDialogAuth.cpp).
    bool EndRepeatedChallenge(const sip_msg& msg, uint32_t* connId);
    // A send to ip:port that the socket refused: an error event for every record whose last
    // message went there (with a copy of it); a request of ours still establishing is given up
    // (ZVSIPDialogFailure.cpp).
    void ReportSendFailure(uint32_t ip, uint16_t port, int error, std::vector<ZVSIPEvent>& out);
    // Completes and sends a request or response of the dialog connId (ZV_SIP_SendMessage).
    int SendMessage(sip_msg* msg, const char* host, uint16_t port, uint32_t connId);
    // Sends a CANCEL for the establishing client INVITE of connId, which then goes by newConnId.
    int SendInDialog(sip_msg* msg, const char* host, uint16_t port, uint32_t newConnId, uint32_t connId);
    // Retransmits what is due, reports time-outs as events (appended to out, each owning a copy
    // of its message) and removes old records.
    void CheckDialogs(std::vector<ZVSIPEvent>& out);
    // Times the check gave freed memory back to the system after the records shrank.
    uint64_t GetHeapReleaseCount() const { return m_heapTrim.GetReleaseCount(); }
    // Stack time of the next scheduled retransmission; 0 when none.
    int64_t NextDue();

    size_t GetCount();
    // Nothing for the check to look at: no dialog, no remembered server transaction, no sent ACK.
    bool IsEmpty();
    // Lowers the bound (tests reach it cheaply).
    void SetMaxPeerDialogs(size_t n) { m_maxPeerDialogs = n; }
    uint64_t GetRefusedCount() const { return m_refusedNew; }
    // One line per record, then one per remembered server transaction.
    std::string Describe();

private:
    using List = std::list<std::unique_ptr<sip_dialog>>;

    sip_dialog* FindByConn(uint32_t connId);
    // The first record in creation order that the message belongs to.
    sip_dialog* Match(const sip_msg& msg);
    sip_dialog* Insert(std::unique_ptr<sip_dialog> d);
    void Remove(sip_dialog* d);
    void Rekey(sip_dialog* d, uint32_t newConnId);
    void Schedule(sip_dialog* d, int64_t due);

    // Matching steps (ZVSIPDialogMatch.cpp).
    bool AbsorbRequest(sip_msg* msg, int64_t now);
    bool AbsorbResponse(sip_msg* msg, int64_t now);
    void AnswerCancel(const sip_msg& cancel, const sip_server_txn& invite);
    bool SaveResponse(sip_dialog* d, sip_msg* msg, int64_t now);
    bool SaveRequest(sip_dialog* d, sip_msg* msg, int64_t now, uint32_t* connId);
    void LearnTarget(sip_dialog* d, const sip_msg& msg, bool fromResponse);
    // True when a route URI names this stack's own transport (a local address and its port).
    bool NamesThisStack(const std::string& route);

    // Sending steps (ZVSIPDialogSend.cpp).
    int SendRequest(sip_dialog* d, sip_msg* msg, const char* host, uint16_t port, uint32_t connId, int64_t now);
    int SendResponse(sip_dialog* d, sip_msg* msg, const char* host, uint16_t port, uint32_t connId, int64_t now);
    int NewClientRecord(sip_msg* msg, const char* host, uint16_t port, uint32_t connId, int64_t now);
    void ApplyDialogRoute(sip_dialog* d, sip_msg* msg);
    void NumberRequest(sip_dialog* d, sip_msg* msg, bool keepNumber);
    int Deliver(sip_msg* msg, const char* host, uint16_t port, const std::string& defHost, uint16_t defPort,
                std::string* sentText = nullptr);

    // Check steps (ZVSIPDialogCheck.cpp). The locked part of CheckDialogs: true when memory
    // should go back to the system (done after the lock is left).
    bool CheckDialogsLocked(std::vector<ZVSIPEvent>& out);
    bool CheckEstablishing(sip_dialog* d, int64_t now, std::vector<ZVSIPEvent>& out);
    bool CheckConnected(sip_dialog* d, int64_t now, std::vector<ZVSIPEvent>& out);
    void Report(std::vector<ZVSIPEvent>& out, uint32_t kind, uint32_t code, const sip_dialog* d,
                const sip_msg_ref& m);

    sip_group& m_group;
    List m_list;
    std::unordered_map<sip_dialog*, List::iterator> m_pos;
    std::unordered_map<uint32_t, sip_dialog*> m_byConn;
    std::unordered_multimap<std::string, sip_dialog*> m_byCallId;
    CSIPServerTransactions m_txns;
    CSIPSentAcks m_acks;
    uint64_t m_serial = 0;
    int64_t m_nextDue = 0;
    uint64_t m_refusedNew = 0;
    size_t m_maxPeerDialogs = kMaxPeerDialogs;
    CZVHeapTrim m_heapTrim;
};

// Helpers shared by the three parts.
uint32_t sip_CSeqNumber(const sip_msg& msg);
bool sip_IsMethod(const sip_msg& msg, const char* method);
